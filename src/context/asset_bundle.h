#pragma once
// The web front end compiled into the executable: a static table from path key
// ("/index.html", "/assets/index-x.js") to one Brotli stream per distinct file.
// Blobs stay compressed in the executable and are decompressed per request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// One key of the table; entries of identical files point at the same blob.
struct AssetEntry {
    std::string_view key;
    std::size_t blob_offset;
    std::size_t blob_length;
    std::size_t file_length;  // bytes after decompression
};

class AssetBundle {
public:
    // entries sorted by key (byte order); blobs is the region the offsets point into.
    AssetBundle(std::span<const AssetEntry> entries, const std::uint8_t* blobs, std::size_t blobs_length);

    // The decompressed file, or nothing when the key is absent (or its blob is damaged).
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The stored Brotli stream of a key, as embedded.
    std::optional<std::span<const std::uint8_t>> stored_blob(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }

private:
    const AssetEntry* find(std::string_view key) const;

    std::span<const AssetEntry> entries_;
    const std::uint8_t* blobs_;
    std::size_t blobs_length_;
};

struct AssetResponse {
    std::string key;  // the key actually served, after fallbacks
    std::string media_type;
    std::vector<std::uint8_t> body;
};

// Serves one request path of the application's origin: the query and fragment play
// no part, one trailing "/" is dropped, the path is percent-decoded as UTF-8, and a
// missing key falls back to key + ".html", key + "/index.html", then "/index.html".
// Nothing only when even "/index.html" is absent.
std::optional<AssetResponse> serve_asset(const AssetBundle& bundle, std::string_view request_path);

// Percent-decodes as UTF-8; ill-formed sequences become U+FFFD, a bad escape stays as written.
std::string percent_decode_path(std::string_view path);

// Media type from the content where it identifies itself (PNG, JPEG, ICO, GIF, WebP),
// else from the key's extension; anything else is "text/html".
std::string asset_media_type(std::string_view key, std::span<const std::uint8_t> content);

}  // namespace orvel
