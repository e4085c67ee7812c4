#pragma once
// shell.exec: one approved command run by /bin/sh in a workspace directory, in a
// session and process group of its own, with a short whitelisted environment,
// no standard input, both output streams captured up to a bound, and a hard
// kill of the whole group at the time-out.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {

// The variables a command inherits, when the host has them; nothing else reaches it.
inline constexpr std::string_view shell_exec_inherited_variables[] = {"PATH", "TMPDIR", "TEMP",
                                                                      "TMP",  "LANG",   "LC_ALL"};

// The (name, value) pairs of the listed variables set in this process, in list order.
std::vector<std::pair<std::string, std::string>> collect_inherited_environment(
    const std::vector<std::string_view>& names);

struct ShellExecRequest {
    std::string command;        // trimmed
    std::filesystem::path cwd;  // canonical, inside the workspace
    std::string cwd_text;
    std::chrono::milliseconds timeout{10000};  // the request's, capped by the context's limit
};

// Shared by the executor and the approval preview, so the approved command,
// directory and time-out are exactly the ones that run.
Result<ShellExecRequest> parse_shell_exec_request(const QuarnToolContext& context, const nlohmann::json& arguments);

struct BoundedProcessOutput {
    std::string bytes;
    bool truncated = false;
};

}  // namespace orvel
