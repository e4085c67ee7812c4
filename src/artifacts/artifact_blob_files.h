#pragma once
// Blob files (chunks and assembled content) are trusted only as regular files
// inside their account's folder whose length and SHA-256 were checked while
// they were streamed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct HashedArtifactBlobFile {
    std::uint64_t byte_length = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
};

// The file's own entry is a regular file of the expected length lying, once
// resolved, inside the resolved folder.
Status verify_artifact_blob_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                 std::uint64_t expected_length);

// The same kind and length checks on an open descriptor.
Status verify_open_artifact_blob_file(int fd, std::uint64_t expected_length);

// Streams the file through one 64 KiB buffer, always asking for one byte past
// the expected end, so a file that grows or shrinks meanwhile fails.
// before_read runs before every read with the bytes counted so far (tests
// change the file under the hash with it).
Result<HashedArtifactBlobFile> hash_artifact_blob_file(
    const std::filesystem::path& file, std::uint64_t expected_length,
    const std::function<void(std::uint64_t bytes_counted)>& before_read = {});

// Writes a chunk file once: a regular file already there (an earlier attempt
// that never reached the database) is kept, not rewritten. Either way the file
// on disk must then hash to expected_sha256.
Status store_artifact_blob_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                std::string_view bytes, std::string_view expected_sha256);

}  // namespace orvel
