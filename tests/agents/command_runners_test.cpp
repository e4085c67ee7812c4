#include "agents/command_runners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A folder first on PATH whose "ssh" records its arguments, one per NUL-ended
// entry, then runs the last one (the remote command) with sh here.
class CommandRunners : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = folder_.path() / "bin";
        std::filesystem::create_directories(bin_);
        std::ofstream(bin_ / "ssh") << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << (folder_.path() / "argv").string()
                                    << "'\nfor last; do :; done\nexec sh -c \"$last\"\n";
        std::filesystem::permissions(bin_ / "ssh", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    std::vector<std::string> recorded_argv() const {
        std::ifstream in(folder_.path() / "argv", std::ios::binary);
        std::vector<std::string> argv;
        std::string entry;
        while (std::getline(in, entry, '\0')) argv.push_back(entry);
        return argv;
    }

    testing::TempFolder folder_;
    std::filesystem::path bin_;
    testing::ScopedEnvironment environment_;
};

TEST_F(CommandRunners, SshGetsExactlyTheTenArgumentsWithTheTargetAndCommandUnchanged) {
    const std::string command = "printf '%s' \"a  b\"; true";
    ASSERT_TRUE(run_ssh_command("user@host.example", command));
    EXPECT_EQ(recorded_argv(),
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o",
                                        "NumberOfPasswordPrompts=0", "-o", "StrictHostKeyChecking=accept-new",
                                        "user@host.example", command}));
    ASSERT_TRUE(run_ssh_command_with_input("alias_1", "cat >/dev/null", "x"));
    EXPECT_EQ(recorded_argv().size(), 10u);
    EXPECT_EQ(recorded_argv()[8], "alias_1");
}

TEST_F(CommandRunners, OutputIsTrimmedExceptBytesStdoutAndBadUtf8BecomesReplacement) {
    auto text = run_ssh_command("h", "printf ' hello\\n'; printf '  oops \\n' >&2");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->standard_output, "hello");
    EXPECT_EQ(text->standard_error, "oops");
    EXPECT_TRUE(text->success);

    auto bytes = run_ssh_command_bytes("h", "printf '\\nhello\\n'; printf ' e \\n' >&2");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->standard_output, "\nhello\n");
    EXPECT_EQ(bytes->standard_error, "e");

    auto invalid = run_ssh_command_bytes("h", "printf '\\377\\376'");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->standard_output, "\xEF\xBF\xBD\xEF\xBF\xBD");

    auto failed = run_ssh_command("h", "echo 'no such file' >&2; exit 1");
    ASSERT_TRUE(failed) << "a non-zero exit is a record";
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->standard_error, "no such file");
}

TEST_F(CommandRunners, InputReachesTheCommandWholeAndEmptyInputIsAtOnceEndOfFile) {
    auto empty = run_ssh_command_with_input("h", "wc -c", "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->standard_output, "0");
    const std::string mebibyte(1 << 20, 'x');
    auto whole = run_ssh_command_with_input("h", "wc -c", mebibyte);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->standard_output, "1048576");
    // Without input the command's standard input is the null device, never this process's.
    auto none = run_ssh_command("h", "wc -c");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->standard_output, "0");
}

TEST_F(CommandRunners, ACommandThatStopsTakingInputIsEndedAndTheWriteReported) {
    const std::string input(8u << 20, 'x');
    // Left running, the command would sleep its 5 s out and answer success on part of the input.
    auto closed = run_ssh_command_with_input("user@h", "exec 0<&-; sleep 5", input);
    ASSERT_FALSE(closed) << "success " << closed->success;
    EXPECT_EQ(closed.error(), "Unable to write stdin for ssh user@h: Broken pipe");

    // A client that fails before it takes the input keeps its own words, for the failure classes.
    auto refused = run_ssh_command_with_input("user@h", "echo 'Connection refused' >&2; exit 255", input);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->exit_code, 255);
    EXPECT_EQ(classify_ssh_failure(refused->standard_error), "host unreachable");
}

// A sudo with cached or password-free rights never reads its password line: the
// command's own answer stands, where a file's content left unread is a failure.
TEST_F(CommandRunners, ASudoCommandThatLeavesItsPasswordLineUnreadAnswersForItself) {
    // Longer than a pipe holds, so the write meets the closed input every time.
    const std::string line(1u << 20, 'p');
    auto done = run_ssh_sudo_command("user@h", "exec 0<&-; echo ran", line + "\n");
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->standard_output, "ran");

    auto failed = run_ssh_sudo_command("user@h", "exec 0<&-; echo denied >&2; exit 1", line + "\n");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->standard_error, "denied");

    auto read = run_ssh_sudo_command("user@h", "IFS= read -r got; printf '%s' \"${#got}\"", "secret\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->standard_output, "6");
}

TEST_F(CommandRunners, StartFailuresNameTheTargetAndTheSystemsCause) {
    environment_.set("PATH", (folder_.path() / "empty").string());
    for (const auto& result : {run_ssh_command("h", "true"), run_ssh_command_bytes("h", "true"),
                               run_ssh_command_with_input("h", "true", "pw\n")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Unable to run ssh for h: No such file or directory");
    }
    // A target that reads as an option never reaches the client, even unvalidated.
    auto option = run_ssh_command("-oProxyCommand=touch x", "true");
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error(),
              "Unable to run ssh for -oProxyCommand=touch x: SSH target cannot start with an option. Use a host "
              "alias from your SSH config.");
}

TEST_F(CommandRunners, LocalCommandsRunWithShInTheWorkingFolder) {
    const auto work = folder_.path() / "work dir";
    std::filesystem::create_directories(work);
    auto here = run_local_shell_command(work, "pwd; exit 3");
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(here->standard_output, std::filesystem::canonical(work).string());
    EXPECT_FALSE(here->success);

    auto missing = run_local_shell_command(folder_.path() / "gone", "true");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Unable to run local command: No such file or directory");
}

TEST_F(CommandRunners, AHungCommandEndsAtTheDeadlineWithItNotedInStderr) {
    const auto started = std::chrono::steady_clock::now();
    // Five minutes of sleep: a run that waited for it shows far past the bound, which
    // leaves a loaded machine room beside the 1 s deadline.
    auto hung = run_ssh_command("h", "echo waiting >&2; exec sleep 300", {.deadline = 1s});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(hung) << hung.error();
    EXPECT_LT(took, 30s);
    EXPECT_FALSE(hung->success);
    EXPECT_EQ(hung->standard_error, "waiting\nssh gave no answer within 1 second");
    EXPECT_EQ(classify_ssh_failure(hung->standard_error), "ssh failed");

    auto local = run_local_shell_command(std::nullopt, "exec sleep 300", {.deadline = 1s});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->standard_error, "the command gave no answer within 1 second");
}

// The high-water mark of this process's resident memory since the last reset.
std::size_t resident_peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

TEST_F(CommandRunners, OutputPastTheCapFailsAndKeepsMemoryFlat) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = resident_peak_kib();
    auto flood = run_ssh_command("h", "head -c 100000000 /dev/zero");
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error(), "Unable to run ssh for h: standard output exceeded 16 MiB");
    auto flood_in = run_ssh_command_with_input("h", "cat >/dev/null; head -c 100000000 /dev/zero >&2", "x");
    ASSERT_FALSE(flood_in);
    EXPECT_EQ(flood_in.error(), "Unable to collect ssh output for h: standard error exceeded 16 MiB");
    auto local = run_local_shell_command(std::nullopt, "head -c 100000000 /dev/zero", {.stream_cap = 1000});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), "Unable to run local command: standard output exceeded 1000 bytes");
    // The cap and its decoding copies, far below the 100 MB that was offered. The address
    // checker keeps freed blocks resident in its quarantine, so only the plain build measures it.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(resident_peak_kib() - before, 64u * 1024);
#else
    (void)before;
#endif
}

TEST(CommandRunnerQuoting, QuotesEveryApostropheAsCloseQuoteOpen) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"'", "''\"'\"''"},
        {"it's", "'it'\"'\"'s'"},
        {"a b$`x`\n\\", "'a b$`x`\n\\'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_posix_shell_argument(text), quoted) << text;
    EXPECT_EQ(quote_posix_shell_argument("'").size(), 7u);
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

TEST(CommandRunnerQuoting, AThousandRandomTextsComeBackFromShByteForByte) {
    std::mt19937 random(60);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 48);
    std::vector<std::string> texts = {"a b$`x`\n'c", "''''", "\\'\"$(id)\""};
    while (texts.size() < 1000) {
        std::string text(static_cast<std::size_t>(length(random)), ' ');
        for (auto& c : text) c = static_cast<char>(byte(random) == 7 ? '\'' : byte(random));
        texts.push_back(std::move(text));
    }
    // Fifty words a shell, each printed as hex so no byte is lost to trimming or decoding.
    for (std::size_t first = 0; first < texts.size(); first += 50) {
        std::string script;
        std::string expected;
        for (std::size_t i = first; i < first + 50; ++i) {
            script += "printf %s " + quote_posix_shell_argument(texts[i]) + " | od -An -tx1 -v | tr -d ' \\n'; echo;";
            expected += hex_of(texts[i]) + "\n";
        }
        auto printed = run_local_shell_command(std::nullopt, script);
        ASSERT_TRUE(printed) << printed.error();
        ASSERT_TRUE(printed->success) << printed->standard_error;
        // The runner trims the output, empty texts at either end included.
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        while (!expected.empty() && expected.front() == '\n') expected.erase(0, 1);
        EXPECT_EQ(printed->standard_output, expected) << "texts from " << first;
    }
}

TEST(CommandRunnerClassification, TheFirstMatchingRowWinsWhateverTheCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"user@h: Permission denied (publickey).", "auth failed"},
        {"Authentication failed.", "auth failed"},
        {"ssh: Could not resolve hostname x: Name or service not known", "host unresolved"},
        {"no such host is known", "host unresolved"},
        {"ssh: connect to host x port 22: Connection refused", "host unreachable"},
        {"connect to host x port 22: Connection timed out", "host unreachable"},
        {"connect to host x: Operation timed out", "host unreachable"},
        {"connect to host x port 22: No route to host", "host unreachable"},
        {"Host key verification failed.", "host key rejected"},
        {"", "ssh failed"},
        {"kex_exchange_identification: read: Connection reset by peer", "ssh failed"},
        {"PERMISSION DENIED, then: Connection refused", "auth failed"},
        // Full Unicode lower-casing: a capital sigma or dotted I does not hide the fragment.
        {"\xCE\xA3 HOST KEY VERIFICATION FAILED", "host key rejected"},
        {"PUBL\xC4\xB0" "CKEY", "ssh failed"},
    };
    for (const auto& [text, category] : cases) EXPECT_EQ(classify_ssh_failure(text), category) << text;
}

}  // namespace
}  // namespace orvel
