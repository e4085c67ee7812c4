#pragma once
// Where an agent's files live and how they are read and written on this
// computer: the soul and working files of save/read_agent_file and _soul.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "workspace/atomic_file.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

// A file read whole is held in memory and sent to the front end: larger ones are refused.
inline constexpr std::size_t kAgentFileReadLimit = std::size_t{16} << 20;

// The machine whose id is the agent's hostId exactly; none without a hostId or a match.
std::optional<MachineRecord> find_agent_machine(const std::vector<MachineRecord>& machines, const AgentRecord& agent);

// The SSH target of the agent's files: its machine's sshHost as stored, when
// that is not blank; none when the files are on this computer.
std::optional<std::string> agent_file_ssh_target(const std::vector<MachineRecord>& machines, const AgentRecord& agent);

// The file as UTF-8 text, at most kAgentFileReadLimit bytes.
// Failure: "Unable to read local file at <path>: <error>".
Result<std::string> read_local_agent_file(const std::filesystem::path& path);

// Creates the missing parent folders (their error's own text), then replaces the
// file whole through a flushed temporary beside it, keeping an existing file's
// permissions: a failure part way leaves the old content.
// Failure: "Unable to write local file at <path>: <error>".
Status write_local_agent_file(const std::filesystem::path& path, std::string_view bytes,
                              const AtomicReplaceOptions& options = {});

}  // namespace orvel
