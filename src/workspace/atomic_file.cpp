/*
 * Replaces files so that a reader finds either the old or the new content. Bytes go to a temporary
 * file in the target's folder, are flushed, and are renamed over the target; the folder is then
 * flushed so that the rename lasts. The single-file form works through an open folder descriptor
 * and offers hooks. The batch form finishes its flushes before its first move, but each move is
 * atomic only by itself.
 */
#include "workspace/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <vector>

#include "core/ids.h"

namespace orvel {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

// A rename changes the folder, not the file, so flushing the file alone does not make it last. An
// empty path belongs to a bare file name and means the current folder.
Status sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    const int result = ::fsync(fd);
    // Taken before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) return fail(os_error_text(error));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    // A write may take only part of the bytes: if 4 of 10 go through, the next call is offered the
    // last 6. An interrupted call took nothing and is simply repeated.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write that takes nothing would otherwise be asked again forever.
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::string default_temporary_name(const std::filesystem::path& final_name) {
    return "." + final_name.string() + ".tmp-" + new_uuid_v4_hex();
}

// The temporary file lies beside its target because rename cannot cross file systems.
std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    return path.parent_path() / default_temporary_name(path.filename());
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file_atomically(path, bytes, AtomicReplaceOptions{});
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicReplaceOptions& options) {
    const auto folder_path = path.parent_path();
    const auto final_name = path.filename();
    const int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.refuses_linked_folder ? O_NOFOLLOW : 0);
    // The descriptor pins the folder: the create, move, cleanup and flush below all reach this
    // one, even if its path is renamed meanwhile.
    const int folder = ::open(folder_path.empty() ? "." : folder_path.c_str(), folder_flags);
    if (folder < 0) return fail(os_error_text(errno));
    // The lambda lets each early return, those of TRY included, still pass the close of the
    // folder.
    auto outcome = [&]() -> Status {
        if (options.prepare_folder) TRY(options.prepare_folder(folder));
        const auto temporary =
            options.temporary_name ? options.temporary_name(final_name) : default_temporary_name(final_name);
        // O_EXCL fails on a name that already exists, so another writer's file is not truncated.
        // That failure returns before the cleanup and so does not delete the file either.
        const int fd =
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.file_mode);
        if (fd < 0) return fail(os_error_text(errno));
        auto written = write_all(fd, bytes);
        if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
        // close stands first so that it runs even after a failed write; its error counts only when
        // there was none before.
        if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
        if (written && options.before_move) options.before_move();
        if (written && ::renameat(folder, temporary.c_str(), folder, final_name.c_str()) != 0)
            written = fail(options.move_failure_prefix + os_error_text(errno));
        if (!written) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return written;
        }
        // The new content is already in place here. A failure means that the move may not survive
        // a crash, not that the old content is back.
        if (::fsync(folder) != 0) return fail(os_error_text(errno));
        return {};
    }();
    ::close(folder);
    return outcome;
}

bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    // Comparing sizes first avoids reading a file that cannot match. A missing file or a failed
    // query answers false.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) != bytes.size() ||
        error)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || in.eof() ? content == bytes : false;
}

// Replaces an existing destination. Both paths must be on one file system, and an error from the
// folder flush comes after the move has happened.
Status move_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) return fail(os_error_text(errno));
    return sync_folder(destination.parent_path());
}

// Runs in three passes: write, flush, move. A failure leaves the files before it to be replaced
// and the rest untouched: if the second of three cannot be flushed, the first is still moved and
// the other two keep their content. The order of the span therefore matters to the caller.
Status replace_files_atomically(std::span<const FileReplacement> files) {
    struct Staged {
        std::filesystem::path temporary;
        int fd = -1;
    };
    std::vector<Staged> staged;
    // Drops the temporary files from `first` on; their targets keep their content.
    auto discard_from = [&staged](std::size_t first) {
        for (std::size_t i = first; i < staged.size(); ++i) {
            if (staged[i].fd >= 0) ::close(staged[i].fd);
            ::unlink(staged[i].temporary.c_str());
        }
        if (first < staged.size()) staged.resize(first);
    };
    Status outcome;
    std::size_t written = 0;
    for (const auto& file : files) {
        Staged next{temporary_path_for(file.path)};
        next.fd = ::open(next.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (next.fd < 0) {
            outcome = fail(os_error_text(errno));
            break;
        }
        // Listed before its bytes are written, so a failed write leaves it beyond `written` and
        // the discard below removes it.
        staged.push_back(next);
        outcome = write_all(next.fd, file.bytes);
        if (!outcome) break;
        // The write-back starts now, so the flushes below find every file's data
        // on its way and the first of them commits what the others need.
        ::sync_file_range(next.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ++written;
    }
    // Files from the first up to `flushed` are on disk and may be moved.
    std::size_t flushed = 0;
    for (; flushed < written; ++flushed) {
        Staged& file = staged[flushed];
        int result = ::fsync(file.fd);
        int error = errno;
        if (::close(file.fd) != 0 && result == 0) {
            result = -1;
            error = errno;
        }
        // Marks the descriptor as closed; discard_from would otherwise close a number that may by
        // then belong to another file.
        file.fd = -1;
        if (result != 0) {
            outcome = fail(os_error_text(error));
            break;
        }
    }
    // Only flushed files stay staged. Both lists begin at the same file, so an index into one
    // still fits the other.
    discard_from(flushed);
    std::vector<std::filesystem::path> folders;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (::rename(staged[i].temporary.c_str(), files[i].path.c_str()) != 0) {
            // Only the first failure counts: an earlier one stopped the files after it.
            if (outcome) outcome = fail(os_error_text(errno));
            discard_from(i);
            break;
        }
        auto folder = files[i].path.parent_path();
        // Each folder is noted once, so many files in one folder cost a single folder flush.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    // Runs after a failed move too, so that the files already moved stay moved after a crash.
    for (const auto& folder : folders) {
        auto synced = sync_folder(folder);
        if (!synced && outcome) outcome = std::move(synced);
    }
    return outcome;
}

}  // namespace orvel
