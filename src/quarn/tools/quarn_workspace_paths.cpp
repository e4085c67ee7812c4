/*
 * Path text given to a tool is trimmed, refused if it has a ".." component, joined to the root
 * when relative, and resolved to a canonical path that must lie inside the root and outside the
 * app state places. The tree can change between resolving and opening, so the opener repeats both
 * checks on the path the kernel reports for the descriptor. The bounded read goes through that
 * opener, and its bytes and truncated flag are what the decoder needs to tell a cut-off character
 * from a binary file. No state is kept between calls.
 */
#include "quarn/tools/quarn_workspace_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "core/workspace_scope.h"
#include "platform/process.h"
#include "quarn/tools/quarn_tool_arguments.h"
#include "workspace/app_state_places.h"

namespace orvel {

namespace {

// The read loop asks for one byte more than this, which tells a file of exactly this size from a
// longer one.
constexpr std::size_t workspace_read_keep_bytes = 262144;

// Compares whole components, so "a/../b" is refused while "a..b" and "..." pass.
bool has_parent_traversal_component(std::string_view text) {
    std::size_t start = 0;
    // For "a/.." the first round takes "a" (0 to 1) and the second ".." (2 to 4). After the last
    // component start becomes size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Where the last, cut-off character of a truncated read starts, when the only
// defect of the bytes is that character.
std::optional<std::size_t> incomplete_last_character_start(std::string_view bytes) {
    // A UTF-8 character has at most four bytes, so a cut-off one leaves at most three. For bytes
    // ending in E2 82, back 1 finds the continuation byte 82 and goes on, back 2 finds the lead
    // E2, which announces three bytes, and the result is size - 2.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t start = bytes.size() - back;
        const auto lead = static_cast<unsigned char>(bytes[start]);
        if (lead >= 0x80 && lead <= 0xBF) continue;
        const auto sequence = inspect_utf8_sequence(bytes, start);
        // The first test says the sequence runs to the very end, the second that it is still
        // short. A complete last character fails the second, so the defect lies elsewhere and
        // nothing may be dropped.
        if (sequence.valid == back && sequence.expected > back) return start;
        return std::nullopt;
    }
    return std::nullopt;
}

// A model is told the root but may still name a file relative to it ("notes.txt",
// "."): such a path is taken as the root joined with it, and then passes every
// check an absolute path passes.
std::string anchored_at_root(const std::filesystem::path& root, std::string_view trimmed) {
    // Empty text stays empty; joined with the root it would name the root itself.
    if (trimmed.empty() || trimmed.starts_with('/')) return std::string(trimmed);
    return (root / std::string(trimmed)).string();
}

constexpr std::string_view kScopeRefusalPrefix = "Quarn workspace scope refused the path: ";

Status refuse_app_state(const std::filesystem::path& root, const std::filesystem::path& canonical) {
    std::error_code ec;
    // Both paths must be in canonical form to be compared, as the root may itself be reached
    // through a link. If that fails, the root is used as given.
    auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec) canonical_root = root;
    if (auto refusal = app_state_place_refusal(canonical_root, canonical))
        return fail(std::string(kScopeRefusalPrefix) + *refusal);
    return {};
}

}  // namespace

Result<std::filesystem::path> resolve_existing_workspace_path(const std::filesystem::path& root,
                                                              std::string_view path_text) {
    std::string_view trimmed = trim_unicode_whitespace(path_text);
    // This has to look at the text as given, since a canonical path has no ".." left to find.
    if (has_parent_traversal_component(trimmed))
        return fail("Quarn workspace paths refuse parent traversal components");
    auto canonical = confine_canonical_workspace_path(root, anchored_at_root(root, trimmed));
    if (!canonical) return fail(std::string(kScopeRefusalPrefix) + canonical.error());
    // Judged on the canonical path, so a link is refused for the place it leads to.
    TRY(refuse_app_state(root, *canonical));
    return canonical;
}

Result<std::filesystem::path> resolve_fs_write_target(const std::filesystem::path& root, std::string_view path_text) {
    std::string_view trimmed = trim_unicode_whitespace(path_text);
    if (has_parent_traversal_component(trimmed))
        return fail("Quarn workspace paths refuse parent traversal components");
    const std::string anchored = anchored_at_root(root, trimmed);
    // With an absolute root, only empty text arrives here without a leading slash.
    if (!anchored.starts_with('/')) return fail("Quarn file tools require an absolute workspace path");
    std::filesystem::path path{anchored};
    std::error_code ec;
    // An error here counts as "does not exist", so such a path still has to pass the parent checks
    // below.
    if (std::filesystem::exists(path, ec)) {
        auto existing = TRY(resolve_existing_workspace_path(root, anchored));
        if (std::filesystem::is_directory(existing, ec)) return fail("fs.write requires a file path, not a directory");
        return existing;
    }
    if (!path.has_parent_path()) return fail("fs.write target has no parent directory");
    const auto name = path.filename();
    // "sub/" has an empty file name and "sub/." has "."; ".." was refused above.
    if (name.empty() || name == ".") return fail("fs.write target has no file name");
    const std::string parent_text = path.parent_path().string();
    if (!is_valid_utf8(parent_text)) return fail("fs.write path is not valid Unicode");
    // A new file has no canonical path yet, so its parent is resolved instead. With root /w and
    // "sub/new.txt", /w/sub is resolved and new.txt is joined to the result.
    auto parent = TRY(resolve_existing_workspace_path(root, parent_text));
    if (!std::filesystem::is_directory(parent, ec)) return fail("fs.write parent is not a directory");
    // The parent may be allowed while the new name under it is an app state place, so the joined
    // path is checked too.
    TRY(refuse_app_state(root, parent / name));
    return parent / name;
}

// On success the caller owns the descriptor and must close it; each refusal closes it here. No
// mode is passed to open, so flags must not contain O_CREAT.
Result<int> open_confined_workspace_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                         int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail(platform::errno_text(errno));
    std::error_code ec;
    // This link names the file the descriptor really holds, whatever the path points to by now.
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !is_inside_workspace(root, opened)) {
        ::close(fd);
        return fail(
            "Quarn workspace scope refused the path: Folder shell actions are limited to the ORVEL OS "
            "workspace.");
    }
    if (auto refused = refuse_app_state(root, opened); !refused) {
        ::close(fd);
        return fail(refused.error());
    }
    return fd;
}

Result<BoundedWorkspaceFile> read_bounded_workspace_file(const std::filesystem::path& root,
                                                         const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put in place of the file cannot stall the read.
    auto fd = open_confined_workspace_file(root, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail("Unable to open workspace file: " + fd.error());
    struct stat info {};
    // Directories, FIFOs and devices are turned away here and reported as EINVAL.
    if (::fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(*fd);
        return fail("Unable to open workspace file: " + platform::errno_text(EINVAL));
    }
    BoundedWorkspaceFile file;
    file.bytes.reserve(16384);
    std::array<char, 16384> chunk;
    while (file.bytes.size() <= workspace_read_keep_bytes) {
        // After sixteen full chunks the size is 262144 and want is 1. That last read either finds
        // the end of the file or brings the byte that proves there is more.
        const std::size_t want = std::min(chunk.size(), workspace_read_keep_bytes + 1 - file.bytes.size());
        const ssize_t got = ::read(*fd, chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(*fd);
            return fail("Unable to read bounded tool output: " + platform::errno_text(error));
        }
        if (got == 0) break;
        file.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(*fd);
    if (file.bytes.size() > workspace_read_keep_bytes) {
        file.bytes.resize(workspace_read_keep_bytes);
        file.truncated = true;
    }
    return file;
}

Result<std::string> decode_workspace_text(std::string bytes, bool truncated, std::string_view tool_id) {
    if (is_valid_utf8(bytes)) return bytes;
    if (truncated) {
        // Bytes before the cut must be valid by themselves, so a binary file is not accepted just
        // because it ends in a lead byte. Without truncation, a half character at the end belongs
        // to the file and is refused.
        if (auto start = incomplete_last_character_start(bytes);
            start && is_valid_utf8(std::string_view(bytes).substr(0, *start))) {
            bytes.resize(*start);
            return bytes;
        }
    }
    return fail(std::string(tool_id) + " refused a non-UTF-8 or binary file");
}

Result<std::string> workspace_path_text(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!is_valid_utf8(text)) return fail("Quarn workspace path is not valid Unicode");
    return text;
}

}  // namespace orvel
