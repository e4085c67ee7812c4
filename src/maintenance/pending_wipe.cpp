/*
 * Completes a scheduled wipe with the standard services, and words the message for a workspace
 * root that is a link to nothing.
 */
#include "maintenance/pending_wipe.h"

#include <fmt/format.h>

#include "maintenance/wipe_everything.h"
#include "workspace/workspace_paths.h"

namespace orvel {

std::optional<std::string> finish_pending_wipe() {
    auto services = standard_pending_wipe_services();
    // Handed over as a callable, so the root is resolved when the overload asks for it and not
    // here.
    services.resolve_workspace_root = [] { return resolve_workspace_root(); };
    return finish_pending_wipe(services);
}

std::optional<std::string> workspace_link_names_nothing_text(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status looks at the link itself and exists follows it, so only a dangling link gets
    // past this line. A real folder, a working link or no entry at all gives nothing.
    if (!fs::is_symlink(fs::symlink_status(root, error)) || fs::exists(root, error)) return std::nullopt;
    fs::path named = fs::read_symlink(root, error);
    // A relative target counts from the link's own folder: /home/a/ws linking to ../data/ws is
    // reported as /home/data/ws.
    if (named.is_relative()) named = root.parent_path() / named;
    named = named.lexically_normal();
    const auto marker = wipe_pending_marker_path(root);
    if (!fs::is_regular_file(fs::symlink_status(marker, error)))
        return fmt::format(
            "The workspace folder {0} is a link to {1}, which is not there. If that folder is on a drive that is not "
            "connected now, connect it and start ORVEL OS again. To start with a new, empty workspace instead, delete "
            "the link {0} and start ORVEL OS again.",
            root.string(), named.string());
    return fmt::format(
        "The workspace folder {0} is a link to {1}, which is not there, and a wipe of that workspace is pending ({2}). "
        "If that folder is on a drive that is not connected now, connect it and start ORVEL OS again: the wipe then "
        "completes. To start with a new, empty workspace instead, delete the link {0} and start ORVEL OS again; the "
        "wipe is then dropped, and the folder the link named is left as it is if it comes back.",
        root.string(), named.string(), marker.string());
}

}  // namespace orvel
