#pragma once
// What the run executor hands to the run loop for one run. The loop only reads
// it; nothing here is stored.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/runtime/quarn_run_events.h"
#include "quarn/tool_runtime/quarn_tool_services.h"

namespace orvel {

struct QuarnStore;

// The error of a run its loop left at the quit: the exit stopped its provider
// call, nothing was written for it, and the next opening's recovery ends it as
// interrupted, as for a process that ended mid-run. Its callers write nothing either.
inline constexpr std::string_view kQuarnRunLeftAtExit = "Quarn run was left unfinished at the quit";

// One streamed provider call with the run's provider, credential and time-out.
using QuarnProviderStream = std::function<Result<quarn::StreamedChatReply>(const quarn::ProviderChatRequest&,
                                                                            const quarn::TextDeltaSink&)>;

// Clocks the loop reads; tests move them by hand.
struct QuarnRunClocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> utc = [] { return std::chrono::system_clock::now(); };
};

struct QuarnRunContext {
    QuarnStore* store = nullptr;  // bound to the run's account
    std::string supporting_memory;
    QuarnProviderStream provider;
    QuarnToolServices tools;
    std::optional<QuarnToolContext> tool_environment;  // absent without a permitted workspace
    // Nothing while the run's account authority is unchanged, else why it changed.
    std::function<std::optional<std::string>()> authority_check;
    QuarnRunEventSink event_sink;
    // The operator-authored persona document's system message, when one is loaded.
    std::function<std::optional<std::string>()> persona_message;
    QuarnRunClocks clocks;
    // Whether the exit told the run to stop (its provider call then ends).
    std::function<bool()> stopped_at_exit;
    // What the run is failed with when it cannot finish: its worker's code. The tool phase
    // records it itself when the approvals it staged would otherwise outlive its error.
    std::string failure_code = "background_worker_failed";
};

}  // namespace orvel
