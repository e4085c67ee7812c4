#include "agents/agent_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text.h"

namespace orvel {

std::optional<MachineRecord> find_agent_machine(const std::vector<MachineRecord>& machines, const AgentRecord& agent) {
    if (!agent.host_id) return std::nullopt;
    for (const auto& machine : machines)
        if (machine.id == *agent.host_id) return machine;
    return std::nullopt;
}

std::optional<std::string> agent_file_ssh_target(const std::vector<MachineRecord>& machines, const AgentRecord& agent) {
    const auto machine = find_agent_machine(machines, agent);
    if (!machine || !machine->ssh_host || trim_unicode_whitespace(*machine->ssh_host).empty()) return std::nullopt;
    return machine->ssh_host;
}

Result<std::string> read_local_agent_file(const std::filesystem::path& path) {
    const std::string lead = "Unable to read local file at " + path.string() + ": ";
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return fail(lead + std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(lead + std::strerror(errno));
    std::string content;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (content.size() + static_cast<std::size_t>(in.gcount()) > kAgentFileReadLimit)
            return fail(lead + "the file is larger than 16 MiB");
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail(lead + std::strerror(errno));
    if (!is_valid_utf8(content)) return fail(lead + "stream did not contain valid UTF-8");
    return content;
}

Status write_local_agent_file(const std::filesystem::path& path, std::string_view bytes,
                              const AtomicReplaceOptions& options) {
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail(error.message());
    }
    struct stat existing {};
    const bool had_file = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    auto replaced = replace_file_atomically(path, bytes, options);
    if (!replaced) return fail("Unable to write local file at " + path.string() + ": " + replaced.error());
    // The temporary was made with its own mode; the file keeps the one it had.
    if (had_file && ::chmod(path.c_str(), existing.st_mode & 07777) != 0)
        return fail("Unable to write local file at " + path.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace orvel
