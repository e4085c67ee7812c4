#include "artifacts/artifact_blob_manifest.h"

#include <array>

#include <fmt/format.h>

#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/text.h"

namespace orvel {

Result<BlobManifest> BlobManifest_deserialize(std::string_view text) {
    BlobManifest manifest;
    // The fields write straight into manifest, so it must be declared before them and outlive the
    // read. A failed read returns the error, and the partly filled manifest is dropped.
    std::array fields{text_field("blobId", manifest.blob_id),
                      text_field("sha256", manifest.sha256),
                      u64_field("byteLength", manifest.byte_length),
                      u64_field("chunkSize", manifest.chunk_size),
                      TextField{"chunkHashes", FieldPresence::required,
                                [&manifest](JsonTextReader& r) -> Status {
                                    manifest.chunk_hashes = TRY(r.read_text_list());
                                    return {};
                                },
                                {}},
                      optional_text_field("fileName", manifest.file_name),
                      optional_text_field("mediaType", manifest.media_type)};
    TRY(read_whole_text(
        text, [&](JsonTextReader& reader) { return read_text_record(reader, "BlobManifest", fields); },
        kWireRecordMaxDepth));
    return manifest;
}

Result<BlobManifest> BlobManifest_deserialize_value(const nlohmann::json& value) {
    BlobManifest manifest;
    // The names and their order repeat those of the text reader; a member added to one reader has
    // to be added to the other and to the writer.
    std::array fields{value_text_field("blobId", manifest.blob_id),
                      value_text_field("sha256", manifest.sha256),
                      value_u64_field("byteLength", manifest.byte_length),
                      value_u64_field("chunkSize", manifest.chunk_size),
                      ValueField{"chunkHashes", FieldPresence::required,
                                 [&manifest](const nlohmann::json& v) -> Status {
                                     manifest.chunk_hashes = TRY(value_list(v, value_text));
                                     return {};
                                 },
                                 {}},
                      value_optional_text_field("fileName", manifest.file_name),
                      value_optional_text_field("mediaType", manifest.media_type)};
    TRY(read_value_record(value, "BlobManifest", fields, false, true));
    return manifest;
}

// Stored rows hold this exact text. A change to the member order, the names or the form would make
// an unchanged manifest, offered again, differ from the row already stored.
std::string BlobManifest_write_json(const BlobManifest& manifest) {
    return JsonRecordWriter()
        .text("blobId", manifest.blob_id)
        .text("sha256", manifest.sha256)
        .unsigned_integer("byteLength", manifest.byte_length)
        .unsigned_integer("chunkSize", manifest.chunk_size)
        .text_list("chunkHashes", manifest.chunk_hashes)
        .optional_text("fileName", manifest.file_name)
        .optional_text("mediaType", manifest.media_type)
        .finish();
}

namespace artifacts {

// Uppercase digits are refused because hashes are compared as plain strings, where "AB" and "ab"
// would differ.
bool is_lowercase_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Status validate_artifact_blob_id(std::string_view blob_id) {
    const bool valid = [&] {
        if (blob_id.size() > 256 || trim_unicode_whitespace(blob_id).empty()) return false;
        // Dots are in the permitted set below, so these two names need a test of their own.
        if (blob_id == "." || blob_id == "..") return false;
        for (const char c : blob_id) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
        }
        return true;
    }();
    if (!valid) return fail("blob manifest id is invalid");
    return {};
}

Status validate_blob_manifest(const BlobManifest& manifest) {
    TRY(validate_artifact_blob_id(manifest.blob_id));
    if (manifest.byte_length > kMaxArtifactBlobBytes) return fail("blob manifest byte length exceeds the per-blob limit");
    if (manifest.chunk_size > kMaxArtifactBlobChunkBytes)
        return fail("blob manifest chunk size exceeds the per-chunk limit");
    if (manifest.chunk_hashes.size() > kMaxArtifactBlobChunks)
        return fail("blob manifest chunk count exceeds the per-blob limit");
    // The zero tests matter for the count check further down: a chunk size of 0 would divide by
    // zero there, and a length of 0 would wrap around in byte_length - 1. The return below keeps
    // both from reaching it.
    bool well_formed = is_lowercase_sha256_hex(manifest.sha256) && manifest.byte_length != 0 &&
                       manifest.chunk_size != 0 && !manifest.chunk_hashes.empty();
    for (const auto& hash : manifest.chunk_hashes) well_formed = well_formed && is_lowercase_sha256_hex(hash);
    if (!well_formed) return fail("blob manifest is incomplete or invalid");
    // This rounds up without a sum that could overflow. For chunks of 1000 bytes, a length of 2500
    // gives 2499 / 1000 + 1 = 3 and a length of 2000 gives 1999 / 1000 + 1 = 2.
    if (manifest.chunk_hashes.size() != (manifest.byte_length - 1) / manifest.chunk_size + 1)
        return fail("blob manifest chunk count does not match byte length");
    return {};
}

std::vector<std::string> build_pending_chunk_placeholders(std::string_view blob_id, std::uint64_t first,
                                                          std::uint64_t end) {
    std::vector<std::string> placeholders;
    // The difference is unsigned and would wrap to a huge number if end lay below first; such a
    // range yields an empty list.
    if (end > first) placeholders.reserve(static_cast<std::size_t>(end - first));
    for (auto index = first; index < end; ++index) placeholders.push_back(derive_pending_chunk_placeholder(blob_id, index));
    return placeholders;
}

// Eight digits are a minimum width. The highest index a valid manifest can have, 16383, becomes
// "00016383.chunk", so names sort in index order.
std::string artifact_blob_chunk_file_name(std::uint64_t index) { return fmt::format("{:08}.chunk", index); }

}  // namespace artifacts

}  // namespace orvel
