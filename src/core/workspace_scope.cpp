/*
 * Tests whether one path lies within another by comparing components. For folder actions both
 * paths are first resolved on disk, so links and ".." are already gone when they are compared.
 */
#include "core/workspace_scope.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/text.h"

namespace orvel {

bool is_inside_workspace(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto root_end = root.end();
    // A trailing separator leaves an empty last component that must not count.
    if (!root.empty() && root.filename().empty()) --root_end;
    // Whole components must match: /work/ab is outside /work/a, though a plain string prefix would
    // accept it. Reaching the root's end means that every root component matched.
    auto [root_left, path_left] = std::mismatch(root.begin(), root_end, path.begin(), path.end());
    return root_left == root_end;
}

Result<std::filesystem::path> confine_canonical_workspace_path(const std::filesystem::path& root,
                                                               std::string_view path_text) {
    std::string_view trimmed = trim_unicode_whitespace(path_text);
    if (trimmed.empty()) return fail("Folder path is blank.");
    std::filesystem::path path{std::string(trimmed)};
    if (!path.is_absolute()) return fail("Folder shell actions require an absolute ORVEL OS path.");
    std::error_code ec;
    auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec) return fail("Unable to resolve ORVEL workspace root: " + ec.message());
    // canonical() needs an existing path, so a folder that is not there ends in this error, before
    // the scope test.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail("Unable to resolve folder path: " + ec.message());
    if (!is_inside_workspace(canonical_root, canonical))
        return fail("Folder shell actions are limited to the ORVEL OS workspace.");
    return canonical;
}

}  // namespace orvel
