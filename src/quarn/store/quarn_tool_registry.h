#pragma once
// The per-account tool registry of the Quarn agent (built-in, MCP and skill
// tools) and the user's permission beside each tool: the definition rules every
// tool passes, registration, reads, the seeded defaults and permission changes.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

struct QuarnStore;

struct QuarnRegistryTool {
    std::string tool_id;
    std::string display_name;
    std::string description;
    std::string source;  // "builtin", "mcp" or "skill"
    std::string capability;
    std::string risk;  // "low", "medium", "high" or "critical"
    bool requires_approval = false;
    bool proof_required = false;
    bool enabled = true;
    nlohmann::json parameter_schema = nlohmann::json::object();
    std::string registered_at;
    std::string updated_at;
};

struct QuarnToolPermission {
    std::string tool_id;
    bool enabled = false;
    std::string approval_mode;  // "allow", "ask" or "deny"
    std::string updated_at;
};

struct QuarnToolPermissionUpdate {
    std::string tool_id;
    bool enabled = false;
    std::string approval_mode;
};

inline constexpr std::string_view kQuarnRegistryToolColumns =
    "tool_id, display_name, description, source, capability, risk, requires_approval, proof_required, enabled, "
    "parameter_schema_json, registered_at, updated_at";

// The first broken rule's message; touches no store.
Status validate_quarn_tool_definition(const QuarnRegistryTool& tool);

Result<QuarnRegistryTool> decode_quarn_registry_tool_row(const db::Statement& row);

// Any failure: "Quarn tool is not registered: " and the id.
Result<QuarnRegistryTool> read_quarn_registry_tool(QuarnStore& store, std::string_view tool_id);

// Ordered by source, then tool id; failure "Unable to load Quarn tool registry: ".
Result<std::vector<QuarnRegistryTool>> list_quarn_registry_tools(QuarnStore& store);
Result<std::vector<QuarnRegistryTool>> list_enabled_quarn_registry_tools(QuarnStore& store);

// Registers or re-registers one tool in its own transaction; the source of an
// existing tool never changes and its permission row is kept.
Result<QuarnRegistryTool> register_quarn_tool(QuarnStore& store, const QuarnRegistryTool& definition);

// Removes an MCP or skill tool and its permission in one transaction.
Status unregister_quarn_tool(QuarnStore& store, std::string_view tool_id);

// The default permission of a tool, when it has none: "ask" for approval-gated
// and MCP tools, else "allow"; "shell.exec" starts disabled.
Status seed_quarn_tool_permission(db::Connection& connection, std::string_view owner, const QuarnRegistryTool& tool,
                                  std::string_view time);

// The built-in catalogue upserted into the owner's registry (an existing row
// keeps enabled, source and registered_at), then every tool without a
// permission gets its default.
Status seed_quarn_tool_defaults(QuarnStore& store, std::string_view time);
// Whether seeding would change nothing: every built-in tool registered as the
// catalog has it, and every registered tool with a permission. Only reads.
Result<bool> quarn_tool_defaults_in_place(QuarnStore& store);

// "Quarn tool is not registered: " for an unknown tool; else
// "Unable to load Quarn tool permission: " and the cause.
Result<QuarnToolPermission> read_quarn_tool_permission(QuarnStore& store, std::string_view tool_id);

// Ordered by tool id, without consulting the registry.
Result<std::vector<QuarnToolPermission>> list_quarn_tool_permissions(QuarnStore& store);

// The permissions of these registered tools by tool id, read at once; a tool
// without one fails as read_quarn_tool_permission does.
Result<std::map<std::string, QuarnToolPermission, std::less<>>> read_quarn_tool_permissions_of(
    QuarnStore& store, const std::vector<QuarnRegistryTool>& tools);

// Own transaction; writes a "permission" receipt with the previous and current values.
Result<QuarnToolPermission> update_quarn_tool_permission(QuarnStore& store, const QuarnToolPermissionUpdate& update);

nlohmann::ordered_json quarn_registry_tool_json(const QuarnRegistryTool& tool);
nlohmann::ordered_json quarn_tool_permission_json(const QuarnToolPermission& permission);

// The agent's own tools, in catalogue order.
std::vector<QuarnRegistryTool> build_quarn_builtin_tool_catalog();

}  // namespace orvel
