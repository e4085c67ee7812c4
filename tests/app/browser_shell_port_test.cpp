/*
 * Checks how the browser shell's port is remembered in a file, read back and reported when it
 * cannot be bound. Each odd record, such as a FIFO, an endless device or a link, is read in a
 * forked child, which sends its answer through a pipe so that the parent can give up on it. The
 * replacement test then writes a port over a FIFO and reads it in this process, and the last test
 * pins the wording printed for each bind error.
 */
#include "app/browser_shell_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "platform/shell/browser_shell.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// What a read of the record gave, or why it gave nothing back: a read that
// blocks or runs the memory out must fail the case, never hang the suite.
struct ReadOutcome {
    // Tells a read that found no port from a read that failed; port is empty in both.
    bool returned = false;
    std::optional<std::uint16_t> port;
    std::string failure;
};

// The read runs in a child with its memory capped; the parent waits for its
// answer with the shared patience and kills it when none comes.
ReadOutcome read_in_child(const fs::path& root) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return {.failure = "no pipe"};
    const pid_t child = ::fork();
    if (child < 0) return {.failure = "no child"};
    if (child == 0) {
        ::close(answer[0]);
        // 256 << 20 is 268435456 bytes, or 256 MiB. A read that keeps growing its buffer then
        // fails to allocate and leaves through the catch with status 3.
        rlimit memory{256L << 20, 256L << 20};
        ::setrlimit(RLIMIT_DATA, &memory);
        // Nothing may unwind into the test framework's copy in the child.
        try {
            const auto port = read_browser_shell_port(root);
            // "none" is sent for an empty result, so that silence on the pipe can only mean a
            // failed child.
            const std::string text = port ? std::to_string(*port) : "none";
            (void)!::write(answer[1], text.data(), text.size());
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(answer[1]);
    // The parent has closed its own write end above; otherwise the pipe would keep a writer and
    // the read below would not see the end after the child exits.
    std::string text;
    bool closed = false;
    const bool answered = testing::wait_until([&] {
        pollfd ready{answer[0], POLLIN, 0};
        // Waits 50 ms at most, so that control returns to wait_until and its time limit is
        // checked.
        if (::poll(&ready, 1, 50) <= 0) return false;
        char chunk[32];
        const auto got = ::read(answer[0], chunk, sizeof chunk);
        if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
        // Data alone does not finish the wait: the text is complete only when the read gives 0 at
        // the end of the pipe. An error ends it too.
        closed = got <= 0;
        return closed;
    });
    ::close(answer[0]);
    // Comes before waitpid, which would otherwise block on a child that is stuck in its read.
    if (!answered) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!answered) return {.failure = "the read did not return"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        return {.failure = "the read ended the process (status " + std::to_string(status) + ")"};
    if (text == "none") return {.returned = true};
    // The child printed a 16-bit value, so the conversion and the cast lose nothing.
    return {.returned = true, .port = static_cast<std::uint16_t>(std::stoi(text))};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct RecordCase {
    const char* name;
    // Gets the record's path and a second path outside the system folder, for a link to point at.
    // It may leave both untouched, as "no record" does.
    std::function<void(const fs::path& record, const fs::path& beside)> make;
    std::optional<std::uint16_t> port;
};

TEST(BrowserShellPortRecord, OnlyASmallRegularFileIsRead) {
    // "sixteen bytes" is 4 digits, 11 spaces and a newline and is accepted; "oversize" is 44 bytes
    // and is refused although it starts with a valid port. 70000 is above 65535, the largest port.
    const RecordCase cases[] = {
        {"the record", [](auto& record, auto&) { write_text(record, "8123\n"); }, 8123},
        {"spaces around", [](auto& record, auto&) { write_text(record, " 8123 \n"); }, 8123},
        {"sixteen bytes", [](auto& record, auto&) { write_text(record, "8123" + std::string(11, ' ') + "\n"); }, 8123},
        {"no record", [](auto&, auto&) {}, std::nullopt},
        {"empty", [](auto& record, auto&) { write_text(record, ""); }, std::nullopt},
        {"not a port", [](auto& record, auto&) { write_text(record, "70000\n"); }, std::nullopt},
        {"port zero", [](auto& record, auto&) { write_text(record, "0\n"); }, std::nullopt},
        {"garbage", [](auto& record, auto&) { write_text(record, "port\n"); }, std::nullopt},
        {"digits and garbage", [](auto& record, auto&) { write_text(record, "81a3\n"); }, std::nullopt},
        {"oversize", [](auto& record, auto&) { write_text(record, "8123" + std::string(40, ' ')); }, std::nullopt},
        {"large", [](auto& record, auto&) { write_text(record, std::string(1 << 20, '7')); }, std::nullopt},
        {"a directory", [](auto& record, auto&) { fs::create_directory(record); }, std::nullopt},
        {"a FIFO", [](auto& record, auto&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, std::nullopt},
        {"a link to /dev/zero", [](auto& record, auto&) { fs::create_symlink("/dev/zero", record); }, std::nullopt},
        {"a link to a record",
         [](auto& record, auto& beside) {
             // The target holds a valid record, so the refusal can only come from the link itself.
             write_text(beside, "8123\n");
             fs::create_symlink(beside, record);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no record is left over from the one before.
        testing::TempFolder folder;
        fs::create_directories(folder.path() / "system");
        c.make(browser_shell_port_record(folder.path()), folder.path() / "elsewhere");
        const auto outcome = read_in_child(folder.path());
        EXPECT_TRUE(outcome.returned) << outcome.failure;
        // A failed read also has an empty port, which would look like a pass in the cases that
        // expect none.
        if (outcome.returned) {
            EXPECT_EQ(outcome.port, c.port);
        }
    }
}

TEST(BrowserShellPortRecord, ARecordThatIsNoFileIsReplacedByTheNewPort) {
    testing::TempFolder folder;
    fs::create_directories(folder.path() / "system");
    const auto record = browser_shell_port_record(folder.path());
    // A plain open of a FIFO waits for the other end, and nothing opens it here, so neither call
    // below may simply open the record as it stands.
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    ASSERT_TRUE(remember_browser_shell_port(folder.path(), 8123));
    // Looks at the entry itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(read_browser_shell_port(folder.path()), 8123);
}

TEST(BrowserShellPortTakenLine, SaysWhyThePortCouldNotBeHad) {
    struct Case {
        // The errno value of the failed bind; its system text appears in the line unless it is
        // EADDRINUSE.
        int bind_error;
        bool held_by_this_program;
        std::string why;
    };
    const Case cases[] = {
        {EADDRINUSE, false,
         "is taken by another program; using port 8200. Do not use a tab still open at port 8123: what answers there "
         "is not ORVEL OS. Close it and open the address printed for port 8200"},
        {EADDRINUSE, true, "is held by another copy of ORVEL OS that is still running"},
        {EACCES, false, "could not be used (Permission denied)"},
        // A copy can only hold a port that is in use.
        {EACCES, true, "could not be used (Permission denied)"},
        {EADDRNOTAVAIL, false, "could not be used (Cannot assign requested address)"},
    };
    // The first row already names the new port within its reason, so the common "; using port
    // 8200" is added for the others only.
    for (const auto& c : cases)
        EXPECT_EQ(platform::browser_shell_port_taken_line(8123, 8200, c.bind_error, c.held_by_this_program),
                  "ORVEL OS browser shell: port 8123, which this workspace used before, " + c.why +
                      (c.why.starts_with("is taken") ? "" : "; using port 8200") +
                      ". The page starts without the settings it kept at the old address.")
            << c.bind_error;
}

}  // namespace
}  // namespace orvel
