/*
 * Answers a user's memory query within one authority frame: the input is checked, a port is opened
 * for the frame's account, and the answer is verified before it is returned.
 */
#include "quarn/commands/quarn_memory_read_command.h"

#include "quarn/commands/quarn_command_frame.h"
#include "quarn/tools/quarn_memory_read_tool.h"

namespace orvel::quarn {

Result<QuarnMemoryReadResult> read_quarn_memory(const QuarnRuntimeContext& context,
                                                const CanonicalMemoryReadInput& input) {
    return run_under_quarn_authority(
        context, [&](QuarnStore&, const AccountAuthority& authority) -> Result<QuarnMemoryReadResult> {
            // The model's own argument rules and result checks, so a user's read finds what the agent would.
            const auto request = TRY(build_memory_read_arguments(input.query, input.max_results));
            // Filled from the checked request and not from the raw input, so the port and the
            // verification below work from the same values.
            QuarnMemoryReadRequest read{request.query, request.scope, request.agent_id, request.max_results};
            auto port = open_quarn_memory_port(context, authority.active_account_ref);
            auto result = TRY(port->read_canonical_memory(read));
            TRY(verify_canonical_memory_read_result(request, result));
            return result;
        });
}

}  // namespace orvel::quarn
