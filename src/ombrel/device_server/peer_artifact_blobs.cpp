/*
 * Holds a blob in transit as one manifest row and one row per chunk, then joins the chunks into a
 * single content file. The manifest has to be stored first, because chunks and offsets are checked
 * against it. Accepting a manifest or a chunk answers with the indexes still missing, which lets a
 * sender resume after a break. Finalizing checks the hash of the whole content, writes the file
 * and marks the manifest complete as its last step. Rows and file names are keyed by owner as well
 * as blob id, so two accounts can use the same id without meeting.
 */
#include "ombrel/device_server/peer_artifact_blobs.h"

#include <fstream>
#include <limits>
#include <optional>

#include "core/sha256.h"

namespace orvel {

namespace peer_artifact_blobs {

// The manifest's sha256 covers the whole content, while a chunk row's sha256 covers that chunk
// alone. The chunk key admits one row per index, and both the missing-chunk walk and the
// finalizing count rely on that.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS artifact_peer_blob_manifests (
    owner_account_ref TEXT NOT NULL, blob_id TEXT NOT NULL, sha256 TEXT NOT NULL, byte_length INTEGER NOT NULL,
    chunk_size INTEGER NOT NULL, chunk_count INTEGER NOT NULL, file_name TEXT NOT NULL, media_type TEXT NOT NULL,
    complete INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (owner_account_ref, blob_id)
);
CREATE TABLE IF NOT EXISTS artifact_peer_blob_chunks (
    owner_account_ref TEXT NOT NULL, blob_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, sha256 TEXT NOT NULL,
    bytes BLOB NOT NULL, PRIMARY KEY (owner_account_ref, blob_id, chunk_index)
);
)sql";

struct Stored {
    PeerBlobManifestOffer manifest;
    // Mirrors the table's column, which finalizing sets. Having every chunk stored does not set
    // it.
    bool complete = false;
};

// Hashes are later compared as plain text, so just one spelling is accepted: 64 digits with a to f
// in lower case.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A manifest that was never offered comes back as an empty optional, while a failed query is an
// error. Callers turn the empty case into their own message.
Result<std::optional<Stored>> read_manifest(ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    return store.db.query_optional(
        "SELECT sha256, byte_length, chunk_size, chunk_count, file_name, media_type, complete "
        "FROM artifact_peer_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [&](const db::Statement& s) {
            Stored stored;
            // Filled by position: the SELECT's column order and the member order of
            // PeerBlobManifestOffer must change together.
            stored.manifest = {std::string(blob_id),
                               s.column_text(0),
                               static_cast<std::uint64_t>(s.column_int64(1)),
                               static_cast<std::uint64_t>(s.column_int64(2)),
                               static_cast<std::uint64_t>(s.column_int64(3)),
                               s.column_text(4),
                               s.column_text(5)};
            stored.complete = s.column_int64(6) != 0;
            return stored;
        },
        owner, blob_id);
}

Result<ArtifactBlobProgress> progress_of(ArtifactStore& store, std::string_view owner, const Stored& stored) {
    ArtifactBlobProgress progress;
    progress.complete = stored.complete;
    // A finalized blob has nothing missing, so its chunk rows are not read.
    if (stored.complete) return progress;
    const auto present = TRY(store.db.query_all(
        "SELECT chunk_index FROM artifact_peer_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2 ORDER BY chunk_index",
        [](const db::Statement& s) { return static_cast<std::uint64_t>(s.column_int64(0)); }, owner,
        stored.manifest.blob_id));
    // The rows come sorted and without duplicates, so one cursor moving along with the index is
    // enough. With chunk_count 4 and rows 0 and 2, the walk reports 1 and 3.
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < stored.manifest.chunk_count; ++index) {
        if (at < present.size() && present[at] == index) {
            ++at;
            continue;
        }
        progress.missing_chunk_indexes.push_back(index);
    }
    // Here complete means that every chunk is stored; the content file may still be waiting for
    // finalizing. An empty blob has chunk_count 0, so it is complete at once.
    progress.complete = progress.missing_chunk_indexes.empty();
    return progress;
}

// The line break between the parts keeps pairs apart: without it, owner "ab" with blob "c" and
// owner "a" with blob "bc" would share one file.
std::filesystem::path content_path(const ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    // Blob ids may hold "/": the file is named by a hash of the pair.
    return store.blob_folder / sha256_hex(std::string(owner) + "\n" + std::string(blob_id));
}

// Every chunk is full size except a shorter last one: 10 bytes in chunks of 4 give 4, 4 and, at
// offset 8, 2. The index must be below chunk_count, or the unsigned subtraction could wrap; the
// caller checks that first.
std::uint64_t expected_chunk_length(const PeerBlobManifestOffer& manifest, std::uint64_t index) {
    const auto offset = index * manifest.chunk_size;
    const auto left = manifest.byte_length - offset;
    return left < manifest.chunk_size ? left : manifest.chunk_size;
}

}  // namespace peer_artifact_blobs

Result<ArtifactStore> open_artifact_store(const std::filesystem::path& workspace_root) {
    ArtifactStore store{TRY(open_workspace_db(workspace_root)), workspace_root / "system" / "peer-blobs"};
    TRY(store.db.execute(peer_artifact_blobs::kTables));
    std::error_code error;
    // The error_code form reports failure as a value instead of throwing, and a folder that
    // already exists is not an error.
    std::filesystem::create_directories(store.blob_folder, error);
    if (error) return fail("Unable to create the peer blob folder: " + error.message());
    return store;
}

Result<ArtifactBlobProgress> accept_peer_artifact_blob_manifest(ArtifactStore& store, const PeerBlobManifestOffer& offer,
                                                                std::string_view owner) {
    using namespace peer_artifact_blobs;
    if (offer.blob_id.empty()) return fail("blob id is required");
    if (!is_sha256_hex(offer.sha256)) return fail("blob sha256 must be 64 lower-case hexadecimal digits");
    // Must come before the division below, which a zero size would break.
    if (offer.chunk_size == 0) return fail("blob chunk size must be positive");
    // Rounds up without adding to byte_length first, which could overflow. 10 bytes in chunks of 4
    // give 2 + 1 = 3, 8 bytes give 2, and 0 bytes give 0.
    const auto expected = offer.byte_length / offer.chunk_size + (offer.byte_length % offer.chunk_size != 0 ? 1 : 0);
    if (offer.chunk_count != expected) return fail("blob chunk count does not match its byte length and chunk size");
    if (offer.chunk_count > kMaxArtifactBlobChunks) return fail("blob chunk count exceeds the per-blob limit");
    // Offering the same manifest again is how a transfer resumes: nothing is written and the
    // current progress is returned. The hash and the sizes must agree; the file name and media
    // type are not compared, and the stored ones stay.
    if (const auto stored = TRY(read_manifest(store, owner, offer.blob_id))) {
        const auto& m = stored->manifest;
        if (m.sha256 != offer.sha256 || m.byte_length != offer.byte_length || m.chunk_size != offer.chunk_size ||
            m.chunk_count != offer.chunk_count)
            return fail("blob manifest does not match the stored manifest");
        return progress_of(store, owner, *stored);
    }
    TRY(store.db.run(
        "INSERT INTO artifact_peer_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
        "chunk_count, file_name, media_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        owner, offer.blob_id, offer.sha256, static_cast<std::int64_t>(offer.byte_length),
        static_cast<std::int64_t>(offer.chunk_size), static_cast<std::int64_t>(offer.chunk_count), offer.file_name,
        offer.media_type));
    return progress_of(store, owner, Stored{offer, false});
}

Result<std::uint64_t> compute_artifact_blob_chunk_offset(ArtifactStore& store, std::string_view owner,
                                                         std::string_view blob_id, std::uint64_t index) {
    const auto stored = TRY(peer_artifact_blobs::read_manifest(store, owner, blob_id));
    if (!stored) return fail("blob manifest was not offered");
    if (index >= stored->manifest.chunk_count) return fail("blob chunk index is outside the manifest");
    // Dividing the maximum tests the product before it is computed, as an unsigned multiplication
    // would wrap silently. The zero test protects the division itself.
    if (stored->manifest.chunk_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / stored->manifest.chunk_size)
        return fail("blob chunk offset overflowed");
    return index * stored->manifest.chunk_size;
}

Result<ArtifactBlobProgress> accept_signed_artifact_blob_chunk(ArtifactStore& store, std::string_view blob_id,
                                                               std::string_view sha256, std::uint64_t index,
                                                               std::string_view bytes, std::string_view owner) {
    using namespace peer_artifact_blobs;
    const auto stored = TRY(read_manifest(store, owner, blob_id));
    if (!stored) return fail("blob manifest was not offered");
    if (index >= stored->manifest.chunk_count) return fail("blob chunk index is outside the manifest");
    // Ties the bytes to the hash sent with this chunk. The manifest holds no hashes for single
    // chunks, so the content as a whole is proved when the blob is finalized.
    if (sha256_hex(bytes) != sha256) return fail("blob chunk sha256 does not match its bytes");
    if (bytes.size() != expected_chunk_length(stored->manifest, index))
        return fail("blob chunk length does not match the manifest");
    // A chunk sent twice replaces its own row, so a retry neither fails nor adds to the count.
    TRY(store.db.run(
        "INSERT OR REPLACE INTO artifact_peer_blob_chunks (owner_account_ref, blob_id, chunk_index, sha256, bytes) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        owner, blob_id, static_cast<std::int64_t>(index), sha256, db::Blob(bytes.begin(), bytes.end())));
    // The manifest read earlier is still right, since storing a chunk does not change it; the
    // chunk rows are read afresh and include this one.
    return progress_of(store, owner, *stored);
}

Status finalize_artifact_blob_content(ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    using namespace peer_artifact_blobs;
    const auto stored = TRY(read_manifest(store, owner, blob_id));
    if (!stored) return fail("blob manifest was not offered");
    // Chunks may have arrived in any order, so sorting by index is what puts the bytes in their
    // right places.
    const auto chunks = TRY(store.db.query_all(
        "SELECT bytes FROM artifact_peer_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2 ORDER BY chunk_index",
        [](const db::Statement& s) { return s.column_blob(0); }, owner, blob_id));
    // Comparing counts is enough: accepted indexes lie below chunk_count and the key forbids
    // duplicates, so an equal count means every index is there.
    if (chunks.size() != stored->manifest.chunk_count) return fail("blob has missing chunks and cannot be finalized");
    std::string content;
    content.reserve(stored->manifest.byte_length);
    for (const auto& chunk : chunks) content.append(chunk.begin(), chunk.end());
    // Checked before the file is opened, because opening truncates whatever content is already at
    // that path.
    if (sha256_hex(content) != stored->manifest.sha256) return fail("blob sha256 does not match its manifest");
    const auto path = content_path(store, owner, blob_id);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return fail("Unable to write the blob content file");
    }
    // Marked last, so an earlier failure leaves the blob unfinished and finalizing can be tried
    // again from the chunk rows, which are kept.
    return store.db.run("UPDATE artifact_peer_blob_manifests SET complete = 1 WHERE owner_account_ref = ?1 AND blob_id = ?2",
                        owner, blob_id);
}

// Best effort: each removal is attempted whatever became of the one before, and no error reaches
// the caller. The content path is derived from the owner and blob id, so no manifest has to be
// read to find the file.
void discard_artifact_blob(ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    std::error_code ignored;
    std::filesystem::remove(peer_artifact_blobs::content_path(store, owner, blob_id), ignored);
    (void)store.db.run("DELETE FROM artifact_peer_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2", owner, blob_id);
    (void)store.db.run("DELETE FROM artifact_peer_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2", owner,
                       blob_id);
}

}  // namespace orvel
