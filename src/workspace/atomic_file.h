#pragma once
// Files replaced whole: a reader (or a crash) sees the old content or the new,
// never a truncated or interleaved mix.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Writes the bytes to a fresh temporary file beside the target, flushes it to
// disk, renames it over the target and flushes the folder. Errors are the
// operating system's text; the temporary file is removed on failure.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whether the regular file at path holds exactly these bytes.
bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes);

// Moves source over destination (same volume) and flushes the destination's
// folder, so the move is durable when this returns. Errors: the OS text.
Status move_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace orvel
