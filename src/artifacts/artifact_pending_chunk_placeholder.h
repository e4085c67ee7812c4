#pragma once
// The stand-in a blob manifest lists for a chunk whose hash is not known yet.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// SHA-256 of "continuity.pending-chunk.v1" NUL blob id NUL decimal index, as
// 64 lowercase hexadecimal digits.
std::string derive_pending_chunk_placeholder(std::string_view blob_id, std::uint64_t chunk_index);

}  // namespace orvel
