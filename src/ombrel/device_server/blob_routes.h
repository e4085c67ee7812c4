#pragma once
// A phone's file transfer: a signed manifest, then raw chunks whose signature
// covers a message the desktop rebuilds from the path, the session and the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/device_server/device_response.h"
#include "ombrel/device_server/device_server_context.h"
#include "platform/http/http_request_framer.h"

namespace orvel {

inline constexpr std::uint64_t kBlobTransferByteLimit = 67108864;
inline constexpr std::size_t kBlobChunkByteLimit = 1048576;

struct BlobChunkPath {
    std::string blob_id;
    std::uint64_t index = 0;
};

// "/v1/continuity/sync/blob/<id>/chunks/<index>", split at the first "/chunks/";
// the index is digits after at most one "+", below 2^64.
std::optional<BlobChunkPath> parse_blob_chunk_path(std::string_view path);

// The last path component without control characters, at most 160 scalar
// values; "Transferred file" when nothing usable is left.
std::string sanitize_transferred_file_name(std::string_view name);

Result<RouteResponse> handle_blob_route(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);

}  // namespace orvel
