/*
 * Checks, hashes and stores one blob file at a time. verify_artifact_blob_file judges a path by
 * its own entry and its resolved location, while verify_open_artifact_blob_file judges the file
 * that is really open. Hashing opens the file first and runs the descriptor check before the first
 * read. Storing goes through write, path check and hash in that order, so a file found on disk
 * passes the same tests as one just written.
 */
#include "artifacts/artifact_blob_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "artifacts/artifact_file_system.h"
#include "artifacts/artifact_file_replacement.h"
#include "core/sha256.h"
#include "core/workspace_scope.h"

namespace orvel {

namespace {

constexpr std::size_t kBlobStreamBufferBytes = 65536;

// Directories, links and also FIFOs, sockets and devices: a read of those
// could block or never end.
Status require_regular_blob_file(const struct stat& info, std::uint64_t expected_length) {
    if (!S_ISREG(info.st_mode)) return fail("artifact blob path is not a real regular file");
    if (static_cast<std::uint64_t>(info.st_size) != expected_length)
        return fail("artifact blob file length does not match manifest");
    return {};
}

}  // namespace

Status verify_artifact_blob_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                 std::uint64_t expected_length) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return artifact_os_failure();
    TRY(require_regular_blob_file(info, expected_length));
    const auto canonical_folder = TRY(artifact_canonical_path(folder));
    const auto canonical_file = TRY(artifact_canonical_path(file));
    // The folder itself does not count as a file inside it, so equal paths are refused whatever
    // the containment test answers for them.
    if (canonical_file == canonical_folder || !is_inside_workspace(canonical_folder, canonical_file))
        return fail("artifact blob file escaped its authenticated account root");
    return {};
}

Status verify_open_artifact_blob_file(int fd, std::uint64_t expected_length) {
    struct stat info {};
    // fstat describes the file behind the descriptor, so the answer holds even if the path has
    // come to name another file since the open.
    if (::fstat(fd, &info) != 0) return artifact_os_failure();
    return require_regular_blob_file(info, expected_length);
}

Result<HashedArtifactBlobFile> hash_artifact_blob_file(
    const std::filesystem::path& file, std::uint64_t expected_length,
    const std::function<void(std::uint64_t bytes_counted)>& before_read) {
    // No link is followed to the file, and a FIFO does not block the open
    // before its kind is seen.
    ArtifactFileDescriptor opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.is_open()) {
        if (errno == ELOOP) return fail("artifact blob path is not a real regular file");
        return artifact_os_failure();
    }
    TRY(verify_open_artifact_blob_file(opened.get(), expected_length));
    Sha256Hasher hasher;
    std::array<char, kBlobStreamBufferBytes> buffer;
    std::uint64_t counted = 0;
    while (true) {
        const std::uint64_t remaining = expected_length > counted ? expected_length - counted : 0;
        // With 100000 bytes expected the reads ask for 65536, then 34465, then 1, and that last
        // one should return 0. The extra byte is added only when remaining is at most 65535, so a
        // request never exceeds the buffer.
        const std::size_t asked = remaining >= kBlobStreamBufferBytes ? kBlobStreamBufferBytes : remaining + 1;
        if (before_read) before_read(counted);
        const ssize_t read = ::read(opened.get(), buffer.data(), asked);
        if (read < 0) {
            // An interrupted read has consumed nothing; the retry calls before_read again with the
            // same count.
            if (errno == EINTR) continue;
            return artifact_os_failure();
        }
        if (read == 0) break;
        const auto got = static_cast<std::uint64_t>(read);
        const auto taken = std::min(got, remaining);
        // Only bytes within the expected length reach the hash; a byte beyond it serves just to
        // make the check below fail.
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(taken)));
        if (taken > std::numeric_limits<std::uint64_t>::max() - counted)
            return fail("blob streaming byte length overflowed");
        counted += taken;
        if (got > remaining) return fail("blob stream exceeds its expected length");
    }
    // A read of 0 before the expected end, as from a file cut short after the length check, ends
    // the loop and is caught here.
    if (counted != expected_length) return fail("blob stream length does not match its expected length");
    return HashedArtifactBlobFile{counted, hasher.finish_hex()};
}

Status store_artifact_blob_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                std::string_view bytes, std::string_view expected_sha256) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        // Only ENOENT means that the name is free; after another error it is unknown what lies
        // there, so nothing is written.
        if (errno != ENOENT) return artifact_os_failure();
        TRY(artifacts::replace_file_atomically(file, bytes));
    } else if (S_ISLNK(info.st_mode)) {
        return fail("artifact blob file cannot be a symbolic link");
    } else if (!S_ISREG(info.st_mode)) {
        return fail("artifact blob file path is not a regular file");
    }
    // A kept file of another length already fails here, before its content is read.
    TRY(verify_artifact_blob_file(folder, file, bytes.size()));
    const auto hashed = TRY(hash_artifact_blob_file(file, bytes.size()));
    if (hashed.byte_length != bytes.size() || hashed.sha256 != expected_sha256)
        return fail("unindexed blob chunk content failed manifest verification");
    return {};
}

}  // namespace orvel
