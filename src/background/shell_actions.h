#pragma once
// Opening workspace folders, revealing workspace items and opening web addresses
// with the desktop's own handlers. Local paths are confined to the workspace and
// checked before any program starts.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/desktop/desktop_opener.h"

namespace orvel {

// The process's opener (xdg-open and the file manager over D-Bus); tests put in their own.
platform::DesktopOpener& desktop_opener();
void replace_desktop_opener_for_testing(std::shared_ptr<platform::DesktopOpener> opener);

// The canonical path of `path_text` when it is an absolute path inside the
// canonical workspace root (the root itself included).
Result<std::filesystem::path> resolve_workspace_folder_for_shell_action(const std::filesystem::path& root,
                                                                        std::string_view path_text);

// Opens a folder; a file is never opened (that would run its default action,
// which for a script or a desktop entry is running it) but shown in its folder.
// "Unable to launch File Explorer: " and the cause.
Status launch_file_explorer(platform::DesktopOpener& opener, const std::filesystem::path& path, bool reveal);

// {"ok": true, "action": "open" | "reveal", "path": canonical path}.
Result<nlohmann::ordered_json> open_local_path(platform::DesktopOpener& opener, std::string_view path_text);
Result<nlohmann::ordered_json> reveal_local_path(platform::DesktopOpener& opener, std::string_view path_text);

// The trimmed text when it is an absolute http or https address.
Result<std::string> checked_external_url(std::string_view url);
// Hands the trimmed address to the default handler.
Status open_external_url(platform::DesktopOpener& opener, std::string_view url);

}  // namespace orvel
