#include "commands/blocking_operation.h"

#include <string>

#include "commands/command_runtime.h"

namespace orvel {

Result<CommandValue> run_on_blocking_pool(const CommandContext& context, std::string_view worker_failure_prefix,
                                          std::function<Result<CommandValue>()> operation) {
    auto outcome = context.services.runtime.run_blocking(std::move(operation));
    if (!outcome) {
        std::string cause = outcome.error();
        constexpr std::string_view unfinished = "did not finish: ";
        if (std::string_view(cause).starts_with(unfinished)) cause.erase(0, unfinished.size());
        return fail(std::string(worker_failure_prefix) + cause);
    }
    return std::move(*outcome);
}

}  // namespace orvel
