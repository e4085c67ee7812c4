#pragma once
// Carries one accepted Quarn run to its end on the calling thread: the memory
// side of the turn, the provider gates that must pass before any model call,
// the provider client rebuilt from the run's own snapshot, and the agent loop
// with the real tool services.
#include <memory>
#include <optional>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/runtime/quarn_memory_gateway.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/runtime/quarn_run_events.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/tool_runtime/quarn_tool_services.h"

namespace orvel::quarn {

// The block a new run's prompt receives whenever the memory node cannot answer.
extern const std::string_view kQuarnNodeContextFallback;

// The gate texts of a fresh dispatch and of a run resumed after an approval.
struct QuarnDispatchGateTexts {
    std::string_view not_verified;
    std::string_view snapshot_changed;
    // A run resumed after an approval: its message was captured when it was accepted,
    // so it is read again only for the node context. A message that cannot be read
    // stops the resume with the store's error; a missing node context does not.
    bool resumes_after_approval = false;
};
const QuarnDispatchGateTexts& quarn_dispatch_gate_texts();
const QuarnDispatchGateTexts& quarn_resume_gate_texts();

// The run threads, the scheduler and the approval worker. A gate that refuses
// marks the run failed and is no error; other errors are left to the caller,
// save one after a tool phase staged approvals: that run is failed here, with
// its worker's code, before they are announced. A run the exit stopped answers
// kQuarnRunLeftAtExit, and its caller writes nothing for it.
Result<QuarnTurnResult> execute_accepted_quarn_run(const QuarnRuntimeContext& context, QuarnStore& store,
                                                   const QuarnRun& run, const AccountAuthority* authority,
                                                   const QuarnRunEventSink& sink,
                                                   const QuarnDispatchGateTexts& gates = quarn_dispatch_gate_texts());

// The tool services of a run: the built-in executor, the preview builders and
// canonical memory reads through the given port.
QuarnToolServices build_quarn_tool_services(std::shared_ptr<QuarnMemoryPort> memory);
QuarnToolServices build_gateway_tool_services(std::shared_ptr<const QuarnMemoryGateway> gateway);

// The memory.read of an approved call: the same read and verification the run's
// own read performs.
QuarnMemoryReadAttempt read_memory_through_quarn_port(QuarnMemoryPort& port, const nlohmann::json& arguments);

}  // namespace orvel::quarn
