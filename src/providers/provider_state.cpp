/*
 * Keeps one provider setup row per account, keyed by owner and the id 'default', and turns it into
 * a ProviderState and back. A change starts from an authorized read, which pairs the state with
 * the account authority, and ends in the commit, which compares both again inside a transaction
 * before writing. The revision is what detects a competing change: each commit stores the expected
 * revision plus one. The JSON form at the end also carries fields that have no column.
 */
#include "providers/provider_state.h"

#include <limits>

#include "core/database.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "providers/provider_credential_ref.h"

namespace orvel {

// The revision stays 0, which stands for "no row yet": write_provider_state stores nothing below
// 1, so an absent row and a stored one differ.
ProviderState default_provider_state_for_owner(std::int64_t owner_account_id) {
    ProviderState state;
    state.owner_account_id = owner_account_id;
    state.updated_at = now_rfc3339_utc();
    return state;
}

namespace {

// A stored scope list that cannot be read must not make the whole setup unreadable.
std::vector<std::string> parse_scopes(const std::string& text) {
    auto value = parse_json_strict(text);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> scopes;
    for (const auto& item : *value) {
        // One item that is not text discards the whole list, so ["a", 1] reads as empty rather
        // than as a shortened list of scopes.
        if (!item.is_string()) return {};
        scopes.push_back(item.get<std::string>());
    }
    return scopes;
}

}  // namespace

Result<ProviderState> read_provider_state(WorkspaceDatabase& db, std::int64_t owner_account_id) {
    if (owner_account_id < 1) return fail("provider_state_authority_denied: account owner must be positive");
    // The column numbers in the callback follow the order of the SELECT list, so both must change
    // together. The listener flag, the expiry and the kept route are not selected and keep their
    // defaults after each read.
    auto row = TRY(db.query_optional(
        R"(SELECT configured, provider, method, owner_account_id, credential_ref, oauth_auth_url,
                  oauth_redirect_uri, oauth_scopes_json, oauth_error, status, assistant_available,
                  state_revision, updated_at
           FROM provider_state WHERE owner_account_id = ?1 AND id = 'default')",
        [](const db::Statement& r) -> Result<ProviderState> {
            ProviderState state;
            state.configured = r.column_int64(0) == 1;
            state.provider = r.column_text(1);
            state.method = r.column_text(2);
            state.owner_account_id = r.column_optional_int64(3);
            state.credential_ref = r.column_optional_text(4);
            state.oauth_auth_url = r.column_optional_text(5);
            state.oauth_redirect_uri = r.column_optional_text(6);
            state.oauth_scopes = parse_scopes(r.column_text(7));
            state.oauth_error = r.column_optional_text(8);
            state.status = r.column_text(9);
            state.assistant_available = r.column_int64(10) == 1;
            state.state_revision = r.column_int64(11);
            state.updated_at = r.column_text(12);
            return state;
        },
        owner_account_id));
    // A missing row is an ordinary answer, not an error. It carries revision 0, so a first commit
    // based on it passes the unchanged check only while there is still no row.
    if (!row) {
        auto state = default_provider_state_for_owner(owner_account_id);
        return state;
    }
    return std::move(*row);
}

Status write_provider_state(WorkspaceDatabase& db, const ProviderState& state) {
    if (!state.owner_account_id || *state.owner_account_id < 1)
        return fail("provider_state_authority_denied: provider state requires an exact account owner");
    std::string scopes;
    // dump() throws on text that is not valid UTF-8; the exception is turned into a failed Status
    // so that it does not escape to callers that expect a Result.
    try {
        scopes = nlohmann::json(state.oauth_scopes).dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
    const std::int64_t revision = state.state_revision < 1 ? 1 : state.state_revision;
    // The upsert needs a unique key over (owner_account_id, id). Those two columns are missing
    // from the update list because they identify the row, so a write can replace the setup of its
    // own owner only.
    return db.run(
        R"(INSERT INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref,
               oauth_auth_url, oauth_redirect_uri, oauth_scopes_json, oauth_error, status,
               assistant_available, state_revision, updated_at)
           VALUES ('default', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
           ON CONFLICT(owner_account_id, id) DO UPDATE SET
               configured = excluded.configured, provider = excluded.provider, method = excluded.method,
               credential_ref = excluded.credential_ref, oauth_auth_url = excluded.oauth_auth_url,
               oauth_redirect_uri = excluded.oauth_redirect_uri, oauth_scopes_json = excluded.oauth_scopes_json,
               oauth_error = excluded.oauth_error, status = excluded.status,
               assistant_available = excluded.assistant_available, state_revision = excluded.state_revision,
               updated_at = excluded.updated_at)",
        std::int64_t{state.configured ? 1 : 0}, state.provider, state.method, *state.owner_account_id,
        state.credential_ref, state.oauth_auth_url, state.oauth_redirect_uri, scopes, state.oauth_error, state.status,
        std::int64_t{state.assistant_available ? 1 : 0}, revision, state.updated_at);
}

Result<AccountBoundProviderState> read_authorized_provider_state(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    auto state = TRY(read_provider_state(db, authority->account_id));
    if (!state.owner_account_id) return fail(std::string(kProviderStateNotBound));
    if (*state.owner_account_id != authority->account_id) return fail(std::string(kProviderStateOtherAccount));
    return AccountBoundProviderState{std::move(state), *authority};
}

// The guard is declared before the database, so the connection closes first and the lock is
// released last. Neither is held once this returns, which is why a later commit has to compare the
// authority and the revision again.
Result<AccountBoundProviderState> read_authorized_provider_state_at(const std::filesystem::path& root) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    return read_authorized_provider_state(db);
}

Result<std::int64_t> next_provider_state_revision(std::int64_t revision) {
    // The largest value is refused before the addition, because signed overflow is undefined; 0
    // gives 1 and 7 gives 8.
    if (revision < 0 || revision == std::numeric_limits<std::int64_t>::max())
        return fail(std::string(kProviderStateRevisionExhausted));
    return revision + 1;
}

// Builds the state without storing it. The revision is worked out first, so an exhausted one fails
// before anything else is prepared.
Result<ProviderState> build_disconnected_provider_state(std::int64_t owner_account_id, std::int64_t revision) {
    auto next = TRY(next_provider_state_revision(revision));
    auto state = default_provider_state_for_owner(owner_account_id);
    state.state_revision = next;
    return state;
}

// The authority is compared first, then the revision alone; other fields are not looked at. A
// write that left the revision as it was would go unnoticed here. With 4 expected and 5 stored,
// the operation fails as changed.
Status check_provider_state_unchanged(WorkspaceDatabase& db, const AccountBoundProviderState& expected) {
    TRY(require_unchanged_account_authority(db, expected.authority));
    auto stored = TRY(read_provider_state(db, expected.authority.account_id));
    if (stored.state_revision != expected.state.state_revision) return fail(std::string(kProviderStateChanged));
    return {};
}

Result<ProviderState> commit_provider_state_with_receipt(WorkspaceDatabase& db,
                                                         const AccountBoundProviderState& expected,
                                                         ProviderState next, const Receipt& receipt,
                                                         const ProviderCommitStep& also) {
    // A state for the wrong owner is refused before the transaction opens, so such a call never
    // takes the write lock.
    if (!next.owner_account_id) return fail(std::string(kProviderStateNotBound));
    if (*next.owner_account_id != expected.authority.account_id) return fail(std::string(kProviderStateOtherAccount));
    // Immediate: the revision read and the write below must see no other writer in between.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin provider authority transaction: " + transaction.error());
    TRY(check_provider_state_unchanged(db, expected));
    next.owner_account_id = expected.authority.account_id;
    // Whatever revision the caller put into next is replaced: with 4 expected, 5 is stored. The
    // updated_at value, in contrast, is written as the caller set it.
    next.state_revision = TRY(next_provider_state_revision(expected.state.state_revision));
    TRY(write_provider_state(db, next));
    TRY(insert_receipt(db, receipt));
    // The extra step runs after the state and the receipt are written, on the same connection, so
    // it can read both. Its failure returns before the commit.
    if (also) TRY(also(db));
    auto committed = transaction->commit();
    if (!committed) return fail("Unable to commit provider authority transaction: " + committed.error());
    // Carries the revision just stored, so the caller can go on from it without reading the row
    // again.
    return next;
}

// Absent optional values are written as null, so their keys are present in each answer. The
// ordered JSON type keeps the keys in the order they are assigned, which makes the order of these
// lines part of the output.
nlohmann::ordered_json provider_state_to_json(const ProviderState& state) {
    auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
        if (!text) return nullptr;
        return *text;
    };
    auto optional_integer = [](const std::optional<std::int64_t>& value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["configured"] = state.configured;
    json["provider"] = state.provider;
    json["method"] = state.method;
    json["ownerAccountId"] = optional_integer(state.owner_account_id);
    json["credentialRef"] = optional_text(state.credential_ref);
    json["oauthAuthUrl"] = optional_text(state.oauth_auth_url);
    json["oauthRedirectUri"] = optional_text(state.oauth_redirect_uri);
    json["oauthScopes"] = state.oauth_scopes;
    json["oauthError"] = optional_text(state.oauth_error);
    json["oauthListenerReady"] = state.oauth_listener_ready;
    json["oauthExpiresAtEpochMs"] = optional_integer(state.oauth_expires_at_epoch_ms);
    json["status"] = state.status;
    json["assistantAvailable"] = state.assistant_available;
    json["stateRevision"] = state.state_revision;
    json["updatedAt"] = state.updated_at;
    // Unlike the optional values above, this key is left out altogether when there is no kept
    // route.
    if (state.kept_route)
        json["keptRoute"] = nlohmann::ordered_json{{"provider", state.kept_route->provider},
                                                   {"method", state.kept_route->method}};
    return json;
}

std::optional<std::string> provider_state_credential(const ProviderState& state) {
    // Trimming only decides whether the reference is blank; the text handed back is the stored
    // one, with any surrounding whitespace.
    if (!state.credential_ref || trim_unicode_whitespace(*state.credential_ref).empty()) return std::nullopt;
    return state.credential_ref;
}

bool provider_state_credential_is_account_scoped(const ProviderState& state) {
    auto credential = provider_state_credential(state);
    // The order matters: the credential and the owner are dereferenced only after the tests before
    // them have shown that they exist.
    return credential && state.owner_account_id && *state.owner_account_id > 0 &&
           is_account_scoped_credential_ref(*credential, state.provider, *state.owner_account_id);
}

}  // namespace orvel
