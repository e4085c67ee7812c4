#include "account/account_session.h"

#include <filesystem>
#include <limits>
#include <vector>

#include "account/account_refusals.h"
#include "account/account_state.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "workspace/active_user_profile_id.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

using platform::describe_credential_error;
using platform::CredentialErrorKind;

Result<std::string> required_string(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end()) return fail(std::string("missing field `") + key + "`");
    if (!member->is_string()) return fail(std::string("invalid type for field `") + key + "`: expected a string");
    return member->get<std::string>();
}

Result<std::int64_t> required_int64(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end()) return fail(std::string("missing field `") + key + "`");
    if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<std::int64_t>();
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(member->get<std::uint64_t>());
    return fail(std::string("invalid type for field `") + key + "`: expected a signed 64-bit integer");
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

Result<AccountSessionSecret> parse_stored_session(std::string_view text) {
    auto parsed = account_session_secret_from_json(text);
    if (!parsed) return fail("Unable to parse account session: " + parsed.error());
    return parsed;
}

}  // namespace

std::string account_session_secret_to_json(const AccountSessionSecret& session) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["accountId"] = session.account_id;
    json["accessToken"] = session.access_token;
    json["refreshToken"] = session.refresh_token;
    json["tokenType"] = session.token_type;
    json["expiresAt"] = session.expires_at;
    json["refreshExpiresAt"] = session.refresh_expires_at;
    return to_compact_json(json);
}

Result<AccountSessionSecret> account_session_secret_from_json(std::string_view text) {
    auto parsed = parse_json_strict(text);
    // The parser's own message may quote part of the text, so it is not passed on.
    if (!parsed) return fail("the stored text is not valid JSON");
    const nlohmann::json& object = *parsed;
    if (!object.is_object()) return fail("invalid type: expected a JSON object");
    AccountSessionSecret session;
    session.account_id = TRY(required_int64(object, "accountId"));
    session.access_token = TRY(required_string(object, "accessToken"));
    session.refresh_token = TRY(required_string(object, "refreshToken"));
    session.token_type = TRY(required_string(object, "tokenType"));
    session.expires_at = TRY(required_string(object, "expiresAt"));
    session.refresh_expires_at = TRY(required_string(object, "refreshExpiresAt"));
    return session;
}

std::string profile_account_session_keyring_user() {
    auto profile = read_active_user_profile_id();
    if (!profile || *profile == "default") return std::string(kAccountSessionUser);
    return std::string(kAccountSessionUser) + ":" + *profile;
}

std::string account_session_keyring_user() {
    // Two workspaces of one profile each keep their own session: the entry is
    // named by the workspace folder as well, spelled through any link the same.
    auto root = resolve_workspace_root();
    if (!root) return profile_account_session_keyring_user();
    std::error_code unknown;
    auto folder = std::filesystem::weakly_canonical(*root, unknown);
    if (unknown) folder = root->lexically_normal();
    return profile_account_session_keyring_user() + ":workspace:" + sha256_hex(folder.string()).substr(0, 32);
}

bool is_account_session_credential_id_of_this_workspace(std::string_view credential_id) {
    return credential_id == account_session_keyring_user() || credential_id == profile_account_session_keyring_user();
}

namespace {

// Whether the session an earlier build kept under the profile's name alone is this
// workspace's: its durable account state names that entry and is signed in as the
// session's account. Another workspace's session under that name is none of this one's.
bool is_profile_session_of_this_workspace(std::string_view text) {
    auto session = account_session_secret_from_json(text);
    if (!session) return false;
    auto root = resolve_workspace_root();
    if (!root) return false;
    std::error_code missing;
    if (!std::filesystem::exists(*root / "system" / "orvel.db", missing)) return false;
    auto db = take_workspace_db(*root);
    if (!db) return false;
    auto state = read_account_state(*db);
    return state && state->signed_in && state->session_credential_id == profile_account_session_keyring_user() &&
           state->account_id && *state->account_id == session->account_id;
}

// That session, taken over by the workspace that stored it. The entry stays for the
// other workspaces of the profile that may still take theirs from it.
Result<std::optional<std::string>> adopt_profile_session_text(platform::CredentialStore& store) {
    const std::string profile_user = profile_account_session_keyring_user();
    const std::string own_user = account_session_keyring_user();
    if (profile_user == own_user) return std::optional<std::string>();
    auto text = store.load(kAccountSessionService, profile_user);
    if (!text || !is_profile_session_of_this_workspace(*text)) return std::optional<std::string>();
    if (auto stored = store.store(kAccountSessionService, own_user, *text); !stored)
        return fail(describe_credential_error(stored.error(),
                                              "Unable to save account session in OS credential store: "));
    return std::optional<std::string>(std::move(*text));
}

// The text of this workspace's entry; nothing when it has none.
Result<std::optional<std::string>> load_session_text(platform::CredentialStore& store) {
    if (auto opened = store.open(); !opened) return fail(describe_credential_error(opened.error(), ""));
    auto text = store.load(kAccountSessionService, account_session_keyring_user());
    if (text) return std::optional<std::string>(std::move(*text));
    if (!text.error().is_missing())
        return fail(describe_credential_error(text.error(), "Unable to load account session from OS credential store: "));
    return adopt_profile_session_text(store);
}

}  // namespace

Result<std::optional<AccountSessionSecret>> load_account_session_secret_if_present() {
    auto store = platform::credential_store();
    auto text = TRY(load_session_text(*store));
    if (!text) return std::optional<AccountSessionSecret>();
    return std::optional<AccountSessionSecret>(TRY(parse_stored_session(*text)));
}

Result<AccountSessionSecret> load_account_session_secret() {
    auto store = platform::credential_store();
    auto text = TRY(load_session_text(*store));
    if (!text)
        return fail(describe_credential_error(platform::CredentialError{CredentialErrorKind::missing, std::string(platform::kCredentialMissingMessage)},
                                              "Unable to load account session from OS credential store: "));
    return parse_stored_session(*text);
}

Status store_account_session_secret(const AccountSessionSecret& session) {
    auto store = platform::credential_store();
    if (auto opened = store->open(); !opened) return fail(describe_credential_error(opened.error(), ""));
    auto stored = store->store(kAccountSessionService, account_session_keyring_user(),
                               account_session_secret_to_json(session));
    if (!stored)
        return fail(describe_credential_error(stored.error(),
                                              "Unable to save account session in OS credential store: "));
    return {};
}

Status delete_account_session_secret() {
    auto store = platform::credential_store();
    if (auto opened = store->open(); !opened) return fail(describe_credential_error(opened.error(), ""));
    // The profile's entry this workspace took its session from goes with it, while
    // it still holds that very session.
    const std::string profile_user = profile_account_session_keyring_user();
    if (profile_user != account_session_keyring_user())
        if (auto own = store->load(kAccountSessionService, account_session_keyring_user()))
            if (auto shared = store->load(kAccountSessionService, profile_user); shared && *shared == *own)
                (void)store->remove(kAccountSessionService, profile_user);
    auto removed = store->remove(kAccountSessionService, account_session_keyring_user());
    if (!removed && !removed.error().is_missing()) {
        if (removed.error().kind == CredentialErrorKind::entry_invalid ||
            removed.error().kind == CredentialErrorKind::store_unavailable)
            return fail(describe_credential_error(removed.error(), ""));
        return fail("Unable to delete account session from OS credential store: " + removed.error().message);
    }
    return {};
}

std::vector<std::string> account_session_keyring_users_of_this_workspace() {
    std::vector<std::string> users{account_session_keyring_user()};
    const std::string profile_user = profile_account_session_keyring_user();
    if (profile_user == users.front()) return users;
    auto store = platform::credential_store();
    if (!store->open()) return users;
    auto shared = store->load(kAccountSessionService, profile_user);
    if (!shared) return users;
    // The very session this workspace took over, or one it still reads from there.
    auto own = store->load(kAccountSessionService, users.front());
    if (own ? *own == *shared : is_profile_session_of_this_workspace(*shared)) users.push_back(profile_user);
    return users;
}

Result<std::optional<AccountSessionSecret>> check_existing_account_session_for_sign_in(const AccountState& state) {
    auto stored = TRY(load_account_session_secret_if_present());
    if (state.signed_in) {
        // The start takes such a state down before a sign-in could meet it.
        if (!state.account_id || *state.account_id <= 0)
            return fail("Existing signed-in account has no durable account identifier.");
        if (!stored) return fail(std::string(kSignInRefusedSessionUnavailable));
        if (stored->account_id == *state.account_id && !is_blank(stored->access_token) &&
            !is_blank(stored->refresh_token))
            return stored;
        return fail(std::string(kSignInRefusedSessionMismatch));
    }
    if (!stored) return std::optional<AccountSessionSecret>();
    if (stored->account_id > 0 && !is_blank(stored->access_token)) return stored;
    // Signed out, a session naming no account or without its access token can be
    // neither carried nor revoked, and the user has nothing to repair it with: the
    // sign-in's own session takes its place in the workspace's entry.
    return std::optional<AccountSessionSecret>();
}

}  // namespace orvel
