#include "ombrel/blob_manifest_record.h"

#include <array>

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

Result<BlobManifest> BlobManifest_deserialize(std::string_view text) {
    BlobManifest manifest;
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

}  // namespace orvel
