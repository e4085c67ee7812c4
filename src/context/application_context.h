#pragma once
// The one record the webview application shell starts with: the product's
// identity, the window opened at start, where the front end comes from, the
// permission table of the shell's own operations and the embedded assets.
// Assembled from constants; nothing is read from disk.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/asset_bundle.h"
#include "context/command_permissions.h"

namespace orvel {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string text() const;
};

// "0.2.7" -> {0, 2, 7}; nothing for anything that is not three dot-separated whole numbers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct WindowDefinition {
    std::string label;
    std::string page;  // the embedded page of the application's own origin
    std::string title;
    LogicalSize inner_size;
    LogicalSize minimum_inner_size;
    bool created_at_start = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_and_drop = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript_disabled = false;
    bool autofill = true;
    bool link_previews = true;
    bool use_https_scheme = false;  // the page origin is the plain http variant
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    // The front end of a development build, a build setting. This program is always
    // built as a release: its shells serve the embedded files and never this address.
    std::string development_url;
    std::string release_frontend_dir;  // the build output embedded in a release build
    std::optional<std::string> content_security_policy;  // none: documents are served as stored
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string package_name;
    std::string authors;
};

inline constexpr std::size_t window_icon_side = 32;

struct ApplicationContext {
    ApplicationConfig config;
    const AssetBundle* assets = nullptr;
    // The default window icon, 32 x 32 RGBA, already decoded.
    std::array<std::uint8_t, window_icon_side * window_icon_side * 4> default_window_icon{};
    PackageInfo package;
    bool isolated_ipc = false;  // pages talk to the core directly
    CommandPermissionTable permissions;
};

// Builds the record around the embedded assets. Fails only if the built-in
// constants were broken (a version or window pattern that does not parse).
Result<ApplicationContext> build_application_context(const AssetBundle& assets);

}  // namespace orvel
