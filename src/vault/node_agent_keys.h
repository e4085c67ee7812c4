#pragma once
// Bearer keys for outside agents calling the node routes: minted once and shown
// once, kept in the OS credential store with only their SHA-256 in orvel.db,
// listed with their receipts, revoked and regenerated under an expected
// revision. Every request id is bound to one request through its receipt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vault/vault_command_frame.h"

namespace orvel {

inline constexpr std::string_view kNodeAgentKeyService = "ORVEL_OS_NODE_AGENT_KEY";
inline constexpr std::size_t kNodeAgentKeyLabelMaxBytes = 120;

struct NodeAgentKeyMetadata {
    std::string key_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
    std::string state;
    std::int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> revoked_at;
    std::optional<std::string> last_used_at;
};

struct NodeAgentKeyReceipt {
    std::string receipt_id;
    std::string request_id;
    std::string action;
    std::optional<std::string> key_id;
    std::string result;
    std::string detail_code;
    std::string occurred_at;
};

struct NodeAgentKeyOperationResult {
    NodeAgentKeyMetadata entry;
    std::optional<std::string> revealed_key;  // only in the answer that made it
    std::string receipt_id;
    bool idempotent = false;

    NodeAgentKeyOperationResult() = default;
    NodeAgentKeyOperationResult(NodeAgentKeyOperationResult&&) = default;
    NodeAgentKeyOperationResult& operator=(NodeAgentKeyOperationResult&&) = default;
    ~NodeAgentKeyOperationResult();
};

struct NodeAgentKeyList {
    std::string account_ref;
    std::vector<NodeAgentKeyMetadata> keys;
    std::vector<NodeAgentKeyReceipt> receipts;
    std::string receipt_id;
    bool idempotent = false;
    std::string updated_at;
};

// A fixed 11-character prefix and the URL-safe base64 of 32 random bytes: 54 characters.
std::string generate_node_agent_key_secret();
// Trimmed, 1 to 80 bytes of ASCII letters, digits and "-.:_", not secret-shaped;
// lower-cased. "vault_agent_id_invalid" otherwise.
Result<std::string> normalize_vault_agent_id(std::string_view agent_id);
// Each trimmed and one of the three scopes exactly; distinct, in byte order. An
// empty list or another text is "vault_agent_key_scope_invalid".
Result<std::vector<std::string>> normalize_vault_agent_key_scopes(const std::vector<std::string>& scopes);

Result<NodeAgentKeyOperationResult> mint_vault_agent_key(VaultCommandContext& context, std::string_view request_id,
                                                         std::string_view agent_id, std::string_view label,
                                                         const std::vector<std::string>& scopes);
Result<NodeAgentKeyMetadata> read_vault_agent_key(VaultCommandContext& context, std::string_view key_id);
// The list's receipt is committed before the keys are read.
Result<NodeAgentKeyList> list_vault_agent_keys(VaultCommandContext& context, std::string_view request_id);
Result<NodeAgentKeyOperationResult> revoke_vault_agent_key(VaultCommandContext& context, std::string_view request_id,
                                                           std::string_view key_id, std::int64_t expected_revision);
Result<NodeAgentKeyOperationResult> regenerate_vault_agent_key(VaultCommandContext& context,
                                                               std::string_view request_id, std::string_view key_id,
                                                               std::int64_t expected_revision);

// "Unable to store ORVEL Node key receipt: " + cause.
Status insert_vault_agent_key_receipt(db::Connection& db, std::string_view owner, std::string_view request_hash,
                                      const NodeAgentKeyReceipt& receipt);

std::string encode_node_agent_key_metadata(const NodeAgentKeyMetadata& key);
// Wipes the revealed key's bytes once its text is written.
std::string encode_node_agent_key_operation_result(NodeAgentKeyOperationResult& result);
std::string encode_node_agent_key_list(const NodeAgentKeyList& list);

}  // namespace orvel
