/*
 * Returns a new list of tool descriptions on each call, so a caller may change its copy freely.
 * Entries are filled by position and must follow the field order of ToolCapability: swapping two
 * of the strings would still compile. The one "write" entry requires approval.
 */
#include "workspace/tool_capability_catalog.h"

namespace orvel {

std::vector<ToolCapability> build_tool_capability_catalog() {
    return {
        {"memory.context.read", "Read Memory Context",
         "Build a scoped context package from the configured ORVEL memory vault.", "memory", "read", "auto_read",
         true, true},
        {"machine.status.read", "Check Machine Status", "Run read-only health checks against a configured machine.",
         "machine", "read", "ask_each_time", true, true},
        {"productivity.todo.write", "Update Todos", "Create or update local-first ORVEL todo items.", "productivity",
         "write", "approval_required", true, true},
        {"ombrel.sync.read", "Read Ombrel Sync State", "Inspect configured Ombrel bridge sync status and receipts.",
         "ombrel", "read", "ask_each_time", true, true},
    };
}

}  // namespace orvel
