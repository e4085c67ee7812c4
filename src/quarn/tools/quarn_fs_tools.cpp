// fs.list, fs.read and fs.write: confined to the workspace, bounded, and a write
// that replaces its target in one rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/ids.h"
#include "memory/store/memory_record_orderings.h"
#include "platform/process.h"
#include "quarn/tools/quarn_builtin_tools.h"
#include "quarn/tools/quarn_tool_arguments.h"
#include "quarn/tools/quarn_workspace_paths.h"

namespace orvel {

namespace {

constexpr std::size_t fs_path_argument_bound = 4096;

struct FsListEntry {
    std::string name;
    std::string kind;
};

std::string fs_entry_kind(int directory_fd, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(directory_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode))
                type = DT_LNK;
            else if (S_ISDIR(info.st_mode))
                type = DT_DIR;
        }
    }
    if (type == DT_LNK) return "symlink";
    if (type == DT_DIR) return "directory";
    return "file";
}

Result<std::vector<FsListEntry>> read_fs_directory_entries(const QuarnToolContext& context,
                                                           const std::filesystem::path& directory) {
    auto fd = open_confined_workspace_file(context.root, directory, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail("Unable to list workspace directory: " + fd.error());
    DIR* listing = ::fdopendir(*fd);
    if (!listing) {
        const int error = errno;
        ::close(*fd);
        return fail("Unable to list workspace directory: " + platform::errno_text(error));
    }
    std::vector<FsListEntry> entries;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            const int error = errno;
            if (error == 0) break;
            ::closedir(listing);
            return fail("Unable to inspect directory entry: " + platform::errno_text(error));
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({decode_lossy_utf8(name), fs_entry_kind(::dirfd(listing), *entry)});
    }
    ::closedir(listing);
    return entries;
}

Status write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(platform::errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd) != 0) return fail(platform::errno_text(errno));
    return {};
}

}  // namespace

Result<BuiltinToolExecution> execute_fs_list(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const std::string path_text = TRY(required_string_argument(arguments, "path", fs_path_argument_bound));
    const auto directory = TRY(resolve_existing_workspace_path(context.root, path_text));
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) return fail("fs.list requires a directory");
    std::uint64_t limit = 200;
    if (auto requested = optional_u64_argument(arguments, "maxEntries"))
        limit = std::clamp<std::uint64_t>(*requested, 1, 500);
    const std::string shown_path = TRY(workspace_path_text(directory));
    auto entries = TRY(read_fs_directory_entries(context, directory));
    std::vector<nlohmann::json> records;
    for (auto& entry : entries)
        records.push_back(nlohmann::json{{"name", std::move(entry.name)}, {"kind", std::move(entry.kind)}});
    sort_json_records_by_name(records);
    const bool truncated = records.size() > limit;
    if (truncated) records.resize(limit);
    nlohmann::json listed = std::move(records);
    nlohmann::json details = quarn_tool_receipt_details("fs.list", arguments, "completed");
    details["path"] = shown_path;
    details["entryCount"] = listed.size();
    details["truncated"] = truncated;
    return make_builtin_tool_execution(
        "Quarn listed a workspace directory",
        {{"ok", true}, {"path", shown_path}, {"entries", std::move(listed)}, {"truncated", truncated}},
        std::move(details));
}

Result<BuiltinToolExecution> execute_fs_read(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const std::string path_text = TRY(required_string_argument(arguments, "path", fs_path_argument_bound));
    const auto file = TRY(resolve_existing_workspace_path(context.root, path_text));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return fail("fs.read requires a regular file");
    const std::string shown_path = TRY(workspace_path_text(file));
    auto bounded = TRY(read_bounded_workspace_file(context.root, file));
    std::string content = TRY(decode_workspace_text(std::move(bounded.bytes), bounded.truncated, "fs.read"));
    content = append_truncation_marker(std::move(content), bounded.truncated);
    nlohmann::json details = quarn_tool_receipt_details("fs.read", arguments, "completed");
    details["path"] = shown_path;
    details["bytesReturned"] = content.size();
    details["truncated"] = bounded.truncated;
    return make_builtin_tool_execution(
        "Quarn read a workspace file",
        {{"ok", true}, {"path", shown_path}, {"content", std::move(content)}, {"truncated", bounded.truncated}},
        std::move(details));
}

// The staging file is created beside the target and renamed over it: rename
// replaces atomically, so the target is always either the old or the new file,
// and it keeps the old file's permission bits.
Result<BuiltinToolExecution> execute_fs_write(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const std::string path_text = TRY(required_string_argument(arguments, "path", fs_path_argument_bound));
    const auto target = TRY(resolve_fs_write_target(context.root, path_text));
    const std::string content = TRY(required_content_argument(arguments));
    if (!target.has_parent_path()) return fail("fs.write target has no parent directory");
    const std::string shown_path = TRY(workspace_path_text(target));
    const std::string name = target.filename().string();

    auto directory = open_confined_workspace_file(context.root, target.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!directory) return fail("Unable to stage workspace file write: " + directory.error());
    const int dir_fd = *directory;
    struct stat existing {};
    const bool target_exists = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;

    const std::string staging = ".orvel-quarn-write-" + new_uuid_v4_hyphenated() + ".tmp";
    const int staged = ::openat(dir_fd, staging.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (staged < 0) {
        const int error = errno;
        ::close(dir_fd);
        return fail("Unable to stage workspace file write: " + platform::errno_text(error));
    }
    if (target_exists && S_ISREG(existing.st_mode)) ::fchmod(staged, existing.st_mode & 07777);
    auto written = write_all_bytes(staged, content);
    ::close(staged);
    if (!written) {
        ::unlinkat(dir_fd, staging.c_str(), 0);
        ::close(dir_fd);
        return fail("Unable to stage workspace file bytes: " + written.error());
    }
    if (::renameat(dir_fd, staging.c_str(), dir_fd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir_fd, staging.c_str(), 0);
        ::close(dir_fd);
        return fail("Unable to commit approved workspace file write: " + platform::errno_text(error));
    }
    // The rename itself must survive a crash too.
    ::fsync(dir_fd);
    ::close(dir_fd);

    nlohmann::json details = quarn_tool_receipt_details("fs.write", arguments, "completed");
    details["path"] = shown_path;
    details["bytesWritten"] = content.size();
    return make_builtin_tool_execution("Quarn applied an approved workspace file change",
                                       {{"ok", true}, {"path", shown_path}, {"bytesWritten", content.size()}},
                                       std::move(details));
}

}  // namespace orvel
