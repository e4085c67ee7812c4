#pragma once
// The ChatGPT backend's Responses event stream read into one reply: text deltas,
// function calls de-duplicated by call id, usage and failure events. A body that
// is one plain JSON response object is read through its "output".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/provider/provider_event_stream.h"

namespace orvel::quarn {

// The raw body: "data:" lines, or one JSON response object.
Result<ProviderChatReply> parse_codex_responses_events(std::string_view initial_model, std::string_view event_text);

// The payloads a stream reader already framed, one per event. Read directly
// rather than written back as text, so an event whose data spans several lines
// is not lost.
Result<ProviderChatReply> parse_codex_responses_payloads(std::string_view initial_model,
                                                         const std::vector<ProviderStreamEvent>& events);

}  // namespace orvel::quarn
