#pragma once
// A command operation run on the blocking pool while the command waits for it.
#include <functional>
#include <string_view>

#include "commands/command_table.h"

namespace orvel {

// A worker that did not finish (it threw, or the pool stopped) answers the command's
// own failure prefix followed by the cause.
Result<CommandValue> run_on_blocking_pool(const CommandContext& context, std::string_view worker_failure_prefix,
                                          std::function<Result<CommandValue>()> operation);

}  // namespace orvel
