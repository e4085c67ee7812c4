#pragma once
// The five tools behind execute_builtin_quarn_tool, one per file, and the
// receipt frame they share. Callers go through the executor.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {

// toolId, argumentHash (over the arguments as received) and outcome.
nlohmann::json quarn_tool_receipt_details(std::string_view tool_id, const nlohmann::json& arguments,
                                          std::string_view outcome);
// The result twice (as result and output) with the receipt and the summary.
BuiltinToolExecution make_builtin_tool_execution(std::string summary, nlohmann::json result,
                                                 nlohmann::json receipt_details);

Result<BuiltinToolExecution> execute_fs_list(const QuarnToolContext& context, const nlohmann::json& arguments);
Result<BuiltinToolExecution> execute_fs_read(const QuarnToolContext& context, const nlohmann::json& arguments);
Result<BuiltinToolExecution> execute_fs_write(const QuarnToolContext& context, const nlohmann::json& arguments);
Result<BuiltinToolExecution> execute_http_fetch(const QuarnToolContext& context, const nlohmann::json& arguments);
Result<BuiltinToolExecution> execute_shell_exec(const QuarnToolContext& context, const nlohmann::json& arguments);

}  // namespace orvel
