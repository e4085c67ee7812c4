#pragma once
// The xAI device authorisation of the signed-in account: a pending xAI browser
// login switched to the device-code grant, polled until xAI approves, denies or
// lets the code expire, and its completion, failure and cancellation. No HTTP
// request is made while the account-authority transition lock is held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/time.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_state.h"
#include "providers/xai/xai_authorization_client.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

inline constexpr std::string_view kXaiStartNeedsBrowserLogin =
    "Start an xAI browser login before switching to device-code authorization.";
inline constexpr std::string_view kXaiPendingReferenceUnavailable = "Pending xAI authorization reference is unavailable.";
inline constexpr std::string_view kXaiPendingOtherAccount = "Pending xAI authorization belongs to a different account.";
inline constexpr std::string_view kXaiDeviceNotStarted = "xAI device-code authorization has not been started.";
inline constexpr std::string_view kXaiOwnershipChangedBeforePolling =
    "Pending xAI authorization ownership changed before polling.";
inline constexpr std::string_view kXaiOwnershipChangedBeforeCompletion =
    "Pending xAI authorization ownership changed before completion.";
inline constexpr std::string_view kXaiDeviceCodeUnavailable = "Pending xAI device authorization is unavailable.";
inline constexpr std::string_view kXaiAttemptUnavailable = "xAI device authorization attempt is unavailable.";
inline constexpr std::string_view kXaiNotActiveProvider = "The active provider is not xAI.";
inline constexpr std::string_view kXaiAttemptChangedBeforeCancellation =
    "The pending xAI authorization attempt changed before cancellation.";

inline constexpr std::string_view kXaiPendingMessage =
    "Waiting for xAI approval. Complete sign-in on the verification page.";
inline constexpr std::string_view kXaiSlowDownMessage =
    "xAI asked ORVEL to wait a little longer before checking again.";
inline constexpr std::string_view kXaiAuthorizedMessage =
    "xAI approved the sign-in and the renewable session is stored.";
inline constexpr std::string_view kXaiExpiredMessage = "The xAI device code expired. Start a new login to try again.";
inline constexpr std::string_view kXaiDeniedMessage =
    "xAI denied this sign-in. Start a new login if you want to try again.";
inline constexpr std::string_view kXaiDeniedPrefix = "xAI denied this sign-in: ";
inline constexpr std::string_view kXaiNotRenewableMessage =
    "xAI approved sign-in but did not return a renewable session. Start a new login to try again.";
inline constexpr std::string_view kXaiCouldNotCompleteMessage =
    "xAI authorization could not complete. Check the network, then start a new login.";
inline constexpr std::string_view kXaiNothingPendingMessage = "There is no pending xAI device authorization.";

// Closes the "provider-oauth" sign-in window when it is open; with true the window
// counts as handled first, so its close handling leaves the login pending.
using ProviderSignInWindowCloser = std::function<void(bool keep_login_pending)>;

struct XaiDeviceAuthorizationPrompt {
    std::string attempt_id;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;  // "" when xAI sent none
    std::uint64_t expires_at_epoch_ms = 0;
    std::uint64_t interval_seconds = 0;
};

struct XaiDeviceAuthorizationStartResult {
    WorkspaceSnapshot state;
    XaiDeviceAuthorizationPrompt device;
};

struct XaiDeviceAuthorizationPollResult {
    WorkspaceSnapshot state;
    std::string phase;  // pending, slow_down, authorized, expired, denied, failed
    std::string message;
    std::uint64_t retry_after_seconds = 0;
    bool retryable = false;
};

// Members in declared order; the snapshot as the other provider commands answer it.
nlohmann::ordered_json xai_device_authorization_start_result_to_json(const XaiDeviceAuthorizationStartResult& result);
nlohmann::ordered_json xai_device_authorization_poll_result_to_json(const XaiDeviceAuthorizationPollResult& result);

Result<XaiDeviceAuthorizationStartResult> start_xai_device_authorization(
    XaiAuthorizationTransport& transport, const ProviderSignInWindowCloser& close_window,
    const Clock& clock = system_clock());

Result<XaiDeviceAuthorizationPollResult> poll_xai_device_authorization(XaiAuthorizationTransport& transport,
                                                                       const Clock& clock = system_clock());

// The approved attempt stored sealed and committed as "oauth_connected".
Result<WorkspaceSnapshot> complete_xai_device_authorization(const std::filesystem::path& root,
                                                            const AccountBoundProviderState& bound,
                                                            const ProviderOAuthPendingSecret& pending,
                                                            const nlohmann::json& token);

// An attempt that can no longer succeed: the replaced connection back, or "oauth_error".
Result<WorkspaceSnapshot> finish_xai_device_authorization(const std::filesystem::path& root,
                                                          const AccountBoundProviderState& bound,
                                                          const ProviderOAuthPendingSecret& pending,
                                                          std::string_view message, std::string_view reason);

// By attempt identifier: cancels it while pending, disconnects it once connected,
// and otherwise answers the snapshot unchanged.
Result<WorkspaceSnapshot> cancel_xai_device_authorization(std::string_view attempt_id,
                                                          const ProviderSignInWindowCloser& close_window);

}  // namespace orvel
