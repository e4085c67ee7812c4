#pragma once
// Files replaced whole: a reader (or a crash) sees the old content or the new,
// never a truncated or interleaved mix.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Writes the bytes to a fresh temporary file beside the target, flushes it to
// disk, renames it over the target and flushes the folder. Errors are the
// operating system's text; the temporary file is removed on failure.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

struct FileReplacement {
    std::filesystem::path path;
    std::string bytes;
};

// Replaces several files whole, in order, as replace_file_atomically does each,
// but with the disk's work shared: every file is written and flushed before the
// first is moved over its target, and each folder is flushed once after the
// moves, instead of two flushes a file. On a failure the files before the one
// that failed are replaced and it and the files after it keep their content (a
// folder that cannot be flushed fails after every move). Errors: the OS text.
Status replace_files_atomically(std::span<const FileReplacement> files);

// Whether the regular file at path holds exactly these bytes.
bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes);

// Moves source over destination (same volume) and flushes the destination's
// folder, so the move is durable when this returns. Errors: the OS text.
Status move_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace orvel
