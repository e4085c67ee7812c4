#pragma once
// The artifact blob store as the phone's file transfers use it: a manifest,
// chunks arriving in any order, and the reassembled file checked against the
// manifest. Least form until "Artifacts: store, records, conflicts, content
// hash, blobs, file safety" builds the store: manifests and chunks live in two
// tables of the workspace database, the finished file under system/peer-blobs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Chunks one blob may have; bounded before anything is stored.
inline constexpr std::uint64_t kMaxArtifactBlobChunks = 16384;

struct ArtifactStore {
    WorkspaceDatabase db;
    std::filesystem::path blob_folder;
};

struct ArtifactBlobProgress {
    std::vector<std::uint64_t> missing_chunk_indexes;
    bool complete = false;
};

struct PeerBlobManifestOffer {
    std::string blob_id, sha256;
    std::uint64_t byte_length = 0, chunk_size = 0, chunk_count = 0;
    std::string file_name, media_type;
};

Result<ArtifactStore> open_artifact_store(const std::filesystem::path& workspace_root);

// Stores a new manifest or compares the offer with the stored one.
Result<ArtifactBlobProgress> accept_peer_artifact_blob_manifest(ArtifactStore& store, const PeerBlobManifestOffer& offer,
                                                                std::string_view owner);
Result<std::uint64_t> compute_artifact_blob_chunk_offset(ArtifactStore& store, std::string_view owner,
                                                         std::string_view blob_id, std::uint64_t index);
Result<ArtifactBlobProgress> accept_signed_artifact_blob_chunk(ArtifactStore& store, std::string_view blob_id,
                                                               std::string_view sha256, std::uint64_t index,
                                                               std::string_view bytes, std::string_view owner);
// Assembles the chunks, checks the whole file's SHA-256, writes it and marks the manifest complete.
Status finalize_artifact_blob_content(ArtifactStore& store, std::string_view owner, std::string_view blob_id);
// Content, chunks and manifest gone; nothing when there is no manifest.
void discard_artifact_blob(ArtifactStore& store, std::string_view owner, std::string_view blob_id);

}  // namespace orvel
