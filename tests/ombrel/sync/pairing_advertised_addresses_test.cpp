// The addresses a phone is offered, through the command the pairing screen calls:
// a configured LAN address this desktop's own loopback answers is never probed or
// advertised, while an address the rule keeps is probed in its turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "core/json.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "test_paths.h"

namespace orvel {
namespace {

// A plain listener on one loopback address that counts the connections it is
// offered and closes each at once.
class CountingListener {
public:
    CountingListener(int family, const char* address, std::uint16_t port = 0) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(storage);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &in.sin_addr);
            length = sizeof in;
        } else {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &in6.sin6_addr);
            length = sizeof in6;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 8) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) continue;
                ++connections_;
                ::close(accepted);
            }
        });
    }
    ~CountingListener() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(PairingAdvertisedAddresses, ALoopbackLanAddressIsNeverProbedWhileAKeptOneIs) {
    testing::TempFolder fake("pairing-addresses");
    std::ofstream(fake.path() / "status.err") << "Tailscale is stopped.\n";
    std::ofstream(fake.path() / "status.exit") << "1";

    CountingListener v4(AF_INET, "127.0.0.1");
    CountingListener other_v4(AF_INET, "127.9.0.1");
    CountingListener v6(AF_INET6, "::1");
    CountingListener named_v4(AF_INET, "127.0.0.1");
    CountingListener named_v6(AF_INET6, "::1", named_v4.port());
    // An IPv4-mapped address is no loopback address by the rule, so it is probed; it
    // reaches this listener, which shows the probes run and in which order.
    CountingListener kept(AF_INET, "127.0.0.1");
    for (const auto* listener : {&v4, &other_v4, &v6, &named_v4, &named_v6, &kept})
        ASSERT_NE(listener->port(), 0) << "a loopback listener could not be opened";

    struct Case {
        std::string url;
        std::vector<const CountingListener*> listeners;
    };
    const auto port = [](const CountingListener& listener) { return std::to_string(listener.port()); };
    const std::vector<Case> refused = {
        {"https://127.0.0.1:" + port(v4), {&v4}},
        {"https://127.9.0.1:" + port(other_v4), {&other_v4}},
        {"https://[::1]:" + port(v6), {&v6}},
        {"https://LocalHost:" + port(named_v4), {&named_v4, &named_v6}},
    };
    std::string setting;
    for (const auto& each : refused) setting += each.url + ",";
    // Last, so its probe comes after any the refused ones would have had.
    setting += "https://[::ffff:127.0.0.1]:" + port(kept);

    testing::ScopedEnvironment environment;
    environment.set("PATH", std::string(ORVEL_FAKE_TAILSCALE_BIN) + ":" + std::getenv("PATH"));
    environment.set("FAKE_TAILSCALE_DIR", fake.path().string());
    environment.set("ORVEL_CONTINUITY_LAN_HTTPS_URLS", setting);
    testing::AccountWorkspace workspace;
    testing::CommandHarness harness;
    workspace.sign_in(42);
    // The first pairing read starts the listener and runs its readiness proof before it answers.
    const auto reply = harness.call("read_ombrel_pairing_session");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto server = parse_json_strict(reply.json).value()["server"];

    EXPECT_GE(kept.connections(), 1) << "the kept address was never probed";
    for (const auto& each : refused) {
        for (const auto* listener : each.listeners) EXPECT_EQ(listener->connections(), 0) << each.url;
        EXPECT_EQ(server.dump().find(std::to_string(each.listeners.front()->port())), std::string::npos)
            << each.url << " is offered: " << server.dump();
    }
}

}  // namespace
}  // namespace orvel
