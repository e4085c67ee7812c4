/*
 * Keeps the manifest rows of each owner and answers an offered manifest with the state of its
 * chunks. A full manifest is compared with the stored row as text. A peer's manifest carries no
 * chunk hashes, so it is compared field by field, or completed with placeholders and passed to
 * store_artifact_blob_manifest when it is new. Discarding takes away the files before the rows, so
 * that a call which stopped halfway can be repeated.
 */
#include "artifacts/artifact_blob_manifests.h"

#include <limits>

#include "artifacts/artifact_blob_tree_removal.h"
#include "core/column_types.h"
#include "core/sha256.h"
#include "core/time.h"

namespace orvel::artifacts {

namespace {

// The two layers differ: a failed Result is a database error, while an empty optional means that
// this owner has no such blob.
Result<std::optional<std::string>> stored_manifest_text(ArtifactStore& store, std::string_view owner,
                                                        std::string_view blob_id) {
    return store.connection.query_optional(
        "SELECT manifest_json FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const db::Statement& row) { return account_columns::text(row, 0); }, owner, blob_id);
}

}  // namespace

Result<ArtifactBlobStatus> store_artifact_blob_manifest(ArtifactStore& store, const BlobManifest& manifest,
                                                        const ArtifactOwner& owner) {
    // Validation comes before the insert and bounds the lengths and counts, so their casts to
    // signed 64-bit integers below cannot change a value.
    TRY(validate_blob_manifest(manifest));
    const auto account = TRY(require_artifact_owner(owner));
    const auto text = BlobManifest_write_json(manifest);
    const auto now = now_rfc3339_utc_millis();
    if (const auto stored = TRY(stored_manifest_text(store, account, manifest.blob_id))) {
        // Chunk hashes are part of this text, so a manifest that differs from the stored one in a
        // single hash is refused too.
        if (*stored != text) return fail("blob manifest id was reused with different content");
    } else {
        TRY(store.connection.run(
            "INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
            "chunk_count, file_name, media_type, manifest_json, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', ?10, ?10)",
            account, manifest.blob_id, manifest.sha256, static_cast<std::int64_t>(manifest.byte_length),
            static_cast<std::int64_t>(manifest.chunk_size), static_cast<std::int64_t>(manifest.chunk_hashes.size()),
            manifest.file_name, manifest.media_type, text, now));
    }
    return read_artifact_blob_status_of(store, account, manifest);
}

Result<ArtifactBlobStatus> accept_peer_artifact_blob_manifest(ArtifactStore& store,
                                                              const PeerArtifactBlobManifest& offered,
                                                              const ArtifactOwner& owner) {
    const auto account = TRY(require_artifact_owner(owner));
    // Testing for zero first keeps chunk_size - 1 from wrapping. The second test ensures that the
    // sum in the rounding below fits in 64 bits.
    if (offered.chunk_size == 0 ||
        offered.byte_length > std::numeric_limits<std::uint64_t>::max() - (offered.chunk_size - 1))
        return fail("blob manifest size arithmetic overflowed");
    // Rounds up: 2500 bytes in chunks of 1000 give 3499 / 1000 = 3.
    auto expected_chunks = (offered.byte_length + offered.chunk_size - 1) / offered.chunk_size;
    // A length of 0 counts as one chunk here, but a new manifest with that length is still refused
    // by validate_blob_manifest.
    if (expected_chunks == 0) expected_chunks = 1;
    if (offered.chunk_count != expected_chunks) return fail("blob manifest chunk count does not match byte length");
    const auto stored_text = TRY(stored_manifest_text(store, account, offered.blob_id));
    if (!stored_text) {
        // The limits, in the order validation checks them, before a
        // placeholder is made for each of up to 2^64 chunks.
        TRY(validate_artifact_blob_id(offered.blob_id));
        if (offered.byte_length > kMaxArtifactBlobBytes)
            return fail("blob manifest byte length exceeds the per-blob limit");
        if (offered.chunk_size > kMaxArtifactBlobChunkBytes)
            return fail("blob manifest chunk size exceeds the per-chunk limit");
        if (offered.chunk_count > kMaxArtifactBlobChunks)
            return fail("blob manifest chunk count exceeds the per-blob limit");
        // The placeholders fill the hash list so that its size matches the chunk count. They must
        // have the form of a SHA-256, because store_artifact_blob_manifest validates them like
        // real hashes.
        BlobManifest manifest{offered.blob_id,
                              offered.sha256,
                              offered.byte_length,
                              offered.chunk_size,
                              build_pending_chunk_placeholders(offered.blob_id, 0, offered.chunk_count),
                              offered.file_name,
                              offered.media_type};
        return store_artifact_blob_manifest(store, manifest, account);
    }
    const auto stored = TRY(BlobManifest_deserialize(*stored_text));
    TRY(validate_blob_manifest(stored));
    // The stored text cannot be compared as a whole: its hashes may be placeholders or the real
    // ones recorded as chunks arrived, and the peer sent none. Only their number is checked.
    if (stored.blob_id != offered.blob_id || stored.sha256 != offered.sha256 ||
        stored.byte_length != offered.byte_length || stored.chunk_size != offered.chunk_size ||
        stored.chunk_hashes.size() != offered.chunk_count || stored.file_name != offered.file_name ||
        stored.media_type != offered.media_type)
        return fail("blob manifest id was reused with different content");
    // The stored manifest is passed on, not the offer, because only it holds the chunk hashes that
    // the files are checked against.
    return read_artifact_blob_status_of(store, account, stored);
}

Result<std::vector<ArtifactBlobManifestSummary>> list_artifact_blob_manifests(ArtifactStore& store,
                                                                              const ArtifactOwner& owner) {
    const auto account = TRY(require_artifact_owner(owner));
    return store.connection.query_all(
        "SELECT blob_id, sha256, byte_length, chunk_count, status, updated_at, owner_account_ref "
        "FROM artifact_blob_manifests WHERE owner_account_ref = ?1 ORDER BY updated_at DESC, blob_id ASC",
        [](const db::Statement& row) -> Result<ArtifactBlobManifestSummary> {
            ArtifactBlobManifestSummary summary;
            summary.blob_id = TRY(account_columns::text(row, 0));
            summary.sha256 = TRY(account_columns::text(row, 1));
            // artifact_unsigned_column refuses negative values, so the value fits when it is cast
            // back to a signed integer.
            summary.byte_length = static_cast<std::int64_t>(TRY(artifact_unsigned_column(row, 2)));
            summary.chunk_count = static_cast<std::int64_t>(TRY(artifact_unsigned_column(row, 3)));
            summary.status = TRY(account_columns::text(row, 4));
            summary.updated_at = TRY(account_columns::text(row, 5));
            summary.owner_account_ref = TRY(account_columns::text(row, 6));
            return summary;
        },
        account);
}

Status discard_artifact_blob(ArtifactStore& store, const ArtifactOwner& owner, std::string_view blob_id) {
    const auto account = TRY(require_artifact_owner(owner));
    const auto exists = TRY(store.connection.query_optional(
        "SELECT 1 FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const db::Statement&) { return true; }, account, blob_id));
    if (!exists) return {};
    // This creates the folder if it is gone, so a repeated call after an earlier removal still has
    // a folder to remove.
    const auto blob_folder = TRY(resolve_artifact_blob_directory(store, account, blob_id));
    // If the removal fails, both kinds of rows stay and the blob can still be found for another
    // try.
    TRY(remove_artifact_blob_tree(blob_folder.parent_path(), blob_folder.filename().string()));
    TRY(store.connection.run("DELETE FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2", account,
                             blob_id));
    // The manifest row goes last because the existence query above looks for it. Deleted earlier,
    // it would make a repeated call return at once and leave the chunk rows behind.
    TRY(store.connection.run("DELETE FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
                             account, blob_id));
    return {};
}

}  // namespace orvel::artifacts
