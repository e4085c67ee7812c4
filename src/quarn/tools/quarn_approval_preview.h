#pragma once
// The approval preview of a staged tool call: a JSON object stating exactly what
// the call will do. It is a pure function of the tool, the arguments, the
// workspace, the time budget and (for a file write) the target's current
// content, so the preview rebuilt when the user approves differs whenever any
// of them changed, and the call then does not run.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {

// "file_diff" for fs.write, "shell_command" for shell.exec, "network_consent"
// for http.fetch (with the content type and body it sends), "tool_request" for
// every other tool. Validates the arguments
// with the executor's own readers and resolvers.
Result<nlohmann::json> build_quarn_tool_approval_preview(const QuarnToolContext& context, const QuarnRegistryTool& tool,
                                                         const nlohmann::json& arguments);

// The most a preview shows, in characters, of a text the call sends (a request's body, a
// registered tool's arguments as JSON) before its cut.
inline constexpr std::size_t kQuarnPreviewShownTextLimit = 1600;

// The "tool_request" preview (its arguments shown redacted), for calls staged without a workspace (memory.read, skills).
nlohmann::json build_registered_tool_approval_preview(const QuarnRegistryTool& tool, const nlohmann::json& arguments);

// Every current line removed, every proposed line added, at most 32768 bytes
// before the truncation marker.
std::string build_quarn_file_diff(std::string_view current, std::string_view proposed);

// Runs an approved built-in call only when its preview, built again now, equals
// the one the user approved; otherwise nothing runs and the error is
// "The staged tool preview changed before approval; review a fresh preview instead".
Result<BuiltinToolExecution> execute_approved_builtin_quarn_tool(const QuarnToolContext& context,
                                                                 const QuarnRegistryTool& tool,
                                                                 const nlohmann::json& arguments,
                                                                 const nlohmann::json& approved_preview);

}  // namespace orvel
