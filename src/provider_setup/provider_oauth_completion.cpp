#include "provider_setup/provider_oauth_completion.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_flow/oauth_callback_rules.h"
#include "providers/oauth_flow/oauth_token_exchange.h"
#include "providers/oauth_records/provider_oauth_callback_record.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_connection_utilities.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

using Kind = ProviderOAuthFailureKind;

bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

std::unexpected<ProviderOAuthFailure> failure(Kind kind, std::string message) {
    return std::unexpected(ProviderOAuthFailure{kind, std::move(message)});
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
    return out;
}

// The checks both completions make before the callback is looked at; none of
// them changes anything.
Status check_completion_preconditions(const AccountBoundProviderState& bound,
                                      const ProviderOAuthPendingSecret& pending) {
    const auto& state = bound.state;
    if (!state.owner_account_id) return fail(std::string(kProviderStateNotBound));
    if (*state.owner_account_id != bound.authority.account_id) return fail(std::string(kProviderStateOtherAccount));
    if (state.status != "oauth_pending") return fail("There is no pending OAuth provider setup to complete.");
    if (is_blank(state.credential_ref)) return fail("Pending OAuth credential reference is missing.");
    if (*state.credential_ref != pending_oauth_credential_ref(pending.provider, pending.owner_account_id, pending.state))
        return fail("Pending OAuth transaction did not match the account-bound credential reference.");
    if (pending.provider != state.provider) return fail("Pending OAuth provider does not match the saved transaction.");
    if (pending.owner_account_id != bound.authority.account_id)
        return fail("Pending OAuth transaction belongs to a different Vaskerune account.");
    if (pending.expires_at_epoch_ms == 0 || now_epoch_millis() >= pending.expires_at_epoch_ms)
        return fail("Pending OAuth transaction expired.");
    return {};
}

struct RefreshedSnapshot {
    WorkspaceSnapshot snapshot;
    std::optional<std::string> file_error;
};

// The committed state must still be current; a failed file write is only reported.
Result<RefreshedSnapshot> refresh_after_completion(const std::filesystem::path& root,
                                                   const AccountBoundProviderState& committed) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(check_provider_state_unchanged(db, committed));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    std::optional<std::string> file_error;
    if (auto written = write_workspace_snapshot(root, snapshot); !written) file_error = written.error();
    return RefreshedSnapshot{std::move(snapshot), std::move(file_error)};
}

Receipt completion_receipt(const AccountBoundProviderState& bound, const ProviderState& next) {
    return Receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Complete Provider OAuth", bound.state.provider,
                   "oauth_connected",
                   fmt::format("account_ref={}\nmethod=oauth\nsecret_storage=os credential store\n"
                               "cipher_key_storage=os credential store\ntoken_ref={}\nassistant_available=true\n"
                               "session_shape=validated\nverification=optional_diagnostic",
                               bound.authority.active_account_ref, next.credential_ref.value_or("unavailable"))};
}

void retire_replaced_provider_oauth_credential(const std::filesystem::path& root,
                                               const ProviderOAuthPendingSecret& pending,
                                               ProviderOAuthCompletion& outcome) {
    const auto& previous = pending.previous_credential_ref;
    if (const auto& replaced = pending.previous_api_key_setup) {
        // The API key was kept only for a login that might not complete.
        if (auto deleted = delete_provider_api_secret(replaced->credential_ref); !deleted) {
            auto text = "ORVEL Core is connected, but ORVEL could not remove the replaced API key: " + deleted.error();
            outcome.warning = outcome.warning ? *outcome.warning + " " + text : text;
        }
    }
    if (is_blank(previous) || outcome.snapshot.provider.credential_ref == previous) return;
    if (auto deleted = delete_provider_oauth_token(root, *previous); !deleted) {
        auto text = "OpenAI is connected, but ORVEL could not retire the replaced encrypted credential: " +
                    deleted.error();
        outcome.warning = outcome.warning ? *outcome.warning + " " + text : text;
    }
}

// From the authorization code to the committed connection and the refreshed
// snapshot (the steps both completions share).
ProviderOAuthCompletionResult finish_provider_oauth_login(const std::filesystem::path& root,
                                                          const AccountBoundProviderState& bound,
                                                          const ProviderOAuthPendingSecret& pending,
                                                          std::string_view code) {
    const auto token_ref = oauth_token_credential_ref(pending.provider, bound.authority.account_id, pending.state);
    // A token stored by an earlier attempt of this login is used as it is: the
    // code it was exchanged for cannot be spent again.
    if (!load_provider_oauth_token_payload(root, token_ref)) {
        auto response = exchange_provider_oauth_code(pending, code);
        if (!response) return failure(Kind::exchange_error, response.error());
        auto payload = normalize_oauth_token_response(pending, *response);
        if (!payload) return failure(Kind::credential_error, payload.error());
        if (auto saved = save_provider_oauth_token(root, token_ref, *payload); !saved)
            return failure(Kind::credential_error, saved.error());
    }

    ProviderState next = oauth_connected_provider_state(bound.state, token_ref);

    auto committed = commit_provider_oauth_completion(root, bound, next, completion_receipt(bound, next));
    if (!committed)
        return failure(Kind::bookkeeping_error,
                       committed.error().message + " The account-bound OAuth token was retained for an idempotent retry.");

    std::vector<std::string> cleanup_errors;
    if (auto deleted = delete_pending_provider_oauth_secret(root, *bound.state.credential_ref); !deleted)
        cleanup_errors.push_back(deleted.error());
    if (auto deleted = delete_provider_oauth_callback_record(root, pending.provider, pending.owner_account_id,
                                                             pending.state);
        !deleted)
        cleanup_errors.push_back(deleted.error());
    discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);

    auto refreshed = refresh_after_completion(root, AccountBoundProviderState{*committed, bound.authority});
    if (!refreshed) return failure(Kind::bookkeeping_error, refreshed.error());
    ProviderOAuthCompletion outcome{std::move(refreshed->snapshot), describe_snapshot_refresh_warning(refreshed->file_error)};
    if (!cleanup_errors.empty())
        outcome.warning = "OAuth token was committed for the captured account, but account-scoped cleanup needs "
                          "attention: " + joined(cleanup_errors);
    retire_replaced_provider_oauth_credential(root, pending, outcome);
    return outcome;
}

}  // namespace

std::string_view provider_oauth_failure_phase(ProviderOAuthFailureKind kind) {
    switch (kind) {
    case Kind::callback_error: return "callback_error";
    case Kind::exchange_error: return "exchange_error";
    case Kind::credential_error: return "credential_error";
    case Kind::bookkeeping_error: return "bookkeeping_error";
    }
    return "callback_error";
}

std::optional<std::string> describe_snapshot_refresh_warning(const std::optional<std::string>& error) {
    if (!error) return std::nullopt;
    return "OAuth provider connected and token readback passed. Snapshot refresh will retry later: " + *error;
}

Result<ProviderOAuthPendingSecret> recover_pending_provider_oauth(const std::filesystem::path& root,
                                                                  const ProviderState& state,
                                                                  std::uint64_t now_epoch_ms) {
    if (state.status != "oauth_pending") return fail("There is no pending OAuth transaction to recover.");
    if (is_blank(state.credential_ref)) return fail("Pending OAuth credential reference is missing.");
    auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
    if (pending.provider != state.provider) return fail("Pending OAuth provider does not match the saved transaction.");
    if (!state.owner_account_id) return fail("Pending OAuth transaction is not bound to an Vaskerune account.");
    if (pending.owner_account_id != *state.owner_account_id)
        return fail("Pending OAuth transaction belongs to a different Vaskerune account.");
    if (pending.expires_at_epoch_ms == 0 || now_epoch_ms >= pending.expires_at_epoch_ms)
        return fail("Pending OAuth transaction expired. Start a new ORVEL Core login.");
    return pending;
}

ProviderState oauth_connected_provider_state(ProviderState state, std::string token_credential_ref) {
    state.configured = true;
    state.credential_ref = std::move(token_credential_ref);
    state.status = "oauth_connected";
    state.assistant_available = true;
    state.updated_at = now_rfc3339_utc();
    state.oauth_auth_url.reset();
    state.oauth_error.reset();
    state.oauth_expires_at_epoch_ms.reset();
    state.oauth_listener_ready = false;
    return state;
}

Status save_provider_oauth_token(const std::filesystem::path& root, std::string_view token_credential_ref,
                                 const nlohmann::json& payload) {
    TRY(extract_oauth_access_token(payload));
    auto reference = TRY(parse_provider_oauth_credential_ref(token_credential_ref, kOAuthTokenSegment));
    // The store's own failure already says where the token was to go.
    TRY(save_provider_oauth_token_payload(root, reference.owner_account_id, token_credential_ref, payload));
    auto read_back = TRY(load_provider_oauth_token_value(root, token_credential_ref));
    const bool same = read_back == payload && extract_oauth_access_token(read_back) == extract_oauth_access_token(payload);
    if (same) return {};
    std::string error = "OAuth token persistence verification failed. ORVEL Core remains unavailable.";
    if (auto deleted = delete_provider_oauth_token(root, token_credential_ref); !deleted)
        error += " Cleanup also failed: " + deleted.error();
    return fail(error);
}

std::expected<ProviderState, ProviderOAuthFailure> commit_provider_oauth_completion(
    const std::filesystem::path& root, const AccountBoundProviderState& expected, ProviderState next,
    const Receipt& receipt) {
    auto committed = [&]() -> Result<ProviderState> {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        return commit_provider_state_with_receipt(db, expected, std::move(next), receipt);
    }();
    if (!committed) return failure(Kind::bookkeeping_error, committed.error());
    return std::move(*committed);
}

Result<WorkspaceSnapshot> record_provider_oauth_failure(const std::filesystem::path& root,
                                                        const AccountBoundProviderState& bound,
                                                        const ProviderOAuthPendingSecret& pending,
                                                        const ProviderOAuthFailure& failed) {
    ProviderState next = bound.state;
    std::string result;
    if (login_replaces_a_setup(pending)) {
        next = TRY(provider_state_after_login_abort(bound.state, pending, bound.authority.account_id));
        next.oauth_error =
            "The replacement OpenAI sign-in failed; the previous working connection remains active. " + failed.message;
        result = "oauth_connected_previous_retained";
    } else {
        next = mark_provider_oauth_error(bound.state, failed.message, true);
        result = "oauth_error";
    }
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Complete Provider OAuth",
                          bound.state.provider, result,
                          fmt::format("account_ref={}\nmethod=oauth\nphase={}\nraw_secrets_logged=false",
                                      bound.authority.active_account_ref, provider_oauth_failure_phase(failed.kind))};
    auto committed = TRY([&]() -> Result<ProviderState> {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        return commit_provider_state_with_receipt(db, bound, next, receipt);
    }());

    (void)delete_pending_provider_oauth_secret(
        root, pending_oauth_credential_ref(pending.provider, pending.owner_account_id, pending.state));
    (void)delete_provider_oauth_callback_record(root, pending.provider, pending.owner_account_id, pending.state);
    discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);

    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    TRY(check_provider_state_unchanged(db, AccountBoundProviderState{committed, bound.authority}));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

ProviderOAuthCompletionResult complete_pending_provider_oauth(const std::filesystem::path& root,
                                                              const AccountBoundProviderState& bound,
                                                              const ProviderOAuthPendingSecret& pending,
                                                              std::string_view callback_url) {
    auto outcome = [&]() -> ProviderOAuthCompletionResult {
        if (auto checked = check_completion_preconditions(bound, pending); !checked)
            return failure(Kind::callback_error, checked.error());
        auto code = extract_oauth_callback_code(callback_url, pending);
        if (!code) return failure(Kind::callback_error, code.error());
        return finish_provider_oauth_login(root, bound, pending, *code);
    }();
    if (!outcome) (void)record_provider_oauth_failure(root, bound, pending, outcome.error());
    return outcome;
}

Result<WorkspaceSnapshot> complete_provider_oauth(std::string_view code_or_callback) {
    auto root = TRY(prepare_provider_workspace());
    auto bound = TRY(read_authorized_provider_state_at(root));
    if (is_blank(bound.state.credential_ref)) return fail("Pending OAuth credential reference is missing.");
    auto pending = TRY(load_pending_provider_oauth_secret(root, *bound.state.credential_ref));
    TRY(check_completion_preconditions(bound, pending));
    auto code = TRY(extract_oauth_callback_code(code_or_callback, pending));
    auto outcome = finish_provider_oauth_login(root, bound, pending, code);
    if (!outcome) return fail(outcome.error().message);
    return std::move(outcome->snapshot);
}

}  // namespace orvel
