#include "provider_setup/provider_setup.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_flow/provider_oauth_preset.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_cleanup.h"
#include "providers/provider_credential_ref.h"
#include "providers/provider_kept_route.h"

namespace orvel {

namespace {

std::string json_type_text(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::string joined(const std::vector<std::string>& failures) {
    std::string out;
    for (const auto& failure : failures) out += (out.empty() ? "" : "; ") + failure;
    return out;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::optional<std::string> credential_or_none(const ProviderState& state) {
    if (!state.credential_ref) return std::nullopt;
    return state.credential_ref;
}

// Staged in the commit's own transaction, so a replaced secret is never left
// behind unrecorded even when the process ends before the clean-up runs.
ProviderCommitStep stage_replaced_credential(const ProviderState& replaced) {
    return [replaced](WorkspaceDatabase& db) -> Status {
        if (!replaced.credential_ref || !replaced.owner_account_id) return {};
        if (!is_account_scoped_credential_ref(*replaced.credential_ref, replaced.provider, *replaced.owner_account_id))
            return {};
        return stage_provider_cleanup(db, replaced);
    };
}

// The snapshot carries the expiry as a signed value.
std::int64_t expiry_shown(std::uint64_t expiry) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(expiry, largest));
}

}  // namespace

Result<ProviderInput> decode_provider_input(const nlohmann::json& value) {
    static constexpr std::array<std::string_view, 10> keys = {
        "provider", "method", "apiKey", "label", "oauthAuthUrl", "oauthTokenUrl", "oauthClientId",
        "oauthClientSecret", "oauthScopes", "oauthRedirectUri"};
    std::array<std::optional<std::string>, 10> fields;
    std::array<bool, 10> present{};
    auto take = [&](std::size_t index, const nlohmann::json& member) -> Status {
        const bool required = index < 2;
        if (member.is_string()) {
            fields[index] = member.get<std::string>();
        } else if (!(member.is_null() && !required)) {
            return fail(fmt::format("invalid type: {}, expected {}", json_type_text(member),
                                    required ? "a string" : "a string or null"));
        }
        present[index] = true;
        return {};
    };
    if (value.is_object()) {
        // Members in ascending key order; the first offending one decides.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t index = 0; index < keys.size(); ++index)
                if (key == keys[index]) TRY(take(index, member));
        }
    } else if (value.is_array()) {
        if (value.size() != keys.size())
            return fail(fmt::format("invalid length {}, expected struct ProviderInput with 10 elements", value.size()));
        for (std::size_t index = 0; index < keys.size(); ++index) TRY(take(index, value[index]));
    } else {
        return fail(fmt::format("invalid type: {}, expected struct ProviderInput", json_type_text(value)));
    }
    if (!present[0]) return fail("missing field `provider`");
    if (!present[1]) return fail("missing field `method`");
    return ProviderInput{*fields[0], *fields[1], fields[2], fields[3], fields[4],
                         fields[5], fields[6], fields[7], fields[8], fields[9]};
}

Result<WorkspaceSnapshot> save_provider_setup(const ProviderInput& input) {
    auto root = TRY(prepare_provider_workspace());
    const auto provider = trimmed(input.provider);
    const auto method = trimmed(input.method);
    if (provider.empty()) return fail("Choose an AI provider before saving assistant setup.");

    auto expected = TRY(read_authorized_provider_state_at(root));
    const auto owner = expected.authority.account_id;
    auto revision = TRY(next_provider_state_revision(expected.state.state_revision));

    if (method != "oauth" && method != "api_key") return fail("Provider method must be api_key or oauth.");

    ProviderState next;
    next.provider = provider;
    next.method = method;
    next.owner_account_id = owner;
    next.assistant_available = false;
    next.state_revision = revision;
    std::optional<std::uint64_t> login_expiry;
    std::string secret_storage = "os credential store";
    std::string redirect_uri = "not_applicable";
    // Removes what this command stored when it ends before anything was committed.
    std::function<void()> forget_new_secret;
    // A verified key or a connected login that a new login replaces stays the route while
    // that login is pending.
    std::optional<std::pair<std::string, KeptProviderRoute>> kept_route;

    if (method == "oauth") {
        auto preset = TRY(resolve_provider_oauth_preset(provider, input));
        auto values = generate_oauth_login_values(provider);
        ProviderOAuthPendingSecret pending;
        pending.provider = provider;
        pending.owner_account_id = owner;
        pending.token_url = preset.token_url;
        pending.client_id = preset.client_id;
        pending.client_secret = preset.client_secret;
        pending.redirect_uri = preset.redirect_uri;
        pending.code_verifier = values.code_verifier;
        pending.code_challenge = values.code_challenge;
        pending.state = values.state;
        pending.scopes = preset.scopes;
        pending.extra_token_params = preset.token_params;
        pending.include_code_challenge_in_token = preset.include_code_challenge_in_token;
        const auto& old = expected.state;
        // The working connection stays until the new login completes.
        if (old.method == "oauth" && old.status == "oauth_connected" && old.configured && old.assistant_available &&
            old.credential_ref) {
            pending.previous_credential_ref = old.credential_ref;
            pending.previous_provider = old.provider;
        }
        if (old.method == "api_key" && old.configured && old.credential_ref &&
            (old.status == "verified" || old.status == "stored_unverified"))
            pending.previous_api_key_setup =
                ReplacedApiKeySetup{old.provider, *old.credential_ref, old.status, old.assistant_available};
        // A login started over a pending one replaces what that one was replacing.
        if (old.status == "oauth_pending" && old.credential_ref) {
            if (auto earlier = load_pending_provider_oauth_secret(root, *old.credential_ref);
                earlier && earlier->owner_account_id == owner) {
                pending.previous_credential_ref = earlier->previous_credential_ref;
                pending.previous_provider = earlier->previous_provider;
                pending.previous_api_key_setup = earlier->previous_api_key_setup;
            }
        }
        stamp_browser_login_times(pending, now_epoch_millis());

        // No stale callback may answer the new login.
        TRY(delete_provider_oauth_callback_record(root, provider, owner, pending.state));
        auto auth_url = TRY(build_provider_authorization_url(preset.auth_url, preset.client_id, preset.redirect_uri,
                                                             preset.scopes, pending.state, pending.code_challenge,
                                                             preset.authorization_params));
        const auto pending_ref = format_pending_oauth_credential_ref(provider, owner, pending.state);
        TRY(save_pending_provider_oauth_secret(root, pending_ref, pending));
        forget_new_secret = [root, pending_ref] { (void)delete_pending_provider_oauth_secret(root, pending_ref); };
        // Only one login per account is pending: the earlier one's secrets go now.
        if (old.status == "oauth_pending") {
            if (auto problem = clear_previous_provider_login(root, old)) {
                forget_new_secret();
                return fail(*problem);
            }
        }

        if (const auto& kept = pending.previous_api_key_setup;
            kept && kept->status == "verified" && kept->assistant_available)
            kept_route.emplace(pending_ref, KeptProviderRoute{kept->provider, "api_key", kept->credential_ref});
        else if (const auto& previous = pending.previous_credential_ref; previous && pending.previous_provider)
            kept_route.emplace(pending_ref, KeptProviderRoute{*pending.previous_provider, "oauth", *previous});
        next.configured = false;
        next.credential_ref = pending_ref;
        next.oauth_auth_url = auth_url;
        next.oauth_redirect_uri = preset.redirect_uri;
        next.oauth_scopes = preset.scopes;
        next.status = "oauth_pending";
        login_expiry = pending.expires_at_epoch_ms;
        secret_storage = "encrypted workspace database pending oauth secret";
        redirect_uri = preset.redirect_uri;
    } else {
        const auto api_key = input.api_key ? trimmed(*input.api_key) : std::string();
        if (api_key.empty()) return fail("Enter an API key or choose OAuth setup.");
        const auto credential_ref = format_provider_secret_credential_ref(provider, owner);
        TRY(store_provider_api_secret(credential_ref, api_key));
        forget_new_secret = [credential_ref] { (void)delete_provider_api_secret(credential_ref); };
        next.configured = true;
        next.credential_ref = credential_ref;
        next.status = "stored_unverified";
    }
    next.updated_at = now_rfc3339_utc();

    const Receipt receipt{
        new_prefixed_id("receipt"), now_rfc3339_utc(), "ORVEL Core Provider Setup", provider, next.status,
        fmt::format("account_ref={}\nmethod={}\nsecret_storage={}\nassistant_available=false\n"
                    "redirect_uri={}\nfallback_port_used=false",
                    expected.authority.active_account_ref, method, secret_storage, redirect_uri)};

    Result<ProviderState> committed = fail(std::string());
    bool reached_commit = false;
    {
        auto guard = lock_account_authority_transition();
        auto db = guard ? open_workspace_db(root) : Result<WorkspaceDatabase>(fail(guard.error()));
        if (db) {
            reached_commit = true;
            const auto stage_replaced = stage_replaced_credential(expected.state);
            committed = commit_provider_state_with_receipt(
                *db, expected, next, receipt, [&](WorkspaceDatabase& db) -> Status {
                    TRY(stage_replaced(db));
                    if (kept_route) return keep_provider_route(db, owner, kept_route->first, kept_route->second);
                    return drop_kept_provider_route(db, owner);
                });
        } else {
            committed = fail(db.error());
        }
    }
    if (!committed) {
        auto error = committed.error();
        if (!reached_commit) {
            // Nothing was committed and no clean-up can be staged without the
            // database: the new secret is removed directly so it is not orphaned.
            forget_new_secret();
            return fail(error);
        }
        auto failures = clean_up_provider_credentials(root, AccountBoundProviderState{next, expected.authority});
        if (!failures.empty()) error += " Credential cleanup also failed: " + joined(failures);
        return fail(error);
    }

    std::optional<std::string> notice;
    if (credential_or_none(*committed) != credential_or_none(expected.state) && committed->status != "oauth_pending") {
        auto failures = clean_up_provider_credentials(root, expected);
        if (!failures.empty())
            notice = "New provider setup was committed, but prior account-scoped credential cleanup needs "
                     "attention: " + joined(failures);
    }
    return refresh_provider_workspace_snapshot(root, AccountBoundProviderState{*committed, expected.authority},
                                               [&](ProviderState& shown) {
                                                   if (login_expiry) shown.oauth_expires_at_epoch_ms = expiry_shown(*login_expiry);
                                                   shown.oauth_listener_ready = false;
                                                   if (notice) shown.oauth_error = notice;
                                               });
}

Result<WorkspaceSnapshot> skip_provider_setup() {
    auto root = TRY(prepare_provider_workspace());
    auto expected = TRY(read_authorized_provider_state_at(root));
    if (expected.state.status == "oauth_pending")
        return fail("OAuth authorization is in progress. Finish it or reconnect ORVEL Core before continuing.");
    auto revision = TRY(next_provider_state_revision(expected.state.state_revision));

    ProviderState next;
    next.owner_account_id = expected.authority.account_id;
    next.status = "skipped";
    next.state_revision = revision;
    next.updated_at = now_rfc3339_utc();
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Skip ORVEL Core Provider Setup",
                          expected.authority.active_account_ref, "skipped",
                          "provider_owner_preserved=true\nsecret_cleanup=account_scoped"};

    auto committed = TRY([&]() -> Result<ProviderState> {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        return commit_provider_state_with_receipt(db, expected, next, receipt,
                                                  stage_replaced_credential(expected.state));
    }());

    auto failures = clean_up_provider_credentials(root, expected);
    return refresh_provider_workspace_snapshot(
        root, AccountBoundProviderState{committed, expected.authority}, [&](ProviderState& shown) {
            if (!failures.empty())
                shown.oauth_error =
                    "Provider setup was skipped, but account-scoped credential cleanup needs attention: " +
                    joined(failures);
        });
}

}  // namespace orvel
