#include "agents/command_runners.h"

#include <array>
#include <utility>

#include "core/process_exit.h"
#include "core/shell_single_quote.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/process.h"

namespace orvel {

namespace {

enum class Stage { start, input, collect };

// Why a call failed, in the words each runner reports.
struct RunnerTexts {
    std::string start;    // "Unable to run ssh for <target>: "
    std::string collect;  // "Unable to collect ssh output for <target>: "
    std::string input;    // "Unable to write stdin for ssh <target>: "
    std::string no_answer;
};

std::string duration_text(std::chrono::milliseconds span) {
    const auto count = span.count();
    if (count % 1000 != 0) return std::to_string(count) + " milliseconds";
    return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMebibyte = std::size_t{1} << 20;
    if (bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The cause alone: run_process words its failures "Unable to start <program>: <cause>".
std::string cause_of(const std::string& error, const std::string& program, Stage& stage) {
    for (const auto& [lead, at] : {std::pair{"Unable to start " + program + ": ", Stage::start},
                                   std::pair{"Unable to write stdin for " + program + ": ", Stage::input},
                                   std::pair{"Unable to watch " + program + ": ", Stage::collect}})
        if (error.starts_with(lead)) {
            stage = at;
            return error.substr(lead.size());
        }
    stage = Stage::start;
    return error;
}

// Keeps each stream up to the cap; past it the group is ended and the call fails,
// so a command that prints without end costs at most the cap in memory.
struct CappedStream {
    std::string bytes;
    bool overflowed = false;
};

Result<SshCommandOutput> run_capped(platform::ProcessSpec spec, const RunnerTexts& texts, bool trim_output,
                                    bool distinct_collect, const CommandRunnerLimits& limits) {
    std::array<CappedStream, 2> streams;
    platform::CancelToken over_cap;
    const auto keep = [&limits, over_cap](CappedStream& stream) {
        return [&stream, &limits, over_cap](std::string_view chunk) {
            if (stream.overflowed) return;
            if (chunk.size() > limits.stream_cap - stream.bytes.size()) {
                stream.overflowed = true;
                over_cap.cancel();
                return;
            }
            stream.bytes.append(chunk);
        };
    };
    spec.on_stdout = keep(streams[0]);
    spec.on_stderr = keep(streams[1]);
    spec.cancel = over_cap;
    spec.timeout = limits.deadline;
    const std::string program = spec.argv.front();
    // A call that waits on the other machine does not hold a quit up.
    const StopAtExit stop_at_exit([over_cap] { over_cap.cancel(); });
    auto result = platform::run_process(spec);
    if (!result) {
        Stage stage = Stage::start;
        std::string cause = cause_of(result.error(), program, stage);
        if (stage == Stage::input) return fail(texts.input + cause);
        return fail((stage == Stage::collect && distinct_collect ? texts.collect : texts.start) + cause);
    }
    for (const auto& [stream, name] : {std::pair{&streams[0], "standard output"}, std::pair{&streams[1], "standard error"}})
        if (stream->overflowed)
            return fail((distinct_collect ? texts.collect : texts.start) + name + " exceeded " +
                        size_text(limits.stream_cap));
    SshCommandOutput output;
    output.standard_output = lossy_utf8_text(streams[0].bytes);
    if (trim_output) output.standard_output = std::string(trim_unicode_whitespace(output.standard_output));
    output.standard_error = std::string(trim_unicode_whitespace(lossy_utf8_text(streams[1].bytes)));
    if (result->timed_out)
        output.standard_error += (output.standard_error.empty() ? "" : "\n") + texts.no_answer + " within " +
                                 duration_text(limits.deadline);
    output.success = result->succeeded();
    output.exit_code = result->exit_code;
    output.term_signal = result->term_signal;
    return output;
}

enum class InputUse { whole, may_go_unread };

Result<SshCommandOutput> run_ssh(std::string_view target, std::string_view command, std::optional<std::string> input,
                                 bool trim_output, const CommandRunnerLimits& limits,
                                 InputUse input_use = InputUse::whole) {
    const std::string target_text(target);
    const RunnerTexts texts{.start = "Unable to run ssh for " + target_text + ": ",
                            .collect = "Unable to collect ssh output for " + target_text + ": ",
                            .input = "Unable to write stdin for ssh " + target_text + ": ",
                            .no_answer = "ssh gave no answer"};
    // Callers validate their targets; one read as an option ("-oProxyCommand=...")
    // would still run a local program, so it never reaches the client.
    if (target_text.starts_with("-"))
        return fail(texts.start + "SSH target cannot start with an option. Use a host alias from your SSH config.");
    platform::ProcessSpec spec;
    spec.argv = {"ssh", "-o", "BatchMode=yes",
                 "-o", "ConnectTimeout=8",
                 "-o", "NumberOfPasswordPrompts=0",
                 "-o", "StrictHostKeyChecking=accept-new",
                 target_text, std::string(command)};
    const bool with_input = input.has_value();
    spec.stdin_text = std::move(input);
    // A remote write that got part of its content must not be taken for a saved file.
    spec.fail_on_stdin_write_error = with_input && input_use == InputUse::whole;
    return run_capped(std::move(spec), texts, trim_output, with_input, limits);
}

}  // namespace

std::string lossy_utf8_text(std::string_view bytes) {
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

std::string describe_exit_status(const SshCommandOutput& output) {
    if (output.term_signal) return "signal: " + std::to_string(*output.term_signal);
    return "exit code: " + std::to_string(output.exit_code.value_or(-1));
}

std::string quote_posix_shell_argument(std::string_view text) { return shell_single_quote(text, "'\"'\"'"); }

std::string classify_ssh_failure(std::string_view error_output) {
    struct Row {
        std::array<std::string_view, 4> fragments;
        std::string_view category;
    };
    static constexpr std::array<Row, 4> kRows{{
        {{"permission denied", "publickey", "authentication"}, "auth failed"},
        {{"could not resolve", "name or service not known", "no such host"}, "host unresolved"},
        {{"connection timed out", "operation timed out", "connection refused", "no route to host"},
         "host unreachable"},
        {{"host key verification failed"}, "host key rejected"},
    }};
    const std::string lowered = unicode_lowercase(error_output);
    for (const auto& row : kRows)
        for (const auto fragment : row.fragments)
            if (!fragment.empty() && lowered.find(fragment) != std::string::npos) return std::string(row.category);
    return "ssh failed";
}

Result<SshCommandOutput> run_ssh_command(std::string_view target, std::string_view command,
                                         const CommandRunnerLimits& limits) {
    return run_ssh(target, command, std::nullopt, true, limits);
}

Result<SshCommandOutput> run_ssh_command_bytes(std::string_view target, std::string_view command,
                                               const CommandRunnerLimits& limits) {
    return run_ssh(target, command, std::nullopt, false, limits);
}

Result<SshCommandOutput> run_ssh_command_with_input(std::string_view target, std::string_view command,
                                                    std::string_view input, const CommandRunnerLimits& limits) {
    return run_ssh(target, command, std::string(input), true, limits);
}

Result<SshCommandOutput> run_ssh_sudo_command(std::string_view target, std::string_view command,
                                              std::string_view password_line, const CommandRunnerLimits& limits) {
    return run_ssh(target, command, std::string(password_line), true, limits, InputUse::may_go_unread);
}

Result<SshCommandOutput> run_local_shell_command(const std::optional<std::filesystem::path>& working_folder,
                                                 std::string_view text, const CommandRunnerLimits& limits) {
    const RunnerTexts texts{.start = "Unable to run local command: ",
                            .collect = "Unable to run local command: ",
                            .no_answer = "the command gave no answer"};
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", std::string(text)};
    if (working_folder) spec.working_directory = *working_folder;
    return run_capped(std::move(spec), texts, true, false, limits);
}

Result<SshCommandOutput> run_local_program(std::vector<std::string> argv, const CommandRunnerLimits& limits) {
    if (argv.empty()) return fail("Unable to run local command: no program given");
    const RunnerTexts texts{.start = "Unable to run local command: ",
                            .collect = "Unable to run local command: ",
                            .no_answer = "the command gave no answer"};
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    return run_capped(std::move(spec), texts, true, false, limits);
}

}  // namespace orvel
