#pragma once
// The command line that hands a message to an agent's runtime, and how it runs
// on the agent's machine.
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// Every "{message}" of the template replaced by the message as one quoted
// word; without the placeholder, a space and the word appended.
std::string build_agent_message_command(std::string_view message_command, std::string_view message);

// "cd <folder> && <command>" with a working folder, else the command alone.
std::string remote_agent_command(const std::optional<std::string>& working_folder, const std::string& command);

// The remote command under sudo: the password, read by sudo from standard input
// without a prompt, is the only input the command line carries; the command
// itself starts with its standard input closed, so a sudo that needs no
// password never hands it the password line.
std::string sudo_agent_command(const std::string& remote_command);

// The two refusals when the host was never acknowledged for dispatch.
std::string host_acknowledgement_message(const std::optional<std::string>& ssh_target);

}  // namespace orvel
