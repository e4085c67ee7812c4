// orvel-os --browser-shell against what another local user could try: bodies sent
// with a wrong Host, heads trickled a byte at a time, a taken single-instance
// port, and a workspace others could read. All on loopback, with bounded counts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/loopback_ports.h"
#include "fixtures/wait_until.h"
#include "shell/browser_shell_app.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::BrowserShellApp;

fs::path shared_machine_root(std::string_view name) {
    auto root = fs::temp_directory_path() / ("orvel-shared-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon is part of the match, so a field whose name merely begins the same way is passed
    // over. std::stol skips the blanks after it and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(std::string(field) + ":")) return std::stol(line.substr(field.size() + 1));
    // -1 stands for a process that is gone or a field that is absent; a caller that subtracts
    // readings has to know the process still runs.
    return -1;
}

// The caller owns the descriptor and closes it; -1 means the connect failed and nothing is left
// open. The socket blocks, so a later send waits while the peer's buffers are full.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whatever arrives within the time, until the peer closes.
std::string read_for(int fd, std::chrono::milliseconds limit) {
    std::string text;
    // The limit covers the whole read, not each wait, so a peer that sends a little at a time
    // cannot stretch it. A peer that answers and keeps the connection open costs the full limit,
    // since only a close or an error ends the loop sooner.
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The deadline can pass between the loop's test and this line. A negative timeout would
        // make poll wait without end, so at least 1 ms is asked for.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) break;
        char chunk[4096];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// An app in its own folders, its single-instance port a free one of its own.
struct StartedApp {
    // A constructor cannot hold gtest's ASSERT macros, so a failed start is left for the test to
    // find: each one asserts that port is not 0 before it uses the app.
    explicit StartedApp(const fs::path& root, testing::AppEnvironment extra = {}) {
        auto environment = testing::own_folders_environment(root);
        environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(testing::free_loopback_port()));
        for (auto& variable : extra) {
            // An extra variable takes the place of a given one with the same name. With both in
            // the list, the one the app reads would depend on their order. The erase comes before
            // the move below, which empties variable.first.
            std::erase_if(environment, [&](const auto& given) { return given.first == variable.first; });
            environment.push_back(std::move(variable));
        }
        app = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, root);
        std::tie(port, token) = app->wait_ready();
    }
    std::unique_ptr<BrowserShellApp> app;
    std::uint16_t port = 0;
    std::string token;
};

// ORVEL_TEST_REQUIRE_KEYRING counts only as exactly "1"; then the tests run even with no session
// bus address, instead of being skipped. The null check comes first because a string_view cannot
// be made from a null pointer.
bool has_keyring() {
    const char* require = std::getenv("ORVEL_TEST_REQUIRE_KEYRING");
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") || (require && std::string_view(require) == "1");
}

// Each thread sends a head with a wrong Host, waits for the refusal, then pushes the body it
// announced. The app's memory is read from /proc before the threads start and after they end, so a
// body held in passing shows in the peak and one kept shows in the resident size.
TEST(BrowserShellSharedMachine, BodiesWithAWrongHostAreRefusedFromTheHeadAndNeverHeld) {
    auto root = shared_machine_root("bodies");
    StartedApp started(root);
    ASSERT_NE(started.port, 0) << started.app->standard_error();
    const pid_t pid = started.app->pid();
    const long rss_before = status_kb(pid, "VmRSS");
    const long peak_before = status_kb(pid, "VmHWM");

    constexpr int kConnections = 20;
    // One body is 64512 kB, just under the 65536 kB allowed below; two held at once are over it,
    // and all twenty come to about 1.29 million kB.
    constexpr std::size_t kBody = 63u * 1024 * 1024;
    // The threads share these two counters, hence the atomics. A thread that cannot connect
    // returns without counting, so the comparison with kConnections fails for it too.
    std::atomic<int> refused_before_body{0};
    std::atomic<std::size_t> body_bytes_taken{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < kConnections; ++i) {
        // The captures are references to this test's locals, so the threads have to be joined
        // before it returns. An ASSERT between here and the join would leave with joinable
        // threads, which ends the whole test program.
        attackers.emplace_back([&] {
            int fd = connect_loopback(started.port);
            if (fd < 0) return;
            // The token is the right one, so the Host is what the refusal turns on. The blank line
            // completes the head, and Content-Length promises a body that has not been sent when
            // the answer is read.
            const std::string head = "POST /__orvel/ipc HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " +
                                     started.token + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // The answer comes before any of the body is sent.
            if (read_for(fd, testing::kPatience).starts_with("HTTP/1.1 403 ")) refused_before_body.fetch_add(1);
            // Then the body is pushed anyway: the app must neither buffer nor keep it.
            std::vector<char> chunk(1024 * 1024, 'x');
            // Counts what the socket accepted, which may be more than the app read. Once the app
            // has closed its end a send fails and the loop stops; MSG_NOSIGNAL makes that an error
            // return instead of a SIGPIPE that would end the test program.
            std::size_t sent = 0;
            while (sent < kBody) {
                // A send may take part of a chunk, so the remainder is worked out again each time
                // and the total cannot pass the announced length.
                auto n = ::send(fd, chunk.data(), std::min(chunk.size(), kBody - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            body_bytes_taken.fetch_add(sent);
            ::close(fd);
        });
    }
    for (auto& attacker : attackers) attacker.join();
    const long rss_after = status_kb(pid, "VmRSS");
    const long peak_after = status_kb(pid, "VmHWM");
    std::printf("[figures] RSS %ld kB -> %ld kB, peak %ld kB -> %ld kB, %d of %d refused before the body, "
                "%zu body bytes accepted by the socket in all\n",
                rss_before, rss_after, peak_before, peak_after, refused_before_body.load(), kConnections,
                body_bytes_taken.load());
    EXPECT_EQ(refused_before_body.load(), kConnections);
    // The peak never falls, so what start-up needed counts here as well: from 40000 kB resident, a
    // peak of 90000 kB is a rise of 50000 and passes, while 110000 kB is a rise of 70000 and
    // fails.
    EXPECT_LT(peak_after - rss_before, 64 * 1024) << "kB";
    // Had the app ended, status_kb would give -1 and both limits would hold; the call that follows
    // is what shows it still runs.
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB";
    // Still serving.
    EXPECT_EQ(started.app->call({{"cmd", "read_workspace_repair_status"}})["ok"], true);
    EXPECT_EQ(started.app->stop(), 0);
    fs::remove_all(root);
}

// One thread does everything in rounds of a second: a byte on each open connection, in the third
// round a proper call that is timed, then a wait for closes until the round is over. How long each
// connection lasted is sorted out after the rounds.
TEST(BrowserShellSharedMachine, TrickledHeadsNeitherStarveACallNorOutliveTheirDeadline) {
    auto root = shared_machine_root("slow");
    StartedApp started(root);
    ASSERT_NE(started.port, 0) << started.app->standard_error();

    constexpr int kSlow = 140;
    // The head has no blank line at its end and is longer than the 30 bytes the rounds can send,
    // so it stays unfinished throughout. The request line with its line break takes 28 bytes; the
    // last round gets as far as "Ho" of the Host header.
    const std::string head = "POST /__orvel/ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started.port) +
                             "\r\nX-Filler: " + std::string(100, 'a');
    // fd stays -1 when the connect failed, and lasted stays empty while the connection is open.
    // Together they tell the loops below which connections still take part.
    struct Slow {
        int fd = -1;
        Clock::time_point opened;
        std::optional<Clock::duration> lasted;
    };
    std::vector<Slow> slow(kSlow);
    for (auto& connection : slow) {
        connection.fd = connect_loopback(started.port);
        connection.opened = Clock::now();
    }
    std::optional<Clock::duration> call_took;
    std::optional<nlohmann::json> answer;
    // Rounds are timed from this one start, so a late round does not push back the rest. If the
    // call in round 2 returns at 4.5 s, rounds 2 and 3 end without waiting and round 4 waits until
    // 5 s.
    const auto began = Clock::now();
    // Long enough for every head to meet its 10 s deadline on a loaded machine; the
    // seconds after the last close pass at once.
    for (int second = 0; second < 30; ++second) {
        for (auto& connection : slow) {
            if (connection.fd < 0 || connection.lasted) continue;
            // A failed send is one of two ways a close is noticed; the poll below is the other,
            // and usually sees it sooner.
            if (::send(connection.fd, head.data() + second % head.size(), 1, MSG_NOSIGNAL) != 1)
                connection.lasted = Clock::now() - connection.opened;
        }
        // By now each open connection has sent up to three bytes and the 10 s deadline is still
        // well off, so the call has to be served beside them. It runs in this same thread: a close
        // during it is noticed, and timed, only after it returns.
        if (second == 2) {
            const auto asked = Clock::now();
            answer = started.app->call({{"cmd", "read_workspace_repair_status"}}, testing::kPatience);
            call_took = Clock::now() - asked;
        }
        // A byte a second on every one still open; closes noticed as they come.
        const auto next = began + std::chrono::seconds(second + 1);
        while (Clock::now() < next) {
            // Built anew on each pass, because a connection that has ended stays readable and
            // would make poll return at once, over and over. owners[i] belongs to polls[i], and
            // the pointers hold because slow is not resized after it is filled.
            std::vector<pollfd> polls;
            std::vector<Slow*> owners;
            for (auto& connection : slow)
                if (connection.fd >= 0 && !connection.lasted) {
                    polls.push_back({connection.fd, POLLIN, 0});
                    owners.push_back(&connection);
                }
            // With none open there is nothing to wait for, so this round and the ones after it end
            // at once.
            if (polls.empty()) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            if (::poll(polls.data(), polls.size(), static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (!polls[i].revents) continue;
                char byte;
                // Zero is a close and -1 a reset. An answer sent ahead of the close is read a byte
                // at a time over several passes, so the connection counts as ended when its stream
                // does, not when the answer starts.
                if (::recv(polls[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) owners[i]->lasted = Clock::now() - owners[i]->opened;
            }
        }
    }
    int closed = 0, at_deadline = 0, made_room = 0, never_opened = 0;
    double longest = 0;
    for (auto& connection : slow) {
        if (connection.fd < 0) {
            ++never_opened;
            continue;
        }
        ::close(connection.fd);
        // Still open after the last round: it is counted nowhere, so closed falls short of kSlow
        // and the check below fails.
        if (!connection.lasted) continue;
        ++closed;
        const double seconds = std::chrono::duration<double>(*connection.lasted).count();
        longest = std::max(longest, seconds);
        // One second below the deadline, to allow for timing: 9.4 s counts as reaching it, 3 s as
        // closed early to make room.
        if (seconds >= 9.0) ++at_deadline;
        else ++made_room;
    }
    // -1 would pass the time limit below, so the assertion that there is an answer has to come
    // before it.
    const double call_seconds = call_took ? std::chrono::duration<double>(*call_took).count() : -1;
    std::printf("[figures] call answered in %.3f s beside %d trickled heads; %d closed (%d at the 10 s deadline, "
                "%d earlier to make room), longest %.2f s, %d not connected\n",
                call_seconds, kSlow, closed, at_deadline, made_room, longest, never_opened);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    // Starved, the call would wait for the heads' 10 s deadline to free a place.
    EXPECT_LT(call_seconds, 6.0);
    EXPECT_EQ(never_opened, 0);
    EXPECT_EQ(closed, kSlow) << "every trickled head ends";
    EXPECT_GT(at_deadline, 0);
    EXPECT_LE(longest, 20.0);
    EXPECT_EQ(started.app->stop(), 0);
    fs::remove_all(root);
}

// The test listens on a port and does not accept, so the app's connection is taken up by the
// kernel and then gets no answer. The app must give up by itself, with a plain sentence and
// without a ready line.
TEST(BrowserShellSharedMachine, APortHeldByAnotherProgramIsSaidPlainlyAndEndsTheStart) {
    auto root = shared_machine_root("squatted");
    // This test program holds the port: another program, as far as the app can tell.
    int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back. The
    // socket stays open until the app has ended; closed sooner, the port would be free for the app
    // to take.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    auto environment = testing::own_folders_environment(root);
    environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port));
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=");
        // The "=" is part of the match, so replacing HOME drops "HOME=/root" and keeps
        // "HOMEPAGE=x".
        for (const auto& [name, value] : environment) replaced = replaced || text.starts_with(name + "=");
        if (!replaced) variables.emplace_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    // These pointers lead into the strings of variables, which must not change from here until the
    // spawn. The list ends with a null pointer, as posix_spawn expects.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Both files lie beside the workspace folder, not in it, so they do not upset the check that
    // no workspace was made. Files also spare the test from draining pipes while the app runs.
    const fs::path out = root / "app.stdout", err = root / "app.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {ORVEL_OS_EXECUTABLE, "--browser-shell", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, ORVEL_OS_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int wait_status = 0;
    // With WNOHANG waitpid gives 0 while the app runs and its id once it has ended. That call also
    // reaps it, so the id must not be signalled or waited for afterwards; the branch below is for
    // an app that is still running.
    const bool ended = testing::wait_until([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(squatter);
    // Placed after the kill and the close, so that a failure here leaves no process and no held
    // port behind.
    ASSERT_TRUE(ended) << "the app must end by itself";
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    auto read_file = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(WIFEXITED(wait_status));
    // An end by signal is turned into -1, which would pass this check; the WIFEXITED check before
    // it rules that out.
    EXPECT_NE(status, 0);
    // The whole of standard error is compared, so one more line of any kind fails the test.
    EXPECT_EQ(read_file(err), "ORVEL OS could not take its single-instance port 127.0.0.1:" + std::to_string(port) +
                                  " (held by another program); set ORVEL_SINGLE_INSTANCE_PORT to a free port.\n");
    EXPECT_EQ(read_file(out), "") << "no ready line";
    EXPECT_FALSE(fs::exists(root / "workspace")) << "nothing is created";
    std::printf("[figures] squatted port: exit status %d\n", status);
    fs::remove_all(root);
}

// The defaults describe an app that could not be started: not ended, status -1, no output.
struct EndedApp {
    bool ended = false;
    int status = -1;
    std::string out, err;
};

// orvel-os --browser-shell on its own folders and this single-instance port, run
// to its end (killed when it does not end by itself).
EndedApp run_app_to_its_end(const fs::path& root, std::uint16_t port) {
    // root has to exist already, since the output files are opened straight in it. Failures come
    // back in the result rather than as assertions, because gtest's ASSERT macros need a function
    // that returns void.
    auto environment = testing::own_folders_environment(root);
    environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port));
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=");
        for (const auto& [name, value] : environment) replaced = replaced || text.starts_with(name + "=");
        if (!replaced) variables.emplace_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const fs::path out = root / "app.stdout", err = root / "app.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {ORVEL_OS_EXECUTABLE, "--browser-shell", nullptr};
    pid_t pid = -1;
    EndedApp ended;
    // The result is kept so that the file actions are destroyed on the failing path as well.
    const int spawned = posix_spawn(&pid, ORVEL_OS_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return ended;
    int wait_status = 0;
    ended.ended = testing::wait_until([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; });
    if (!ended.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ended.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    auto read_file = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Read once the app has been reaped, so what it wrote is complete; a file that cannot be
    // opened reads as empty.
    ended.out = read_file(out);
    ended.err = read_file(err);
    return ended;
}

// Another program on the port in ways a bind of 127.0.0.1 meets: listening on
// every address and never answering, bound there and never listening, or of
// another user and answering as this program would, with an address of its own.
// Nothing of it is believed: the start says the port is held, ends, and prints
// no address.
TEST(BrowserShellSharedMachine, AnyOtherProgramOnThePortIsSaidPlainlyAndNothingItSaysIsBelieved) {
    // Listening without accepting lets a connection succeed and then stay silent. The host is
    // argv[1] because Python puts "-c" in argv[0], and a colon in it selects IPv6. The sleep just
    // keeps the port held until the test kills the program.
    const std::string never_answers = R"(
import os, socket, sys, time
family, host = (socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET), sys.argv[1]
s = socket.socket(family)
s.bind((host, 0))
s.listen(8)
# One write: the test closes its end once it has the line, and a second
# write after that would end this program on a broken pipe.
os.write(1, b'ready %d\n' % s.getsockname()[1])
time.sleep(600)
)";
    // Without a listen, a connection to the port is refused although the address is in use, so a
    // refused connection does not mean the port is free.
    const std::string bound_never_listening = R"(
import os, socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], 0))
os.write(1, b'ready %d\n' % s.getsockname()[1])
time.sleep(600)
)";
    // The reply claims that a copy is running, has taken the launch over and can be reached at the
    // address it gives. If the app believed it, that address could turn up in its output, which
    // must stay empty. The timeout and the caught OSError keep the program serving further
    // connections.
    const std::string answers_as_this_program = R"(
import json, os, socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen(8)
os.write(1, b'ready %d\n' % s.getsockname()[1])
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        c.recv(4096)
        c.sendall((json.dumps({'program': 'ORVEL OS', 'pid': os.getpid(), 'state': 'running', 'handedOver': True,
                               'address': 'ORVEL OS browser shell: http://127.0.0.1:9/?token=not-the-apps'}) + '\n').encode())
    except OSError:
        pass
    c.close()
)";
    // run_as is put in front of the Python command, and empty means the test's own user. The
    // setpriv case needs the right to change users; without it no ready line arrives and the
    // assertion on that line fails.
    const struct {
        std::string_view name;
        std::vector<std::string> run_as;
        const std::string& script;
        std::string host;
    } cases[] = {
        {"every IPv4 address, never answering", {}, never_answers, "0.0.0.0"},
        {"every IPv6 address, never answering", {}, never_answers, "::"},
        {"bound on the address, never listening", {}, bound_never_listening, "127.0.0.1"},
        {"another user's program answering as this one",
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, answers_as_this_program, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto root = shared_machine_root("other-program");
        std::vector<const char*> argv;
        for (const auto& part : c.run_as) argv.push_back(part.c_str());
        // The program takes a port the kernel gives it, so no other test's server
        // on this machine can take it first.
        for (const char* part : {"/usr/bin/python3", "-c", c.script.c_str(), c.host.c_str()}) argv.push_back(part);
        argv.push_back(nullptr);
        // The port number comes back through this pipe. The parent closes its own write end before
        // it reads, so a program that dies early gives an end of file instead of a read that waits
        // for good.
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        pid_t other = -1;
        ASSERT_EQ(posix_spawnp(&other, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // Zero-filled and read one byte short, so the text is terminated however much arrives.
        // Nothing read leaves it empty, and the check for "ready " fails.
        char line[32] = {};
        (void)::read(ready[0], line, sizeof line - 1);
        ::close(ready[0]);
        ASSERT_EQ(std::string_view(line).substr(0, 6), "ready ");
        // "ready 40123" and its line break give "40123", used as the number to start the app with
        // and as text in the expected sentence.
        const std::string port_text(line + 6, std::strcspn(line + 6, "\n"));
        const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
        // The other program is killed only after this returns, so it holds the port for the app's
        // whole run.
        const auto app = run_app_to_its_end(root, port);
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        EXPECT_TRUE(app.ended) << "the app must end by itself: " << app.err;
        EXPECT_EQ(app.status, 1) << app.err;
        EXPECT_EQ(app.err, "ORVEL OS could not take its single-instance port 127.0.0.1:" + port_text +
                               " (held by another program); set ORVEL_SINGLE_INSTANCE_PORT to a free port.\n");
        EXPECT_EQ(app.out, "") << "no address, the app's or the other program's";
        EXPECT_FALSE(fs::exists(root / "workspace")) << "nothing is created";
        fs::remove_all(root);
    }
}

// lstat looks at a link itself, not at what it points to. The mask keeps the setuid, setgid and
// sticky bits, so an extra one makes a mode differ. 0 for a missing path matches neither 0700 nor
// 0600.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}
mode_t mode_of_top(const fs::path& path) { return mode_of(path); }

// Every folder of the tree 0700 and every file 0600, but what a project folder holds.
std::vector<std::string> open_to_others(const fs::path& top, std::size_t* checked = nullptr) {
    std::vector<std::string> open;
    // The walk below starts with what is inside top, so top is checked on its own. Modes are
    // listed in decimal: 0755 appears as 493 and 0644 as 420.
    if (mode_of_top(top) != 0700) open.push_back(". " + std::to_string(mode_of_top(top)));
    for (auto walk = fs::recursive_directory_iterator(top); walk != fs::recursive_directory_iterator(); ++walk) {
        struct stat info {};
        // Links are left out, and so are entries that vanish between the listing and the lstat, as
        // can happen while the app runs.
        if (::lstat(walk->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        if (checked) ++*checked;
        // The projects folder itself must still be 0700; only what is in it is passed over. This
        // has to be called before the walk moves on, as the next step is what would enter the
        // folder.
        if (walk->path().filename() == "projects") walk.disable_recursion_pending();
        const mode_t want = S_ISDIR(info.st_mode) ? 0700 : 0600;
        if ((info.st_mode & 07777) != want)
            open.push_back(fs::relative(walk->path(), top).string() + " " + std::to_string(info.st_mode & 07777));
    }
    return open;
}

TEST(BrowserShellSharedMachine, TheWorkspaceIsTheUsersAloneFreshAndRepaired) {
    if (!has_keyring()) GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test provides one)";
    // The app inherits this mask, under which new folders would come out as 0755 and files as
    // 0644. The stricter modes checked below therefore have to be the app's own doing.
    const mode_t previous = ::umask(022);
    struct Case {
        std::string name;
        bool default_location;
    };
    for (const Case& c : {Case{"named root", false}, Case{"default location", true}}) {
        auto root = shared_machine_root(c.default_location ? "private-default" : "private-named");
        testing::AppEnvironment extra;
        if (c.default_location) extra.emplace_back("ORVEL_OS_WORKSPACE_ROOT", "");
        const fs::path top = c.default_location ? root / "data" / "com.vaskerune.orvelos" / "ORVEL_OS" : root / "workspace";
        {
            StartedApp fresh(root, extra);
            ASSERT_NE(fresh.port, 0) << c.name << ": " << fresh.app->standard_error();
            auto status = fresh.app->call({{"cmd", "read_workspace_repair_status"}});
            // A start in repair mode does not migrate the workspace, so the modes of its tree
            // would say little about an ordinary one.
            ASSERT_EQ(status["value"]["required"], false) << c.name << ": " << status.dump();
            std::size_t checked = 0;
            // The app is still running here, so files it keeps while it works are checked too.
            EXPECT_EQ(open_to_others(top, &checked), std::vector<std::string>{}) << c.name << ": fresh";
            std::printf("[figures] %s fresh: %zu entries 0700/0600\n", c.name.c_str(), checked);
            EXPECT_EQ(fresh.app->stop(), 0);
        }
        // An old workspace as a 022 umask left it, with a file the user opened on purpose.
        fs::path project;
        // The app has stopped by now, so nothing changes the tree during the walk. chmod follows
        // links, hence the skip: it would change the target instead.
        for (auto walk = fs::recursive_directory_iterator(top); walk != fs::recursive_directory_iterator(); ++walk) {
            if (walk->is_symlink()) continue;
            ::chmod(walk->path().c_str(), walk->is_directory() ? 0755 : 0644);
            if (walk->path().filename() == "projects") project = walk->path() / "shared-project";
        }
        ::chmod(top.c_str(), 0755);
        ASSERT_FALSE(project.empty()) << c.name;
        fs::create_directories(project);
        // The unnamed stream closes at the end of this statement, so the file is written out
        // before its mode is set.
        std::ofstream(project / "README.md") << "shared on purpose\n";
        ::chmod((project / "README.md").c_str(), 0644);
        // Shows that the widened modes are noticed; otherwise the empty list after the second
        // start would prove nothing.
        ASSERT_FALSE(open_to_others(top).empty());
        {
            StartedApp repaired(root, extra);
            ASSERT_NE(repaired.port, 0) << c.name << ": " << repaired.app->standard_error();
            std::size_t checked = 0;
            EXPECT_EQ(open_to_others(top, &checked), std::vector<std::string>{}) << c.name << ": repaired";
            // The repair must stop at the project's contents: everything around them goes back to
            // 0700 or 0600, while this file keeps the mode it was given.
            EXPECT_EQ(mode_of(project / "README.md"), 0644u) << c.name;
            std::printf("[figures] %s repaired: %s %o, %zu entries under it 0700/0600, README.md in a project %o\n",
                        c.name.c_str(), top.filename().c_str(), mode_of(top), checked, mode_of(project / "README.md"));
            EXPECT_EQ(repaired.app->stop(), 0);
        }
        fs::remove_all(root);
    }
    ::umask(previous);
}

// Another user's folder put in place of the workspace's system folder, open to
// all, as another local user could: the start stops in repair mode with a
// sentence that names the folder and its owner, and writes none of the
// workspace into it. Another user's vault, or a link put there, the same.
TEST(BrowserShellSharedMachine, AnotherUsersFolderInTheWorkspaceIsRefusedAndNothingIsWrittenThere) {
    if (!has_keyring()) GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/test provides one)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    struct Case {
        std::string name;
        std::string folder;
        bool link;
        std::string refusal;
    };
    for (const Case& c : {Case{"another user's system", "system", false, " belongs to another user, nobody (uid 65534)"},
                          Case{"another user's vault", "vault", false, " belongs to another user, nobody (uid 65534)"},
                          Case{"a link as system", "system", true, " is not a folder (a link or a file stands there)"}}) {
        SCOPED_TRACE(c.name);
        auto root = shared_machine_root("foreign-" + c.folder + (c.link ? "-link" : ""));
        const fs::path workspace = root / "workspace";
        // For the link case the foreign folder lies outside the workspace, and the workspace gets
        // a link to it under the expected name. In the other cases it stands in the workspace
        // itself.
        const fs::path foreign = c.link ? root / "theirs" : workspace / c.folder;
        // The workspace stays with this user and gets mode 0700, so the one thing to object to in
        // it is the folder under test.
        fs::create_directories(workspace);
        ::chmod(workspace.c_str(), 0700);
        fs::create_directories(foreign);
        ::chmod(foreign.c_str(), 0777);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        if (c.link) fs::create_directory_symlink(foreign, workspace / c.folder);

        StartedApp refused(root);
        // A refused workspace does not end the start: the app still gives a port and answers, and
        // the reason is read from its repair status.
        ASSERT_NE(refused.port, 0) << refused.app->standard_error();
        const auto status = refused.app->call({{"cmd", "read_workspace_repair_status"}});
        ASSERT_EQ(status["ok"], true) << status.dump();
        EXPECT_EQ(status["value"]["required"], true) << status.dump();
        EXPECT_EQ(status["value"]["message"], "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.");
        // The advice names root because the test has skipped itself for any other user. The middle
        // part comes from the case: the owner for a real folder, the kind of entry for a link.
        const std::string sentence = "ORVEL OS did not open the workspace: " + (workspace / c.folder).string() + c.refusal +
                                     ". What ORVEL OS keeps there (the database, the account, the vault) is for this "
                                     "user alone, so it uses no folder another user owns or can open. Give the folder "
                                     "to root (uid 0), or move it aside for ORVEL OS to make a new one, and start "
                                     "ORVEL OS again.";
        EXPECT_EQ(status["value"]["details"], nlohmann::json::array({sentence})) << status.dump();
        // Stopped before the folder is listed, so anything written on the way out would be found
        // as well.
        EXPECT_EQ(refused.app->stop(), 0);

        // Nothing at all, the launch's lock included: no database, account or snapshot.
        std::vector<std::string> written;
        // The top level is enough, since a single entry of any kind fails the test. For the link
        // case this looks in the folder the link points to.
        for (const auto& entry : fs::directory_iterator(foreign)) written.push_back(entry.path().filename().string());
        EXPECT_EQ(written, std::vector<std::string>{});
        // Tightening the mode to 0700, as the app does for its own folders, would count as a
        // change here.
        EXPECT_EQ(mode_of(foreign), 0777u) << "another user's folder is not the app's to change";
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace orvel
