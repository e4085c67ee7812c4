#include "provider_setup/xai_device_authorization.h"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/text.h"
#include "provider_setup/pending_provider_login_cancellation.h"
#include "provider_setup/provider_disconnect.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_flow/oauth_token_exchange.h"
#include "providers/oauth_records/provider_oauth_completion_claim.h"
#include "providers/oauth_records/provider_oauth_credential_cleanup.h"
#include "providers/oauth_records/provider_oauth_credential_ref.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_connection_utilities.h"
#include "providers/xai/xai_oauth_settings.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/receipts.h"

namespace orvel {

namespace {

constexpr std::size_t kMaxDeniedDescriptionScalars = 240;

std::uint64_t epoch_millis(const Clock& clock) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The stored expiry is a signed column; a later end than it can hold is kept at its largest value.
std::int64_t as_stored_epoch_ms(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

bool has_text(const std::optional<std::string>& text) {
    return text && !trim_unicode_whitespace(*text).empty();
}

// A locked read of the snapshot: nothing is checked and nothing written.
Result<WorkspaceSnapshot> read_snapshot_locked(const std::filesystem::path& root) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    return read_workspace_snapshot(db, root);
}

Result<ProviderState> commit_locked(const std::filesystem::path& root, const AccountBoundProviderState& bound,
                                    ProviderState next, const Receipt& receipt) {
    auto guard = TRY(lock_account_authority_transition());
    auto db = TRY(open_workspace_db(root));
    return commit_provider_state_with_receipt(db, bound, std::move(next), receipt);
}

// The failure row a poll outcome maps to: phase, reason and message.
struct FailureOutcome {
    std::string phase;
    std::string reason;
    std::string message;
};

FailureOutcome failure_outcome(const xai_device_token::Failed& failed) {
    if (failed.code == "expired_token" || failed.code == "device_code_timeout")
        return {"expired", "expired", std::string(kXaiExpiredMessage)};
    if (failed.code == "access_denied") {
        const auto description =
            trim_unicode_whitespace(utf8_prefix_scalars(failed.description, kMaxDeniedDescriptionScalars));
        if (trim_unicode_whitespace(failed.description).empty() || description.empty())
            return {"denied", "denied", std::string(kXaiDeniedMessage)};
        return {"denied", "denied", std::string(kXaiDeniedPrefix) + std::string(description)};
    }
    if (failed.code == "refresh_token_missing")
        return {"failed", "refresh_token_missing", std::string(kXaiNotRenewableMessage)};
    return {"failed", "failed", std::string(kXaiCouldNotCompleteMessage)};
}

// One start or poll at a time in this process: two overlapping polls of one attempt
// would see one approval and one refusal, and the refusal could end the login
// after xAI had already approved it. Taken before, never inside, the transition lock.
std::mutex& device_exchange_mutex() {
    static std::mutex mutex;
    return mutex;
}

XaiDeviceAuthorizationPollResult final_poll_result(WorkspaceSnapshot snapshot, std::string phase,
                                                   std::string message) {
    return {std::move(snapshot), std::move(phase), std::move(message), 0, false};
}

}  // namespace

nlohmann::ordered_json xai_device_authorization_start_result_to_json(const XaiDeviceAuthorizationStartResult& result) {
    nlohmann::ordered_json device;
    device["attemptId"] = result.device.attempt_id;
    device["userCode"] = result.device.user_code;
    device["verificationUri"] = result.device.verification_uri;
    device["verificationUriComplete"] = result.device.verification_uri_complete;
    device["expiresAtEpochMs"] = result.device.expires_at_epoch_ms;
    device["intervalSeconds"] = result.device.interval_seconds;
    nlohmann::ordered_json out;
    out["state"] = to_ordered_json(result.state);
    out["device"] = std::move(device);
    return out;
}

nlohmann::ordered_json xai_device_authorization_poll_result_to_json(const XaiDeviceAuthorizationPollResult& result) {
    nlohmann::ordered_json out;
    out["state"] = to_ordered_json(result.state);
    out["phase"] = result.phase;
    out["message"] = result.message;
    out["retryAfterSeconds"] = result.retry_after_seconds;
    out["retryable"] = result.retryable;
    return out;
}

Result<XaiDeviceAuthorizationStartResult> start_xai_device_authorization(XaiAuthorizationTransport& transport,
                                                                         const ProviderSignInWindowCloser& close_window,
                                                                         const Clock& clock) {
    std::lock_guard exchange(device_exchange_mutex());
    const auto root = TRY(prepare_provider_workspace());
    const auto bound = TRY(read_authorized_provider_state_at(root));
    const auto& state = bound.state;
    if (state.status != "oauth_pending" || !is_xai_provider(state.provider))
        return fail(std::string(kXaiStartNeedsBrowserLogin));
    if (!has_text(state.credential_ref)) return fail(std::string(kXaiPendingReferenceUnavailable));
    auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
    if (pending.provider != state.provider || pending.owner_account_id != bound.authority.account_id)
        return fail(std::string(kXaiPendingOtherAccount));

    // Nothing has changed yet: a failed request leaves the browser login and its window as they were.
    auto client = TRY(create_xai_authorization_client());
    auto device = TRY(request_xai_device_authorization(client, transport));

    const auto expires_at = saturating_add(epoch_millis(clock), saturating_mul(1000, device.expires_in_seconds));
    pending.token_url = device.token_endpoint;
    pending.expires_at_epoch_ms = expires_at;
    pending.oauth_flow = std::string(kOAuthFlowDeviceCode);
    pending.device_code = device.device_code;
    pending.device_interval_seconds = device.interval_seconds;
    TRY(save_pending_provider_oauth_secret(root, *state.credential_ref, pending));

    discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);
    if (close_window) close_window(true);

    ProviderState next = state;
    next.oauth_listener_ready = false;
    next.oauth_expires_at_epoch_ms = as_stored_epoch_ms(expires_at);
    next.oauth_error.reset();
    next.updated_at = now_rfc3339_utc(clock);
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(clock), "Start xAI Device Authorization",
                          state.provider, "oauth_pending",
                          fmt::format("account_ref={}\nmethod=oauth-device-code\ndevice_code_storage=encrypted pending "
                                      "record\nraw_secrets_logged=false",
                                      bound.authority.active_account_ref)};
    auto written = TRY(commit_locked(root, bound, std::move(next), receipt));
    // The expiry is not a stored column: the answer and its snapshot files show it.
    auto snapshot = TRY(refresh_provider_workspace_snapshot(
        root, {std::move(written), bound.authority},
        [&](ProviderState& shown) { shown.oauth_expires_at_epoch_ms = as_stored_epoch_ms(expires_at); }));

    XaiDeviceAuthorizationPrompt prompt{pending.state, device.user_code, device.verification_uri,
                                        device.verification_uri_complete, expires_at, device.interval_seconds};
    return XaiDeviceAuthorizationStartResult{std::move(snapshot), std::move(prompt)};
}

Result<XaiDeviceAuthorizationPollResult> poll_xai_device_authorization(XaiAuthorizationTransport& transport,
                                                                       const Clock& clock) {
    std::lock_guard exchange(device_exchange_mutex());
    const auto root = TRY(prepare_provider_workspace());
    const auto start = TRY(read_authorized_provider_state_at(root));
    const auto& state = start.state;
    if (state.status != "oauth_pending" || !is_xai_provider(state.provider)) {
        auto snapshot = TRY(read_snapshot_locked(root));
        if (state.status == "oauth_connected")
            return final_poll_result(std::move(snapshot), "authorized", std::string(kXaiAuthorizedMessage));
        return final_poll_result(std::move(snapshot), "failed", std::string(kXaiNothingPendingMessage));
    }
    if (!has_text(state.credential_ref)) return fail(std::string(kXaiPendingReferenceUnavailable));
    auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
    if (pending.oauth_flow != kOAuthFlowDeviceCode) return fail(std::string(kXaiDeviceNotStarted));
    if (pending.provider != state.provider || pending.owner_account_id != start.authority.account_id)
        return fail(std::string(kXaiOwnershipChangedBeforePolling));

    const auto now = epoch_millis(clock);
    if (now >= pending.expires_at_epoch_ms) {
        auto snapshot = TRY(finish_xai_device_authorization(root, start, pending, kXaiExpiredMessage, "expired"));
        return final_poll_result(std::move(snapshot), "expired", std::string(kXaiExpiredMessage));
    }

    // An earlier poll received the token but did not finish its bookkeeping: finish it without asking again.
    const auto token_ref = oauth_token_credential_ref(pending.provider, pending.owner_account_id, pending.state);
    if (auto stored = load_provider_oauth_token_payload(root, token_ref)) {
        auto snapshot = TRY(complete_xai_device_authorization(root, start, pending, *stored));
        return final_poll_result(std::move(snapshot), "authorized", std::string(kXaiAuthorizedMessage));
    }

    if (!has_text(pending.device_code)) return fail(std::string(kXaiDeviceCodeUnavailable));
    const std::uint64_t interval =
        pending.device_interval_seconds ? std::max<std::uint64_t>(*pending.device_interval_seconds, 1)
                                        : kXaiDefaultPollIntervalSeconds;
    auto client = TRY(create_xai_authorization_client());
    const auto base = xai_authorization_base_url();
    XaiDeviceAuthorization device;
    device.device_code = *pending.device_code;
    device.token_endpoint = pending.token_url;
    device.authorization_endpoint = base + std::string(kXaiAuthorizationEndpointPath);
    device.device_authorization_endpoint = base + std::string(kXaiDefaultDeviceAuthorizationPath);
    const auto remaining_ms = pending.expires_at_epoch_ms - now;
    device.expires_in_seconds = std::max<std::uint64_t>(remaining_ms / 1000 + (remaining_ms % 1000 ? 1 : 0), 1);
    device.interval_seconds = interval;

    auto outcome = poll_xai_device_token(client, transport, device, interval);

    if (auto* waiting = std::get_if<xai_device_token::Pending>(&outcome)) {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        TRY(check_provider_state_unchanged(db, start));
        auto snapshot = TRY(read_workspace_snapshot(db, root));
        snapshot.provider.oauth_expires_at_epoch_ms = as_stored_epoch_ms(pending.expires_at_epoch_ms);
        return XaiDeviceAuthorizationPollResult{
            std::move(snapshot), waiting->slow_down ? "slow_down" : "pending",
            std::string(waiting->slow_down ? kXaiSlowDownMessage : kXaiPendingMessage), waiting->interval_seconds,
            true};
    }
    if (auto* authorized = std::get_if<xai_device_token::Authorized>(&outcome)) {
        auto fresh = [&]() -> Result<AccountBoundProviderState> {
            auto guard = TRY(lock_account_authority_transition());
            auto db = TRY(open_workspace_db(root));
            auto current = TRY(read_authorized_provider_state(db));
            TRY(check_provider_state_unchanged(db, start));
            return current;
        }();
        if (!fresh) return fail(fresh.error());
        auto snapshot = TRY(complete_xai_device_authorization(root, *fresh, pending, authorized->token));
        return final_poll_result(std::move(snapshot), "authorized", std::string(kXaiAuthorizedMessage));
    }
    const auto row = failure_outcome(std::get<xai_device_token::Failed>(outcome));
    auto snapshot = TRY(finish_xai_device_authorization(root, start, pending, row.message, row.reason));
    return final_poll_result(std::move(snapshot), row.phase, row.message);
}

Result<WorkspaceSnapshot> complete_xai_device_authorization(const std::filesystem::path& root,
                                                            const AccountBoundProviderState& bound,
                                                            const ProviderOAuthPendingSecret& pending,
                                                            const nlohmann::json& token) {
    const auto& state = bound.state;
    if (!has_text(state.credential_ref)) return fail(std::string(kXaiPendingReferenceUnavailable));
    const auto pending_ref = pending_oauth_credential_ref(pending.provider, pending.owner_account_id, pending.state);
    if (pending_ref != *state.credential_ref || pending.provider != state.provider ||
        pending.owner_account_id != bound.authority.account_id)
        return fail(std::string(kXaiOwnershipChangedBeforeCompletion));
    const auto token_ref = oauth_token_credential_ref(pending.provider, pending.owner_account_id, pending.state);
    auto payload = TRY(normalize_oauth_token_response(pending, token));
    // From here on the token stays stored even if a later step fails: the next poll completes from it.
    TRY(save_provider_oauth_token(root, token_ref, payload));

    ProviderState next = oauth_connected_provider_state(state, token_ref);
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Complete xAI Device Authorization",
                          state.provider, "oauth_connected",
                          fmt::format("account_ref={}\nmethod=oauth-device-code\nsecret_storage=os credential store\n"
                                      "cipher_key_storage=os credential store\ntoken_ref={}\n"
                                      "assistant_available=true\nrefresh_token_required=true\nraw_secrets_logged=false",
                                      bound.authority.active_account_ref, token_ref)};
    auto written = TRY(commit_locked(root, bound, std::move(next), receipt));

    std::size_t failed_steps = 0;
    if (!delete_pending_provider_oauth_secret(root, *state.credential_ref)) ++failed_steps;
    if (!delete_pending_oauth_callback_record(pending)) ++failed_steps;
    discard_pending_provider_oauth(pending.provider, pending.owner_account_id, pending.state);
    if (has_text(pending.previous_credential_ref) && *pending.previous_credential_ref != token_ref &&
        !delete_provider_oauth_token(root, *pending.previous_credential_ref))
        ++failed_steps;
    if (pending.previous_api_key_setup && !delete_provider_api_secret(pending.previous_api_key_setup->credential_ref))
        ++failed_steps;

    // The warning lives only in the answer and its snapshot files; the stored state keeps no error.
    return refresh_provider_workspace_snapshot(root, {std::move(written), bound.authority},
                                               [&](ProviderState& shown) {
                                                   if (failed_steps == 0) return;
                                                   shown.oauth_error = fmt::format(
                                                       "xAI is connected, but account-scoped cleanup needs attention "
                                                       "in {} step(s).",
                                                       failed_steps);
                                               });
}

Result<WorkspaceSnapshot> finish_xai_device_authorization(const std::filesystem::path& root,
                                                          const AccountBoundProviderState& bound,
                                                          const ProviderOAuthPendingSecret& pending,
                                                          std::string_view message, std::string_view reason) {
    auto base = TRY(provider_state_after_login_abort(bound.state, pending, bound.authority.account_id));
    if (!login_replaces_a_setup(pending)) base = mark_provider_oauth_error(std::move(base), std::string(message), true);
    else base.oauth_error = std::string(message);
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Finish xAI Device Authorization",
                          bound.state.provider, std::string(reason),
                          fmt::format("account_ref={}\nmethod=oauth-device-code\nraw_secrets_logged=false",
                                      bound.authority.active_account_ref)};
    auto written = TRY(commit_locked(root, bound, std::move(base), receipt));
    const auto cleanup_failure = clear_previous_provider_login(root, bound.state);
    return refresh_provider_workspace_snapshot(root, {std::move(written), bound.authority},
                                               [&](ProviderState& shown) {
                                                   if (!cleanup_failure) return;
                                                   shown.oauth_error =
                                                       std::string(message) +
                                                       " Pending xAI authorization cleanup needs attention: " +
                                                       *cleanup_failure;
                                               });
}

Result<WorkspaceSnapshot> cancel_xai_device_authorization(std::string_view attempt_id,
                                                          const ProviderSignInWindowCloser& close_window) {
    const auto root = TRY(prepare_provider_workspace());
    const auto attempt = std::string(trim_unicode_whitespace(attempt_id));
    if (attempt.empty()) return fail(std::string(kXaiAttemptUnavailable));
    const auto bound = TRY(read_authorized_provider_state_at(root));
    const auto& state = bound.state;
    if (!is_xai_provider(state.provider)) return fail(std::string(kXaiNotActiveProvider));

    if (state.status == "oauth_pending") {
        if (!state.credential_ref) return fail(std::string(kXaiPendingReferenceUnavailable));
        auto pending = TRY(load_pending_provider_oauth_secret(root, *state.credential_ref));
        if (pending.oauth_flow != kOAuthFlowDeviceCode || pending.state != attempt)
            return fail(std::string(kXaiAttemptChangedBeforeCancellation));
        auto cancelled = cancel_pending_provider_oauth();
        if (close_window) close_window(false);
        return cancelled;
    }
    if (state.status == "oauth_connected" &&
        state.credential_ref == oauth_token_credential_ref(state.provider, bound.authority.account_id, attempt)) {
        // Disconnecting closes the sign-in window first, as the disconnect command does.
        if (close_window) close_window(false);
        return disconnect_provider();
    }
    return read_snapshot_locked(root);
}

}  // namespace orvel
