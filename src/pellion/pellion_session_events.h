#pragma once
// The session transcript: appending events with their sequence numbers, the poll
// of events after a number, and the model tables the host shares.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "pellion/pellion_records.h"

namespace orvel {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_time_millis_now(const Clock& clock = system_clock());

// Stamps the event with seq = ++nextSeq, sessionId and at (ms), sets updatedAt and
// appends it. A streamed answer is kept once: an "assistant_text" item drops the
// earlier streaming forms of the same message in the current turn (after the last
// "user_message"), so a long answer does not store every prefix of itself. Sequence
// numbers still only grow, so a poll cursor stays valid. A non-object event is
// refused with "Pellion events are objects".
Status append_pellion_session_event(SessionRecord& record, nlohmann::json event, const Clock& clock = system_clock());

// Drops the earlier streaming forms of the event's message in the current turn (the
// rule the append applies); the journal replay uses it too.
void drop_superseded_streaming_items(std::vector<nlohmann::json>& events, const nlohmann::json& event);

// The event's seq when it is a non-negative integer. Events built in this process
// may hold signed numbers; events read back from disk, unsigned ones.
std::optional<std::uint64_t> pellion_event_seq(const nlohmann::json& event);

// Copies of the events whose seq is a non-negative integer above after_seq, in order.
std::vector<nlohmann::json> read_pellion_session_events_after(std::span<const nlohmann::json> events,
                                                              std::uint64_t after_seq);

// The model's display label ("claude-opus-5" -> "Opus 5"); unknown ids are their own label.
std::string pellion_model_display_label(std::string_view model_id);
// The account's entry, or the default model with no pending switch.
AccountModelState resolve_pellion_session_model(const std::map<std::string, AccountModelState>& account_models,
                                                std::string_view account_ref);
// The model name given to the Claude Code command line ("claude-opus-5" -> "opus").
std::string pellion_claude_model_alias(std::string_view model_id);

}  // namespace orvel
