#pragma once
// What Quarn would find in the user's memory for a query: the same governed
// read, argument rules and result checks as the agent's own memory tool, for
// the principal agent "quarn".
#include "core/result.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_command_result_forms.h"

namespace orvel::quarn {

// The trimmed query (1 to 600 bytes of UTF-8, though its error says "characters"; no
// "%", "*" or "?", at least one letter or digit) and a limit from 1 to 8 (4 when none
// is given).
Result<QuarnMemoryReadRequest> build_quarn_memory_read_request(const CanonicalMemoryReadInput& input);

// What canonical memory answered must be the read that was asked for.
Status verify_quarn_memory_read_result(const QuarnMemoryReadRequest& request, const QuarnMemoryReadResult& result);

Result<QuarnMemoryReadResult> read_quarn_memory(const QuarnRuntimeContext& context,
                                                const CanonicalMemoryReadInput& input);

}  // namespace orvel::quarn
