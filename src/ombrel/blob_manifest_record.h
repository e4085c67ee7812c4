#pragma once
// The manifest the artifact blob store keeps as text beside each blob: the
// per-chunk hash list and the whole blob's digest. Read back whenever a chunk
// arrives, so it skips members it does not know and rewrites all seven.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Compact text, the seven members in declaration order, none left out.
std::string BlobManifest_write_json(const BlobManifest& manifest);

}  // namespace orvel
