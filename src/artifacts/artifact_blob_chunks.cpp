/*
 * Takes a blob in chunk by chunk and turns the chunks into one content file. The manifest is the
 * shared reference: it gives each chunk's length and hash, and the whole blob's. A chunk with a
 * signed hash first gets that hash into the manifest, then takes the same store path as any other.
 * Finalising needs every chunk present; it builds the content under a temporary name, moves it
 * into place, and marks the manifest last.
 */
#include "artifacts/artifact_blob_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "artifacts/artifact_blob_files.h"
#include "artifacts/artifact_blob_folders.h"
#include "artifacts/artifact_blob_status.h"
#include "artifacts/artifact_file_replacement.h"
#include "artifacts/artifact_file_system.h"
#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/column_types.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/time.h"

namespace orvel::artifacts {

namespace {

constexpr std::size_t kAssemblyBufferBytes = 65536;
// O_NOFOLLOW and O_DIRECTORY make the open fail when the last part of the path is a link or
// anything but a folder.
constexpr int kChunkFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct ChunkRow {
    std::string sha256;
    std::string stored_path;
    std::uint64_t byte_length = 0;
};

// An empty optional means the chunk has no row, which callers treat apart from a failed query. The
// owner is part of the key, so another account's row for the same blob id is not found.
Result<std::optional<ChunkRow>> read_chunk_row(ArtifactStore& store, std::string_view owner, std::string_view blob_id,
                                               std::uint64_t index) {
    return store.connection.query_optional(
        "SELECT sha256, stored_path, byte_length FROM artifact_blob_chunks "
        "WHERE owner_account_ref = ?1 AND blob_id = ?2 AND chunk_index = ?3",
        [](const db::Statement& row) -> Result<ChunkRow> {
            return ChunkRow{TRY(account_columns::text(row, 0)), TRY(account_columns::text(row, 1)),
                            TRY(artifact_unsigned_column(row, 2))};
        },
        owner, blob_id, static_cast<std::int64_t>(index));
}

// A chunk file with no row is a leftover of an attempt that never reached the
// database; when its bytes are not this chunk's it would refuse the chunk for
// good, so it is removed once and the chunk written again.
Status store_unindexed_chunk_file(const std::filesystem::path& blob_folder, const std::filesystem::path& chunk_path,
                                  std::string_view bytes, std::string_view sha256) {
    auto stored = store_artifact_blob_file(blob_folder, chunk_path, bytes, sha256);
    if (stored) return {};
    struct stat info {};
    // Only a regular file is cleared away; lstat looks at a link itself, not at its target. With
    // nothing at the path, or something else there, the first failure is answered unchanged.
    if (::lstat(chunk_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return stored;
    ArtifactFileDescriptor folder(::open(chunk_path.parent_path().c_str(), kChunkFolderFlags));
    if (!folder.is_open()) return artifact_os_failure();
    // The name is removed from the folder just opened, so the path is not walked a second time.
    // ENOENT is accepted because a file already gone is the state the second write needs.
    if (::unlinkat(folder.get(), chunk_path.filename().c_str(), 0) != 0 && errno != ENOENT)
        return artifact_os_failure();
    return store_artifact_blob_file(blob_folder, chunk_path, bytes, sha256);
}

Status write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than it was given, so the pointer and the size move on by
        // what was really written. An interrupted call wrote nothing and is simply made again.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return artifact_os_failure();
        }
        // With nothing taken the size would stay the same and the loop would not end.
        if (written == 0) return fail("failed to write whole buffer");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Streams one chunk into the content file, asking every read for one byte more
// than is still expected so a chunk that grew is noticed.
Status copy_chunk(int from, int to, std::uint64_t expected_length, Sha256Hasher& hasher,
                  std::array<char, kAssemblyBufferBytes>& buffer) {
    std::uint64_t copied = 0;
    while (true) {
        const std::uint64_t remaining = expected_length - copied;
        // With 10 bytes left it asks for 11, and getting 11 shows the file is too long. With
        // 65,535 left it asks for 65,536, which still fits the buffer; with more left, a later
        // read does the check. At 0 left it still asks for one byte, to see the end of the file.
        const std::size_t asked =
            remaining >= kAssemblyBufferBytes ? kAssemblyBufferBytes : static_cast<std::size_t>(remaining + 1);
        const ssize_t read = ::read(from, buffer.data(), asked);
        if (read < 0) {
            if (errno == EINTR) continue;
            return artifact_os_failure();
        }
        if (read == 0) {
            // The file ended; fewer bytes than expected means it was cut short.
            if (copied != expected_length) return fail("blob stream length does not match its expected length");
            return {};
        }
        const auto got = static_cast<std::uint64_t>(read);
        // The surplus byte is neither written nor hashed; it only leads to the refusal at the end
        // of the loop.
        const auto taken = std::min(got, remaining);
        TRY(write_whole(to, buffer.data(), static_cast<std::size_t>(taken)));
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(taken)));
        if (taken > std::numeric_limits<std::uint64_t>::max() - copied)
            return fail("blob streaming byte length overflowed");
        copied += taken;
        if (got > remaining) return fail("blob stream exceeds its expected length");
    }
}

}  // namespace

// Every check against the manifest comes before any file is touched. A chunk with a row must agree
// with that row; one without gets its file first and its row second, so a stop between the two
// leaves a file without a row, not a row without a file.
Result<ArtifactBlobStatus> store_artifact_blob_chunk(ArtifactStore& store, std::string_view blob_id,
                                                     std::uint64_t index, std::string_view bytes,
                                                     const ArtifactOwner& owner) {
    const auto account = TRY(require_artifact_owner(owner));
    const auto manifest = TRY(load_artifact_blob_manifest(store, account, blob_id));
    // Comes before the index is used as a subscript into the hashes further down.
    if (index >= manifest.chunk_hashes.size()) return fail("blob chunk index is outside the manifest");
    const auto expected_length = TRY(artifact_blob_chunk_length(manifest, index));
    if (bytes.size() != expected_length) return fail("blob chunk length does not match manifest");
    const auto hash = sha256_hex(bytes);
    if (hash != manifest.chunk_hashes[static_cast<std::size_t>(index)])
        return fail("blob chunk hash does not match manifest");
    const auto row = TRY(read_chunk_row(store, account, blob_id, index));
    const auto blob_folder = TRY(resolve_artifact_blob_directory(store, account, blob_id));
    if (row) {
        // The first row fixes what an index holds; sending the same bytes again passes.
        if (row->sha256 != hash || row->byte_length != bytes.size())
            return fail("blob chunk index was reused with different content");
        // The path is worked out from the blob folder and the index, and the one in the row is
        // only compared with it, so an altered row cannot steer the write to another file.
        const auto chunk_path = blob_folder / "chunks" / artifact_blob_chunk_file_name(index);
        if (!same_artifact_path(row->stored_path, chunk_path))
            return fail("blob chunk storage path failed account binding");
        // The file goes through the store step even though the row exists, so success is not
        // answered from the row alone.
        TRY(store_artifact_blob_file(blob_folder, chunk_path, bytes, hash));
        return read_artifact_blob_status_of(store, account, manifest);
    }
    const auto chunks_folder = TRY(ensure_artifact_blob_directory(blob_folder, "chunks"));
    const auto chunk_path = chunks_folder / artifact_blob_chunk_file_name(index);
    TRY(store_unindexed_chunk_file(blob_folder, chunk_path, bytes, hash));
    // Another sender may have added this row since it was looked up. The insert is then ignored
    // instead of failing, and the reading after it decides whether the row that stands agrees with
    // this chunk.
    TRY(store.connection.run(
        "INSERT OR IGNORE INTO artifact_blob_chunks (owner_account_ref, blob_id, chunk_index, sha256, byte_length, "
        "stored_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        account, blob_id, static_cast<std::int64_t>(index), hash, static_cast<std::int64_t>(bytes.size()),
        chunk_path.string(), now_rfc3339_utc_millis()));
    const auto written = TRY(read_chunk_row(store, account, blob_id, index));
    if (!written || written->sha256 != hash || !same_artifact_path(written->stored_path, chunk_path) ||
        written->byte_length != bytes.size())
        return fail("blob chunk durable index conflicts with verified content");
    return read_artifact_blob_status_of(store, account, manifest);
}

Result<ArtifactBlobStatus> accept_signed_artifact_blob_chunk(ArtifactStore& store, std::string_view blob_id,
                                                             std::uint64_t index, std::string_view signed_sha256,
                                                             std::string_view bytes, const ArtifactOwner& owner,
                                                             const std::function<void()>& before_manifest_update) {
    const auto account = TRY(require_artifact_owner(owner));
    // The lowercase form is required because hashes are compared as text from here on.
    if (!is_lowercase_sha256_hex(signed_sha256) || sha256_hex(bytes) != signed_sha256)
        return fail("blob chunk hash does not match the signed chunk message");
    const auto manifest = TRY(load_artifact_blob_manifest(store, account, blob_id));
    const auto expected_length = TRY(artifact_blob_chunk_length(manifest, index));
    if (bytes.size() != expected_length) return fail("blob chunk length does not match manifest");
    // A chunk with a row needs no manifest update, so a repeated delivery goes straight to the
    // store path without the write transaction.
    if (const auto row = TRY(read_chunk_row(store, account, blob_id, index))) {
        if (row->sha256 != signed_sha256) return fail("blob chunk index was reused with different content");
        return store_artifact_blob_chunk(store, blob_id, index, bytes, account);
    }
    // Derived from the blob id and the index, so it can be worked out again here to tell an entry
    // still waiting for its hash from one already filled.
    const auto placeholder = derive_pending_chunk_placeholder(blob_id, index);
    // Accepts an entry that is still the placeholder or already this hash. It runs on the first
    // reading, to refuse early without the write lock, and again on the reading under the lock,
    // which is the one that counts.
    const auto recorded = [&](const BlobManifest& current) -> Status {
        const auto& hash = current.chunk_hashes[static_cast<std::size_t>(index)];
        if (hash != placeholder && hash != signed_sha256)
            return fail("blob chunk index was reused with different content");
        return {};
    };
    TRY(recorded(manifest));
    // The entry already holds the signed hash when an earlier call stopped after its commit but
    // before the chunk's row; the update is then skipped and only the storing is left.
    if (manifest.chunk_hashes[static_cast<std::size_t>(index)] != signed_sha256) {
        if (before_manifest_update) before_manifest_update();
        // Read again under the write lock: another chunk of this blob may have
        // recorded its hash since the first reading.
        auto transaction = TRY(db::Transaction::immediate(store.connection));
        auto current = TRY(load_artifact_blob_manifest(store, account, blob_id));
        if (index >= current.chunk_hashes.size()) return fail("blob chunk index is outside the manifest");
        TRY(recorded(current));
        // Changes one entry of the fresh reading. If two senders both first read [p0, p1] and the
        // other has since committed h0, this reading is [h0, p1] and [h0, h1] is written; the
        // older reading would have put p0 back.
        current.chunk_hashes[static_cast<std::size_t>(index)] = std::string(signed_sha256);
        TRY(validate_blob_manifest(current));
        TRY(store.connection.run(
            "UPDATE artifact_blob_manifests SET manifest_json = ?1, updated_at = ?2 "
            "WHERE owner_account_ref = ?3 AND blob_id = ?4",
            BlobManifest_write_json(current), now_rfc3339_utc_millis(), account, blob_id));
        TRY(transaction.commit());
    }
    // Must come after the update: the store path loads the manifest again and refuses a chunk
    // whose hash differs from its entry, as it would while the placeholder stood there.
    return store_artifact_blob_chunk(store, blob_id, index, bytes, account);
}

Result<std::uint64_t> compute_artifact_blob_chunk_offset(ArtifactStore& store, std::string_view blob_id,
                                                         std::uint64_t index, const ArtifactOwner& owner) {
    const auto account = TRY(require_artifact_owner(owner));
    const auto manifest = TRY(load_artifact_blob_manifest(store, account, blob_id));
    return artifact_blob_chunk_offset(manifest, index);
}

// The file named "content" decides the path taken: without it the chunks are assembled, with it
// the file is checked against the manifest. Both paths end by marking the manifest, so a call that
// stopped before the mark is completed by the next one.
Result<std::filesystem::path> finalize_artifact_blob_content(
    ArtifactStore& store, std::string_view blob_id, const ArtifactOwner& owner,
    const std::function<void(std::uint64_t index)>& before_chunk_copy) {
    const auto account = TRY(require_artifact_owner(owner));
    const auto manifest = TRY(load_artifact_blob_manifest(store, account, blob_id));
    const auto status = TRY(read_artifact_blob_status_of(store, account, manifest));
    if (!status.complete) return fail("blob has missing chunks and cannot be finalized");
    const auto blob_folder = TRY(resolve_artifact_blob_directory(store, account, blob_id));
    const auto content_path = blob_folder / "content";
    struct stat info {};
    if (::stat(content_path.c_str(), &info) != 0) {
        TRY(sweep_stale_temporary_files(blob_folder, ".content-"));
        // A new name for each attempt keeps two calls at once from writing into the same
        // temporary.
        const auto temporary = blob_folder / (".content-" + new_uuid_v4_hyphenated() + ".tmp");
        auto assembled = assemble_artifact_blob_content(temporary, manifest, store, account, blob_id, blob_folder,
                                                        content_path, before_chunk_copy);
        // A failure can also come after the move, when the folder cannot be flushed. The temporary
        // name is gone by then, the unlink finds nothing, and the content file stays for the next
        // call to verify.
        if (!assembled) {
            ::unlink(temporary.c_str());
            return std::unexpected(std::move(assembled).error());
        }
        TRY(mark_artifact_blob_complete(store, account, blob_id));
        return content_path;
    }
    // A file that does not match is refused and left where it is, not rebuilt from the chunks.
    TRY(verify_artifact_blob_file(blob_folder, content_path, manifest.byte_length));
    const auto hashed = TRY(hash_artifact_blob_file(content_path, manifest.byte_length));
    if (hashed.byte_length != manifest.byte_length || hashed.sha256 != manifest.sha256)
        return fail("existing blob content failed manifest verification");
    TRY(mark_artifact_blob_complete(store, account, blob_id));
    return content_path;
}

// An early return leaves the temporary behind; removing it is the caller's part.
Status assemble_artifact_blob_content(const std::filesystem::path& temporary, const BlobManifest& manifest,
                                      ArtifactStore& store, std::string_view owner, std::string_view blob_id,
                                      const std::filesystem::path& blob_folder,
                                      const std::filesystem::path& content_path,
                                      const std::function<void(std::uint64_t index)>& before_chunk_copy) {
    // The temporary and the move are named from the opened blob folder, so a
    // folder swapped for a link meanwhile is not followed.
    ArtifactFileDescriptor folder(::open(temporary.parent_path().c_str(), kChunkFolderFlags));
    if (!folder.is_open()) return artifact_os_failure();
    // O_EXCL makes the open fail if the name already exists, so bytes are not added to someone
    // else's file.
    ArtifactFileDescriptor out(::openat(folder.get(), temporary.filename().c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.is_open()) return artifact_os_failure();
    // One hasher runs through all the chunks in order, which gives the hash of the whole content
    // to set against the manifest.
    Sha256Hasher hasher;
    std::uint64_t total = 0;
    std::array<char, kAssemblyBufferBytes> buffer;
    for (std::uint64_t index = 0; index < manifest.chunk_hashes.size(); ++index) {
        const auto stored_path = TRY(store.connection.query_one(
            "SELECT stored_path FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2 "
            "AND chunk_index = ?3",
            [](const db::Statement& row) { return account_columns::text(row, 0); }, owner, blob_id,
            static_cast<std::int64_t>(index)));
        const auto chunk_path = blob_folder / "chunks" / artifact_blob_chunk_file_name(index);
        if (!same_artifact_path(stored_path, chunk_path))
            return fail("blob chunk storage path failed account binding");
        const auto expected_length = TRY(artifact_blob_chunk_length(manifest, index));
        if (before_chunk_copy) before_chunk_copy(index);
        TRY(verify_artifact_blob_file(blob_folder, chunk_path, expected_length));
        // O_NONBLOCK keeps the open from waiting for a writer if a named pipe stands at the path;
        // it does not change how a regular file is read.
        ArtifactFileDescriptor chunk(::open(chunk_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!chunk.is_open()) return artifact_os_failure();
        // The check before the open was by path, and the file there could change in between. This
        // one looks at the very file the bytes will be read from.
        TRY(verify_open_artifact_blob_file(chunk.get(), expected_length));
        TRY(copy_chunk(chunk.get(), out.get(), expected_length, hasher, buffer));
        if (expected_length > std::numeric_limits<std::uint64_t>::max() - total)
            return fail("blob assembled byte length overflowed");
        total += expected_length;
        if (total > manifest.byte_length) return fail("blob assembled length exceeds manifest");
    }
    // The data is flushed before the move; otherwise a crash could leave the name "content" on a
    // file whose bytes never reached the disk.
    if (::fsync(out.get()) != 0) return artifact_os_failure();
    out.reset();
    if (total != manifest.byte_length || hasher.finish_hex() != manifest.sha256)
        return fail("blob final hash or length does not match manifest");
    // Both names are in one folder, so the rename is a single step: a reader finds either no new
    // content or all of it.
    if (::renameat(folder.get(), temporary.filename().c_str(), folder.get(), content_path.filename().c_str()) != 0)
        return artifact_os_failure();
    // The rename is an entry in the folder, so the folder is flushed as well before the caller
    // marks the manifest complete.
    if (::fsync(folder.get()) != 0) return artifact_os_failure();
    return {};
}

Status mark_artifact_blob_complete(ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    TRY(store.connection.run(
        "UPDATE artifact_blob_manifests SET status = 'complete', updated_at = ?1 "
        "WHERE owner_account_ref = ?2 AND blob_id = ?3",
        now_rfc3339_utc_millis(), owner, blob_id));
    // An UPDATE that matches no row still succeeds, so only the count shows that the manifest is
    // gone. SQLite counts a matched row even when its status was already 'complete', so marking
    // twice passes.
    if (store.connection.changes() != 1) return fail("blob manifest disappeared before completion was durable");
    return {};
}

}  // namespace orvel::artifacts
