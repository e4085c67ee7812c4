#include "quarn/store/quarn_tool_registry.h"

#include <mutex>
#include <unordered_map>

#include "core/json.h"
#include "core/text.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr std::size_t kQuarnToolSchemaMaxBytes = 65536;

bool is_quarn_tool_id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

Result<QuarnToolPermission> decode_quarn_tool_permission_row(const db::Statement& row) {
    QuarnToolPermission permission;
    permission.tool_id = TRY(quarn_text_column(row, 0));
    permission.enabled = quarn_flag_column(row, 1);
    permission.approval_mode = TRY(quarn_text_column(row, 2));
    permission.updated_at = TRY(quarn_text_column(row, 3));
    return permission;
}

// The registry is read for every provider request and several times per tool
// call, and holds a few schemas that rarely change: each text is parsed once.
Result<nlohmann::json> parse_quarn_tool_schema(const std::string& text) {
    static constexpr std::size_t kKeptSchemas = 256;
    static std::mutex mutex;
    static std::unordered_map<std::string, nlohmann::json> parsed;
    {
        std::lock_guard lock(mutex);
        if (auto found = parsed.find(text); found != parsed.end()) return found->second;
    }
    auto schema = TRY(parse_json_strict(text));
    std::lock_guard lock(mutex);
    if (parsed.size() >= kKeptSchemas) parsed.clear();
    parsed.emplace(text, schema);
    return schema;
}

Result<std::string> write_quarn_tool_schema(const nlohmann::json& schema) {
    auto text = write_quarn_json_text(schema);
    if (!text) return fail("Quarn tool parameter schema is invalid: " + text.error());
    return text;
}

Status upsert_builtin_quarn_tool(QuarnStore& store, const QuarnRegistryTool& tool, std::string_view time) {
    auto schema = write_quarn_json_text(tool.parameter_schema);
    if (!schema) return fail("Unable to encode built-in Quarn tool schema: " + schema.error());
    if (auto upserted = store.connection.run(
            "INSERT INTO quarn_tool_registry (owner_account_ref, tool_id, display_name, description, source, "
            "capability, risk, requires_approval, proof_required, enabled, parameter_schema_json, registered_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, 'builtin', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
            "ON CONFLICT (owner_account_ref, tool_id) DO UPDATE SET display_name = excluded.display_name, "
            "description = excluded.description, capability = excluded.capability, risk = excluded.risk, "
            "requires_approval = excluded.requires_approval, proof_required = excluded.proof_required, "
            "parameter_schema_json = excluded.parameter_schema_json, updated_at = excluded.updated_at "
            // An unchanged definition is left alone: every store opening seeds, and a rewrite
            // would be a committed write (a disk sync) per tool per opening.
            "WHERE display_name IS NOT excluded.display_name OR description IS NOT excluded.description "
            "OR capability IS NOT excluded.capability OR risk IS NOT excluded.risk "
            "OR requires_approval IS NOT excluded.requires_approval OR proof_required IS NOT excluded.proof_required "
            "OR parameter_schema_json IS NOT excluded.parameter_schema_json",
            store.owner_account_ref, tool.tool_id, tool.display_name, tool.description, tool.capability, tool.risk,
            tool.requires_approval, tool.proof_required, tool.enabled, *schema, time);
        !upserted)
        return fail("Unable to seed built-in Quarn tool registry: " + upserted.error());
    return {};
}

std::string quarn_select_registry(std::string_view where) {
    return "SELECT " + std::string(kQuarnRegistryToolColumns) + " FROM quarn_tool_registry WHERE " +
           std::string(where);
}

}  // namespace

Status validate_quarn_tool_definition(const QuarnRegistryTool& tool) {
    const std::string id = TRY(validate_quarn_required_text("Quarn tool id", tool.tool_id, 180));
    // The id is checked as stored, untrimmed: " shell.exec" would pass a check of
    // the trimmed text yet escape every rule that compares ids exactly.
    for (char c : tool.tool_id)
        if (!is_quarn_tool_id_character(c))
            return fail("Quarn tool id may contain only letters, numbers, dots, underscores, and hyphens");
    if (tool.source == "mcp") {
        if (!id.starts_with("mcp.")) return fail("MCP tool ids must use the mcp.<server>.<tool> namespace");
    } else if (tool.source == "skill") {
        if (!id.starts_with("skill.")) return fail("Skill tool ids must use the skill.<name> namespace");
    } else if (tool.source != "builtin") {
        return fail("Quarn tool source must be builtin, mcp, or skill");
    }
    TRY(validate_quarn_required_text("Quarn tool display name", tool.display_name, 160));
    TRY(validate_quarn_required_text("Quarn tool description", tool.description, 1200));
    TRY(validate_quarn_required_text("Quarn tool capability", tool.capability, 160));
    if (tool.risk != "low" && tool.risk != "medium" && tool.risk != "high" && tool.risk != "critical")
        return fail("Quarn tool risk must be low, medium, high, or critical");
    if (!tool.parameter_schema.is_object()) return fail("Quarn tool parameter schema must be a JSON object");
    auto type = tool.parameter_schema.find("type");
    if (type == tool.parameter_schema.end() || !type->is_string() || type->get_ref<const std::string&>() != "object")
        return fail("Quarn tool parameter schema must declare type=object");
    if (TRY(write_quarn_tool_schema(tool.parameter_schema)).size() > kQuarnToolSchemaMaxBytes)
        return fail("Quarn tool parameter schema exceeds 64 KiB");
    return {};
}

Result<QuarnRegistryTool> decode_quarn_registry_tool_row(const db::Statement& row) {
    QuarnRegistryTool tool;
    tool.parameter_schema = TRY(parse_quarn_tool_schema(TRY(quarn_text_column(row, 9))));
    std::string* texts[] = {&tool.tool_id, &tool.display_name, &tool.description,
                            &tool.source,  &tool.capability,   &tool.risk};
    int column = 0;
    for (std::string* text : texts) *text = TRY(quarn_text_column(row, column++));
    tool.requires_approval = quarn_flag_column(row, 6);
    tool.proof_required = quarn_flag_column(row, 7);
    tool.enabled = quarn_flag_column(row, 8);
    tool.registered_at = TRY(quarn_text_column(row, 10));
    tool.updated_at = TRY(quarn_text_column(row, 11));
    return tool;
}

Result<QuarnRegistryTool> read_quarn_registry_tool(QuarnStore& store, std::string_view tool_id) {
    auto tool = store.connection.query_one(quarn_select_registry("owner_account_ref = ?1 AND tool_id = ?2"),
                                           decode_quarn_registry_tool_row, store.owner_account_ref, tool_id);
    if (!tool) return fail("Quarn tool is not registered: " + std::string(tool_id));
    return tool;
}

Result<std::vector<QuarnRegistryTool>> list_quarn_registry_tools(QuarnStore& store) {
    auto tools = store.connection.query_all(quarn_select_registry("owner_account_ref = ?1 ORDER BY source, tool_id"),
                                            decode_quarn_registry_tool_row, store.owner_account_ref);
    if (!tools) return fail("Unable to load Quarn tool registry: " + tools.error());
    return tools;
}

Result<std::vector<QuarnRegistryTool>> list_enabled_quarn_registry_tools(QuarnStore& store) {
    auto tools = TRY(list_quarn_registry_tools(store));
    std::erase_if(tools, [](const QuarnRegistryTool& tool) { return !tool.enabled; });
    return tools;
}

Status seed_quarn_tool_permission(db::Connection& connection, std::string_view owner, const QuarnRegistryTool& tool,
                                  std::string_view time) {
    const std::string_view mode = tool.requires_approval || tool.source == "mcp" ? "ask" : "allow";
    const bool enabled = tool.enabled && tool.tool_id != "shell.exec";
    if (auto seeded = connection.run(
            "INSERT OR IGNORE INTO quarn_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            owner, tool.tool_id, enabled, mode, time);
        !seeded)
        return fail("Unable to seed Quarn tool permission: " + seeded.error());
    return {};
}

Status seed_quarn_tool_defaults(QuarnStore& store, std::string_view time) {
    for (const auto& tool : build_quarn_builtin_tool_catalog()) {
        TRY(validate_quarn_tool_definition(tool));
        TRY(upsert_builtin_quarn_tool(store, tool, time));
    }
    auto tools = store.connection.query_all(quarn_select_registry("owner_account_ref = ?1"),
                                            decode_quarn_registry_tool_row, store.owner_account_ref);
    if (!tools) return fail("Unable to enumerate Quarn tool defaults: " + tools.error());
    for (const auto& tool : *tools) TRY(seed_quarn_tool_permission(store.connection, store.owner_account_ref, tool, time));
    return {};
}

Result<bool> quarn_tool_defaults_in_place(QuarnStore& store) {
    for (const auto& tool : build_quarn_builtin_tool_catalog()) {
        auto schema = write_quarn_json_text(tool.parameter_schema);
        if (!schema) return fail("Unable to encode built-in Quarn tool schema: " + schema.error());
        // The same comparison as the seeding upsert's, so "in place" means it would write nothing.
        const auto same = TRY(store.connection.query_scalar<std::int64_t>(
            "SELECT EXISTS (SELECT 1 FROM quarn_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2 "
            "AND display_name IS ?3 AND description IS ?4 AND capability IS ?5 AND risk IS ?6 "
            "AND requires_approval IS ?7 AND proof_required IS ?8 AND parameter_schema_json IS ?9)",
            store.owner_account_ref, tool.tool_id, tool.display_name, tool.description, tool.capability, tool.risk,
            tool.requires_approval, tool.proof_required, *schema));
        if (!same) return false;
    }
    const auto unpermitted = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM quarn_tool_registry AS tool WHERE tool.owner_account_ref = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM quarn_tool_permissions AS permission WHERE permission.owner_account_ref = tool.owner_account_ref "
        "AND permission.tool_id = tool.tool_id))",
        store.owner_account_ref));
    return unpermitted == 0;
}

Result<QuarnRegistryTool> register_quarn_tool(QuarnStore& store, const QuarnRegistryTool& definition) {
    TRY(validate_quarn_tool_definition(definition));
    const std::string time = quarn_timestamp_now();
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnRegistryTool> {
        auto existing = store.connection.query_optional(
            "SELECT source FROM quarn_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2",
            [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, definition.tool_id);
        if (!existing) return fail("Unable to inspect Quarn tool registry: " + existing.error());
        if (*existing && **existing != definition.source)
            return fail("Quarn tool registration cannot change an existing source");
        const std::string schema = TRY(write_quarn_tool_schema(definition.parameter_schema));
        if (auto upserted = store.connection.run(
                "INSERT INTO quarn_tool_registry (owner_account_ref, tool_id, display_name, description, source, "
                "capability, risk, requires_approval, proof_required, enabled, parameter_schema_json, registered_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) "
                "ON CONFLICT(owner_account_ref, tool_id) DO UPDATE SET display_name = excluded.display_name, "
                "description = excluded.description, capability = excluded.capability, risk = excluded.risk, "
                "requires_approval = excluded.requires_approval, proof_required = excluded.proof_required, "
                "enabled = excluded.enabled, parameter_schema_json = excluded.parameter_schema_json, "
                "updated_at = excluded.updated_at",
                store.owner_account_ref, definition.tool_id, definition.display_name, definition.description,
                definition.source, definition.capability, definition.risk, definition.requires_approval,
                definition.proof_required, definition.enabled, schema, time);
            !upserted)
            return fail("Unable to register Quarn tool: " + upserted.error());
        TRY(seed_quarn_tool_permission(store.connection, store.owner_account_ref, definition, time));
        return read_quarn_registry_tool(store, definition.tool_id);
    });
}

Status unregister_quarn_tool(QuarnStore& store, std::string_view tool_id) {
    auto tool = TRY(read_quarn_registry_tool(store, tool_id));
    if (tool.source == "builtin") return fail("Built-in Quarn tools cannot be unregistered");
    return run_quarn_transaction(store.connection, [&]() -> Status {
        if (auto removed = store.connection.run(
                "DELETE FROM quarn_tool_permissions WHERE owner_account_ref = ?1 AND tool_id = ?2",
                store.owner_account_ref, tool_id);
            !removed)
            return fail("Unable to remove Quarn tool permission: " + removed.error());
        if (auto removed = store.connection.run(
                "DELETE FROM quarn_tool_registry WHERE owner_account_ref = ?1 AND tool_id = ?2",
                store.owner_account_ref, tool_id);
            !removed)
            return fail("Unable to unregister Quarn tool: " + removed.error());
        if (store.connection.changes() != 1) return fail("Quarn tool was already unregistered");
        return {};
    });
}

Result<QuarnToolPermission> read_quarn_tool_permission(QuarnStore& store, std::string_view tool_id) {
    TRY(read_quarn_registry_tool(store, tool_id));
    auto permission = store.connection.query_one(
        "SELECT tool_id, enabled, approval_mode, updated_at FROM quarn_tool_permissions "
        "WHERE owner_account_ref = ?1 AND tool_id = ?2",
        decode_quarn_tool_permission_row, store.owner_account_ref, tool_id);
    if (!permission) return fail("Unable to load Quarn tool permission: " + permission.error());
    return permission;
}

Result<std::map<std::string, QuarnToolPermission, std::less<>>> read_quarn_tool_permissions_of(
    QuarnStore& store, const std::vector<QuarnRegistryTool>& tools) {
    auto all = list_quarn_tool_permissions(store);
    if (!all) return fail("Unable to load Quarn tool permission: " + all.error());
    std::map<std::string, QuarnToolPermission, std::less<>> listed;
    for (auto& permission : *all) listed.emplace(permission.tool_id, std::move(permission));
    std::map<std::string, QuarnToolPermission, std::less<>> found;
    for (const auto& tool : tools) {
        if (auto permission = listed.find(tool.tool_id); permission != listed.end()) {
            found.insert(*permission);
            continue;
        }
        // A tool without a row is read on its own, which gives the failure its words.
        found.emplace(tool.tool_id, TRY(read_quarn_tool_permission(store, tool.tool_id)));
    }
    return found;
}

Result<std::vector<QuarnToolPermission>> list_quarn_tool_permissions(QuarnStore& store) {
    return store.connection.query_all(
        "SELECT tool_id, enabled, approval_mode, updated_at FROM quarn_tool_permissions WHERE owner_account_ref = ?1 "
        "ORDER BY tool_id",
        decode_quarn_tool_permission_row, store.owner_account_ref);
}

Result<QuarnToolPermission> update_quarn_tool_permission(QuarnStore& store, const QuarnToolPermissionUpdate& update) {
    TRY(read_quarn_registry_tool(store, update.tool_id));
    if (update.approval_mode != "allow" && update.approval_mode != "ask" && update.approval_mode != "deny")
        return fail("Quarn tool approval mode must be allow, ask, or deny");
    return run_quarn_transaction(store.connection, [&]() -> Result<QuarnToolPermission> {
        auto previous = TRY(read_quarn_tool_permission(store, update.tool_id));
        if (auto updated = store.connection.run(
                "UPDATE quarn_tool_permissions SET enabled = ?1, approval_mode = ?2, updated_at = ?3 "
                "WHERE owner_account_ref = ?4 AND tool_id = ?5",
                update.enabled, update.approval_mode, quarn_timestamp_now(), store.owner_account_ref, update.tool_id);
            !updated)
            return fail("Unable to update Quarn tool permission: " + updated.error());
        auto current = TRY(read_quarn_tool_permission(store, update.tool_id));
        auto values = [](const QuarnToolPermission& p) {
            return nlohmann::json{{"enabled", p.enabled}, {"approvalMode", p.approval_mode}};
        };
        nlohmann::json proof = {{"toolId", update.tool_id}, {"previous", values(previous)}, {"current", values(current)}};
        TRY(insert_quarn_receipt(store, std::nullopt, std::nullopt, "permission", "updated",
                                 "Quarn tool permission updated", proof));
        return current;
    });
}

nlohmann::ordered_json quarn_registry_tool_json(const QuarnRegistryTool& tool) {
    nlohmann::ordered_json out;
    out["toolId"] = tool.tool_id;
    out["displayName"] = tool.display_name;
    out["description"] = tool.description;
    out["source"] = tool.source;
    out["capability"] = tool.capability;
    out["risk"] = tool.risk;
    out["requiresApproval"] = tool.requires_approval;
    out["proofRequired"] = tool.proof_required;
    out["enabled"] = tool.enabled;
    out["parameterSchema"] = tool.parameter_schema;
    out["registeredAt"] = tool.registered_at;
    out["updatedAt"] = tool.updated_at;
    return out;
}

nlohmann::ordered_json quarn_tool_permission_json(const QuarnToolPermission& permission) {
    nlohmann::ordered_json out;
    out["toolId"] = permission.tool_id;
    out["enabled"] = permission.enabled;
    out["approvalMode"] = permission.approval_mode;
    out["updatedAt"] = permission.updated_at;
    return out;
}

}  // namespace orvel
