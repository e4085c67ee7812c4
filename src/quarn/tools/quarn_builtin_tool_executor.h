#pragma once
// The executor of the five workspace tools of the Quarn agent (fs.list, fs.read,
// fs.write, http.fetch, shell.exec). It runs one call whose arguments and
// approval were already checked, stores nothing, and hands back what the caller
// records as the tool's result, output and receipt.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct QuarnToolContext {
    // Canonical, links resolved.
    std::filesystem::path root;
    // Caps http.fetch and shell.exec; the run's toolTimeoutSeconds replaces the default.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(120);
};

struct BuiltinToolExecution {
    std::string summary;
    nlohmann::json result;           // keys in byte order; always holds "ok"
    nlohmann::json output;           // the same content, handed to the model
    nlohmann::json receipt_details;  // toolId, argumentHash, outcome and the tool's keys
};

// Canonicalises the permitted workspace folder; the time limit starts at 120 s.
// "Unable to resolve the permitted workspace: " + cause, or
// "The permitted Quarn workspace is not a directory".
Result<QuarnToolContext> resolve_quarn_workspace_root(const std::filesystem::path& folder);

// The tool id is compared byte for byte; any other id (memory.read included)
// fails with "No receipt-producing built-in executor is registered for " + id.
// Safe to call from several threads at once.
Result<BuiltinToolExecution> execute_builtin_quarn_tool(const QuarnToolContext& context, std::string_view tool_id,
                                                        const nlohmann::json& arguments);

}  // namespace orvel
