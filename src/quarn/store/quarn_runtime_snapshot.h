#pragma once
// The built-in agent's whole state for the front end in one pass: identity,
// settings, provider, the newest conversations, recent runs, tools and permissions,
// pending approvals, MCP servers, skills and recent receipts. The reads are
// separate statements, not one consistent view.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_mcp_servers.h"
#include "quarn/store/quarn_provider_state.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_skills.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

struct QuarnStore;

struct QuarnRuntimeSnapshot {
    QuarnIdentity identity;
    QuarnRuntimeSettings settings;
    QuarnProviderState provider;
    std::vector<QuarnConversation> conversations;  // the newest kQuarnSnapshotConversationLimit
    std::vector<QuarnRun> recent_runs;
    std::vector<QuarnRegistryTool> tool_registry;
    std::vector<QuarnToolPermission> tool_permissions;
    std::vector<QuarnToolApproval> pending_approvals;
    std::vector<QuarnMcpServer> mcp_servers;
    std::vector<QuarnSkill> skills;
    std::vector<QuarnReceiptRecord> receipts;
    std::string updated_at;
};

// The screens that read the snapshot show the newest few; the whole list, with
// its count, is paged by list_quarn_conversation_page.
inline constexpr std::int64_t kQuarnSnapshotConversationLimit = 20;

// The first failing read's error; nothing partial.
Result<QuarnRuntimeSnapshot> build_quarn_runtime_snapshot(QuarnStore& store);

nlohmann::ordered_json quarn_runtime_snapshot_json(const QuarnRuntimeSnapshot& snapshot);

}  // namespace orvel
