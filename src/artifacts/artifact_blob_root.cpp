/*
 * Prepares the blob root by path: a link or a non-folder is refused, a missing root is created,
 * and the canonical path is returned.
 */
#include "artifacts/artifact_blob_root.h"

#include <system_error>

namespace orvel::artifacts {

Result<std::filesystem::path> ensure_artifact_blob_root(const std::filesystem::path& root) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(root, error);
    // symlink_status looks at the root's own entry; canonical below would resolve a link without
    // complaint.
    if (std::filesystem::is_symlink(status)) return fail("artifact blob storage root cannot be a symbolic link");
    if (!std::filesystem::exists(status)) {
        std::filesystem::create_directories(root, error);
        if (error) return fail(error.message());
    } else if (!std::filesystem::is_directory(status)) {
        return fail("artifact blob storage root is not a real directory");
    }
    auto canonical = std::filesystem::canonical(root, error);
    if (error) return fail(error.message());
    return canonical;
}

}  // namespace orvel::artifacts
