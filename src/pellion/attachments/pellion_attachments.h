#pragma once
// Attachments of turns and work orders: picked paths prepared into records, small
// image previews as data URLs, and pasted content staged chunk by chunk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_records.h"

namespace orvel {

inline constexpr std::size_t pellion_max_attachments = 20;
inline constexpr std::size_t pellion_max_attachment_chunk_bytes = 4u << 20;
inline constexpr std::uint64_t pellion_max_pasted_attachment_bytes = 512ull << 20;
inline constexpr std::uint64_t pellion_max_preview_bytes = 16ull << 20;

// The last named component of a path ("a/b/" -> "b"); nothing for "/", "." or "..".
// With backslashes, "\" separates components too.
std::optional<std::string> pellion_last_path_component(std::string_view path, bool backslashes = false);

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/avif" by the
// extension (ASCII case ignored); nothing for any other.
std::optional<std::string> pellion_image_media_type_for_path(const std::filesystem::path& path);
// Whether the bytes start with the signature of that image type.
bool image_bytes_match_media_type(std::string_view media_type, std::string_view bytes);

// One provisional attachment per picked path: a fresh id, the path's last component
// as name ("attachment" without one), kind "file", the path unchanged.
std::vector<PellionAttachment> provisional_pellion_attachments(const std::vector<std::string>& paths);

// All or nothing: canonical path, kind, size, name from disk, id and media type.
Result<std::vector<PellionAttachment>> prepare_pellion_attachments(const std::vector<PellionAttachment>& attachments);

// "data:<type>;base64,<bytes>" for a small image whose content matches its
// extension; nothing for anything else (folders, links, other files, large files).
Result<std::optional<std::string>> read_pellion_attachment_preview(std::string_view path);

// The name a pasted upload is stored under: its last component, at most 180
// characters, letters, digits, blank, "-", "." and "_" kept, anything else "_".
std::string sanitize_pellion_attachment_name(std::string_view name);

struct PellionAttachmentChunk {
    std::string upload_id;
    std::string name;
    std::optional<std::string> media_type;
    std::uint64_t offset = 0;
    std::string bytes;
    bool done = false;
};

// Appends the chunk to the upload's part file beside state.json (attachments/pasted);
// the finished attachment after the last chunk, nothing before.
Result<std::optional<PellionAttachment>> stage_pellion_attachment_chunk(const std::filesystem::path& state_file,
                                                                        const PellionAttachmentChunk& chunk);

}  // namespace orvel
