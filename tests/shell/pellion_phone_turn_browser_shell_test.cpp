// A phone drives a Pellion turn through the orvel-os executable in its browser
// shell: signed in, with the phone stand-in paired over the LAN proxy and the real
// Claude Code answering from a loopback Messages server, all inside a network
// namespace of the test's own. The phone announces a conversation with the agent,
// the desktop connects it to a Coding session, the phone activates it and asks for
// a turn, and pulls, verifies and acknowledges what the desktop answers. A
// restart in the middle of a turn and a revocation of the phone end theirs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "pellion/anthropic_loopback_reply.h"
#include "pellion/pellion_test_peers.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrowserShellApp;
using testing::LoopbackResponse;
using testing::RecordedRequest;

constexpr std::string_view kHandle = "phone-turns@example.test";
constexpr std::string_view kPassword = "pw phone-turns 3Vd";
constexpr std::string_view kAccount = "account.46";
constexpr std::string_view kConversation = "conversation.phone.pellion";
constexpr std::string_view kAnswer = "The phone asked and Claude answered.";

// A plain answer; a turn that asks for a slow one gets none for minutes.
LoopbackResponse claude_answer(const RecordedRequest& request) {
    if (request.body.find("answer slowly") != std::string::npos) {
        auto slow = testing::anthropic_messages_reply(R"({"type":"text","text":""})",
                                                      R"({"type":"text_delta","text":"late"})", "end_turn");
        slow.delay = std::chrono::minutes(5);
        return slow;
    }
    return testing::anthropic_messages_reply(R"({"type":"text","text":""})",
                                             R"({"type":"text_delta","text":")" + std::string(kAnswer) + R"("})",
                                             "end_turn");
}

// The desktop's id of a status of a request, as the phone can derive it.
std::string status_event_id(std::string_view request_id, std::string_view status) {
    std::string material = "vaskerune.orvel.pellion-remote.v1";
    for (std::string_view part : {kAccount, request_id, status}) {
        material.push_back('\0');
        material.append(part);
    }
    return "event.pellion.turn." + sha256_hex(material).substr(0, 24);
}

std::vector<pid_t> processes_in(const fs::path& folder) {
    std::vector<pid_t> found;
    const auto canonical = fs::canonical(folder);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (!error && cwd == canonical) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

bool all_ended(const std::vector<pid_t>& pids, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (pid_t pid : pids)
        while (::kill(pid, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    return true;
}

TEST(PellionPhoneTurnBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    if (!use_installed_test_peers()) GTEST_SKIP() << "the agent CLIs are not installed (ORVEL_TEST_PEERS_BIN)";
    testing::rerun_with_lan_tls("PellionPhoneTurnsThroughTheApp.*");
}

class PellionPhoneTurnsThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        ASSERT_TRUE(use_installed_test_peers());
        accounts_.add_account({46, std::string(kHandle), std::string(kPassword), "phone-turns"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
        models_.on("POST", "/v1/messages", claude_answer);
        const testing::AppEnvironment claude = {
            {"ANTHROPIC_BASE_URL", models_.base_url()},     {"ANTHROPIC_API_KEY", "sk-ant-loopback-test"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_AUTOUPDATER", "1"},
            {"DISABLE_TELEMETRY", "1"},                      {"DISABLE_ERROR_REPORTING", "1"},
        };
        environment_.insert(environment_.end(), claude.begin(), claude.end());
        // Skipping permission prompts is refused to root outside a sandbox.
        if (::geteuid() == 0) environment_.emplace_back("IS_SANDBOX", "1");
        fs::create_directories(project());
        if (testing::run_program({"git", "init", "-q", project().string()}) != 0)
            fs::create_directories(project() / ".git");
    }

    fs::path project() const { return root_.path() / "project"; }

    // One value of the app's database, read beside the running app.
    std::optional<std::string> stored(const std::string& sql) {
        return testing::stored_workspace_value(root_.path(), sql);
    }

    // Polls until the turn's row is in `state`.
    bool turn_reaches(const std::string& request_id, const std::string& state, std::chrono::seconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (stored("SELECT state FROM pellion_remote_turns WHERE request_id = '" + request_id + "'") == state)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Acknowledges this computer for local work in the account's Teams state, as the page's consent sheet does.
    static void acknowledge_local_work(const BrowserShellApp& app) {
        auto teams = app.call({{"cmd", "read_teams_state"}, {"args", nlohmann::json::object()}});
        ASSERT_EQ(teams["ok"], true) << teams.dump();
        auto document = teams["value"];
        document["dispatchAcknowledgments"].push_back({{"schemaVersion", 1},
                                                       {"hostKey", "local"},
                                                       {"hostLabel", "This computer"},
                                                       {"sshHost", nullptr},
                                                       {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}});
        auto saved = app.call({{"cmd", "save_teams_state"}, {"args", {{"state", document}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    }

    // The phone's turn request, continuing its stream after what it was served.
    testing::LanAnswer ask(testing::LanPhone& phone, const std::string& request_id, const std::string& content) {
        const auto event = testing::phone("pellion-turn", {{"requestId", request_id},
                                                           {"conversationId", kConversation},
                                                           {"messageId", "message." + request_id},
                                                           {"activationId", activation_},
                                                           {"receiptId", receipt_},
                                                           {"content", content}});
        return phone.push("push." + request_id, nlohmann::json::array({event}));
    }

    // The statuses of a request the phone was served on its stream, in order.
    static std::vector<std::string> statuses_of(const nlohmann::json& served, const std::string& request_id) {
        std::vector<std::string> statuses;
        for (const auto& event : served)
            if (event["payload"]["eventType"] == "pellion.turn.status" &&
                event["payload"]["data"]["requestId"] == request_id)
                statuses.push_back(event["payload"]["data"]["status"]);
        return statuses;
    }

    testing::TempFolder root_{"pellion-phone-shell"};
    testing::TempFolder fake_{"pellion-phone-tailscale"};
    testing::FakeAccountService accounts_;
    testing::LoopbackHttpServer models_;
    testing::AppEnvironment environment_;
    std::string activation_ = "activation.phone.one";
    std::string receipt_;
};

TEST_F(PellionPhoneTurnsThroughTheApp, APhoneTurnIsAnsweredAndARestartOrARevocationEndsOne) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    std::optional<BrowserShellApp> app(std::in_place, ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(*app, kHandle, kPassword))
        FAIL() << refused->dump() << app->standard_error();
    acknowledge_local_work(*app);
    testing::LanPhone phone(std::string(kAccount), "device.phone.pellion");
    if (auto refused = phone.pair(*app)) FAIL() << *refused << app->standard_error();

    auto model = app->call({{"cmd", "pellion_set_model"}, {"args", {{"modelId", "claude-fable-5"}}}});
    ASSERT_EQ(model["ok"], true) << model.dump();
    auto created = app->call({{"cmd", "pellion_create_session"}, {"args", {{"projectPath", project().string()}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string session_id = created["value"]["id"];

    // The conversation with the agent among its participants, then its thread.
    const nlohmann::json conversation = {
        {"entityId", kConversation},
        {"domain", "conversations.messages"},
        {"eventType", "conversation.upserted"},
        {"data",
         {{"conversationId", kConversation},
          {"participants",
           {{{"participantId", phone.device_id()}, {"deviceId", phone.device_id()}},
            {{"participantId", "pellion"}, {"agentId", "pellion"}}}}}}};
    const auto thread = testing::phone(
        "pellion-thread", {{"accountRef", kAccount}, {"conversationId", kConversation}, {"title", "Ask Pellion"}});
    auto pushed = phone.push("push.thread", nlohmann::json::array({conversation, thread}));
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app->standard_error();

    auto listed = app->call({{"cmd", "list_ombrel_pellion_conversations"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["conversationId"], kConversation);
    EXPECT_EQ(listed["value"][0]["title"], "Ask Pellion");
    EXPECT_EQ(listed["value"][0]["deviceId"], phone.device_id());
    EXPECT_TRUE(listed["value"][0]["sessionId"].is_null()) << listed.dump();

    auto bound = app->call({{"cmd", "bind_existing_ombrel_pellion_conversation"},
                            {"args", {{"conversationId", kConversation}, {"sessionId", session_id}}}});
    ASSERT_EQ(bound["ok"], true) << bound.dump() << app->standard_error();
    EXPECT_EQ(bound["value"]["bindingId"], thread["entityId"]);
    EXPECT_EQ(bound["value"]["sessionId"], session_id);

    // Activation at the account's current generation and the phone's trust.
    const auto generation = stored("SELECT authority_revision FROM ombrel_account_authority");
    ASSERT_TRUE(generation);
    const auto activation = testing::phone("pellion-activation", {{"accountRef", kAccount},
                                                                  {"conversationId", kConversation},
                                                                  {"activationId", activation_},
                                                                  {"trustId", phone.trust_id()},
                                                                  {"accountGeneration", std::stoll(*generation)},
                                                                  {"nativeStreamId", phone.stream()}});
    pushed = phone.push("push.activation", nlohmann::json::array({activation}));
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app->standard_error();
    nlohmann::json receipt;
    auto served = phone.pull_stream_until(phone.stream(), [&](const nlohmann::json& event) {
        if (event["payload"]["eventType"] == "pellion.activation.receipted" &&
            event["payload"]["data"]["activationId"] == activation_)
            receipt = event;
        return !receipt.is_null();
    }, 60s);
    ASSERT_TRUE(receipt.is_object()) << served.dump() << app->standard_error();
    EXPECT_EQ(receipt["payload"]["data"]["status"], "accepted") << receipt.dump();
    EXPECT_EQ(phone.verify_events(served)["ok"], true) << phone.verify_events(served).dump();
    receipt_ = receipt["payload"]["data"]["receiptId"];

    // The desktop's receipt took the phone's next sequence: a phone that kept its
    // own count, linking to its own last event, is refused and nothing of it is kept.
    const std::string request = "request.phone.one";
    const auto stale = testing::phone("pellion-turn", {{"requestId", "request.phone.stale"},
                                                       {"conversationId", kConversation},
                                                       {"messageId", "message.phone.stale"},
                                                       {"activationId", activation_},
                                                       {"receiptId", receipt_},
                                                       {"content", "Sent on the phone's own count"}});
    const auto refused = phone.push_at("push.stale", nlohmann::json::array({stale}),
                                       receipt["streamSequence"].get<std::int64_t>(),
                                       receipt["integrity"]["previousEventHash"].get<std::string>());
    // Answered as a retained sequence conflict: the request is not in the ledger.
    EXPECT_EQ(refused.body.value("status", ""), "conflict") << refused.body.dump();
    EXPECT_TRUE(refused.body["acceptedEventIds"].empty()) << refused.body.dump();
    EXPECT_FALSE(stored("SELECT event_id FROM ombrel_continuity_ledger WHERE event_id = 'event.phone.request.phone.stale'"));
    EXPECT_FALSE(stored("SELECT state FROM pellion_remote_turns WHERE request_id = 'request.phone.stale'"));

    // The turn, on the phone's stream after the desktop's receipt.
    pushed = ask(phone, request, "Say something to the phone");
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app->standard_error();
    nlohmann::json final_message;
    served = phone.pull_stream_until(phone.stream(), [&](const nlohmann::json& event) {
        if (event["payload"]["eventType"] == "message.created" &&
            event["payload"]["data"].value("conversationId", "") == kConversation)
            final_message = event;
        return !final_message.is_null();
    }, 120s);
    ASSERT_TRUE(final_message.is_object()) << served.dump() << app->standard_error();
    EXPECT_EQ(final_message["payload"]["domain"], "conversations.messages");
    EXPECT_EQ(final_message["payload"]["data"]["text"], kAnswer);
    EXPECT_EQ(statuses_of(served, request), (std::vector<std::string>{"queued", "running", "completed"}))
        << served.dump();
    const auto verified = phone.verify_events(served);
    EXPECT_EQ(verified["ok"], true) << verified.dump();

    const auto progress = testing::phone("pellion-progress-stream", {{"accountRef", kAccount}, {"requestId", request}});
    const auto milestones = phone.pull_stream_until(progress["streamId"], [](const nlohmann::json&) { return false; });
    ASSERT_FALSE(milestones.empty()) << "no milestone was served";
    EXPECT_EQ(phone.verify_events(milestones)["ok"], true) << phone.verify_events(milestones).dump();
    // In their order, each with its own number; one that would follow another
    // within a second is left out.
    const std::vector<std::string> order = {"accepted", "work_started", "done"};
    std::size_t next = 0;
    for (const auto& milestone : milestones) {
        const auto& data = milestone["payload"]["data"];
        EXPECT_EQ(data["requestId"], request);
        while (next < order.size() && order[next] != data["milestone"]) ++next;
        ASSERT_LT(next, order.size()) << "milestone out of order: " << milestones.dump();
        EXPECT_EQ(data["sequence"], next + 1) << milestones.dump();
        ++next;
    }

    // A restart while a turn runs: the next start tells the phone it was interrupted.
    const std::string interrupted = "request.phone.two";
    const auto before_restart = models_.request_count();
    pushed = ask(phone, interrupted, "answer slowly");
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    ASSERT_TRUE(models_.wait_for_requests(before_restart + 1, 90s)) << app->standard_error();
    ASSERT_TRUE(turn_reaches(interrupted, "running", testing::kPatience));
    const auto running_clis = processes_in(project());
    EXPECT_EQ(app->stop(), 0) << app->standard_error();
    app.reset();
    EXPECT_TRUE(all_ended(running_clis, testing::kPatience)) << "a CLI outlived the app";
    fs::create_directories(root_.path() / "second-start");
    app.emplace(ORVEL_OS_EXECUTABLE, environment_, root_.path() / "second-start");
    ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(*app, kHandle, kPassword))
        FAIL() << refused->dump() << app->standard_error();
    // The paired-device listener starts with the first Ombrel screen, as the page opens it.
    auto readiness = app->call({{"cmd", "read_ombrel_sync_readiness"}});
    ASSERT_EQ(readiness["ok"], true) << readiness.dump();
    served = phone.pull_stream_until(phone.stream(), [&](const nlohmann::json& event) {
        return event["payload"]["eventType"] == "pellion.turn.status" &&
               event["payload"]["data"]["requestId"] == interrupted &&
               event["payload"]["data"]["status"] == "interrupted_by_restart";
    }, 60s);
    const auto after_restart = statuses_of(served, interrupted);
    ASSERT_FALSE(after_restart.empty()) << served.dump() << app->standard_error();
    EXPECT_EQ(after_restart.back(), "interrupted_by_restart") << served.dump();
    EXPECT_EQ(phone.verify_events(served)["ok"], true);
    EXPECT_EQ(stored("SELECT state FROM pellion_remote_turns WHERE request_id = '" + interrupted + "'"),
              "interrupted_by_restart");

    // Revoking the phone while its turn runs stops the CLI and cancels the turn.
    const std::string revoked = "request.phone.three";
    const auto before_revocation = models_.request_count();
    pushed = ask(phone, revoked, "answer slowly, again");
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    ASSERT_TRUE(models_.wait_for_requests(before_revocation + 1, 90s)) << app->standard_error();
    ASSERT_TRUE(turn_reaches(revoked, "running", testing::kPatience));
    const auto clis = processes_in(project());
    ASSERT_FALSE(clis.empty());
    auto revocation = app->call({{"cmd", "revoke_ombrel_trusted_device"}, {"args", {{"deviceId", phone.device_id()}}}});
    ASSERT_EQ(revocation["ok"], true) << revocation.dump();
    EXPECT_TRUE(all_ended(clis, testing::kPatience)) << "a CLI outlived the revocation";
    EXPECT_TRUE(processes_in(project()).empty());
    EXPECT_TRUE(turn_reaches(revoked, "voided_by_revocation", testing::kPatience)) << app->standard_error();
    EXPECT_EQ(stored("SELECT operation FROM ombrel_continuity_ledger WHERE event_id = '" +
                     status_event_id(revoked, "cancelled") + "'"),
              "pellion.turn.status");

    EXPECT_EQ(app->stop(), 0) << app->standard_error();
    EXPECT_EQ(app->standard_error().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace orvel
