/*
 * Answers request paths from a sorted, compressed asset table. A request is cut at its query,
 * decoded, and tried against a list of fallback keys; the first key present is decompressed and
 * given a media type. The bundle only views its entries and blobs, so both must outlive it, while
 * each response owns its decompressed body.
 */
#include "context/asset_bundle.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "core/utf8.h"

namespace orvel {

AssetBundle::AssetBundle(std::span<const AssetEntry> entries, const std::uint8_t* blobs, std::size_t blobs_length)
    : entries_(entries), blobs_(blobs), blobs_length_(blobs_length) {}

const AssetEntry* AssetBundle::find(std::string_view key) const {
    // Binary search, so entries must be sorted by key in byte order; otherwise keys that are
    // present can be missed.
    auto found = std::lower_bound(entries_.begin(), entries_.end(), key,
                                  [](const AssetEntry& entry, std::string_view wanted) { return entry.key < wanted; });
    if (found == entries_.end() || found->key != key) return nullptr;
    return &*found;
}

std::optional<std::span<const std::uint8_t>> AssetBundle::stored_blob(std::string_view key) const {
    const AssetEntry* entry = find(key);
    // The offset is checked first so that the subtraction cannot wrap, and comparing against the
    // remainder avoids an overflowing offset + length.
    if (!entry || entry->blob_offset > blobs_length_ || entry->blob_length > blobs_length_ - entry->blob_offset)
        return std::nullopt;
    return std::span<const std::uint8_t>(blobs_ + entry->blob_offset, entry->blob_length);
}

std::optional<std::vector<std::uint8_t>> AssetBundle::lookup(std::string_view key) const {
    auto blob = stored_blob(key);
    if (!blob) return std::nullopt;
    // find cannot return null here, because stored_blob has just found the same key.
    std::vector<std::uint8_t> out(find(key)->file_length);
    std::size_t decoded_length = out.size();
    // decoded_length goes in as the buffer's capacity and comes back as the bytes written. A
    // stream that decodes to fewer bytes than the table records is therefore rejected as well.
    auto status = BrotliDecoderDecompress(blob->size(), blob->data(), &decoded_length, out.data());
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_length != out.size()) return std::nullopt;
    return out;
}

std::string percent_decode_path(std::string_view path) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie within the path: "%41" becomes "A", while "%4" and "%zz" are copied
        // unchanged.
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
            i += 2;
        } else {
            bytes.push_back(path[i]);
        }
    }
    // UTF-8 is checked in a second pass because one character may span several escapes: "%C3%A9"
    // is two bytes that only together form one character.
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto decoded = utf8::decode_at(bytes, at);
        if (decoded.valid)
            out.append(bytes, at, decoded.length);
        else
            out += "\xEF\xBF\xBD";
        at += decoded.length;
    }
    return out;
}

std::string asset_media_type(std::string_view key, std::span<const std::uint8_t> content) {
    auto starts_with = [&](std::initializer_list<int> magic, std::size_t offset = 0) {
        if (content.size() < offset + magic.size()) return false;
        std::size_t i = offset;
        for (int byte : magic)
            if (content[i++] != byte) return false;
        return true;
    };
    if (starts_with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts_with({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    // Bytes 4 and 5 hold the icon's image count; a header that announces no images is not taken as
    // an icon.
    if (starts_with({0x00, 0x00, 0x01, 0x00}) && content.size() >= 6 && (content[4] | content[5]) != 0)
        return "image/vnd.microsoft.icon";
    if (starts_with({'G', 'I', 'F', '8', '7', 'a'}) || starts_with({'G', 'I', 'F', '8', '9', 'a'})) return "image/gif";
    if (starts_with({'R', 'I', 'F', 'F'}) && starts_with({'W', 'E', 'B', 'P'}, 8)) return "image/webp";

    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    // Only the last path segment is searched, so the dot in "/v1.2/page" does not count as an
    // extension. The comparison below is case-sensitive.
    auto dot = name.rfind('.');
    auto extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> by_extension{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [known, type] : by_extension)
        if (extension == known) return std::string(type);
    return "text/html";
}

std::optional<AssetResponse> serve_asset(const AssetBundle& bundle, std::string_view request_path) {
    // The cut comes before decoding, so an escaped "%3F" stays part of the file name instead of
    // starting a query. Without either mark, end is npos and the whole path is kept.
    auto end = request_path.find_first_of("?#");
    std::string_view path = request_path.substr(0, end);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode_path(path);
    if (decoded.empty()) decoded = "index.html";
    else if (decoded.front() == '/') decoded.erase(0, 1);

    // For "/settings" the order is "/settings", "/settings.html", "/settings/index.html",
    // "/index.html". The last lets a path with no file of its own receive the start page.
    const std::array<std::string, 4> candidates{"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html",
                                                "/index.html"};
    for (const auto& key : candidates) {
        if (!bundle.contains(key)) continue;
        auto body = bundle.lookup(key);
        // A key that exists but cannot be decompressed ends the request; later candidates are not
        // tried.
        if (!body) return std::nullopt;
        // Braced initialisers run left to right, so the media type is read from the body before
        // the body is moved. It also follows the served key, not the requested path.
        AssetResponse response{key, asset_media_type(key, *body), std::move(*body)};
        return response;
    }
    return std::nullopt;
}

}  // namespace orvel
