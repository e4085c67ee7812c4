#include "platform/shell/shell_proof.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/browser_shell.h"
#include "platform/shell/port_holder.h"
#include "shell/raw_http_client.h"

namespace orvel::platform {
namespace {

using orvel::testing::raw_request;

const std::string kChallenge = std::string("0123456789abcdef") + "0123456789abcdef";

TEST(BrowserShellProof, IsTheTokensMacOverTheLabelTheAddressAndTheChallenge) {
    // Made apart from this code, from the label, the address and the challenge as the page signs them.
    EXPECT_EQ(browser_shell_proof("test-token-123", "127.0.0.1:8123", kChallenge).value(),
              "fde00adea69b96f4f9f2819cfe1b78f293f416a3e00dc00c4240e21800674ca1");
    // Every part counts: a proof made for another token, address or challenge is another.
    const auto proof = browser_shell_proof("test-token-123", "127.0.0.1:8123", kChallenge).value();
    EXPECT_NE(browser_shell_proof("test-token-124", "127.0.0.1:8123", kChallenge).value(), proof);
    EXPECT_NE(browser_shell_proof("test-token-123", "127.0.0.1:8124", kChallenge).value(), proof);
    EXPECT_NE(browser_shell_proof("test-token-123", "127.0.0.1:8123", "1" + kChallenge.substr(1)).value(), proof);
}

TEST(BrowserShellProof, TakesOnlyAChallengeOfLowercaseHexOfASoundLength) {
    const std::string refused[] = {"", std::string(31, 'a'), std::string(129, 'a'), std::string(32, 'A'),
                                   std::string(31, 'a') + "g", std::string(31, 'a') + "\n", std::string(31, 'a') + "&"};
    for (const auto& challenge : refused)
        EXPECT_FALSE(browser_shell_proof("token", "127.0.0.1:1", challenge)) << challenge;
    EXPECT_TRUE(browser_shell_proof("token", "127.0.0.1:1", std::string(32, 'f')));
    EXPECT_TRUE(browser_shell_proof("token", "127.0.0.1:1", std::string(128, '0')));
}

// The page asks with no token; the shell answers with its token's proof for the address it
// listens on, and refuses what it refuses of every request.
TEST(BrowserShellProof, IsAnsweredWithoutTheTokenForTheAddressListenedOn) {
    BrowserShell shell({}, BrowserShellOptions{.port = 0, .token = "test-token-123", .print_ready_line = false,
                                               .handle_signals = false, .hold_calls_until_setup = false});
    ASSERT_TRUE(shell.listen());
    const std::string host = "127.0.0.1:" + std::to_string(shell.port());
    const std::string host_line = "Host: " + host + "\r\n";

    auto answered = raw_request(shell.port(), "GET", "/__orvel/prove?challenge=" + kChallenge, host_line);
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(nlohmann::json::parse(answered.body).at("proof"), browser_shell_proof("test-token-123", host, kChallenge).value());
    EXPECT_EQ(answered.body.find("test-token-123"), std::string::npos);

    struct Case {
        std::string path;
        std::string headers;
        int status;
    };
    const Case refused[] = {
        {"/__orvel/prove?challenge=" + kChallenge, "Host: localhost:" + std::to_string(shell.port()) + "\r\n", 403},
        {"/__orvel/prove?challenge=" + kChallenge, host_line + "Origin: http://example.test\r\n", 403},
        {"/__orvel/prove?challenge=xyz", host_line, 400},
        {"/__orvel/prove", host_line, 400},
    };
    for (const auto& c : refused) {
        auto response = raw_request(shell.port(), "GET", c.path, c.headers);
        EXPECT_EQ(response.status, c.status) << c.path << " " << c.headers;
        EXPECT_EQ(response.body.find("proof\""), std::string::npos) << response.body;
    }
    EXPECT_EQ(raw_request(shell.port(), "POST", "/__orvel/prove?challenge=" + kChallenge, host_line).status, 405);
}

std::string own_user() {
    passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "with id " + std::to_string(::getuid());
}

TEST(LoopbackPortHolder, NamesTheProcessAndItsUserOrNothing) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);
    // Bound but not listening: no program takes connections there.
    EXPECT_EQ(loopback_port_holder(port), "");
    ASSERT_EQ(::listen(fd, 1), 0);
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(loopback_port_holder(port),
              "process " + std::to_string(::getpid()) + " (" + name + ") of user " + own_user());
    ::close(fd);
    EXPECT_EQ(loopback_port_holder(port), "");
}

// A listener is named exactly where the kernel refuses a bind of 127.0.0.1 on its
// port: on the loopback or any wildcard address, also as IPv4-mapped, and never on
// ::1 or another loopback address, which leave the bind free.
TEST(LoopbackPortHolder, IsNamedWhereverABindOfTheLoopbackMeetsIt) {
    const struct {
        int family;
        const char* address;
        bool meets;
    } cases[] = {{AF_INET, "127.0.0.1", true},         {AF_INET, "0.0.0.0", true},
                 {AF_INET6, "::", true},               {AF_INET6, "::ffff:127.0.0.1", true},
                 {AF_INET6, "::ffff:0.0.0.0", true},   {AF_INET6, "::1", false},
                 {AF_INET, "127.0.0.2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (c.family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
            length = sizeof v6;
        }
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const auto port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        // What the kernel says of a bind there, as the single-instance guard makes it.
        const int guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        ::setsockopt(guard, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(port);
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(guard, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0, c.meets);
        ::close(guard);
        EXPECT_EQ(!loopback_port_holder(port).empty(), c.meets);
        EXPECT_EQ(loopback_listener(port).has_value(), c.meets);
        if (const auto listener = loopback_listener(port)) {
            EXPECT_EQ(listener->uid, ::getuid());
            EXPECT_EQ(socket_owner(listener->inode), ::getpid());
        }
        ::close(fd);
    }
}

// Processes end while /proc is walked for a socket's owner: their folders and
// descriptor lists go from under the walk, which goes on and still finds the
// owner. Many short children are started and reaped meanwhile.
TEST(LoopbackPortHolder, AWalkOfProcWhileProcessesEndNeverThrows) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto listener = loopback_listener(ntohs(address.sin_port));
    ASSERT_TRUE(listener);

    // Each child inherits many descriptors, so its list is read in several
    // parts, and it may end between two of them.
    std::vector<int> inherited;
    for (int i = 0; i < 3000; ++i)
        if (const int copy = ::open("/dev/null", O_RDONLY); copy >= 0) inherited.push_back(copy);
    std::atomic<bool> walking{true};
    std::atomic<int> ended{0};
    std::mutex spawned_mutex;
    std::set<pid_t> spawned;
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
        churn.emplace_back([&] {
            char program[] = "true";
            char* argv[] = {program, nullptr};
            while (walking.load()) {
                pid_t child = 0;
                if (::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ) != 0) break;
                {
                    std::lock_guard lock(spawned_mutex);
                    spawned.insert(child);
                }
                ::waitpid(child, nullptr, 0);
                ended.fetch_add(1);
            }
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int walks = 0;
    bool always_found = true;
    // A child holds the listener too between its start and its exec (the close-on-exec
    // takes it away only then), so a walk may name one of them instead.
    std::vector<pid_t> named_instead;
    try {
        while (std::chrono::steady_clock::now() < until || walks < 20) {
            // One inode nobody holds, so each walk reads every process's descriptors.
            EXPECT_EQ(socket_owner("0"), std::nullopt);
            const auto owner = socket_owner(listener->inode);
            always_found = always_found && owner.has_value();
            if (owner && *owner != ::getpid()) named_instead.push_back(*owner);
            ++walks;
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the walk threw after " << walks << " walks: " << error.what();
    }
    walking.store(false);
    for (auto& thread : churn) thread.join();
    for (const int copy : inherited) ::close(copy);
    ::close(fd);
    EXPECT_TRUE(always_found);
    for (const pid_t pid : named_instead) EXPECT_TRUE(spawned.contains(pid)) << pid << " holds no copy of the listener";
    EXPECT_GT(ended.load(), 100) << "too few processes ended during the walks";
}

TEST(BrowserShellPortTakenLine, NamesWhoHoldsThePortAndWarnsOffTheOldTab) {
    const std::string warning =
        " Do not use a tab still open at port 8123: what answers there is not ORVEL OS. Close it and open the address "
        "printed for port 8200.";
    EXPECT_EQ(browser_shell_port_taken_line(8123, 8200, EADDRINUSE, false, "process 77 (nc) of user mallory"),
              "ORVEL OS browser shell: port 8123, which this workspace used before, is taken by process 77 (nc) of "
              "user mallory; using port 8200." + warning +
                  " The page starts without the settings it kept at the old address.");
    EXPECT_EQ(browser_shell_port_taken_line(8123, 8200, EADDRINUSE, false, ""),
              "ORVEL OS browser shell: port 8123, which this workspace used before, is taken by another program; using "
              "port 8200." + warning + " The page starts without the settings it kept at the old address.");
}

}  // namespace
}  // namespace orvel::platform
