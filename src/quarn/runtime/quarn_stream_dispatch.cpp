/*
 * Sends one request to the context's provider and turns the streamed fragments into front-end
 * events on the way. Fragments gather in a QuarnDeltaBuffer that lives for the one call and is
 * emptied when the flush interval has passed, and once more after a successful reply. The full
 * reply goes back to the caller, which stores it.
 */
#include "quarn/runtime/quarn_stream_dispatch.h"

#include <utility>
#include <vector>

#include "core/json.h"

namespace orvel {

namespace {

// Walks the value without recursion: arguments nested deeper than any writer
// of ours can serialise would otherwise overflow the stack further on.
bool stream_dispatch_nested_deeper_than(const nlohmann::json& value, int max_depth) {
    // The value itself is level 1, and only arrays and objects count: {"a":[1]} is two levels
    // deep.
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > max_depth) return true;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

void flush_quarn_delta_buffer(QuarnDeltaBuffer& buffer) {
    if (buffer.text.empty()) return;
    if (buffer.sink != nullptr && *buffer.sink)
        emit_quarn_run_event(*buffer.sink,
                             quarn_run_text_event(QuarnRunEvent::Kind::token, buffer.run_id, std::move(buffer.text)));
    // A moved-from string has no specified content, so it is cleared before the next fragment is
    // appended. Without a sink this drops the text.
    buffer.text.clear();
    buffer.last_flush = buffer.clocks->monotonic();
}

void buffer_quarn_stream_delta(QuarnDeltaBuffer& buffer, std::string_view fragment) {
    if (fragment.empty()) return;
    buffer.streamed = true;
    buffer.text += fragment;
    // Time is looked at only when a fragment arrives. Text held back when the stream pauses waits
    // for the next fragment or the closing flush.
    if (buffer.clocks->monotonic() - buffer.last_flush >= kQuarnDeltaFlushInterval) flush_quarn_delta_buffer(buffer);
}

Result<quarn::ProviderChatReply> dispatch_quarn_provider_stream(const QuarnRunContext& context,
                                                                std::string_view run_id,
                                                                const QuarnProviderRequest& request) {
    QuarnDeltaBuffer buffer;
    buffer.run_id = std::string(run_id);
    buffer.sink = &context.event_sink;
    buffer.clocks = &context.clocks;
    buffer.last_flush = context.clocks.monotonic();
    // TRY leaves on a provider error, so text still in the buffer is not sent then.
    if (!context.provider) return fail("Quarn run has no provider client");
    auto streamed = TRY(context.provider(request.chat, [&](std::string_view fragment) {
        buffer_quarn_stream_delta(buffer, fragment);
    }));
    for (const auto& call : streamed.reply.tool_calls)
        if (stream_dispatch_nested_deeper_than(call.arguments, default_json_max_depth))
            return fail("Provider returned tool arguments nested deeper than " +
                        std::to_string(default_json_max_depth) + " levels");
    flush_quarn_delta_buffer(buffer);
    if (streamed.fell_back) emit_quarn_run_phase(context.event_sink, run_id, "stream_fallback");
    // After a fall-back the whole text is sent even if fragments went out before, since those need
    // not add up to the final reply.
    if ((streamed.fell_back || !buffer.streamed) && streamed.reply.text)
        emit_quarn_run_event(context.event_sink, quarn_run_text_event(QuarnRunEvent::Kind::assistant_draft, run_id,
                                                                       *streamed.reply.text));
    return std::move(streamed.reply);
}

}  // namespace orvel
