#pragma once
// Wipe everything: a verified copy of the database and a receipt beside the
// workspace, the workspace's credential-store entries deleted, and a marker that
// has the next start remove the workspace folder (finish_pending_wipe).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/credential_store.h"

namespace orvel {

struct WipeEverythingInput {
    std::string confirm;
};
Result<WipeEverythingInput> WipeEverythingInput_deserialize_value(const nlohmann::json& value);

struct WipeEverythingReceipt {
    std::string receipt_id;
    std::string status;
    std::string backup_path;
    std::string backup_sha256;
    std::uint64_t backup_byte_length = 0;
    std::string sqlite_integrity;
    std::uint64_t credential_entries_deleted = 0;
    std::vector<std::string> credential_entries_failed;
    std::string workspace_root;
    std::string requested_at;
};
// Pretty, two-space indent; the file adds one line feed, the answer is compact.
std::string WipeEverythingReceipt_serialize(const WipeEverythingReceipt& receipt, bool pretty);

inline constexpr std::string_view kTypeWipeExactly = "Type WIPE exactly to erase everything.";
inline constexpr std::string_view kWipeCompletedNotice =
    "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.";

// Beside the root; the root itself when it has no parent.
std::filesystem::path wipe_pending_marker_path(const std::filesystem::path& root);

using CredentialTarget = std::pair<std::string, std::string>;
// Every (service, user) the workspace's records point to, sorted and unique;
// a table this workspace lacks adds nothing.
std::vector<CredentialTarget> collect_wipe_credential_targets(db::Connection& db,
                                                              const std::vector<std::string>& account_session_users);

struct WipeServices {
    const Clock* clock = nullptr;
    std::shared_ptr<platform::CredentialStore> credentials;
    // Every keyring entry that holds this workspace's account session.
    std::vector<std::string> account_session_users;
    // Held from the target collection through the deletions, so a sign-in cannot
    // slip a new session entry in between (released before it returns).
    std::function<Result<std::shared_ptr<void>>()> lock_account_changes;
};

// The caller resolved and initialised the root; the connection is closed before
// the credential store is touched.
Result<WipeEverythingReceipt> wipe_everything(db::Connection db, const std::filesystem::path& root,
                                              const WipeEverythingInput& input, const WipeServices& services);

struct PendingWipeServices {
    std::function<Result<std::filesystem::path>()> resolve_workspace_root;
    // Removes the tree; an error text when it could not.
    std::function<Status(const std::filesystem::path&)> remove_tree;
    std::function<void(std::chrono::milliseconds)> sleep;
};
PendingWipeServices standard_pending_wipe_services();
// The start-up half: removes the root the marker names, only when the root
// holds the marker's one-time token (deleted last), then the marker.
std::optional<std::string> finish_pending_wipe(const PendingWipeServices& services);

}  // namespace orvel
