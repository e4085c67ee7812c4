#pragma once
// Blob chunks checked against their manifest, each written once as its own
// file before its row exists, and the content assembled from them in index
// order and verified before it takes the name "content". Single statements
// and file steps: repeating a call completes one that stopped halfway.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "artifacts/artifact_blob_manifest.h"
#include "artifacts/artifact_owner.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "core/result.h"

namespace orvel::artifacts {

// A chunk from the front end: its length and SHA-256 must be the manifest's.
// The status answered hashes only this chunk's bytes; the other chunks' files
// are checked by their entries (a resume or the finalisation hashes them all).
Result<ArtifactBlobStatus> store_artifact_blob_chunk(ArtifactStore& store, std::string_view blob_id,
                                                     std::uint64_t index, std::string_view bytes,
                                                     const ArtifactOwner& owner);

// A chunk from a paired device with the SHA-256 it signed. Its first arrival
// records that hash in place of the chunk's placeholder, in one immediate
// transaction that reads the manifest again, so chunks arriving together
// never put a placeholder back over another's hash. before_manifest_update
// runs between the first reading of the manifest and that transaction (tests
// hold two senders there).
Result<ArtifactBlobStatus> accept_signed_artifact_blob_chunk(
    ArtifactStore& store, std::string_view blob_id, std::uint64_t index, std::string_view signed_sha256,
    std::string_view bytes, const ArtifactOwner& owner, const std::function<void()>& before_manifest_update = {});

Result<std::uint64_t> compute_artifact_blob_chunk_offset(ArtifactStore& store, std::string_view blob_id,
                                                         std::uint64_t index, const ArtifactOwner& owner);

// Every chunk file re-hashed, the content streamed into ".content-<uuid>.tmp"
// through one 64 KiB buffer with one SHA-256 over it, checked, moved to
// "content", and the manifest marked "complete"; an existing content file is
// verified instead of rebuilt. Answers the content file's path.
// before_chunk_copy runs before each chunk is copied (tests break one there).
Result<std::filesystem::path> finalize_artifact_blob_content(
    ArtifactStore& store, std::string_view blob_id, const ArtifactOwner& owner,
    const std::function<void(std::uint64_t index)>& before_chunk_copy = {});

Status assemble_artifact_blob_content(const std::filesystem::path& temporary, const BlobManifest& manifest,
                                      ArtifactStore& store, std::string_view owner, std::string_view blob_id,
                                      const std::filesystem::path& blob_folder,
                                      const std::filesystem::path& content_path,
                                      const std::function<void(std::uint64_t index)>& before_chunk_copy = {});

// "blob manifest disappeared before completion was durable" unless exactly one row changed.
Status mark_artifact_blob_complete(ArtifactStore& store, std::string_view owner, std::string_view blob_id);

}  // namespace orvel::artifacts
