#pragma once
// The agent-facing part of the workspace snapshot, answered by the IPC command
// get_agentic_runtime_preview.
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// "agentSeats", "ombrelSync", "productivity", "toolCapabilities" and
// "toolExecutionReceipts", assembled as a JSON value: keys (at every level) in
// ascending byte order.
nlohmann::json build_agentic_runtime_preview(const WorkspaceSnapshot& snapshot);

// Resolves the root, initialises the workspace (all its effects included),
// reads a fresh snapshot on a new connection and builds the preview. Errors are
// the failing step's text, unchanged.
Result<nlohmann::json> get_agentic_runtime_preview();

}  // namespace orvel
