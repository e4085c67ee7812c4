#pragma once
// The tool phase of one iteration: walks a response's tool calls in order,
// enforces the batch limit, the duplicate-effect guard, the retry limits and
// the no-progress guard, runs consecutive low-risk reads at once, persists the
// batch, and either lets the loop go on or ends the invocation.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/runtime/quarn_provider_context.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_runtime_settings.h"

namespace orvel {

struct QuarnRepeatEntry {
    std::string output;
    std::uint64_t count = 0;
};

// What lives across the tool phases of one invocation of the loop.
struct QuarnToolLoopState {
    std::set<std::string, std::less<>> durable_effect_keys;
    std::map<std::string, QuarnRepeatEntry, std::less<>> repeat_table;
    std::optional<QuarnToolAllowlist> skill_allowlist;
    std::optional<std::string> pending_instruction;
    QuarnRunHistory history;  // the provider history loaded so far
};

// The repeat table seeded from the run's prior calls, in list order.
void seed_quarn_repeat_table(QuarnToolLoopState& state, const std::vector<QuarnToolCallRecord>& prior_calls);

// The run's own recorded calls and those of the runs it retries, by request
// time, then tool call id.
Result<std::vector<QuarnToolCallRecord>> list_quarn_run_prior_tool_calls(QuarnStore& store, const QuarnRun& run);

// None: the loop goes on with its next iteration. A turn result: the invocation ends.
Result<std::optional<QuarnTurnResult>> run_quarn_tool_phase(const QuarnRunContext& context, const QuarnRun& run,
                                                            const QuarnRuntimeSettings& settings,
                                                            std::uint64_t iteration,
                                                            const quarn::ProviderChatReply& response,
                                                            std::int64_t compacted_count, QuarnToolLoopState& state);

}  // namespace orvel
