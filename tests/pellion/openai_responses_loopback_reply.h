#pragma once
// One streamed OpenAI Responses answer holding a single assistant message, as the
// loopback model servers of the coding-CLI tests send it to Codex.
#include <string>

#include "fixtures/loopback_http_server.h"
#include "pellion/anthropic_loopback_reply.h"

namespace orvel::testing {

// `text` goes into the JSON text as it is: escape it first when it holds quotes.
inline LoopbackResponse openai_responses_reply(const std::string& text) {
    std::string item = R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
                       text + R"(","annotations":[]}]})";
    LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.chunks = {
        sse_event("response.output_item.done",
                  R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}"),
        sse_event("response.completed",
                  R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed",)"
                  R"("model":"gpt-5.5","output":[)" + item +
                      R"(],"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
                      R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":12}}})"),
    };
    return response;
}

}  // namespace orvel::testing
