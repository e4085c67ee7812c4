#pragma once
// What Quarn would find in the user's memory for a query: the same governed
// read, argument rules and result checks as the agent's own memory tool, for
// the principal agent "quarn".
#include "core/result.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_command_result_forms.h"

namespace orvel::quarn {

Result<QuarnMemoryReadResult> read_quarn_memory(const QuarnRuntimeContext& context,
                                                const CanonicalMemoryReadInput& input);

}  // namespace orvel::quarn
