#pragma once
// Which chunks of a blob are durably stored and verified: a chunk counts once
// its row agrees with the manifest and its file is there.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "artifacts/artifact_blob_manifest.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "core/result.h"

namespace orvel::artifacts {

// The blob folder ROOT/<owner>/<sha256 of the blob id>, made when missing.
Result<std::filesystem::path> resolve_artifact_blob_directory(ArtifactStore& store, std::string_view owner,
                                                              std::string_view blob_id);

// The stored manifest of an owner that passed the owner gate. No row, and a read
// that fails, are "blob manifest was not found for the authenticated account".
Result<BlobManifest> load_artifact_blob_manifest(ArtifactStore& store, std::string_view owner,
                                                 std::string_view blob_id);

// Loads the manifest and hashes every stored chunk file.
Result<ArtifactBlobStatus> read_artifact_blob_status_for_testing(ArtifactStore& store, std::string_view owner,
                                                     std::string_view blob_id);
// The same against a manifest the caller has loaded. Every stored chunk file is
// hashed each time, after a chunk store too: a file changed since it was stored
// shows at once, at a cost that grows with the bytes stored so far.
Result<ArtifactBlobStatus> read_artifact_blob_status_of(ArtifactStore& store, std::string_view owner,
                                                        const BlobManifest& manifest);

// The byte offset of chunk `index`: "blob chunk offset overflowed" past 64
// bits, "blob chunk index is outside the manifest" at or past the end.
Result<std::uint64_t> artifact_blob_chunk_offset(const BlobManifest& manifest, std::uint64_t index);
// The length chunk `index` must have, after the same checks.
Result<std::uint64_t> artifact_blob_chunk_length(const BlobManifest& manifest, std::uint64_t index);

// Whether a stored path names the expected one, compared component by
// component (the same text, the common case, is decided without splitting it).
bool same_artifact_path(std::string_view stored, const std::filesystem::path& expected);

// An integer column that must not be negative (a byte length, a count).
Result<std::uint64_t> artifact_unsigned_column(const db::Statement& row, int column);

// How many whole chunk files the status checks on this thread have hashed.
std::uint64_t artifact_blob_status_files_hashed_for_testing();

}  // namespace orvel::artifacts
