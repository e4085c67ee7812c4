#pragma once
// Turns, retries and cancellation. A turn or retry is recorded under the
// authority frame and then run on a detached thread of its own, whose progress
// the front end follows as "quarn://run" events; the command never waits for
// the model.
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/runtime/quarn_run_events.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_turns.h"

namespace orvel::quarn {

// "<prefix>" and at most 12 characters of the run id's last dot-separated part.
std::string quarn_worker_thread_name(std::string_view prefix, std::string_view run_id);

Result<QuarnTurnResult> execute_quarn_turn(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                           const QuarnTurnInput& input);
Result<QuarnTurnResult> retry_quarn_run(const QuarnRunEventSink& sink, const QuarnRuntimeContext& context,
                                        std::string_view run_id);
Result<QuarnRun> cancel_quarn_run(const QuarnRuntimeContext& context, std::string_view run_id);

// Fails the run only while it is still queued, running, cancelling or awaiting an action.
Status fail_quarn_run_after_approval_worker_error(const QuarnRuntimeContext& context, std::string_view run_id,
                                                  std::string_view error);

}  // namespace orvel::quarn
