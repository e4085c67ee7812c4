#pragma once
// Plain files of the signed-in account in its one approved folder,
// ROOT/files/accounts/ACCOUNT, reached by a path relative to it. Every path is
// resolved so that it stays inside that folder, whatever links, parent
// references or absolute forms it holds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::artifacts {

// The whole content travels as a JSON array of numbers (about four bytes of
// text a byte), so a larger file could not cross the front end's transport.
inline constexpr std::uint64_t kMaxArtifactWorkspaceFileBytes = 16 * 1024 * 1024;

struct ArtifactWorkspaceScope {
    std::filesystem::path approved_root;
    bool grants_read = true;
    bool grants_write = false;
};

// Checks the account reference and makes the approved root with its parents.
Result<ArtifactWorkspaceScope> prepare_artifact_workspace_scope(const std::filesystem::path& workspace_root,
                                                                std::string_view account_ref, bool write_wanted);

// The canonical root joined with the relative path as written (not the
// canonical form of the whole path); the nearest existing ancestor must
// resolve inside the root, and unless missing_allowed the path must be a
// regular file once links are followed.
Result<std::filesystem::path> resolve_approved_workspace_path(const std::filesystem::path& approved_root,
                                                              std::string_view relative_path, bool missing_allowed);

// relative_path is already trimmed. What is opened after the resolution is
// checked again as opened: before_open runs between the two (tests swap a link in).
Result<std::string> read_artifact_workspace_bytes(const ArtifactWorkspaceScope& scope, std::string_view relative_path,
                                                  const std::function<void()>& before_open = {});
// Returns the SHA-256 of the bytes written. With an expected hash the current
// file must hash to it exactly (lowercase hex, compared as text).
Result<std::string> write_artifact_workspace_bytes(const ArtifactWorkspaceScope& scope, std::string_view relative_path,
                                                   std::string_view bytes,
                                                   const std::optional<std::string>& expected_hash,
                                                   const std::function<void()>& before_open = {});

// {"relativePath":..,"bytes":[..],"contentHash":..}, the path as the caller gave it.
std::string ArtifactWorkspaceFile_write_json(std::string_view relative_path, std::string_view bytes,
                                             std::string_view content_hash);

}  // namespace orvel::artifacts
