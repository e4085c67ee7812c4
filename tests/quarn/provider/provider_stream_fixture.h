#pragma once
// Recorded provider streams, read whole from the fixtures folder.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.h"
#include "quarn/provider/codex_responses_reader.h"
#include "quarn/provider/provider_event_stream.h"
#include "quarn/provider/stream_assembly.h"
#include "test_paths.h"

namespace orvel::quarn::testing {

inline std::string provider_stream_fixture(const std::string& name) {
    std::ifstream in(std::string(ORVEL_QUARN_PROVIDER_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole stream text at once, through the parser a live stream is fed to.
inline Result<std::vector<std::string>> read_provider_event_text(std::string_view text, std::string_view label,
                                                                 const TextDeltaSink& on_text_delta) {
    ProviderStreamEventList list;
    ProviderEventStreamParser parser(std::string(label), on_text_delta, list);
    TRY(parser.feed(text));
    TRY(parser.finish());
    std::vector<std::string> payloads;
    payloads.reserve(list.events.size());
    for (auto& event : list.events) payloads.push_back(std::move(event.payload));
    return payloads;
}

// A stream's text read into the route's assembly by the parser a live stream is
// fed to: the scanned reading and the whole-parse fallback, as production reads it.
inline Result<ProviderChatReply> assemble_provider_stream_text(ProviderStreamAssembly& assembly, std::string_view text,
                                                               std::string_view label,
                                                               const TextDeltaSink& on_text_delta = {}) {
    ProviderEventStreamParser parser(std::string(label), on_text_delta, assembly);
    TRY(parser.feed(text));
    TRY(parser.finish());
    return assembly.finish();
}

// Each payload framed as one event of a stream, then read as above.
inline Result<ProviderChatReply> assemble_provider_stream(ProviderStreamAssembly&& assembly,
                                                          const std::vector<std::string>& payloads,
                                                          std::string_view label) {
    std::string text;
    for (const auto& payload : payloads) text += "data: " + payload + "\n\n";
    return assemble_provider_stream_text(assembly, text, label);
}

// A Codex reply assembled from events kept whole, as the live stream assembles it.
inline Result<ProviderChatReply> parse_codex_responses_payloads(std::string_view initial_model,
                                                                const std::vector<ProviderStreamEvent>& events) {
    CodexResponsesStreamAssembly assembly(initial_model);
    for (const auto& event : events) assembly.add_event({event.payload, nullptr, &event.value});
    return assembly.finish();
}

}  // namespace orvel::quarn::testing
