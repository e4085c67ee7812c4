/*
 * Checks, reads and replaces plain files under one account folder, and renders a file's bytes as
 * JSON. prepare_artifact_workspace_scope makes the root and a scope whose grants are tested first
 * by the read and the write. Both then resolve the relative path, open the file or its folder, and
 * check through /proc where the opened descriptor really lies before the content is returned or
 * replaced. No state is kept between calls.
 */
#include "artifacts/artifact_workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "artifacts/artifact_file_replacement.h"
#include "artifacts/artifact_file_system.h"
#include "artifacts/artifact_owner_account_ref.h"
#include "core/json_record_writer.h"
#include "core/sha256.h"
#include "core/workspace_scope.h"
#include "workspace/atomic_file.h"

namespace orvel::artifacts {

namespace {

constexpr std::string_view kTraversal = "workspace path must be a non-empty relative path without traversal";
constexpr std::string_view kEscapes = "workspace path escapes its approved root";
constexpr std::string_view kNotRegular = "workspace path is not a regular file";
constexpr std::string_view kNoPermission = "workspace permission scope does not grant this operation";
constexpr std::string_view kVerifyPrefix = "unable to verify current workspace file: ";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The front end is shared with Windows, where "\" separates and "C:" names a
// drive: both are refused here too, so the same path means the same thing.
Status check_relative_path_grammar(std::string_view path) {
    // A path starting with "/" must go no further: joining one to the root with operator/ would
    // drop the root entirely.
    if (path.empty() || is_separator(path.front())) return fail(std::string(kTraversal));
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return fail(std::string(kTraversal));
    // A NUL would cut the name short where the system reads it.
    if (path.find('\0') != std::string_view::npos) return fail(std::string(kTraversal));
    std::size_t start = 0;
    // The bound is inclusive so that an empty last part is visited too, and substr still gets a
    // start within the path. For "a/..", start goes 0, 2 and the second part is refused; "a..b"
    // passes, as only a whole part equal to ".." counts.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (path.substr(start, end - start) == "..") return fail(std::string(kTraversal));
        start = end + 1;
    }
    return {};
}

// canonical needs an existing folder and follows every link, so the later containment checks
// compare real locations on both sides.
Result<std::filesystem::path> canonical_approved_root(const std::filesystem::path& approved_root) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(approved_root, error);
    if (error) return fail("workspace root is unavailable: " + error.message());
    return canonical;
}

// Where an open descriptor really is: the check is made on what was opened,
// so a link swapped in after the resolution cannot lead the read elsewhere.
Status require_open_inside(int fd, const std::filesystem::path& canonical_root) {
    std::array<char, 4096> target{};
    const auto link = fmt::format("/proc/self/fd/{}", fd);
    const auto length = ::readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts a long target silently, so a result that fills all 4096
    // bytes may be incomplete and is refused.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return fail(std::string(kEscapes));
    if (!is_inside_workspace(canonical_root, std::filesystem::path(std::string(target.data(), length))))
        return fail(std::string(kEscapes));
    return {};
}

// The regular file at the resolved path, opened following links as the
// resolution does; a FIFO does not block the open.
Result<ArtifactFileDescriptor> open_resolved_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& canonical_root) {
    ArtifactFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.is_open()) return artifact_os_failure();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return artifact_os_failure();
    // Opening a folder read-only succeeds, so it is caught here and reported with the system's own
    // text for EISDIR.
    if (S_ISDIR(info.st_mode)) return fail(artifact_os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
    TRY(require_open_inside(fd.get(), canonical_root));
    return fd;
}

std::string too_large_text() {
    return fmt::format("workspace file is larger than the {} MiB limit", kMaxArtifactWorkspaceFileBytes >> 20);
}

// Reads at most one byte past the limit, so a file that grows meanwhile is still refused.
Result<std::string> read_capped(int fd) {
    std::string bytes;
    std::array<char, 65536> buffer{};
    while (true) {
        const auto count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return artifact_os_failure();
        }
        if (count == 0) return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
        // Exactly 16 MiB (16777216 bytes) passes and one byte more fails. The test counts the
        // bytes really read, not a size taken from fstat.
        if (bytes.size() > kMaxArtifactWorkspaceFileBytes) return fail(too_large_text());
    }
}

// Hashes from the descriptor's current offset to the end, so it needs a freshly opened file to
// cover the whole content. It works in pieces of up to 64 KiB without a size limit, so a file over
// the cap can still be verified before it is replaced.
Result<std::string> hash_open_file(int fd) {
    Sha256Hasher hasher;
    std::array<char, 65536> buffer{};
    while (true) {
        const auto count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return artifact_os_failure();
        }
        if (count == 0) return hasher.finish_hex();
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
}

}  // namespace

Result<ArtifactWorkspaceScope> prepare_artifact_workspace_scope(const std::filesystem::path& workspace_root,
                                                                std::string_view account_ref, bool write_wanted) {
    TRY(validate_artifact_owner_account_ref(account_ref));
    auto root = workspace_root / "files" / "accounts" / std::string(account_ref);
    TRY(platform::ensure_private_folder(root));
    return ArtifactWorkspaceScope{std::move(root), true, write_wanted};
}

Result<std::filesystem::path> resolve_approved_workspace_path(const std::filesystem::path& approved_root,
                                                              std::string_view relative_path, bool missing_allowed) {
    const auto root = TRY(canonical_approved_root(approved_root));
    TRY(check_relative_path_grammar(relative_path));
    const auto candidate = root / std::filesystem::path(std::string(relative_path));

    // Climbs to the nearest name that stat can reach. With only ROOT/a present, "a/b/c.txt" tries
    // c.txt, then b, and stops at a. stat follows links, so a dangling link counts as missing and
    // the climb goes on to its parent.
    auto existing = candidate;
    while (true) {
        struct stat info {};
        if (::stat(existing.c_str(), &info) == 0) break;
        if (!existing.has_relative_path() || existing.parent_path() == existing)
            return fail("workspace path has no parent");
        existing = existing.parent_path();
    }
    std::error_code error;
    const auto canonical = std::filesystem::canonical(existing, error);
    if (error) return fail("workspace path parent is unavailable: " + error.message());
    // The ancestor is compared in canonical form, so a link inside the root that leads out of it
    // is refused even though the written path looks contained.
    if (!is_inside_workspace(root, canonical)) return fail(std::string(kEscapes));

    if (!missing_allowed) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
    }
    // Links can change after this return, which is why the read and the write check again what
    // they open.
    return candidate;
}

Result<std::string> read_artifact_workspace_bytes(const ArtifactWorkspaceScope& scope, std::string_view relative_path,
                                                  const std::function<void()>& before_open) {
    if (!scope.grants_read) return fail(std::string(kNoPermission));
    const auto path = TRY(resolve_approved_workspace_path(scope.approved_root, relative_path, false));
    const auto root = TRY(canonical_approved_root(scope.approved_root));
    if (before_open) before_open();
    auto fd = TRY(open_resolved_file(path, root));
    return read_capped(fd.get());
}

Result<std::string> write_artifact_workspace_bytes(const ArtifactWorkspaceScope& scope, std::string_view relative_path,
                                                   std::string_view bytes,
                                                   const std::optional<std::string>& expected_hash,
                                                   const std::function<void()>& before_open) {
    if (!scope.grants_write) return fail(std::string(kNoPermission));
    auto target = TRY(resolve_approved_workspace_path(scope.approved_root, relative_path, true));
    const auto root = TRY(canonical_approved_root(scope.approved_root));
    // The limit is the same as for reading, so a file of the largest size written here can be read
    // back, and it is tested before any folder is created.
    if (bytes.size() > kMaxArtifactWorkspaceFileBytes)
        return fail(fmt::format("workspace file bytes exceed the {} MiB limit", kMaxArtifactWorkspaceFileBytes >> 20));

    // An expected hash also demands that the file exists, since a failed open ends the write;
    // without one, an existing file is replaced with no look at its content.
    if (expected_hash) {
        auto current = open_resolved_file(target, root);
        if (!current) return fail(std::string(kVerifyPrefix) + current.error());
        const auto hash = hash_open_file(current->get());
        if (!hash) return fail(std::string(kVerifyPrefix) + hash.error());
        if (*hash != *expected_hash) return fail("workspace file content hash does not match expected hash");
    }

    // "notes/" names the folder notes itself, which the move then refuses.
    if (!target.has_filename()) target = target.parent_path();
    const auto parent = target.parent_path();
    if (parent.empty()) return fail("workspace file has no parent");
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(error.message());
    if (before_open) before_open();
    // The folder is checked as opened and the replacement then runs inside
    // that very folder (through its descriptor), so nothing swapped in on
    // the way can carry the file out of the approved root.
    ArtifactFileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return artifact_os_failure();
    TRY(require_open_inside(folder.get(), root));
    auto options = replace_options_for(target);
    // The folder is handed over as /proc/self/fd/N, itself a symbolic link, so the refusal of
    // linked folders must be off; require_open_inside has already checked the real location.
    options.refuses_linked_folder = false;
    // With descriptor 7 and "notes/a.txt" this is /proc/self/fd/7/a.txt. The name works only while
    // folder stays open, so folder must outlive the replacement.
    const auto through_folder = std::filesystem::path(fmt::format("/proc/self/fd/{}", folder.get())) / target.filename();
    TRY(orvel::replace_file_atomically(through_folder, bytes, options));
    return sha256_hex(bytes);
}

std::string ArtifactWorkspaceFile_write_json(std::string_view relative_path, std::string_view bytes,
                                             std::string_view content_hash) {
    std::string array;
    // A byte takes at most three digits and a comma, and the brackets add two: bytes FF 0A become
    // [255,10], 8 characters within the 10 reserved.
    array.reserve(bytes.size() * 4 + 2);
    array.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) array.push_back(',');
        // Where char is signed, FF would print as -1 without the cast.
        array += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    array.push_back(']');
    return JsonRecordWriter()
        .text("relativePath", relative_path)
        .raw("bytes", array)
        .text("contentHash", content_hash)
        .finish();
}

}  // namespace orvel::artifacts
