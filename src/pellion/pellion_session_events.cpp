/*
 * Keeps a session's transcript as an ordered list of JSON events that pollers read by sequence
 * number. An append stamps the event, removes the streaming copies it replaces and puts it last; a
 * poll copies whatever lies above the caller's number. Both depend on the record's counter only
 * growing. No lock is taken here, so callers must keep appends and reads of one record apart.
 */
#include "pellion/pellion_session_events.h"

#include "pellion/pellion_families.h"

#include <chrono>
#include <utility>

namespace orvel {

namespace {

// A finished answer, whose "streaming" is absent or false, does not match and so is not dropped.
// Members of an unexpected type simply compare unequal.
bool is_streaming_form_of(const nlohmann::json& event, const std::string& message_id) {
    if (!event.is_object()) return false;
    const auto kind = event.find("kind");
    const auto streaming = event.find("streaming");
    const auto id = event.find("messageId");
    return kind != event.end() && *kind == "assistant_text" && streaming != event.end() && *streaming == true &&
           id != event.end() && id->is_string() && id->get_ref<const std::string&>() == message_id;
}

}  // namespace

void drop_superseded_streaming_items(std::vector<nlohmann::json>& events, const nlohmann::json& event) {
    const auto kind = event.find("kind");
    const auto id = event.find("messageId");
    if (kind == event.end() || *kind != "assistant_text" || id == event.end() || !id->is_string()) return;
    // This refers into `event`, so `event` must not itself be an element of `events`, where an
    // erase could move or destroy it.
    const auto& message_id = id->get_ref<const std::string&>();
    // Walking backwards keeps the index right, since an erase shifts just the elements already
    // visited. The walk stops at the latest user message, so earlier turns keep their items.
    for (auto at = events.size(); at-- > 0;) {
        const auto& earlier = events[at];
        if (earlier.is_object()) {
            const auto earlier_kind = earlier.find("kind");
            if (earlier_kind != earlier.end() && *earlier_kind == "user_message") break;
        }
        if (is_streaming_form_of(earlier, message_id)) events.erase(events.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

std::uint64_t unix_time_millis_now(const Clock& clock) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

Status append_pellion_session_event(SessionRecord& record, nlohmann::json event, const Clock& clock) {
    if (!event.is_object()) return fail("Pellion events are objects");
    // Raised after the object check, so a refused event uses up no number. The counter holds the
    // last number given: from 0, the first event gets 1.
    record.next_seq += 1;
    event["seq"] = record.next_seq;
    event["sessionId"] = record.session.id;
    event["at"] = unix_time_millis_now(clock);
    record.session.updated_at = unix_time_millis_now(clock);
    // Must come before the push, or a streaming event would match its own message and be removed.
    // Dropped items leave gaps in the numbers: if 4 is replaced by 5, a poll after 4 still gets
    // the newer text.
    drop_superseded_streaming_items(record.events, event);
    record.events.push_back(std::move(event));
    return {};
}

std::optional<std::uint64_t> pellion_event_seq(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    const auto found = event.find("seq");
    if (found == event.end() || !found->is_number_integer()) return std::nullopt;
    // Unsigned values are taken first, because those above the signed 64-bit range would not
    // survive the signed read below. A float such as 3.0 has already been refused.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::vector<nlohmann::json> read_pellion_session_events_after(std::span<const nlohmann::json> events,
                                                              std::uint64_t after_seq) {
    std::vector<nlohmann::json> out;
    for (const auto& event : events)
        if (const auto seq = pellion_event_seq(event); seq && *seq > after_seq) out.push_back(event);
    return out;
}

std::string pellion_model_display_label(std::string_view model_id) {
    for (const auto& model : pellion_models())
        if (model.id == model_id) return std::string(model.label);
    return std::string(model_id);
}

AccountModelState resolve_pellion_session_model(const std::map<std::string, AccountModelState>& account_models,
                                                std::string_view account_ref) {
    const auto found = account_models.find(std::string(account_ref));
    // The lookup adds no entry for an unknown account, and the caller gets a copy, so changing the
    // result leaves the map alone.
    if (found == account_models.end()) return AccountModelState{};
    return found->second;
}

// Ids are matched whole; one not listed here, including a short alias such as "opus", passes
// through unchanged.
std::string pellion_claude_model_alias(std::string_view model_id) {
    if (model_id == "claude-fable-5") return "fable";
    if (model_id == "claude-opus-5") return "opus";
    if (model_id == "claude-sonnet-5") return "sonnet";
    if (model_id == "claude-haiku-4-5") return "haiku";
    return std::string(model_id);
}

}  // namespace orvel
