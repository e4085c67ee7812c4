/*
 * Turns inbound continuity events into desktop notifications and into refresh events for the
 * interface. An accepted push is copied to a worker thread, filtered by acceptance and account,
 * and reduced to message or work-transition candidates. Transitions wait in a shared bounded queue
 * until the next refresh event carries them off, while at most one message and one transition per
 * push are shown as notifications. Events are emitted through one process-wide window handle,
 * which must be set first or they are dropped. Text passes a test for credentials before it
 * becomes a preview.
 */
#include "background/companion_notifications.h"


#include <algorithm>
#include <atomic>
#include <mutex>

#include "background/background_companion.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/secret_like_text.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/worker_threads.h"
#include "ombrel/device_server/device_server_context.h"

namespace orvel {
namespace {

std::mutex app_handle_mutex;
std::shared_ptr<platform::DesktopWindows> app_handle;

// Created on first use, which C++ makes thread-safe. Both the push worker and the refresh event
// work on this list, so it is reached only through its lock.
Poisonable<std::vector<OverwatchTransitionItem>>& pending_overwatch_transitions() {
    static Poisonable<std::vector<OverwatchTransitionItem>> pending("pending overwatch transitions");
    return pending;
}
// Counts refresh requests; each request keeps its own number, so its thread can tell whether a
// later one has come.
std::atomic<std::uint64_t> messages_updated_generation{0};
std::atomic<std::int64_t> messages_updated_delay_ms{250};

// The notifications' own markers of credentials, hidden beside what the shared
// test flags, so no preview shown before is shown now.
bool has_notification_secret_marker(std::string_view text) {
    // Matched as case-sensitive substrings anywhere in the text, hence both "Bearer " and "bearer
    // ". Ordinary words can match too, as "secretary" contains "secret"; the price is a hidden
    // preview.
    static constexpr std::string_view markers[] = {
        "sk-", "sk_live_", "ghp_", "gho_", "github_pat_", "xoxb-", "xoxp-", "AKIA", "AIza", "eyJ",
        "-----BEGIN", "Bearer ", "bearer ", "api_key", "apikey", "api-key", "access_token", "refresh_token",
        "password", "secret", "token="};
    for (auto marker : markers)
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

bool is_secret_for_notification(std::string_view text) {
    return contains_secret_like_text(text) || has_notification_secret_marker(text);
}

// A value that is no object, a missing key and a value of another type all give nothing, so
// callers can probe foreign JSON without exceptions. The number 5 is not converted to "5".
std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Keeps one entry per work, the newest, and moves it to the end: A, B followed by a new A gives B,
// A. The item must not be an element of the list itself, since the erase would shift it.
void append_replacing_same_work(std::vector<OverwatchTransitionItem>& list, const OverwatchTransitionItem& item) {
    std::erase_if(list, [&](const auto& queued) { return queued.work_identity == item.work_identity; });
    list.push_back(item);
}

void emit_messages_updated(std::string_view reason) {
    auto handle = companion_app_handle();
    // Checked before the payload is built, because building it empties the transition queue and
    // the items would be lost without a receiver.
    if (!handle) return;
    handle->emit(kMessagesUpdatedEvent, to_compact_json(build_messages_updated_payload(reason)));
}

}  // namespace

// Lets two notifications about the same thing be recognised by 8 hexadecimal digits without
// showing the identifier.
std::string hashed_display_reference(std::string_view prefix, std::string_view identifier) {
    return std::string(prefix) + " " + sha256_hex(identifier).substr(0, 8);
}

std::string_view overwatch_transition_label(OverwatchTransition transition) {
    switch (transition) {
        case OverwatchTransition::Blocked: return "Blocked";
        case OverwatchTransition::WaitingOnYou: return "Waiting on you";
        case OverwatchTransition::VerifiedDone: return "Verified done";
        case OverwatchTransition::EvidenceRejected: return "Verification rejected";
        case OverwatchTransition::Terminal: return "Finished";
        case OverwatchTransition::ObservationLost: return "Observation lost";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new transition lacks a label.
    return "Finished";
}

std::string message_notification_preview(std::string_view text) {
    // Tests the whole text before shortening, so a credential beyond the cut still hides the
    // preview.
    if (is_secret_for_notification(text)) return "Sensitive message received; preview hidden.";
    std::string joined;
    std::size_t i = 0;
    bool pending_space = false;
    // Splits at runs of Unicode white space, decoding one scalar value at a time.
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        std::string_view one = utf8_prefix_scalars(rest, 1);
        // When no scalar value can be taken, one raw byte is used instead, so the loop always
        // moves forward.
        if (one.empty()) one = rest.substr(0, 1);
        std::string_view trimmed = trim_unicode_whitespace(one);
        if (trimmed.empty()) {
            // A space is only noted here and written before the next visible character. Leading
            // and trailing white space therefore vanish: "  a \n b " becomes "a b".
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined.append(one);
        }
        i += one.size();
    }
    if (joined.empty()) return "New message received.";
    // The limit counts scalar values, not bytes, so no character is split. With 121 letters the
    // first 120 are kept and "..." follows; exactly 120 come back unchanged, as the sizes are then
    // equal.
    std::string_view kept = utf8_prefix_scalars(joined, 120);
    if (kept.size() == joined.size()) return joined;
    return std::string(kept) + "...";
}

// Returns nothing for an event that deserves no notification; that is a normal outcome, not an
// error.
std::optional<CompanionNotificationCandidate> notification_candidate_from_event(const InboundContinuityEvent& event) {
    if (event.tombstoned) return std::nullopt;
    auto domain = string_field(event.payload, "domain");
    auto event_type = string_field(event.payload, "eventType");
    // Finding the domain already proves that the payload is an object. The key must be tested with
    // contains before it is indexed, because operator[] on a const JSON object requires the key to
    // exist.
    if (!domain || !event_type || !event.payload.contains("data") || !event.payload["data"].is_object())
        return std::nullopt;
    const auto& data = event.payload["data"];

    if (*domain == "conversations.messages" && *event_type == "message.created") {
        auto conversation = string_field(data, "conversationId");
        if (!conversation) return std::nullopt;
        std::string_view conversation_id = trim_unicode_whitespace(*conversation);
        if (conversation_id.empty()) return std::nullopt;
        auto text = string_field(data, "text");
        // "content" is read only when "text" is missing or no string; an empty "text" is kept and
        // ends as "New message received."
        if (!text) text = string_field(data, "content");
        return MessageNotification{hashed_display_reference("conversation", conversation_id),
                                   message_notification_preview(text ? *text : "New message received.")};
    }

    if (*domain == "overwatch.work" && *event_type == "work.event.appended") {
        auto work_ref = string_field(data, "workRef");
        if (!work_ref) return std::nullopt;
        // Trimmed before hashing, so " w1 " and "w1" get the same reference and count as the same
        // work.
        std::string_view work = trim_unicode_whitespace(*work_ref);
        if (work.empty()) return std::nullopt;
        auto found_body = data.find("body");
        if (found_body == data.end() || !found_body->is_object()) return std::nullopt;
        const auto& body = *found_body;
        auto type = string_field(body, "type");
        if (!type) return std::nullopt;
        std::optional<OverwatchTransition> transition;
        const char* text_field = nullptr;
        if (*type == "evidence_verdict") {
            // A missing authorityKind compares unequal as well, so a verdict counts only when it
            // names the independent verifier.
            if (string_field(data, "authorityKind") != std::optional<std::string>("independent_verifier"))
                return std::nullopt;
            auto verdict = string_field(body, "verdict");
            if (verdict == std::optional<std::string>("verified")) transition = OverwatchTransition::VerifiedDone;
            else if (verdict == std::optional<std::string>("rejected")) transition = OverwatchTransition::EvidenceRejected;
            text_field = "summary";
        } else if (*type == "observation_lost") {
            transition = OverwatchTransition::ObservationLost;
            text_field = "detail";
        } else if (*type == "terminal_reported") {
            transition = OverwatchTransition::Terminal;
            text_field = "summary";
        } else if (*type == "lifecycle_observed") {
            // A missing state becomes an empty text, which matches none of the cases and leaves
            // the transition unset.
            auto state = string_field(body, "state").value_or("");
            if (state == "failed" || state == "succeeded" || state == "cancelled") transition = OverwatchTransition::Terminal;
            else if (state == "blocked") transition = OverwatchTransition::Blocked;
            else if (state == "waiting") transition = OverwatchTransition::WaitingOnYou;
            text_field = "detail";
        } else if (*type == "interrupt_acknowledged") {
            // The type is tested before get<bool>(), which throws for a value that is not a
            // boolean.
            auto cancelled = body.find("cancelled");
            if (cancelled != body.end() && cancelled->is_boolean() && cancelled->get<bool>())
                transition = OverwatchTransition::Terminal;
            text_field = "detail";
        }
        // Also protects the lookup below: each branch that can set a transition sets text_field
        // too, so the key is not null past this point.
        if (!transition) return std::nullopt;
        std::string label(overwatch_transition_label(*transition));
        auto text = string_field(body, text_field);
        std::string_view trimmed = text ? trim_unicode_whitespace(*text) : std::string_view();
        std::string preview;
        // An empty detail for Blocked gives "Blocked.", and "needs input" gives "Blocked. needs
        // input". The credential test comes first here so that the label stays visible; the shared
        // preview would insert its sentence about a sensitive message.
        if (trimmed.empty()) preview = label + ".";
        else if (is_secret_for_notification(trimmed)) preview = label + ". Details hidden.";
        else preview = label + ". " + message_notification_preview(trimmed);
        return OverwatchTransitionItem{hashed_display_reference("work", work), *transition, std::move(preview)};
    }
    return std::nullopt;
}

void set_companion_app_handle(std::shared_ptr<platform::DesktopWindows> windows) {
    std::lock_guard lock(app_handle_mutex);
    // The first handle stays until the test reset; a null one leaves the slot open for a later
    // call.
    if (!app_handle) app_handle = std::move(windows);
}

std::shared_ptr<platform::DesktopWindows> companion_app_handle() {
    std::lock_guard lock(app_handle_mutex);
    return app_handle;
}

// Building the payload consumes the queue: the waiting transitions go into this payload and are
// then removed. They are read and cleared under one lock, so one queued meanwhile lands in the
// next payload. With nothing waiting, the "overwatch" key is absent.
nlohmann::json build_messages_updated_payload(std::string_view reason) {
    nlohmann::json payload = {{"reason", std::string(reason)}};
    if (auto pending = pending_overwatch_transitions().lock()) {
        if (!(*pending)->empty()) {
            nlohmann::json items = nlohmann::json::array();
            for (const auto& item : **pending) items.push_back(overwatch_transition_item_to_json_value(item));
            (*pending)->clear();
            payload["overwatch"] = std::move(items);
        }
    }
    return payload;
}

void request_messages_updated_event(std::string reason) {
    if (!companion_app_handle()) return;
    // fetch_add returns the old value, so adding 1 gives this request's own number; the first
    // request gets 1.
    const std::uint64_t number = messages_updated_generation.fetch_add(1) + 1;
    const auto delay = std::chrono::milliseconds(messages_updated_delay_ms.load());
    // The reason is captured by value because the thread outlives this call.
    const auto started = spawn_named_thread("ombrel-messages-refresh", [reason, number, delay] {
        run_messages_refresh_thread(messages_updated_generation, number, [&] { emit_messages_updated(reason); }, delay);
    });
    // Without its thread the event goes out now rather than never.
    if (!started) emit_messages_updated(reason);
}

// Sent at once, without the delay and numbering of the messages refresh.
void emit_pairing_revoked(std::string_view reason) {
    auto handle = companion_app_handle();
    if (!handle) return;
    handle->emit(kPairingRevokedEvent, to_compact_json(nlohmann::json{{"reason", std::string(reason)}}));
}

void queue_overwatch_transitions(const std::vector<OverwatchTransitionItem>& items) {
    auto pending = pending_overwatch_transitions().lock();
    if (!pending) return;
    // Runs the same replacement against items left from earlier pushes; the loop below then drops
    // the oldest ones beyond the limit.
    for (const auto& item : items) append_replacing_same_work(**pending, item);
    while ((*pending)->size() > kPendingOverwatchLimit) (*pending)->erase((*pending)->begin());
}

void handle_trusted_inbound_events(WorkspaceDatabase& db, const AccountAuthority& authority,
                                   const std::vector<InboundContinuityEvent>& events,
                                   const std::vector<std::string>& accepted_event_ids) {
    auto state = registered_background_companion();
    if (!companion_app_handle() || !state) return;
    // The push was accepted under this account; if another is active by now, nothing is shown or
    // queued.
    if (!require_unchanged_account_authority(db, authority)) return;

    std::vector<CompanionNotificationCandidate> candidates;
    bool any_accepted = false;
    for (const auto& event : events) {
        if (std::find(accepted_event_ids.begin(), accepted_event_ids.end(), event.event_id) == accepted_event_ids.end())
            continue;
        if (event.origin_account_ref != authority.active_account_ref) continue;
        // Set even for events that yield no notification, since they still call for a refresh of
        // the interface.
        any_accepted = true;
        if (auto candidate = notification_candidate_from_event(event)) candidates.push_back(std::move(*candidate));
    }
    if (!any_accepted) return;

    std::optional<MessageNotification> last_message;
    std::vector<OverwatchTransitionItem> overwatch;
    // A later message replaces the earlier one, so three messages in a push lead to one
    // notification. Transitions are all kept, one for each work.
    for (const auto& candidate : candidates) {
        if (auto* message = std::get_if<MessageNotification>(&candidate)) last_message = *message;
        else append_replacing_same_work(overwatch, std::get<OverwatchTransitionItem>(candidate));
    }
    // Must come before the refresh request, which may emit immediately when its thread cannot be
    // started and would then miss these items.
    if (!overwatch.empty()) queue_overwatch_transitions(overwatch);

    request_messages_updated_event("continuity-push");
    set_continuity_listener_status(*state, "ready", "Authenticated continuity transport accepted a trusted inbound event.");

    if (!last_message && overwatch.empty()) {
        refresh_background_companion_tray(*state);
        return;
    }
    bool notifications_enabled = false;
    bool window_visible = true;
    {
        // The two flags are copied so that the lock is not held while notifications are displayed.
        auto runtime = state->runtime.lock();
        if (!runtime) return;
        notifications_enabled = (*runtime)->settings.notifications_enabled;
        window_visible = (*runtime)->window_visible;
    }
    bool notified = false;
    std::optional<std::string> error;
    // A visible window gets no desktop notification; its content is updated by the refresh event
    // instead.
    if (notifications_enabled && !window_visible && state->platform.notifier) {
        // The two outcomes are kept apart: if the message is shown and the transition is not, both
        // notified and error are set.
        auto show = [&](const std::string& title, const std::string& body) {
            if (state->platform.notifier->show(title, body)) notified = true;
            else error.emplace(kNotificationNotDisplayed);
        };
        if (last_message)
            show("ORVEL OS - new message (" + last_message->display_reference + ")", last_message->body);
        if (!overwatch.empty()) {
            // Only the latest transition is shown; the others reach the interface through the
            // queue.
            const auto& item = overwatch.back();
            show("ORVEL OS - Overwatch: " + std::string(overwatch_transition_label(item.transition)) + " (" +
                     item.work_identity + ")",
                 item.preview);
        }
    }
    // Checked a second time because the account may have changed while notifications were
    // displayed; the outcome must not be recorded after such a change.
    if (!require_unchanged_account_authority(db, authority)) return;
    (void)record_background_signal_status(db, authority.active_account_ref, state->device_id, notified,
                                          error ? std::optional<std::string_view>(*error) : std::nullopt);
    refresh_background_companion_tray(*state);
}

void notify_continuity_push_accepted(PushAcceptedNotice notice) {
    // The notice is turned into plain event values here so that the thread owns its data and does
    // not depend on the caller's.
    std::vector<InboundContinuityEvent> events;
    events.reserve(notice.events.size());
    for (const auto& event : notice.events)
        events.push_back({event.event_id, event.origin.account_ref, event.tombstone,
                          {{"domain", event.payload.domain},
                           {"eventType", event.payload.event_type},
                           {"data", event.payload.data}}});
    (void)spawn_named_thread("ombrel-push-notify", [root = std::move(notice.workspace_root),
                                                    authority = std::move(notice.authority), events = std::move(events),
                                                    accepted = std::move(notice.accepted_event_ids)] {
        // The worker uses a connection of its own, opened on its own thread; if that fails, the
        // notifications for this push are skipped.
        auto db = open_workspace_db(root);
        if (db) handle_trusted_inbound_events(*db, authority, events, accepted);
    });
}

void close_provider_oauth_window(platform::Shell& shell) { (void)shell.close_window("provider-oauth"); }

void set_messages_updated_delay_for_testing(std::chrono::milliseconds delay) { messages_updated_delay_ms.store(delay.count()); }

// Clears the handle because a later set would otherwise be ignored. The request counter is not put
// back: a thread still waiting from an earlier test could then share its number with a new
// request.
void reset_companion_events_for_tests() {
    {
        std::lock_guard lock(app_handle_mutex);
        app_handle.reset();
    }
    if (auto pending = pending_overwatch_transitions().lock()) (*pending)->clear();
    messages_updated_delay_ms.store(250);
}

}  // namespace orvel
