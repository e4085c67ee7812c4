#pragma once
// One provider request sent through the streaming client while the front end
// follows along: streamed text coalesced into at most one event per 75 ms, a
// fall-back announced, and the whole text sent once as a draft when nothing
// streamed.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_run_context.h"

namespace orvel {

inline constexpr std::chrono::milliseconds kQuarnDeltaFlushInterval{75};

struct QuarnDeltaBuffer {
    std::string text;
    bool streamed = false;
    std::chrono::steady_clock::time_point last_flush;
    std::string run_id;
    const QuarnRunEventSink* sink = nullptr;
    const QuarnRunClocks* clocks = nullptr;
};

void flush_quarn_delta_buffer(QuarnDeltaBuffer& buffer);
void buffer_quarn_stream_delta(QuarnDeltaBuffer& buffer, std::string_view fragment);

Result<quarn::ProviderChatReply> dispatch_quarn_provider_stream(const QuarnRunContext& context,
                                                                std::string_view run_id,
                                                                const QuarnProviderRequest& request);

}  // namespace orvel
