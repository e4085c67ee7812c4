/*
 * Turns a path or web address received as text into an action of the desktop's own handlers,
 * checking the text before any handler is called. Opening and revealing share one path: prepare
 * the workspace, confine the path to its root, launch, then report the canonical path as JSON. Web
 * addresses go through a separate text check and reach the opener with only outer whitespace
 * removed. The functions take the opener as a parameter; the process-wide one is kept here behind
 * a mutex.
 */
#include "background/shell_actions.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/text.h"
#include "core/workspace_scope.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_paths.h"

namespace orvel {
namespace {

Result<nlohmann::ordered_json> act_on_local_path(platform::DesktopOpener& opener, std::string_view path_text,
                                                 bool reveal) {
    auto root = TRY(resolve_workspace_root());
    TRY(initialize_workspace(root));
    // Resolved again because initialization runs in between; the confinement below then compares
    // against the root as it stands afterwards.
    root = TRY(resolve_workspace_root());
    auto canonical = TRY(resolve_workspace_folder_for_shell_action(root, path_text));
    TRY(launch_file_explorer(opener, canonical, reveal));
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["action"] = reveal ? "reveal" : "open";
    out["path"] = canonical.string();
    return out;
}

std::mutex opener_mutex;
std::shared_ptr<platform::DesktopOpener> current_opener;

}  // namespace

// Created on first use. The lock covers only the lookup, not the use of the returned reference,
// which stays valid only while that opener is alive; replacing the opener can destroy it.
platform::DesktopOpener& desktop_opener() {
    std::lock_guard lock(opener_mutex);
    if (!current_opener) current_opener = platform::make_xdg_desktop_opener();
    return *current_opener;
}

void replace_desktop_opener_for_testing(std::shared_ptr<platform::DesktopOpener> opener) {
    std::lock_guard lock(opener_mutex);
    current_opener = std::move(opener);
}

Result<std::filesystem::path> resolve_workspace_folder_for_shell_action(const std::filesystem::path& root,
                                                                        std::string_view path_text) {
    return confine_canonical_workspace_path(root, path_text);
}

Status launch_file_explorer(platform::DesktopOpener& opener, const std::filesystem::path& path, bool reveal) {
    std::error_code ec;
    // With the error code overload a missing or unreadable path gives false instead of throwing,
    // so it takes the reveal branch and is not opened.
    bool is_folder = std::filesystem::is_directory(path, ec);
    Status launched = reveal || !is_folder ? opener.reveal_item(path) : opener.open_folder(path);
    if (!launched) return fail("Unable to launch File Explorer: " + launched.error());
    return {};
}

Result<nlohmann::ordered_json> open_local_path(platform::DesktopOpener& opener, std::string_view path_text) {
    return act_on_local_path(opener, path_text, false);
}

Result<nlohmann::ordered_json> reveal_local_path(platform::DesktopOpener& opener, std::string_view path_text) {
    return act_on_local_path(opener, path_text, true);
}

Result<std::string> checked_external_url(std::string_view url) {
    std::string_view trimmed = trim_unicode_whitespace(url);
    auto colon = trimmed.find(':');
    // The test colon > 0 also guards trimmed[0] against empty text. "/a:b" fails on its first
    // character, "a/b:c" in the loop below.
    bool has_scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(trimmed[0]));
    for (std::size_t i = 1; has_scheme && i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(trimmed[i]);
        has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!has_scheme) return fail("External URL is invalid: relative URL without a base");
    std::string scheme(trimmed.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    for (unsigned char c : trimmed)
        if (c < 0x20 || c == 0x7f) return fail("External URL is invalid: invalid character");
    if (scheme != "http" && scheme != "https") return fail("External URL must use http or https.");
    std::string_view rest = trimmed.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty() || host.front() == ':') return fail("External URL is invalid: empty host");
    return std::string(trimmed);
}

Status open_external_url(platform::DesktopOpener& opener, std::string_view url) {
    auto checked = TRY(checked_external_url(url));
    if (auto opened = opener.open_uri(checked); !opened)
        return fail("Unable to open provider login in the default browser: " + opened.error());
    return {};
}

}  // namespace orvel
