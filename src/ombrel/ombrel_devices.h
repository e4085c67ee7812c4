#pragma once
// The continuity device rows of an account, in their least form until the
// continuity ledger owns them.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelDeviceRecord {
    std::string account_ref;
    std::string id;
    std::string label;
    std::string platform;
    std::optional<std::string> device_fingerprint_hash;
    std::string status;
    std::optional<std::string> paired_at;
    std::optional<std::string> last_seen_at;
    nlohmann::json metadata = nlohmann::json::object();
};

// Inserts the account's row for the device id, or replaces its columns.
Status upsert_ombrel_device(WorkspaceDatabase& db, const OmbrelDeviceRecord& device);

}  // namespace orvel
