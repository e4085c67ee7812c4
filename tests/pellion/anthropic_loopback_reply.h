#pragma once
// Server-sent events, and one streamed Anthropic Messages answer with a single content block, as the
// loopback model servers of the coding-CLI tests send it.
#include <string>

#include "fixtures/loopback_http_server.h"

namespace orvel::testing {

inline std::string sse_event(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

// `block_start` and `delta` are JSON objects; `stop` is the stop reason.
inline LoopbackResponse anthropic_messages_reply(const std::string& block_start, const std::string& delta,
                                                 const std::string& stop) {
    LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}, {"request-id", "req_loopback"}};
    response.chunks = {
        sse_event(
            "message_start",
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
            R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})"),
        sse_event("content_block_start",
                            R"({"type":"content_block_start","index":0,"content_block":)" + block_start + "}"),
        sse_event("content_block_delta",
                            R"({"type":"content_block_delta","index":0,"delta":)" + delta + "}"),
        sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
        sse_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + stop +
                                                 R"(","stop_sequence":null},"usage":{"output_tokens":4}})"),
        sse_event("message_stop", R"({"type":"message_stop"})"),
    };
    return response;
}

}  // namespace orvel::testing
