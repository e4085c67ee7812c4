// A sign-out waits for the calls asked before it, among them the check of a saved
// machine that answers its connection and then says nothing. Meanwhile every screen
// keeps reading: each read the page makes of a store with a lane of its own answers
// through the dispatcher while the sign-out still waits, and the sign-out goes on
// once the machine lets go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/account_change_test_support.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel::testing {
namespace {

// A machine on loopback that takes the connection, says it speaks SSH and then
// nothing more, as a machine whose sshd hangs does; it lets go when released.
class SilentMachine {
public:
    SilentMachine() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            constexpr std::string_view banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
            (void)::send(connection, banner.data(), banner.size(), MSG_NOSIGNAL);
            std::unique_lock lock(mutex_);
            connected_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            ::close(connection);
        });
    }
    ~SilentMachine() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    bool wait_until_connected() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return connected_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool released_ = false;
    std::thread thread_;
};

class ReadsBesideSignOut : public AccountChangeTest {
protected:
    ReadsBesideSignOut() {
        auto scheduler = std::make_shared<SchedulerWorkerState>(ws.root());
        scheduler->environment.credentials = std::make_shared<platform::MemoryCredentialStore>();
        scheduler->environment.authorize_memory = [](std::string_view) -> Status { return {}; };
        harness.states.manage(scheduler);
    }
};

TEST_F(ReadsBesideSignOut, EveryScreensReadAnswersWhileTheSignOutWaitsForASilentMachine) {
    store_live_session(7);
    ws.sign_in(7);
    ASSERT_TRUE(switch_memory_account_session(*memory, 7));
    SilentMachine machine;
    ASSERT_NE(machine.port(), 0);
    ASSERT_TRUE(ws.db()
                    .run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, updated_at) "
                         "VALUES ('m-silent', 'Silent box', 'w', 'Debian', ?1, 0, '[]', 'configured', 't')",
                         "ssh://127.0.0.1:" + std::to_string(machine.port()))
                    .has_value());

    auto& replies = harness.replies;
    harness.dispatcher.dispatch("run_status_check", R"({"machineId":"m-silent"})", "main", replies.callback("check"));
    ASSERT_TRUE(machine.wait_until_connected());
    harness.dispatcher.dispatch("sign_out_account", "{}", "main", replies.callback("sign-out"));

    // What each screen reads as it opens or polls, with the arguments the page sends.
    const std::pair<std::string_view, std::string_view> reads[] = {
        {"read_scheduler_snapshot", "{}"},
        {"read_memory_records", "{}"},
        {"read_memory_conflicts", "{}"},
        {"read_memory_continuity_events", "{}"},
        {"read_memory_node_graph", "{}"},
        {"read_identity_documents", "{}"},
        {"query_memory_records", R"({"request":{"limit":20}})"},
        {"read_teams_state", "{}"},
        {"read_saved_machines", "{}"},
        {"read_ombrel_sync_events", "{}"},
        {"read_quarn_runtime_snapshot", "{}"},
        {"list_quarn_conversations", "{}"},
    };
    for (const auto& [name, arguments] : reads)
        harness.dispatcher.dispatch(name, std::string(arguments), "main", replies.callback(std::string(name)));
    ASSERT_TRUE(replies.wait_for(std::size(reads))) << "a read waited for the sign-out";
    std::set<std::string> answered;
    for (const auto& entry : replies.entries()) {
        answered.insert(entry.tag);
        EXPECT_FALSE(entry.reply.is_error) << entry.tag << ": " << entry.reply.json;
    }
    EXPECT_FALSE(answered.contains("check"));
    EXPECT_FALSE(answered.contains("sign-out"));

    // Once the machine lets go, its check answers and the sign-out runs.
    machine.release();
    ASSERT_TRUE(replies.wait_for(std::size(reads) + 2));
    const auto entries = replies.entries();
    EXPECT_EQ(entries[std::size(reads)].tag, "check");
    EXPECT_EQ(entries[std::size(reads) + 1].tag, "sign-out");
    EXPECT_FALSE(entries[std::size(reads) + 1].reply.is_error) << entries[std::size(reads) + 1].reply.json;
    EXPECT_EQ(memory_account(), std::nullopt);
}

}  // namespace
}  // namespace orvel::testing
