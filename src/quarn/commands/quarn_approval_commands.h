#pragma once
// The user's decision on a staged tool effect, and tool permissions. A
// rejection completes on the command's thread; an approval runs its effect on
// a "quarn-approval-" worker, at most once, and then resumes the run.
#include "core/result.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/runtime/quarn_run_events.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel::quarn {

Result<QuarnTurnResult> resolve_quarn_tool_approval(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                                    const QuarnToolApprovalDecisionInput& input);

// The worker body of both decisions; the sink may be empty.
Result<QuarnTurnResult> apply_quarn_tool_approval(const QuarnRuntimeContext& context,
                                                  const QuarnToolApprovalDecisionInput& input,
                                                  const QuarnRunEventSink& sink);

Result<QuarnToolPermission> set_quarn_tool_permission(const QuarnRuntimeContext& context,
                                                      const QuarnToolPermissionUpdate& update);

}  // namespace orvel::quarn
