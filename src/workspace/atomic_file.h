#pragma once
// Files replaced whole: a reader (or a crash) sees the old content or the new,
// never a truncated or interleaved mix.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.h"

namespace orvel {

// Writes the bytes to a fresh temporary file beside the target, flushes it to
// disk, renames it over the target and flushes the folder. Errors are the
// operating system's text; the temporary file is removed on failure.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// What one kind of replacement chooses for itself. Every step runs on the
// target's opened folder, so a folder swapped for a link meanwhile is not
// followed between the temporary's creation and the move.
struct AtomicReplaceOptions {
    // The temporary's name beside the target, given the target's final name;
    // unique per call. Empty: "." + name + ".tmp-" + 32 hexadecimal digits.
    std::function<std::string(const std::filesystem::path& final_name)> temporary_name;
    // Runs on the open folder before the temporary is made (a sweep of earlier
    // leftovers); its failure ends the call before anything is written.
    std::function<Status(int folder_fd)> prepare_folder;
    // Put before the system's text when the final move fails.
    std::string move_failure_prefix;
    // Refuse a target folder that is itself a symbolic link.
    bool refuses_linked_folder = false;
    // The new file's mode before the umask: 0600 for the app's own files,
    // which no other user of the machine may read.
    mode_t file_mode = 0666;
    // Runs after the temporary is flushed, before the move (lets a test stop
    // the process at the one moment a crash could matter).
    std::function<void()> before_move;
};

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicReplaceOptions& options);

struct FileReplacement {
    std::filesystem::path path;
    std::string bytes;
};

// Replaces several files of the app's own whole (each new file 0600), in order,
// as replace_file_atomically does each, but with the disk's work shared: every
// file is written and flushed before the first is moved over its target, and
// each folder is flushed once after the moves, instead of two flushes a file. On a failure the files before the one
// that failed are replaced and it and the files after it keep their content (a
// folder that cannot be flushed fails after every move). Errors: the OS text.
Status replace_files_atomically(std::span<const FileReplacement> files);

// Whether the regular file at path holds exactly these bytes.
bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes);

// Moves source over destination (same volume) and flushes the destination's
// folder, so the move is durable when this returns. Errors: the OS text.
Status move_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace orvel
