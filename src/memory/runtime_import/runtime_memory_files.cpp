/*
 * Lists folders and reads files below a root, returning a result only if nothing it holds open
 * changed meanwhile. Scan and read share one order: the root is opened first and its identity and
 * final path kept as a baseline, the target is opened as an O_PATH handle and checked for type and
 * place, that handle is reopened for the actual reading, and the checks are repeated at the end.
 * Handles stay open throughout, so the later checks concern the same objects and not whatever the
 * path names by then. The only state kept between calls is the test hook and its mutex; the scan
 * budget belongs to the caller.
 */
#include "memory/runtime_import/runtime_memory_files.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/text.h"
#include "core/time.h"

namespace orvel {
namespace {

// Holds many records at once: a 255-byte name with its header and terminator stays below 300
// bytes.
constexpr std::size_t runtime_enumeration_buffer_bytes = 4096;
constexpr std::size_t runtime_final_path_first_buffer = 512;
// d_ino (8), d_off (8), d_reclen (2), d_type (1): the name starts here.
constexpr std::size_t runtime_dirent_name_offset = 19;

// Held while the hook runs as well as while it is set. The mutex is not recursive, so a hook must
// neither set a hook nor read a source on the same thread.
std::mutex runtime_files_hook_mutex;
std::function<void(const std::filesystem::path&)> runtime_files_read_hook;

// The kernel resolves this link to the open object itself: readlink gives its current path, and
// opening it reaches the same object. It needs /proc to be mounted.
std::string runtime_fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// ENOTDIR counts as absent too: for "/a/b/c" where "/a/b" is a plain file, "c" cannot exist.
bool runtime_errno_is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

Result<struct stat> runtime_fstat(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail(std::strerror(errno));
    return info;
}

RuntimeHandleIdentity identity_of(const struct stat& info) {
    // The seconds are widened before the multiplication, so 2 s and 5 ns become 2,000,000,005 in
    // 64-bit arithmetic.
    return RuntimeHandleIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                 static_cast<std::uint64_t>(info.st_size),
                                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                                 static_cast<std::uint32_t>(info.st_mode)};
}

// A readable descriptor of the very object an O_PATH descriptor holds (no path is walked again).
Result<RuntimeFileDescriptor> reopen_runtime_handle(const RuntimeFileDescriptor& fd, int flags,
                                                    const struct stat& expected) {
    // An O_PATH descriptor permits neither read nor getdents64, hence this second one. O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    RuntimeFileDescriptor readable(::open(runtime_fd_link(fd.get()).c_str(), flags | O_CLOEXEC | O_NOCTTY));
    if (readable.get() < 0) return fail(std::strerror(errno));
    const auto info = TRY(runtime_fstat(readable.get()));
    // Only device and inode are compared here. Size and time may have moved since the first fstat,
    // and the callers compare those once they have finished reading.
    if (info.st_dev != expected.st_dev || info.st_ino != expected.st_ino) return fail("reopened object differs");
    return readable;
}

// "/a//" becomes "/a", while a lone "/" is kept so that the root folder never turns into an empty
// string.
std::string trim_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string captured_at_text(std::int64_t modified_ns) {
    using namespace std::chrono;
    return format_rfc3339_utc_millis(sys_time<nanoseconds>(nanoseconds(modified_ns)));
}

// Reads raw getdents64 records and checks each length and name before using it. On failure the
// entries gathered so far are dropped, but the budget they used stays spent.
Result<RuntimeDirectoryScan> enumerate_runtime_directory_entries(const RuntimeFileDescriptor& folder,
                                                                 const struct stat& folder_info, std::size_t limit,
                                                                 std::size_t& budget) {
    // The reopened handle has its own read position, so the listing starts at the first record.
    auto readable = reopen_runtime_handle(folder, O_RDONLY | O_DIRECTORY, folder_info);
    if (!readable) return fail("opened runtime memory directory enumeration failed");
    RuntimeDirectoryScan scan;
    alignas(8) char buffer[runtime_enumeration_buffer_bytes];
    for (;;) {
        const long read = ::syscall(SYS_getdents64, readable->get(), buffer, sizeof buffer);
        if (read < 0) return fail("opened runtime memory directory enumeration failed");
        if (read == 0) return scan;
        const auto size = static_cast<std::size_t>(read);
        for (std::size_t offset = 0; offset < size;) {
            // Tested before each record, so truncated means that at least one record was left
            // unread. A folder that ends exactly at the limit gets a zero read next and is not
            // marked.
            if (scan.entries.size() >= limit || budget == 0) {
                scan.truncated = true;
                return scan;
            }
            if (offset + runtime_dirent_name_offset >= size)
                return fail("opened runtime memory directory returned invalid metadata");
            unsigned short record_length = 0;
            std::memcpy(&record_length, buffer + offset + 16, sizeof record_length);
            // A length above 19 also guarantees that offset moves forward, so a zero length cannot
            // loop forever.
            if (record_length <= runtime_dirent_name_offset || offset + record_length > size)
                return fail("opened runtime memory directory returned invalid offsets");
            const char* name_start = buffer + offset + runtime_dirent_name_offset;
            const std::size_t name_room = record_length - runtime_dirent_name_offset;
            const std::size_t name_length = ::strnlen(name_start, name_room);
            // The terminator must lie inside the record. For "a.md" in a 24-byte record the room
            // is 24 - 19 = 5 and the length 4; a length equal to the room means no terminator was
            // found.
            if (name_length == 0 || name_length == name_room)
                return fail("opened runtime memory directory returned invalid filename");
            const auto type = static_cast<unsigned char>(buffer[offset + 18]);
            const std::string name(name_start, name_length);
            // Offset and budget move before the dot entries are skipped. Otherwise the continue
            // would parse the same record again.
            offset += record_length;
            --budget;
            if (name == "." || name == "..") continue;

            // Both flags start false and stay so for links, sockets, pipes and devices.
            RuntimeDirectoryEntry entry{name};
            if (type == DT_DIR) entry.is_folder = true;
            else if (type == DT_REG) entry.is_regular = true;
            else if (type == DT_UNKNOWN) {
                // Some file systems give no type in the record. The lookup is relative to the open
                // folder and does not follow a link; if it fails, the entry is still listed, with
                // both flags false.
                struct stat info{};
                if (::fstatat(readable->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    entry.is_folder = S_ISDIR(info.st_mode);
                    entry.is_regular = S_ISREG(info.st_mode);
                }
            }
            scan.entries.push_back(std::move(entry));
        }
    }
}

}  // namespace

RuntimeFileDescriptor& RuntimeFileDescriptor::operator=(RuntimeFileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left at -1, so its destructor closes nothing and the descriptor has one
        // owner.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RuntimeFileDescriptor::~RuntimeFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<RuntimeHandleIdentity> read_handle_identity(const RuntimeFileDescriptor& fd) {
    const auto info = runtime_fstat(fd.get());
    if (!info) return fail("opened Windows source identity query failed");
    return identity_of(*info);
}

Result<std::string> resolve_handle_final_path(const RuntimeFileDescriptor& fd) {
    const auto link = runtime_fd_link(fd.get());
    std::string buffer(runtime_final_path_first_buffer, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return fail("opened source handle path could not be resolved");
        // readlink cuts a long path without an error and adds no terminator, so a completely
        // filled buffer may hold only part of it. A 512-byte path returns 512, which is not below
        // 512, and is read again with 1024.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

Status ensure_handle_within_root(const RuntimeFileDescriptor& fd, std::string_view root_final_path) {
    const auto path = trim_trailing_slashes(TRY(resolve_handle_final_path(fd)));
    const auto root = trim_trailing_slashes(std::string(root_final_path));
    if (path == root) return {};
    // The byte after the prefix must be a separator: with root "/srv/memory", "/srv/memory-old/x"
    // has '-' there and is refused. Root "/" already ends in its separator and needs its own case.
    if (path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/')) return {};
    return fail("opened source handle resolved outside its allowlisted runtime root");
}

Result<std::optional<RuntimeFileDescriptor>> open_runtime_directory_without_links(const std::filesystem::path& path) {
    // With O_PATH, O_NOFOLLOW opens a final link as itself and does not fail. It covers only the
    // last component, so links higher up are followed and the callers compare the final path.
    RuntimeFileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (runtime_errno_is_absent(errno)) return std::optional<RuntimeFileDescriptor>{};
        return fail("runtime memory directory could not be opened without following links");
    }
    const auto info = runtime_fstat(fd.get());
    if (!info) return fail("opened runtime memory directory metadata failed");
    // A link is opened as itself and refused here, as is anything but a folder.
    if (!S_ISDIR(info->st_mode)) return fail("runtime memory directory is not a regular non-link directory");
    return std::optional<RuntimeFileDescriptor>(std::move(fd));
}

Result<std::optional<RuntimeMemoryRoot>> open_runtime_root(const std::filesystem::path& path) {
    auto folder = TRY(open_runtime_directory_without_links(path));
    if (!folder) return std::optional<RuntimeMemoryRoot>{};
    auto identity = TRY(read_handle_identity(*folder));
    auto final_path = TRY(resolve_handle_final_path(*folder));
    // The descriptor is moved only after identity and final path have been read through it. Those
    // two are the baseline for the later checks.
    return std::optional<RuntimeMemoryRoot>(RuntimeMemoryRoot{std::move(*folder), identity, std::move(final_path)});
}

// Whole components are compared, so "/a/bc" is not below "/a/b", and a path equal to the root
// passes. Nothing is resolved: ".." counts as an ordinary component, which is why a read also
// checks the final path of its open handle.
bool runtime_path_within_root(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Result<RuntimeDirectoryScan> scan_runtime_memory_directory(const std::filesystem::path& folder,
                                                           const std::filesystem::path& root, std::size_t limit,
                                                           std::size_t& budget) {
    // With nothing allowed to be read, the scan is reported as cut short and no folder is opened.
    if (limit == 0 || budget == 0) return RuntimeDirectoryScan{{}, true};
    auto opened_root = TRY(open_runtime_root(root));
    // A missing root or folder is an empty, complete scan, whereas a read treats a missing root as
    // a failure.
    if (!opened_root) return RuntimeDirectoryScan{};
    auto opened = TRY(open_runtime_directory_without_links(folder));
    if (!opened) return RuntimeDirectoryScan{};
    const auto folder_info = runtime_fstat(opened->get());
    if (!folder_info) return fail("opened Windows source identity query failed");
    const auto identity = identity_of(*folder_info);
    TRY(ensure_handle_within_root(*opened, opened_root->final_path));

    auto scan = TRY(enumerate_runtime_directory_entries(*opened, *folder_info, limit, budget));

    const auto root_path = TRY(resolve_handle_final_path(opened_root->fd));
    TRY(ensure_handle_within_root(*opened, root_path));
    // The identity includes the last-write time, which moves when an entry is added or removed, so
    // a listing taken during such a change is refused.
    if (TRY(read_handle_identity(*opened)) != identity)
        return fail("opened runtime memory directory changed during enumeration");
    if (TRY(read_handle_identity(opened_root->fd)) != opened_root->identity)
        return fail("allowlisted runtime root changed during enumeration");
    return scan;
}

Result<RuntimeMemorySourceText> read_runtime_memory_source(const std::filesystem::path& file,
                                                           const std::filesystem::path& root) {
    // A lexical test that turns away a path outside the root before anything is opened.
    if (!runtime_path_within_root(file, root)) return fail("source escaped its allowlisted runtime root");
    auto opened_root = TRY(open_runtime_root(root));
    if (!opened_root) return fail("allowlisted runtime root is unavailable");

    // Opening with O_PATH does not start I/O, so a pipe cannot block here and a device is not
    // activated before the type check below.
    RuntimeFileDescriptor fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail("source could not be opened without following links");
    const auto info = runtime_fstat(fd.get());
    if (!info) return fail("opened source metadata is unavailable");
    if (!S_ISREG(info->st_mode)) return fail("source is not a regular non-link file");
    if (static_cast<std::uint64_t>(info->st_size) > max_runtime_memory_file_bytes)
        return fail("source exceeds the 512 KiB import limit");
    const auto identity = TRY(read_handle_identity(fd));
    TRY(ensure_handle_within_root(fd, opened_root->final_path));
    const auto final_path = TRY(resolve_handle_final_path(fd));

    std::string bytes;
    {
        auto readable = reopen_runtime_handle(fd, O_RDONLY, *info);
        if (!readable) return fail("source could not be read from its opened handle");
        // One byte more than the limit shows growth after the size check: a file of exactly
        // 524,288 bytes passes, while one grown to 600,000 fills 524,289 and is refused below.
        bytes.resize(max_runtime_memory_file_bytes + 1);
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = ::read(readable->get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                // A read interrupted by a signal is repeated, and short reads are added up until
                // end of file or a full buffer.
                if (errno == EINTR) continue;
                return fail("source could not be read from its opened handle");
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        bytes.resize(filled);
    }
    if (bytes.size() > max_runtime_memory_file_bytes) return fail("source exceeds the 512 KiB import limit after read");
    if (bytes.find('\0') != std::string::npos) return fail("source is not plain text");

    {
        // The reading descriptor is closed by now, but fd and the root are still open, so a change
        // made by the hook meets the checks that follow.
        std::lock_guard lock(runtime_files_hook_mutex);
        if (runtime_files_read_hook) runtime_files_read_hook(file);
    }

    const auto after = runtime_fstat(fd.get());
    if (!after) return fail("opened source metadata changed while reading");
    // A file renamed away or replaced since it was opened no longer has the same final path.
    const auto final_after = resolve_handle_final_path(fd);
    if (identity_of(*after) != identity || !final_after || *final_after != final_path)
        return fail("opened source identity changed while it was being read");
    const auto root_after = resolve_handle_final_path(opened_root->fd);
    const auto root_identity = read_handle_identity(opened_root->fd);
    // The root must keep both its identity and its path. A root renamed together with its file
    // would still contain it, but no longer equals the stored path.
    if (!root_after || !ensure_handle_within_root(fd, *root_after) || !root_identity ||
        *root_identity != opened_root->identity || *root_after != opened_root->final_path)
        return fail("allowlisted runtime root changed while source was read");
    if (!is_valid_utf8(bytes)) return fail("source is not UTF-8 text");
    return RuntimeMemorySourceText{std::move(bytes), captured_at_text(identity_of(*after).modified_ns)};
}

void set_runtime_memory_read_hook_for_testing(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(runtime_files_hook_mutex);
    // An empty function removes the hook, because the read tests it before calling.
    runtime_files_read_hook = std::move(hook);
}

}  // namespace orvel
