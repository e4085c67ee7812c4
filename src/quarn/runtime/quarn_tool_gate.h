#pragma once
// The gate every tool call of a run passes before it has any effect: refused,
// staged for the user's approval, or executed (canonical memory read, skill
// bundle, built-in workspace tool). Nothing here writes to the store; the tool
// phase persists the outcomes.
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/runtime/quarn_tool_outcomes.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

Result<QuarnToolCallResult> process_quarn_tool_call(const QuarnRunContext& context, const QuarnRun& run,
                                                    const quarn::ProviderToolCall& call, std::uint64_t iteration);

// The worker of a concurrent read batch: no registry or permission checks.
// Touches neither the store nor the event sink.
Result<QuarnToolCallResult> execute_quarn_tool_call(const QuarnToolServices& tools,
                                                    const std::optional<QuarnToolContext>& environment,
                                                    const QuarnRun& run, const quarn::ProviderToolCall& call,
                                                    std::uint64_t iteration);

bool is_low_risk_builtin_read_tool(const QuarnRegistryTool& tool);
bool is_concurrent_read_call(QuarnStore& store, const quarn::ProviderToolCall& call);

// Chunks of max(concurrency, 1) calls, one thread per call; results in call order.
Result<std::vector<QuarnToolCallResult>> run_concurrent_read_batch(const QuarnRunContext& context, const QuarnRun& run,
                                                                   const std::vector<quarn::ProviderToolCall>& calls,
                                                                   std::uint64_t iteration, std::int64_t concurrency);

QuarnToolCallResult stage_quarn_tool_for_approval(const quarn::ProviderToolCall& call, const QuarnRegistryTool& tool,
                                                  const nlohmann::json& preview, std::uint64_t iteration);

}  // namespace orvel
