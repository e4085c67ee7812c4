#pragma once
// The devices the signed-in account has paired or that a phone reported.
#include <optional>
#include <string>
#include <string_view>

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

// Every status but "revoked" (any case, surrounding white space) is active.
bool is_active_device_status(std::string_view status);

// Pairing makes a device active again; what an older phone reports about itself never does.
enum class RevokedDeviceStatus { replace, keep };

// Inserts the account's row for the device id, or replaces its columns. The
// device must belong to the signed-in account; checked before anything is written.
Status upsert_ombrel_device(WorkspaceDatabase& db, const OmbrelDeviceRecord& device,
                            RevokedDeviceStatus revoked = RevokedDeviceStatus::replace);

}  // namespace orvel
