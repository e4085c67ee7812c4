#pragma once
// Finishing a "wipe everything" that was scheduled before the last exit.
#include <filesystem>
#include <optional>
#include <string>

namespace orvel {

// Nothing when no wipe is pending; otherwise the completion notice or the text
// saying why the previous workspace could not be removed. Never fails.
std::optional<std::string> finish_pending_wipe();

// When the workspace root is a link whose folder is not there: the sentence a start
// stops with, naming the link, the wipe pending on it (when one is) and what to do.
std::optional<std::string> workspace_link_names_nothing_text(const std::filesystem::path& root);

}  // namespace orvel
