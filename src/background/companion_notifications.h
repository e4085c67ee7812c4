#pragma once
// The companion's link to continuity and to the front end: notification candidates
// from trusted inbound events, the debounced "ombrel://messages-updated" event with
// its queued overwatch items, and "ombrel://pairing-revoked".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/overwatch_transition.h"
#include "platform/desktop/desktop_windows.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct BackgroundCompanionState;
struct PushAcceptedNotice;

inline constexpr std::string_view kMessagesUpdatedEvent = "ombrel://messages-updated";
inline constexpr std::string_view kPairingRevokedEvent = "ombrel://pairing-revoked";
inline constexpr std::size_t kPendingOverwatchLimit = 64;

// One pushed continuity event as the companion reads it.
struct InboundContinuityEvent {
    std::string event_id;
    std::string origin_account_ref;
    bool tombstoned = false;
    nlohmann::json payload;  // {"domain", "eventType", "data"}
};

struct MessageNotification {
    std::string display_reference;  // "conversation " and 8 hexadecimal digits
    std::string body;
};
using CompanionNotificationCandidate = std::variant<MessageNotification, OverwatchTransitionItem>;

// "<prefix> " and the first 8 hexadecimal digits of the identifier's SHA-256.
std::string hashed_display_reference(std::string_view prefix, std::string_view identifier);
// "Blocked", "Waiting on you", "Verified done", "Verification rejected", "Finished", "Observation lost".
std::string_view overwatch_transition_label(OverwatchTransition transition);
// Whitespace collapsed, 120 scalar values and "..." at most; secret-like text hidden.
std::string message_notification_preview(std::string_view text);
std::optional<CompanionNotificationCandidate> notification_candidate_from_event(const InboundContinuityEvent& event);

// The once-set slot through which events leave; empty until the companion's
// setup fills it, and while it is empty the calls below do nothing.
void set_companion_app_handle(std::shared_ptr<platform::DesktopWindows> windows);
std::shared_ptr<platform::DesktopWindows> companion_app_handle();

// Coalesces requests that come within the delay of each other into one event
// ("ombrel-messages-refresh" thread), carrying the last reason.
void request_messages_updated_event(std::string reason);
// {"reason"} plus "overwatch" when items were queued; empties the queue.
nlohmann::json build_messages_updated_payload(std::string_view reason);
void emit_pairing_revoked(std::string_view reason);
// Adds items to the queue: one per work identity (the later wins), the oldest
// dropped beyond the limit.
void queue_overwatch_transitions(const std::vector<OverwatchTransitionItem>& items);

// Called by the paired-device server after it applied a sync push.
void handle_trusted_inbound_events(WorkspaceDatabase& db, const AccountAuthority& authority,
                                   const std::vector<InboundContinuityEvent>& events,
                                   const std::vector<std::string>& accepted_event_ids);
// The paired-device server's notice of an accepted push: the above on a thread
// of its own ("ombrel-push-notify") with its own connection, so neither the
// phone's answer nor anyone waiting for the account lock waits for the
// notification server. Its outcome is dropped.
void notify_continuity_push_accepted(PushAcceptedNotice notice);

// Closes the app-owned window "provider-oauth" when it is open.
void close_provider_oauth_window(platform::Shell& shell);

// For tests: the debounce delay (250 ms) and a clean slate of the process-wide values.
void set_messages_updated_delay_for_testing(std::chrono::milliseconds delay);
void reset_companion_events_for_tests();

}  // namespace orvel
