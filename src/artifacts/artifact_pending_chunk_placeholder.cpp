/*
 * Hashes a fixed label with the blob id and chunk index, so equal inputs give equal placeholders.
 */
#include "artifacts/artifact_pending_chunk_placeholder.h"

#include "core/sha256.h"

namespace orvel {

std::string derive_pending_chunk_placeholder(std::string_view blob_id, std::uint64_t chunk_index) {
    std::string bytes = "continuity.pending-chunk.v1";
    bytes.push_back('\0');
    bytes.append(blob_id);
    // Without this separator, blob "a1" with index 2 and blob "a" with index 12 would hash the
    // same bytes.
    bytes.push_back('\0');
    bytes.append(std::to_string(chunk_index));
    return sha256_hex(bytes);
}

}  // namespace orvel
