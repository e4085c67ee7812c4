#pragma once
// Commands run on an attached machine through the ssh client, for the vault
// folder that lives there.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct SshCommandOutput {
    std::string standard_output;
    bool success = false;
    std::string standard_error;  // trimmed
};

// A hung remote command ends here instead of blocking its command for ever.
inline constexpr std::chrono::seconds kVaultSshCommandTimeout{120};

// The text as one single-quoted POSIX shell word; a quote inside becomes '"'"'.
std::string quote_posix_shell_argument(std::string_view text);

// ssh -o BatchMode=yes -o ConnectTimeout=8 -o NumberOfPasswordPrompts=0
// -o StrictHostKeyChecking=accept-new <target> <command>. Output as text with
// bad UTF-8 replaced, trimmed. Start failure: "Unable to run ssh for <target>: <error>".
Result<SshCommandOutput> run_ssh_command(std::string_view target, std::string_view command);
// The same, with the standard output kept whole (file reads and listings).
Result<SshCommandOutput> run_ssh_command_bytes(std::string_view target, std::string_view command);
// The same as run_ssh_command, with the bytes as the command's standard input.
Result<SshCommandOutput> run_ssh_command_with_input(std::string_view target, std::string_view command,
                                                    std::string_view input);

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_vault_text(std::string_view bytes);

}  // namespace orvel
