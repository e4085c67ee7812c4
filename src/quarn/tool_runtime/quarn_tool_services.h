#pragma once
// What the run loop needs from the tools it does not own: the built-in tool
// executor, the approval preview builders and the canonical memory read. The
// run executor hands these in as callables, so the loop and its gate neither
// know nor link the tool code, and tests script them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {

// One canonical memory read as the gate needs to see it: the step that failed,
// with its message, or the read encoded for the store and for the provider.
struct QuarnMemoryReadAttempt {
    enum class Failure { none, arguments, reader, verification, encoding };
    Failure failure = Failure::none;
    std::string message;                                // the failing step's own message
    nlohmann::json result = nlohmann::json::object();   // the stored form of the read
    nlohmann::json output = nlohmann::json::object();   // the form handed to the provider
    std::size_t record_count = 0;
    std::string agent_id;
    nlohmann::json canonical_receipt = nlohmann::json::object();
    nlohmann::json omitted_memory_ids = nlohmann::json::array();
};

struct QuarnToolServices {
    // Runs fs.*, http.fetch or shell.exec; an error is the executor's message.
    std::function<Result<BuiltinToolExecution>(const QuarnToolContext&, const std::string& tool_id,
                                               const nlohmann::json& arguments)>
        execute_builtin;
    // The preview of a staged call with a workspace; an error refuses the call.
    std::function<Result<nlohmann::json>(const QuarnToolContext&, const QuarnRegistryTool&,
                                         const nlohmann::json& arguments)>
        build_approval_preview;
    // The generic preview of a registered tool, used without a workspace.
    std::function<nlohmann::json(const QuarnRegistryTool&, const nlohmann::json& arguments)>
        build_registered_preview;
    // Parses the arguments, reads through the run's canonical memory reader,
    // verifies and encodes the result. Must be safe to call from several threads.
    std::function<QuarnMemoryReadAttempt(const nlohmann::json& arguments)> read_memory;
};

}  // namespace orvel
