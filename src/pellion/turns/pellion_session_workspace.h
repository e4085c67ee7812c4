#pragma once
// Where a session runs: its canonical local project folder, or a folder on another
// computer reached over SSH (with an optional local mirror), and the instruction
// text a runtime receives for it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionSessionWorkspace {
    std::string project_path;                       // local: canonical folder; remote: folder text there
    std::optional<std::string> source_host;         // set for a remote session
    std::optional<std::filesystem::path> local_path;  // remote mirror on this computer
    bool operator==(const PellionSessionWorkspace&) const = default;
};

// "~" expanded, canonical, a folder: "Pellion project path does not exist: {path}",
// "Pellion project path is not a directory: {path}".
Result<std::filesystem::path> resolve_pellion_local_project_path(std::string_view text);
Result<std::string> check_pellion_source_folder(std::string_view text);
Result<PellionSessionWorkspace> resolve_pellion_session_workspace(const CodingSession& session);
Status verify_pellion_session_folder(const PellionSessionWorkspace& workspace);

// The folder the runtime process starts in: the project, else the mirror, else the fallback.
std::filesystem::path pellion_workspace_working_folder(const PellionSessionWorkspace& workspace,
                                                       const std::filesystem::path& fallback);
// The folder the event parser may read files under, when there is one on this computer.
std::optional<std::filesystem::path> pellion_workspace_local_root(const PellionSessionWorkspace& workspace);

// The instruction with the attachment references and, for a remote session, its location.
Result<std::string> compose_pellion_runtime_instruction(std::string_view instruction,
                                                        const std::vector<PellionAttachment>& attachments,
                                                        const PellionSessionWorkspace& workspace);

}  // namespace orvel
