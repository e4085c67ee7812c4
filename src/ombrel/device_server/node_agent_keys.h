#pragma once
// Node agent keys as the node routes use them: verified against the account's
// stored key hashes, and a receipt left for every served call. Least form until
// "Node agent keys and vault sync" builds the keys with their minting and
// rotation; this one only reads and stamps the vault's own key tables.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct VerifiedNodeAgentKey {
    std::string key_id;
    std::string agent_id;
    std::string label;
    std::vector<std::string> scopes;
    std::string owner_account_ref;
};

// The key whose SHA-256 is stored for the account, active and granting the
// scope; its last use is stamped. Errors are the bare codes
// "unauthorized_node_key", "forbidden_node_scope", "node_key_usage_update_failed".
Result<VerifiedNodeAgentKey> verify_node_agent_key(WorkspaceDatabase& db, std::string_view account_ref,
                                                   std::string_view presented_key, std::string_view required_scope,
                                                   const Clock& clock);

// One receipt row for the key's owner in its own transaction; its id.
Result<std::string> record_node_key_http_receipt(WorkspaceDatabase& db, const VerifiedNodeAgentKey& key,
                                                 std::string_view action, std::string_view result,
                                                 std::string_view detail_code, const Clock& clock);

}  // namespace orvel
