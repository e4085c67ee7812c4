/*
 * Works out which chunks of a blob are still missing by comparing the manifest, the chunk rows and
 * the files on disk. read_artifact_blob_status_of resolves the folders, reads the rows and any
 * newer manifest in one transaction, and ends that before check_stored_chunks hashes the files. A
 * chunk without a row or without a file is missing, whereas one that contradicts the manifest
 * fails the whole status. The offset, length and folder helpers give the layout that these checks
 * rely on.
 */
#include "artifacts/artifact_blob_status.h"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "artifacts/artifact_blob_files.h"
#include "artifacts/artifact_blob_folders.h"
#include "artifacts/artifact_file_system.h"
#include "artifacts/artifact_owner.h"
#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/column_types.h"
#include "core/sha256.h"

namespace orvel::artifacts {

namespace {

// Each thread has its own count, and it only grows here, so a caller that wants the cost of one
// status takes the difference of two readings.
thread_local std::uint64_t blob_status_files_hashed = 0;

struct StoredChunkRow {
    std::string sha256;
    std::string stored_path;
    std::uint64_t byte_length = 0;
};

// The rows by index; rows past the manifest's chunks are not looked at.
Result<std::vector<std::optional<StoredChunkRow>>> read_stored_chunk_rows(ArtifactStore& store, std::string_view owner,
                                                                          const BlobManifest& manifest) {
    // An empty entry means that the chunk has no row. The size comes from the manifest passed in,
    // which limits the indexes that may be used later.
    std::vector<std::optional<StoredChunkRow>> rows(manifest.chunk_hashes.size());
    auto statement = TRY(store.connection.prepare_cached(
        "SELECT chunk_index, sha256, stored_path, byte_length FROM artifact_blob_chunks "
        "WHERE owner_account_ref = ?1 AND blob_id = ?2"));
    TRY(statement.bind_all(owner, manifest.blob_id));
    while (TRY(statement.step())) {
        const auto index = TRY(account_columns::integer(statement, 0));
        // The columns are read before the index is tested, so a negative length fails the read
        // even in a row that would be ignored.
        StoredChunkRow row{TRY(account_columns::text(statement, 1)), TRY(account_columns::text(statement, 2)),
                           TRY(artifact_unsigned_column(statement, 3))};
        if (index >= 0 && static_cast<std::uint64_t>(index) < rows.size())
            rows[static_cast<std::size_t>(index)] = std::move(row);
    }
    return rows;
}

// There are three outcomes: true for a file that matches, false for one that does not exist, and a
// failure for a file that is present but wrong or unreadable.
Result<bool> chunk_file_verified(const std::filesystem::path& blob_folder, const std::filesystem::path& path,
                                 std::uint64_t expected_length, std::string_view expected_hash) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return artifact_os_failure();
    }
    TRY(verify_artifact_blob_file(blob_folder, path, expected_length));
    // Counted before the hash runs, so a file whose hashing fails is included.
    ++blob_status_files_hashed;
    const auto hashed = TRY(hash_artifact_blob_file(path, expected_length));
    if (hashed.byte_length != expected_length || hashed.sha256 != expected_hash)
        return fail("blob chunk durable content failed manifest verification");
    return true;
}

// Declared ahead because read_artifact_blob_status_of calls it before its definition, which stands
// in the same unnamed namespace reopened below.
Result<ArtifactBlobStatus> check_stored_chunks(const BlobManifest& manifest,
                                               const std::vector<std::optional<StoredChunkRow>>& rows,
                                               const std::filesystem::path& blob_folder,
                                               const std::filesystem::path& chunks_folder);

}  // namespace

// The folder is root / owner / hash of the blob id. Hashing gives a name of fixed length and plain
// characters, though an id may have 256 bytes and contain ":". Folders that are missing get
// created, even when the caller only wants to read a status.
Result<std::filesystem::path> resolve_artifact_blob_directory(ArtifactStore& store, std::string_view owner,
                                                              std::string_view blob_id) {
    TRY(validate_artifact_owner_account_ref(owner));
    TRY(validate_artifact_blob_id(blob_id));
    const auto root = TRY(ensure_artifact_blob_root(store.blob_root));
    const auto account = TRY(ensure_artifact_blob_directory(root, owner));
    return ensure_artifact_blob_directory(account, sha256_hex(blob_id));
}

Result<BlobManifest> load_artifact_blob_manifest(ArtifactStore& store, std::string_view owner,
                                                 std::string_view blob_id) {
    // A read that fails answers as a missing row: the text reaches the paired
    // device, which has no use for the database's own words.
    const auto text = store.connection.query_optional(
        "SELECT manifest_json FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const db::Statement& row) { return account_columns::text(row, 0); }, owner, blob_id);
    // The first test covers a failed query and the second an absent row, hence the two
    // dereferences below.
    if (!text || !*text) return fail("blob manifest was not found for the authenticated account");
    auto manifest = TRY(BlobManifest_deserialize(**text));
    TRY(validate_blob_manifest(manifest));
    return manifest;
}

Result<std::uint64_t> artifact_blob_chunk_offset(const BlobManifest& manifest, std::uint64_t index) {
    // This tests by division whether the product below would overflow; a chunk size of 0 is left
    // out so that the test does not divide by zero.
    if (manifest.chunk_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / manifest.chunk_size)
        return fail("blob chunk offset overflowed");
    const auto offset = index * manifest.chunk_size;
    // Both limits are needed for a manifest whose chunk count and length have not been checked
    // against each other.
    if (offset >= manifest.byte_length || index >= manifest.chunk_hashes.size())
        return fail("blob chunk index is outside the manifest");
    return offset;
}

Result<std::uint64_t> artifact_blob_chunk_length(const BlobManifest& manifest, std::uint64_t index) {
    const auto offset = TRY(artifact_blob_chunk_offset(manifest, index));
    // With 2500 bytes in chunks of 1000, index 2 starts at 2000 and has min(1000, 500) = 500
    // bytes, while index 3 is refused by the offset check. The offset is below the length, so the
    // subtraction cannot wrap.
    return std::min(manifest.chunk_size, manifest.byte_length - offset);
}

Result<ArtifactBlobStatus> read_artifact_blob_status_for_testing(ArtifactStore& store, std::string_view owner,
                                                     std::string_view blob_id) {
    const auto manifest = TRY(load_artifact_blob_manifest(store, owner, blob_id));
    return read_artifact_blob_status_of(store, owner, manifest);
}

Result<ArtifactBlobStatus> read_artifact_blob_status_of(ArtifactStore& store, std::string_view owner,
                                                        const BlobManifest& manifest) {
    const auto blob_folder = TRY(resolve_artifact_blob_directory(store, owner, manifest.blob_id));
    const auto chunks_folder = TRY(ensure_artifact_blob_directory(blob_folder, "chunks"));
    // The rows and, when it is needed, the manifest from one snapshot: a paired
    // device's chunk records its hash in the manifest before its row exists, so
    // a row newer than the caller's manifest is checked against the newer one.
    // A caller inside its own transaction reads from that one.
    std::optional<db::Transaction> snapshot;
    // SQLite reports a nonzero value when no transaction is open; beginning a second one inside a
    // caller's transaction would fail.
    if (::sqlite3_get_autocommit(store.connection.handle()) != 0)
        snapshot.emplace(TRY(db::Transaction::deferred(store.connection)));
    const auto rows = TRY(read_stored_chunk_rows(store, owner, manifest));
    std::optional<BlobManifest> newer;
    // Only a placeholder justifies loading the manifest again. A row that differs from a real hash
    // is left for check_stored_chunks to report. One reload is enough for all rows, so the loop
    // stops after it.
    for (std::size_t index = 0; index < rows.size() && !newer; ++index)
        if (rows[index] && rows[index]->sha256 != manifest.chunk_hashes[index] &&
            manifest.chunk_hashes[index] == derive_pending_chunk_placeholder(manifest.blob_id, index))
            newer = TRY(load_artifact_blob_manifest(store, owner, manifest.blob_id));
    // The transaction ends before the files are hashed, so a large blob does not keep it open for
    // that long.
    if (snapshot) TRY(snapshot->commit());
    // rows was sized by the caller's manifest. A newer one with more chunks would make
    // check_stored_chunks index past its end, so it is used only when the counts agree.
    const bool use_newer = newer && newer->chunk_hashes.size() == rows.size();
    return check_stored_chunks(use_newer ? *newer : manifest, rows, blob_folder, chunks_folder);
}

namespace {

Result<ArtifactBlobStatus> check_stored_chunks(const BlobManifest& manifest,
                                               const std::vector<std::optional<StoredChunkRow>>& rows,
                                               const std::filesystem::path& blob_folder,
                                               const std::filesystem::path& chunks_folder) {
    ArtifactBlobStatus status{manifest.blob_id, {}, false};
    for (std::uint64_t index = 0; index < manifest.chunk_hashes.size(); ++index) {
        const auto name = artifact_blob_chunk_file_name(index);
        const auto expected_path = chunks_folder / name;
        const auto expected_length = TRY(artifact_blob_chunk_length(manifest, index));
        const auto& row = rows[static_cast<std::size_t>(index)];
        // Without a row a chunk counts as missing even if its file is on disk, and the file is not
        // looked at.
        if (!row) {
            status.missing_chunk_indexes.push_back(index);
            continue;
        }
        // The stored path is only compared. The file is opened through the path derived from the
        // index, so a row cannot lead the check to another place.
        if (!same_artifact_path(row->stored_path, expected_path))
            return fail("blob chunk storage path failed account binding");
        const auto& expected_hash = manifest.chunk_hashes[static_cast<std::size_t>(index)];
        // The row must agree with the manifest before the file is read, so a conflict between the
        // two costs no hashing.
        if (row->sha256 != expected_hash || row->byte_length != expected_length)
            return fail("blob chunk durable index conflicts with its manifest");
        if (!TRY(chunk_file_verified(blob_folder, expected_path, expected_length, expected_hash))) status.missing_chunk_indexes.push_back(index);
    }
    status.complete = status.missing_chunk_indexes.empty();
    return status;
}

}  // namespace

bool same_artifact_path(std::string_view stored, const std::filesystem::path& expected) {
    if (stored == expected.native()) return true;
    // Comparison by component accepts spellings that differ only in repeated slashes, such as
    // "a//b" and "a/b". It resolves neither links nor "..".
    return std::filesystem::path(stored) == expected;
}

Result<std::uint64_t> artifact_unsigned_column(const db::Statement& row, int column) {
    const auto value = TRY(account_columns::integer(row, column));
    // SQLite integers are signed, and a plain cast would turn -1 into 18446744073709551615.
    if (value < 0) return fail(fmt::format("integer {} at column {} is out of range for an unsigned value", value, column));
    return static_cast<std::uint64_t>(value);
}

std::uint64_t artifact_blob_status_files_hashed_for_testing() { return blob_status_files_hashed; }

}  // namespace orvel::artifacts
