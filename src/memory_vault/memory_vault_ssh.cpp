/*
 * Runs single commands on another machine through the local ssh program. The public run functions
 * differ in whether they send standard input and trim the output, and share run_vault_ssh for the
 * rest. Failing to start ssh gives an error Result, while a command that ran and failed gives an
 * output with success false, so callers have to check both.
 */
#include "memory_vault/memory_vault_ssh.h"

#include "core/text.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace orvel {

namespace {

Result<SshCommandOutput> run_vault_ssh(std::string_view target, std::string_view command,
                                       std::optional<std::string> input, bool trim_output) {
    const std::string target_text(target);
    // A target read as an option ("-oProxyCommand=...") would run a local program.
    if (target_text.starts_with("-"))
        return fail("Unable to run ssh for " + target_text + ": an SSH target cannot begin with \"-\"");
    platform::ProcessSpec spec;
    // Nobody can answer a prompt here, so BatchMode makes ssh fail instead of waiting for a
    // password. accept-new takes the key of a host not seen before but still refuses a changed
    // one.
    spec.argv = {"ssh", "-o", "BatchMode=yes",
                 "-o", "ConnectTimeout=8",
                 "-o", "NumberOfPasswordPrompts=0",
                 "-o", "StrictHostKeyChecking=accept-new",
                 target_text, std::string(command)};
    spec.stdin_text = std::move(input);
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVaultSshCommandTimeout);
    auto result = platform::run_process(spec);
    if (!result) return fail("Unable to run ssh for " + target_text + ": " + result.error());
    SshCommandOutput output;
    output.standard_output = lossy_vault_text(result->standard_output);
    if (trim_output) output.standard_output = std::string(trim_unicode_whitespace(output.standard_output));
    output.success = result->succeeded();
    std::string error = lossy_vault_text(result->standard_error);
    // Added before the trim, so the leading line break disappears when ssh itself printed no
    // error.
    if (result->timed_out)
        error += "\nssh gave no answer within " + std::to_string(kVaultSshCommandTimeout.count()) + " seconds";
    output.standard_error = std::string(trim_unicode_whitespace(error));
    return output;
}

}  // namespace

std::string lossy_vault_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto decoded = utf8::decode_at(bytes, at);
        if (decoded.valid) out.append(bytes.substr(at, decoded.length));
        else utf8::append(out, U'\uFFFD');
        at += decoded.length;
    }
    return out;
}

// A single quote cannot be escaped inside single quotes, so the text is closed, the quote is put
// in double quotes, and the text is reopened: it's becomes 'it'"'"'s'. Empty text gives '', which
// still counts as an argument.
std::string quote_posix_shell_argument(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\"'\"'";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

Result<SshCommandOutput> run_ssh_command(std::string_view target, std::string_view command) {
    return run_vault_ssh(target, command, std::nullopt, true);
}

// Leaves white space at both ends in place, which matters for file content, but invalid UTF-8 is
// still replaced.
Result<SshCommandOutput> run_ssh_command_bytes(std::string_view target, std::string_view command) {
    return run_vault_ssh(target, command, std::nullopt, false);
}

Result<SshCommandOutput> run_ssh_command_with_input(std::string_view target, std::string_view command,
                                                    std::string_view input) {
    return run_vault_ssh(target, command, std::string(input), true);
}

}  // namespace orvel
