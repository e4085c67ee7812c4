#pragma once
// A presented node agent key turned into the principal of one request: its
// SHA-256 compared in constant time with every stored digest of the account,
// the matched key's state and scopes checked, its use stamped. And the receipt
// each served node request leaves, and the vault's continuity stream per device.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct NodeAgentKeyPrincipal {
    std::string key_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
    std::string owner_account_ref;
};

// Errors are the bare codes "forbidden_node_scope" (an unknown required scope,
// checked before any database access, or one the key lacks),
// "unauthorized_node_key" (no match, a revoked key, unreadable key data, a
// database failure) and "node_key_usage_update_failed"; an account reference
// that does not parse gives the parser's text.
Result<NodeAgentKeyPrincipal> verify_node_agent_key(WorkspaceDatabase& db, std::string_view account_ref,
                                                    std::string_view presented_key, std::string_view required_scope,
                                                    const Clock& clock = system_clock());

// One "request.node.http." receipt row in its own transaction; the receipt id.
Result<std::string> record_node_key_http_receipt(WorkspaceDatabase& db, const NodeAgentKeyPrincipal& key,
                                                 std::string_view action, std::string_view result,
                                                 std::string_view detail_code, const Clock& clock = system_clock());

// "stream.vault.metadata.<account>.<device>": the account reference must parse, the
// device id be a vault device id ("vault_device_id_invalid"), and the whole a
// continuity contract identifier.
Result<std::string> vault_metadata_stream_id(std::string_view account_ref, std::string_view device_id);

}  // namespace orvel
