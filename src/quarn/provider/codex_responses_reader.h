#pragma once
// The ChatGPT backend's Responses event stream read into one reply: text deltas,
// function calls de-duplicated by call id, usage and failure events. A body that
// is one plain JSON response object is read through its "output".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/provider/provider_event_stream.h"
#include "quarn/provider/stream_assembly.h"

namespace orvel::quarn {

// The raw body: "data:" lines, or one JSON response object.
Result<ProviderChatReply> parse_codex_responses_events(std::string_view initial_model, std::string_view event_text);

// The events a stream reader already framed, taken as they complete. Read
// directly rather than written back as text, so an event whose data spans
// several lines is not lost.
struct CodexAccumulators;

class CodexResponsesStreamAssembly final : public ProviderStreamAssembly {
public:
    explicit CodexResponsesStreamAssembly(std::string_view initial_model);
    ~CodexResponsesStreamAssembly() override;
    void add_event(const ProviderStreamEventView& event) override;
    Result<ProviderChatReply> finish() override;

private:
    std::unique_ptr<CodexAccumulators> accumulators_;
    std::optional<std::string> error_;
};

}  // namespace orvel::quarn
