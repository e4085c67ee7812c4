#pragma once
// Blob manifests the phone announces: metadata only (never the bytes), kept with
// the file name and encryption details sealed.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::size_t kMaxBlobManifestBytes = 65536;

struct RecentContinuityBlobManifests {
    std::vector<nlohmann::json> manifests;  // the 4 most recently updated
    bool more = false;
};

Status accept_continuity_blob_manifest(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                       const nlohmann::json& manifest, std::string_view now);
Result<RecentContinuityBlobManifests> read_recent_continuity_blob_manifests(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys);
// The same under an account the caller already read.
Result<RecentContinuityBlobManifests> read_recent_continuity_blob_manifests(WorkspaceDatabase& db,
                                                                           OsKeyringKeyStore& data_keys,
                                                                           const std::string& account);

}  // namespace orvel
