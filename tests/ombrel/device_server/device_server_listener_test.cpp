/*
 * Starts real device servers on loopback and talks to them with raw bytes, curl or Chromium,
 * judging what comes back. The tests that open ports skip themselves in an ordinary run; two
 * launcher tests run the binary again on a private network, with a marker in the environment that
 * lets them proceed. Fixed ports can thus be bound without meeting other programs. Where the
 * workspace does not matter, the services cannot resolve one, so a 404 or that resolver's own
 * error shows that a request got as far as routing.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "account/account_test_support.h"
#include "device_server_fixture.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/wait_until.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/continuity_transports.h"
#include "platform/process.h"

namespace orvel {
namespace {

// Only the presence of the variable is tested, not its value. It switches the suite's tests on and
// the launchers off.
constexpr const char* kInNamespace = "ORVEL_TEST_DEVICE_SERVER_NAMESPACE";

// Has to be a macro: GTEST_SKIP returns from the function in which it stands, so inside a helper
// it would leave the helper and let the test run on. The do/while makes it one statement that
// takes a semicolon.
#define ONLY_IN_PRIVATE_NETWORK()                                                    \
    do {                                                                             \
        if (!std::getenv(kInNamespace)) GTEST_SKIP() << "runs in its own network only"; \
    } while (false)

// Passes when the inner run passes. The filter goes by suite name, so a new test has to belong to
// DeviceServerInNamespace to be run there; under another name it would just be skipped by the
// macro.
TEST(DeviceServerListener, RunsInAPrivateNetworkNamespace) {
    if (std::getenv(kInNamespace)) GTEST_SKIP();
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(testing::rerun_self({.filter = "DeviceServerInNamespace.*", .marker = kInNamespace}));
}

constexpr const char* kOnPrivateLan = "ORVEL_TEST_DEVICE_SERVER_PRIVATE_LAN";

// Has a run of its own because the LAN test adds an address and a default route, which would
// change the network the other suite sees. It steps aside under either marker, so an inner run
// does not start a further one.
TEST(DeviceServerListener, RunsOnAPrivateLanOfItsOwn) {
    if (std::getenv(kInNamespace) || std::getenv(kOnPrivateLan)) GTEST_SKIP();
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(testing::rerun_self({.filter = "DeviceServerOnPrivateLan.*", .marker = kOnPrivateLan}));
}

// The error text is recognisable on purpose: the curl test looks for it in the answer as proof
// that the route itself ran.
DeviceServerServices no_workspace() {
    DeviceServerServices services;
    services.resolve_workspace_root = []() -> Result<std::filesystem::path> { return fail("no workspace here"); };
    return services;
}

// Each line in the extra text must bring its own CRLF, because the blank line that ends the head
// follows directly. The Host line names loopback and the real port; a foreign host is answered
// with 400.
std::string get(std::uint16_t port, std::string_view path, std::string_view extra = "") {
    return testing::exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\n" + std::string(extra) + "\r\n");
}

// CPU seconds this process has used so far.
double process_cpu_seconds() {
    // User and system time are added, since a loop around a failing accept spends much of its time
    // in the kernel. One second and 250,000 microseconds give 1.25.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A stand-in static web server for the browser test: answers every request with
// `page`, or, for "/allowed", with "ok" that any origin may read.
class PageServer {
public:
    // Port 0 lets the system choose, so the number can be read back only after the bind. The
    // thread starts last, because it uses the listener at once.
    explicit PageServer(std::string page) : page_(std::move(page)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept fail, which ends serve(). The close comes after the
    // join, so the descriptor number cannot be given to something else while the thread still uses
    // it.
    ~PageServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Handles one client after another on a single thread and closes each connection after its
    // answer.
    void serve() {
        while (true) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string head;
            char buffer[2048];
            // Searches everything received so far, so a separator split between two reads is still
            // found. A client that closes early leaves the loop too and is sent an answer like any
            // other.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            // The blank after the path makes the match exact: "/allowed2" gets the page.
            const bool allowed = head.starts_with("GET /allowed ");
            const std::string body = allowed ? "ok" : page_;
            const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                       (allowed ? "text/plain" : "text/html") + "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n" +
                                       (allowed ? "Access-Control-Allow-Origin: *\r\n" : "") +
                                       "Connection: close\r\n\r\n" + body;
            testing::send_all(client, answer);
            ::close(client);
        }
    }

    std::string page_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The order of the steps matters. The refusals have to come before the first successful start,
// because from then on calls return the existing record, and "localhost" would seem to be
// accepted.
TEST(DeviceServerInNamespace, BindHostTableAndPortChoiceLeaveNoDescriptor) {
    ONLY_IN_PRIVATE_NETWORK();
    const auto before = testing::open_descriptor_count();
    // A name, a bracketed IPv6 address and an address with a port: only the bare literal is a
    // valid setting.
    for (const char* refused : {"localhost", "[::1]", "127.0.0.1:80"}) {
        testing::ScopedEnvironment bind("ORVEL_CONTINUITY_BIND_HOST", refused);
        const auto started = ensure_continuity_listener_started(no_workspace());
        ASSERT_FALSE(started.has_value()) << refused;
        EXPECT_NE(started.error().find("must be a literal IPv4 or IPv6 address"), std::string::npos);
        // Checked inside the loop, so a descriptor left behind is charged to the setting that
        // caused it.
        EXPECT_EQ(testing::open_descriptor_count(), before) << refused;
    }
    // A refused start publishes no transport record.
    EXPECT_FALSE(read_continuity_transport_state().has_value());
    {
        // A corrected setting in the same process starts it.
        testing::ScopedEnvironment bind("ORVEL_CONTINUITY_BIND_HOST", "  ");
        // A setting made of blanks alone counts as unset and gives the IPv4 loopback default.
        const auto started = ensure_continuity_listener_started(no_workspace());
        ASSERT_TRUE(started.has_value()) << started.error();
        EXPECT_EQ(started->transport.bind_host, "127.0.0.1");
        EXPECT_EQ(started->port, kContinuityListenerPort);
        EXPECT_EQ(started->transport.localhost_url, "http://127.0.0.1:1456");
        EXPECT_EQ(started->transport.emulator_url, "http://10.0.2.2:1456");
        EXPECT_FALSE(started->transport.phone_ready);
    }
    {
        // Later calls return the record without binding again, whatever the setting says now.
        testing::ScopedEnvironment bind("ORVEL_CONTINUITY_BIND_HOST", "localhost");
        const auto again = ensure_continuity_listener_started(no_workspace());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->port, kContinuityListenerPort);
    }
    // 1456 is held now: a second server takes a port the system picks.
    auto second = DeviceServer::start("127.0.0.1", kContinuityListenerPort, no_workspace(), {});
    ASSERT_TRUE(second.has_value()) << second.error();
    // The wanted port is a preference and not a demand: start() succeeds on another one, and the
    // URLs in the state follow the port really bound.
    EXPECT_NE((*second)->port(), kContinuityListenerPort);
    EXPECT_EQ((*second)->state().transport.localhost_url, "http://127.0.0.1:" + std::to_string((*second)->port()));
    EXPECT_NE(get((*second)->port(), "/nowhere").find("Unknown Ombrel continuity route."), std::string::npos);

    auto v6 = DeviceServer::start("::1", 0, no_workspace(), {});
    ASSERT_TRUE(v6.has_value()) << v6.error();
    EXPECT_EQ((*v6)->state().transport.bind_host, "::1");
    const int socket = testing::connect_loopback((*v6)->port(), "::1");
    ASSERT_GE(socket, 0);
    testing::send_all(socket, "GET /x HTTP/1.1\r\nHost: [::1]:" + std::to_string((*v6)->port()) + "\r\n\r\n");
    // A 404 and not a 400 shows that the bracketed Host line was accepted and the request was
    // routed.
    EXPECT_TRUE(testing::read_to_close(socket).starts_with("HTTP/1.1 404 Not Found\r\n"));
    ::close(socket);
}

// The record the listener publishes as it starts, before any proof: the LAN
// address it is known under, nothing advertised, the repair text for that case.
TEST(DeviceServerOnPrivateLan, TheListenersRecordAtItsStartNamesItsLanAddress) {
    if (!std::getenv(kOnPrivateLan)) GTEST_SKIP() << "runs on a private network of its own only";
    // A LAN address and a default route from it: the outgoing address is 192.168.77.5
    // (the route runs over loopback: nothing leaves the namespace).
    ASSERT_EQ(std::system("ip addr add 192.168.77.5/32 dev lo && ip route add default dev lo src 192.168.77.5"), 0);
    // Must follow the address and the route, because the record is expected to hold the LAN URL
    // from the start.
    auto started = DeviceServer::start("127.0.0.1", 0, no_workspace(), device_server_settings_from_environment());
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto record = (*started)->state().transport;
    // The URL joins the LAN address with the server's actual port, although the server itself is
    // bound to loopback.
    const std::vector<std::string> lan{"http://192.168.77.5:" + std::to_string((*started)->port())};
    EXPECT_EQ(record.lan_urls, lan);
    EXPECT_EQ(record.all_urls, lan);
    EXPECT_TRUE(record.transports.empty());
    EXPECT_FALSE(record.phone_ready);
    EXPECT_EQ(record.repair, std::string(kNoProvenTransportRepair));
}

TEST(DeviceServerInNamespace, RestartRebindsThePortAChildProgramDoesNotHold) {
    ONLY_IN_PRIVATE_NETWORK();
    // A fixed number, because taking the same port again is what is tested.
    constexpr std::uint16_t port = 1500;
    auto first = DeviceServer::start("127.0.0.1", port, no_workspace(), {});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ((*first)->port(), port);
    // The server closes first, so its side of this connection waits in TIME_WAIT.
    EXPECT_TRUE(get(port, "/x").starts_with("HTTP/1.1 404"));
    // The child starts while the first server is listening, and exec keeps every descriptor not
    // marked close-on-exec. If the listening socket were passed on, the sleeping program would
    // hold the port beyond stop(). The child goes straight to exec, since only the forking thread
    // exists in it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "5", nullptr);
        ::_exit(127);
    }
    (*first)->stop();
    auto second = DeviceServer::start("127.0.0.1", port, no_workspace(), {});
    ASSERT_TRUE(second.has_value()) << second.error();
    // Success of the start is not enough here: with the port taken, start() would fall back to
    // another one, so the number has to be compared.
    EXPECT_EQ((*second)->port(), port);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(DeviceServerInNamespace, TheConnectionPastTheCapGetsTheCapacityAnswer) {
    ONLY_IN_PRIVATE_NETWORK();
    // Both limits are raised to 20 seconds so that the silent connections are not cut while the
    // test counts them.
    DeviceServerSettings settings;
    settings.limits.head_deadline = std::chrono::seconds(20);
    settings.limits.read_timeout = std::chrono::seconds(20);
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), settings);
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto port = (*server)->port();
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) held.push_back(testing::connect_loopback(port));
    // connect() returns once the kernel has completed the handshake, which can be before the
    // server has counted the connection. The extra request must wait for the full 64, or it could
    // still get a free place.
    testing::wait_until([&] { return (*server)->open_connections() >= 64; });
    ASSERT_EQ((*server)->open_connections(), 64u);
    const std::string refused = get(port, "/health");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    EXPECT_EQ(testing::body_of(refused),
              R"({"code":"request_capacity","error":"request_capacity: device server is at capacity","ok":false})");
    ::close(held.back());
    // Taken off the list so that the loop at the end does not close this number twice; by then it
    // may belong to another socket.
    held.pop_back();
    // The server notices the close some time later, so the count is polled until it falls below
    // 64.
    EXPECT_TRUE(testing::wait_until([&] { return (*server)->open_connections() < 64; }));
    EXPECT_TRUE(get(port, "/x").starts_with("HTTP/1.1 404")) << "a freed place is served again";
    for (int socket : held) ::close(socket);
}

// Sends a head one byte at a time and expects a close without an answer once the total time for
// the head is used up.
TEST(DeviceServerInNamespace, ATricklingClientIsCutAtTheHeadDeadline) {
    ONLY_IN_PRIVATE_NETWORK();
    DeviceServerSettings settings;
    settings.limits.head_deadline = std::chrono::milliseconds(600);
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), settings);
    ASSERT_TRUE(server.has_value()) << server.error();
    const int socket = testing::connect_loopback((*server)->port());
    ASSERT_GE(socket, 0);
    const auto start = std::chrono::steady_clock::now();
    // No blank line is ever sent, so the head cannot become complete. The filler only makes the
    // trickle last much longer than the deadline.
    const std::string request = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    bool cut = false;
    for (char c : request) {
        // Each byte comes well inside the per-read timeout; only the deadline ends it.
        if (!testing::send_all(socket, std::string_view(&c, 1))) {
            cut = true;
            break;
        }
        pollfd poller{socket, POLLIN, 0};
        // Serves as pace and watch in one: it waits up to 200 ms for the server, then the next
        // byte goes out. A readable socket that yields no byte has been closed; a byte would be
        // the start of an answer and leaves cut false.
        if (::poll(&poller, 1, 200) > 0) {
            char byte;
            cut = ::recv(socket, &byte, 1, 0) <= 0;
            break;
        }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cut) << "the server answered instead of closing";
    // A little under the 600 ms deadline, because the server may have begun its count before this
    // clock was started.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    // Room for a loaded machine, still below the 10 s default deadline and the ~24 s trickle.
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    ::close(socket);
}

// Leaves the server no descriptors for waiting clients, measures the CPU time it uses meanwhile,
// then lifts the cap and expects an ordinary answer.
TEST(DeviceServerInNamespace, FewDescriptorsNeitherEndTheProcessNorSpinACore) {
    ONLY_IN_PRIVATE_NETWORK();
    DeviceServerSettings settings;
    settings.limits.head_deadline = std::chrono::seconds(2);
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), settings);
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto port = (*server)->port();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The clients live in another process, so only the server runs out; they
    // say on the pipe once all of them are connected.
    int connected[2];
    ASSERT_EQ(::pipe(connected), 0);
    // The cap bounds descriptor numbers, not how many are open: an inherited
    // descriptor far up leaves gaps below it, so cap at the lowest free number.
    const int lowest_free = ::dup(connected[0]);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved;
    // The soft limit is one above the highest number allowed. If the lowest free number is 12,
    // then 0 to 11 stay valid and are all in use, so a new descriptor is refused. The two pipe
    // ends closed later free only two places, far fewer than 30 clients need.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Puts the cap back on any way out of the test. The explicit call further down does so
    // earlier, because the last requests need descriptors.
    struct RestoreCap {
        rlimit cap;
        ~RestoreCap() { ::setrlimit(RLIMIT_NOFILE, &cap); }
    } restore{saved};
    const pid_t clients = ::fork();
    if (clients == 0) {
        // A child inherits the limits of its parent, so the cap has to be lifted here before the
        // child can open its sockets.
        rlimit plenty = saved;
        ::setrlimit(RLIMIT_NOFILE, &plenty);
        ::close(connected[0]);
        // The returned descriptors are dropped on purpose: the connections stay open until the
        // child is killed. They succeed without an accept, because the kernel completes them in
        // the listen backlog.
        for (int i = 0; i < 30; ++i) testing::connect_loopback(port);
        [[maybe_unused]] const auto said = ::write(connected[1], "c", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(connected[1]);
    char said = 0;
    // Blocks until the child has connected. The parent's write end is closed before this, so a
    // child that died early gives an end of file here and not an endless wait.
    EXPECT_EQ(::read(connected[0], &said, 1), 1);
    ::close(connected[0]);
    // A spinning accept loop shows in any window once the backlog is full; a
    // second of it is what the bound below is counted in.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_used = process_cpu_seconds() - cpu_before;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::kill(clients, SIGKILL);
    ::waitpid(clients, nullptr, 0);
    // The window is one second long, so a loop that never rests would use close to 1.0, while a
    // waiting one stays near zero.
    EXPECT_LT(cpu_used, 0.3) << "the accept loop spun";
    // Still serving once descriptors are free again.
    std::string answer;
    // Repeated, because connections of the killed clients may still be queued ahead of this
    // request.
    testing::wait_until([&] {
        answer = get(port, "/x");
        return answer.starts_with("HTTP/1.1 404");
    });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
}

// Covers requests whose head is well formed but whose origin, host or body length is not
// acceptable, and then a body that ends too soon.
TEST(DeviceServerInNamespace, AnotherOriginReadsNothingAndAShortBodyIsRoutedOnClose) {
    ONLY_IN_PRIVATE_NETWORK();
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), {});
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto port = (*server)->port();
    const auto foreign = get(port, "/health", "Origin: http://evil.example\r\n");
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 400 Bad Request\r\n")) << foreign;
    EXPECT_NE(foreign.find(R"("code":"invalid_origin")"), std::string::npos) << foreign;
    // The refusal passed the secret-member redaction and, holding no such member, is whole.
    EXPECT_EQ(testing::body_of(foreign),
              R"({"code":"invalid_origin","error":"invalid_origin: requests from web pages of other origins are not )"
              R"(accepted","ok":false})");
    // Without such a header a browser withholds the answer from the foreign page.
    EXPECT_EQ(foreign.find("Access-Control"), std::string::npos);
    const auto preflight = testing::exchange(port, "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                       "\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_TRUE(preflight.starts_with("HTTP/1.1 400")) << preflight;
    // No Origin this time: a Host line with the right port but a foreign name is refused by
    // itself.
    EXPECT_TRUE(testing::exchange(port, "GET /health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n")
                    .starts_with("HTTP/1.1 400"));

    const int socket = testing::connect_loopback(port);
    // Announces ten body bytes and sends three. Shutting down only the write side ends the body
    // early and still lets the client read, and the 404 shows that the request was routed with
    // what had arrived.
    testing::send_all(socket, "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(socket, SHUT_WR);
    EXPECT_TRUE(testing::read_to_close(socket).starts_with("HTTP/1.1 404 Not Found\r\n"));
    ::close(socket);
    // The length is 2^64 - 1, the largest unsigned 64-bit value, to which nothing can be added
    // without wrapping around.
    EXPECT_TRUE(testing::exchange(port, "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                            "\r\nContent-Length: 18446744073709551615\r\n\r\n")
                    .starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(testing::exchange(port, "\r\n\r\n").empty()) << "an empty head gets no answer";
}

// Sends one malformed or oversized head per case. Too much size or too many lines gives 431,
// broken syntax gives 400.
TEST(DeviceServerInNamespace, HostileHeadsAreRefusedBeforeAnyRouteAndTheNextRequestIsServed) {
    ONLY_IN_PRIVATE_NETWORK();
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), {});
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto port = (*server)->port();
    // A valid head that still lacks its closing blank line, so that each case can append its own
    // lines.
    const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string many_lines = start;
    for (int i = 0; i < 5000; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
    std::string hundred_and_one = start;
    // The Host line is the first header, so these 100 make 101. They add only 400 bytes, which
    // shows that the number of lines is limited apart from their size.
    for (int i = 0; i < 100; ++i) hundred_and_one += "a:\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* status_line;
        const char* code;
    };
    // The NUL case passes its length of 14 explicitly; built from a plain literal, the string
    // would end at the NUL and the case would test something else.
    const Case cases[] = {
        {"a 200 KB header line", start + "X-Big: " + std::string(200'000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", "request_header_fields_too_large"},
        {"5,000 header lines", many_lines + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n",
         "request_header_fields_too_large"},
        {"101 header lines", hundred_and_one + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n",
         "request_header_fields_too_large"},
        {"a NUL in a value", start + std::string("X-Nul: a\0b\r\n\r\n", 14), "HTTP/1.1 400 Bad Request\r\n",
         "invalid_http"},
        {"a bare LF", "GET /health HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "invalid_http"},
        {"an obs-fold", start + "X-A: 1\r\n Origin: http://evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "invalid_http"},
    };
    for (const auto& c : cases) {
        const auto answer = testing::exchange(port, c.bytes);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 200);
        EXPECT_NE(testing::body_of(answer).find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
            << c.name << ": " << answer.substr(0, 300);
        // A new connection after each case shows that the refusal did not harm the server.
        EXPECT_TRUE(get(port, "/x").starts_with("HTTP/1.1 404 Not Found\r\n")) << "after " << c.name;
    }
}

TEST(DeviceServerInNamespace, CurlFromAnotherOriginGetsNoDocumentAndNoCrossOriginLines) {
    ONLY_IN_PRIVATE_NETWORK();
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), {});
    ASSERT_TRUE(server.has_value()) << server.error();
    const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/health";
    // The -i option puts the response head on standard output, where the checks need it. Curl's
    // limit of 60 seconds lies below the runner's 90, so curl gives up first. If the run fails,
    // its error text takes the place of the answer and appears in the failure message.
    auto curl = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        auto ran = platform::run_process({.argv = argv, .timeout = std::chrono::seconds(90)});
        return ran ? ran->standard_output : ran.error();
    };
    const auto foreign = curl({"-H", "Origin: http://evil.example"});
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 400 Bad Request\r\n")) << foreign;
    EXPECT_NE(foreign.find("invalid_origin"), std::string::npos) << foreign;
    EXPECT_EQ(foreign.find("Access-Control"), std::string::npos) << foreign;
    const auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
                                 "Access-Control-Request-Method: GET"});
    EXPECT_TRUE(preflight.starts_with("HTTP/1.1 400")) << preflight;
    EXPECT_EQ(preflight.find("Access-Control"), std::string::npos) << preflight;
    // Without an Origin curl is served (here the route's own error: no workspace).
    const auto plain = curl({});
    EXPECT_NE(plain.find("no workspace here"), std::string::npos) << plain;
}

TEST(DeviceServerInNamespace, APageOfAnotherOriginInChromiumCannotReadHealth) {
    ONLY_IN_PRIVATE_NETWORK();
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto server = DeviceServer::start("127.0.0.1", 0, no_workspace(), {});
    ASSERT_TRUE(server.has_value()) << server.error();
    const std::string health = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/health";
    // The page's origin is http://localhost:<port>; the control reads a cross-origin
    // answer that allows it, so a refusal below is the device server's policy.
    PageServer pages("");
    // The control has a server of its own, started first, because its port must be known before
    // the text of the page can be put together.
    const std::string control = "http://127.0.0.1:" + std::to_string(pages.port()) + "/allowed";
    // The page makes three fetches and joins their outcomes with "|" in a fixed order: the health
    // document in the default mode, the same in no-cors mode, and the control. Each outcome is
    // either the response type, status and text, or "refused:" and the error name. The text stays
    // "pending" until all three are settled.
    PageServer page(R"(<html><body><pre id="out">pending</pre><script>
const outcome = (p) => p.then((r) => r.text().then((t) => r.type + ":" + r.status + ":" + t), (e) => "refused:" + e.name);
Promise.all([outcome(fetch(")" + health + R"(")), outcome(fetch(")" + health + R"(", {mode: "no-cors"})),
             outcome(fetch(")" + control + R"("))])
  .then((all) => { document.getElementById("out").textContent = all.join("|"); });
</script></body></html>)");

    char folder_template[] = "/tmp/orvel-chromium-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path profile = folder_template;
    std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.string(), "--virtual-time-budget=10000",
                                     "--dump-dom"};
    // Chromium does not start as root with its sandbox on.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("http://localhost:" + std::to_string(page.port()) + "/page");
    auto ran = platform::run_owned_process({.argv = argv, .timeout = std::chrono::seconds(90)});
    std::error_code ignored;
    // Removed before the assertion, because a failing ASSERT returns at once and would leave the
    // folder behind. A failed removal does not decide the test.
    std::filesystem::remove_all(profile, ignored);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    const auto& dom = ran->standard_output;
    // The plain fetch is rejected with a TypeError. The no-cors fetch gives an opaque response
    // with status 0 and an empty text. The control is readable, so fetches from this page work in
    // general.
    EXPECT_NE(dom.find(R"(<pre id="out">refused:TypeError|opaque:0:|cors:200:ok</pre>)"), std::string::npos) << dom;
    // This is a key of the health document, so finding it would mean that part of the answer had
    // reached the page.
    EXPECT_EQ(dom.find("phoneReady"), std::string::npos) << dom;
}

TEST(DeviceServerInNamespace, HealthDocumentFromTheWorkspaceIdentity) {
    ONLY_IN_PRIVATE_NETWORK();
    testing::AccountWorkspace workspace;
    DeviceServerServices services;
    const auto root = workspace.root();
    services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
    services.credentials = platform::credential_store();
    auto server = DeviceServer::start("127.0.0.1", 0, services, {});
    ASSERT_TRUE(server.has_value()) << server.error();
    const auto port = (*server)->port();
    // The identity is ready at this point but no transport is, and that alone is enough for 503.
    const auto not_ready = get(port, "/health");
    EXPECT_TRUE(not_ready.starts_with("HTTP/1.1 503")) << not_ready;
    auto document = nlohmann::json::parse(testing::body_of(not_ready));
    EXPECT_EQ(document["identityReady"], true);
    EXPECT_EQ(document["status"], "repair_required");
    EXPECT_EQ(document["primaryUrl"], nullptr);
    EXPECT_EQ(document["repair"], (*server)->state().transport.repair.value());

    // Takes a copy of the whole state, changes two fields and publishes it, so the other values of
    // the running server are carried over.
    auto state = (*server)->state();
    // The primary URL expected below is that of the entry with priority 0, not of the one with 10.
    state.transport.transports = {{"tailscale", 0, "https://desk.tail.ts.net", true}, {"lan", 10, "https://192.0.2.1:8443", true}};
    state.transport.repair.reset();
    (*server)->publish(state);
    const auto ready = get(port, "/health");
    EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK")) << ready;
    document = nlohmann::json::parse(testing::body_of(ready));
    EXPECT_EQ(document["ok"], true);
    EXPECT_EQ(document["phoneReady"], true);
    EXPECT_EQ(document["continuityV1Ready"], true);
    EXPECT_EQ(document["primaryUrl"], "https://desk.tail.ts.net");
    // A missing repair text is written as an empty string, whereas the missing primary URL above
    // was null.
    EXPECT_EQ(document["repair"], "");
    EXPECT_EQ(document["service"], "orvel-continuity-pairing");
    EXPECT_EQ(document["deviceId"].get<std::string>().empty(), false);
    EXPECT_EQ(testing::body_of(get(port, "/health")), testing::body_of(ready)) << "the same bytes each time";
    // rfind with position 0 can match only at the very beginning, so the result 0 means "starts
    // with". The check fixes the order of the first two keys.
    EXPECT_EQ(testing::body_of(ready).rfind(R"({"continuityV1Ready":true,"deviceId":)", 0), 0u);
}

}  // namespace
}  // namespace orvel
