#include "agents/agent_message_command.h"

#include "agents/command_runners.h"

namespace orvel {

std::string build_agent_message_command(std::string_view message_command, std::string_view message) {
    static constexpr std::string_view kPlaceholder = "{message}";
    const std::string word = quote_posix_shell_argument(message);
    if (message_command.find(kPlaceholder) == std::string_view::npos)
        return std::string(message_command) + " " + word;
    std::string built;
    std::size_t at = 0;
    while (true) {
        const auto found = message_command.find(kPlaceholder, at);
        if (found == std::string_view::npos) break;
        built.append(message_command.substr(at, found - at));
        built += word;
        at = found + kPlaceholder.size();
    }
    built.append(message_command.substr(at));
    return built;
}

std::string remote_agent_command(const std::optional<std::string>& working_folder, const std::string& command) {
    if (!working_folder) return command;
    return "cd " + quote_posix_shell_argument(*working_folder) + " && " + command;
}

std::string sudo_agent_command(const std::string& remote_command) {
    return "sudo -S -p '' sh -lc " + quote_posix_shell_argument("exec </dev/null; " + remote_command);
}

std::string host_acknowledgement_message(const std::optional<std::string>& ssh_target) {
    if (ssh_target)
        return "Sending this message runs this agent's configured command on " + *ssh_target +
               ", with the reach of the account that reaches it, and you have not acknowledged that machine yet. "
               "Open Teams, read what a run started there is allowed to do, and acknowledge " +
               *ssh_target + " once. We ask once per machine and never ask again.";
    return "Sending this message runs this agent's configured command on this computer, with the reach of the "
           "account that started ORVEL, and you have not acknowledged this machine yet. Open Teams, read what a run "
           "started here is allowed to do, and acknowledge this computer once. We ask once per machine and never "
           "ask again.";
}

}  // namespace orvel
