#include "ombrel/device_server/node_agent_keys.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/sha256.h"

namespace orvel {

namespace node_agent_keys {

bool is_node_scope(std::string_view scope) {
    return scope == "node:read" || scope == "node:write" || scope == "node:health";
}

std::vector<std::string> read_scopes(const std::string& text) {
    std::vector<std::string> scopes;
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return scopes;
    for (const auto& scope : value)
        if (scope.is_string()) scopes.push_back(scope.get<std::string>());
    return scopes;
}

}  // namespace node_agent_keys

Result<VerifiedNodeAgentKey> verify_node_agent_key(WorkspaceDatabase& db, std::string_view account_ref,
                                                   std::string_view presented_key, std::string_view required_scope,
                                                   const Clock& clock) {
    if (!node_agent_keys::is_node_scope(required_scope)) return fail("forbidden_node_scope");
    struct Row {
        VerifiedNodeAgentKey key;
        std::string state;
    };
    auto row = db.query_optional(
        "SELECT key_id, agent_id, label, scopes_json, state FROM vault_agent_keys "
        "WHERE owner_account_ref = ?1 AND key_hash = ?2 ORDER BY key_id LIMIT 1",
        [&](const db::Statement& s) {
            Row r;
            r.key.key_id = s.column<std::string>(0);
            r.key.agent_id = s.column<std::string>(1);
            r.key.label = s.column<std::string>(2);
            r.key.scopes = node_agent_keys::read_scopes(s.column<std::string>(3));
            r.key.owner_account_ref = std::string(account_ref);
            r.state = s.column<std::string>(4);
            return r;
        },
        account_ref, sha256_hex(presented_key));
    // An unreadable table says no more than an unknown key would.
    if (!row || !*row || (*row)->state != "active") return fail("unauthorized_node_key");
    auto& key = (*row)->key;
    if (std::find(key.scopes.begin(), key.scopes.end(), required_scope) == key.scopes.end())
        return fail("forbidden_node_scope");
    const auto stamped = db.run("UPDATE vault_agent_keys SET last_used_at = ?1 WHERE owner_account_ref = ?2 AND key_id = ?3",
                                format_rfc3339_utc(clock.now()), account_ref, key.key_id);
    if (!stamped) return fail("node_key_usage_update_failed");
    return std::move(key);
}

Result<std::string> record_node_key_http_receipt(WorkspaceDatabase& db, const VerifiedNodeAgentKey& key,
                                                 std::string_view action, std::string_view result,
                                                 std::string_view detail_code, const Clock& clock) {
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin ORVEL Node HTTP receipt: " + transaction.error());
    const auto receipt_id = new_prefixed_id("node-receipt");
    const auto request_id = new_prefixed_id("node-request");
    const auto stored = db.run(
        "INSERT INTO vault_agent_key_receipts (owner_account_ref, receipt_id, request_id, request_hash, action, key_id, "
        "result, detail_code, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        key.owner_account_ref, receipt_id, request_id, sha256_hex(request_id), action, key.key_id, result, detail_code,
        format_rfc3339_utc(clock.now()));
    if (!stored) return fail("Unable to store ORVEL Node key receipt: " + stored.error());
    if (auto committed = transaction->commit(); !committed)
        return fail("Unable to commit ORVEL Node HTTP receipt: " + committed.error());
    return receipt_id;
}

}  // namespace orvel
