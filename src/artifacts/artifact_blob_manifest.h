#pragma once
// The description of one blob that arrives in chunks: the whole content's
// SHA-256 and length, the chunk size and every chunk's SHA-256. Kept as text
// beside the blob and read back whenever a chunk arrives, so the reader skips
// members it does not know and the writer always writes all seven.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct BlobManifest {
    std::string blob_id;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::uint64_t chunk_size = 0;
    std::vector<std::string> chunk_hashes;
    std::optional<std::string> file_name;
    std::optional<std::string> media_type;

    bool operator==(const BlobManifest&) const = default;
};

// One whole text: an object (unknown members skipped, fileName and mediaType
// may be absent or null) or an array of all seven members; only white space may follow.
Result<BlobManifest> BlobManifest_deserialize(std::string_view text);
// The same two forms from a value already parsed (a command argument).
Result<BlobManifest> BlobManifest_deserialize_value(const nlohmann::json& value);
// Compact text, the seven members in declaration order, none left out: the
// stored form, compared byte for byte when a blob id is offered again.
std::string BlobManifest_write_json(const BlobManifest& manifest);

namespace artifacts {

inline constexpr std::uint64_t kMaxArtifactBlobBytes = 8589934592;      // 8 GiB
inline constexpr std::uint64_t kMaxArtifactBlobChunkBytes = 8388608;    // 8 MiB
inline constexpr std::uint64_t kMaxArtifactBlobChunks = 16384;
// A paired device's manifest that leaves the chunk size out.
inline constexpr std::uint64_t kDefaultPeerBlobChunkBytes = 1048576;

// 1 to 256 bytes of ASCII letters, digits, "-", ".", ":" and "_", not blank,
// "." or ".."; "blob manifest id is invalid" otherwise.
Status validate_artifact_blob_id(std::string_view blob_id);

// The limits first (length, chunk size, chunk count), then the form of every
// hash, then the chunk count the length gives; the first failed rule's text.
Status validate_blob_manifest(const BlobManifest& manifest);

// The pending placeholders of indexes first .. end-1, ascending.
std::vector<std::string> build_pending_chunk_placeholders(std::string_view blob_id, std::uint64_t first,
                                                          std::uint64_t end);

// "00000012.chunk" for chunk 12.
std::string artifact_blob_chunk_file_name(std::uint64_t index);

// Whether the text is 64 lowercase hexadecimal digits.
bool is_lowercase_sha256_hex(std::string_view text);

}  // namespace artifacts

}  // namespace orvel
