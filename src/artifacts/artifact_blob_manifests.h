#pragma once
// Blob manifests as the store keeps them: one row per owner and blob id,
// "pending" until the content is assembled and verified, then "complete".
// Each operation is single statements and file steps without a transaction of
// its own; repeating a call completes one that stopped halfway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_blob_manifest.h"
#include "artifacts/artifact_blob_status.h"
#include "artifacts/artifact_owner.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "core/result.h"

namespace orvel::artifacts {

// What a paired device declares about a blob before its chunks: no chunk
// hashes, which arrive one by one with the signed chunks.
struct PeerArtifactBlobManifest {
    std::string blob_id;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_count = 0;
    std::optional<std::string> file_name;
    std::optional<std::string> media_type;
};

// Validates, then stores a new manifest as "pending" or accepts the same one
// again byte for byte ("blob manifest id was reused with different content"
// for any difference); answers the status with every stored chunk re-hashed,
// so a sender resumes by sending the missing ones.
Result<ArtifactBlobStatus> store_artifact_blob_manifest(ArtifactStore& store, const BlobManifest& manifest,
                                                        const ArtifactOwner& owner);

// A device's manifest: a new one is stored with a pending placeholder per
// chunk; one sent again must agree in everything but the chunk hashes.
Result<ArtifactBlobStatus> accept_peer_artifact_blob_manifest(ArtifactStore& store,
                                                              const PeerArtifactBlobManifest& manifest,
                                                              const ArtifactOwner& owner);

// The owner's manifests, latest change first, then by blob id.
Result<std::vector<ArtifactBlobManifestSummary>> list_artifact_blob_manifests(ArtifactStore& store,
                                                                              const ArtifactOwner& owner);

// Removes the blob folder (never following a link in it), then the chunk rows,
// then the manifest row. An unknown blob id changes nothing.
Status discard_artifact_blob(ArtifactStore& store, const ArtifactOwner& owner, std::string_view blob_id);

}  // namespace orvel::artifacts
