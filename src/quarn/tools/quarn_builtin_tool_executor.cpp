#include "quarn/tools/quarn_builtin_tool_executor.h"

#include <system_error>

#include "quarn/store/quarn_approvals.h"
#include "quarn/tools/quarn_builtin_tools.h"

namespace orvel {

nlohmann::json quarn_tool_receipt_details(std::string_view tool_id, const nlohmann::json& arguments,
                                          std::string_view outcome) {
    return {{"toolId", tool_id}, {"argumentHash", sha256_hex_of_json_value(arguments)}, {"outcome", outcome}};
}

BuiltinToolExecution make_builtin_tool_execution(std::string summary, nlohmann::json result,
                                                 nlohmann::json receipt_details) {
    BuiltinToolExecution execution;
    execution.summary = std::move(summary);
    execution.output = result;
    execution.result = std::move(result);
    execution.receipt_details = std::move(receipt_details);
    return execution;
}

Result<QuarnToolContext> resolve_quarn_workspace_root(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return fail("Unable to resolve the permitted workspace: " + ec.message());
    if (!std::filesystem::is_directory(canonical, ec)) return fail("The permitted Quarn workspace is not a directory");
    QuarnToolContext context;
    context.root = std::move(canonical);
    return context;
}

Result<BuiltinToolExecution> execute_builtin_quarn_tool(const QuarnToolContext& context, std::string_view tool_id,
                                                        const nlohmann::json& arguments) {
    if (tool_id == "fs.read") return execute_fs_read(context, arguments);
    if (tool_id == "fs.list") return execute_fs_list(context, arguments);
    if (tool_id == "fs.write") return execute_fs_write(context, arguments);
    if (tool_id == "http.fetch") return execute_http_fetch(context, arguments);
    if (tool_id == "shell.exec") return execute_shell_exec(context, arguments);
    return fail("No receipt-producing built-in executor is registered for " + std::string(tool_id));
}

}  // namespace orvel
