// Quarn through the orvel-os executable in its browser shell, as the front end
// calls it: a turn whose process ends after the run was committed queued and
// before anything claimed it, and the next start of the app.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session_cleanup/crash_points.h"
#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"

namespace orvel {
namespace {

constexpr std::string_view kHandle = "quarn-shell@example.test";
constexpr std::string_view kPassword = "pw quarn-shell 4Tq";

class QuarnThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({61, std::string(kHandle), std::string(kPassword), "quarn-shell"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    std::optional<std::string> stored(const std::string& sql) { return testing::stored_workspace_value(root_.path(), sql); }

    testing::TempFolder root_{"quarn-shell"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

// A run its process left queued is ended at the next start as interrupted, with
// its receipt, and the conversation the page reads says so.
TEST_F(QuarnThroughTheApp, ARunLeftQueuedByAProcessThatEndedIsInterruptedAtTheNextStart) {
    std::string conversation_id;
    {
        auto stopping = environment_;
        stopping.emplace_back(kCrashPointVariable, "quarn_run_queued_before_claim");
        testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, stopping, root_.path());
        ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
        ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
        const auto conversation =
            app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Left behind"}}}}}});
        ASSERT_EQ(conversation["ok"], true) << conversation.dump();
        conversation_id = conversation["value"]["conversationId"];
        const auto turn = app.call({{"cmd", "execute_quarn_turn"},
                                    {"args",
                                     {{"input",
                                       {{"conversationId", conversation_id},
                                        {"content", "Are you there?"},
                                        {"requestId", "quarn.request.7f9c2e14-5b0a-4d6e-9a31-0c8b7e2f4d15"},
                                        {"allowMemoryRead", true}}}}}});
        EXPECT_NE(turn["ok"], true) << turn.dump();
        EXPECT_EQ(app.wait_exit(), kCrashPointExitCode) << app.standard_error();
    }
    const auto run_id = stored("SELECT run_id FROM quarn_runs WHERE status = 'queued'");
    ASSERT_TRUE(run_id) << "the stopped turn left no queued run";

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    // Ended by the start itself, before its ready line, not by the first Quarn call.
    EXPECT_EQ(stored("SELECT status || '/' || error_code FROM quarn_runs WHERE run_id = '" + *run_id + "'"),
              "failed/runtime_interrupted");
    const auto read = app.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    nlohmann::json run;
    for (const auto& listed : read["value"]["runs"])
        if (listed["runId"] == *run_id) run = listed;
    ASSERT_TRUE(run.is_object()) << read.dump();
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_EQ(run["errorCode"], "runtime_interrupted") << run.dump();
    EXPECT_EQ(run["errorMessage"], "Quarn runtime was interrupted before terminal persistence") << run.dump();
    EXPECT_FALSE(run["finishedAt"].is_null()) << run.dump();

    EXPECT_EQ(stored("SELECT kind || '/' || status || '/' || summary FROM quarn_receipts WHERE receipt_id = "
                     "'quarn.receipt.interrupted." +
                     sha256_hex(*run_id) + "' AND run_id = '" + *run_id + "'"),
              "run/failed/[sealed]");
    // Nothing is left for anyone to carry on.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM quarn_runs WHERE status IN ('queued', 'running', 'cancelling')"), "0");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// Every opening of the Quarn store proves each of its rows, so a read of a conversation
// takes longer the more the user keeps. The page's reads wait in their own line: a write
// the page asks while they wait answers at once, not after them.
TEST_F(QuarnThroughTheApp, AWriteAnswersWhileThePagesConversationReadsWait) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
    // Long skills, whose proof at each opening takes its time: twelve imports of a hundred.
    for (int import = 0; import < 12; ++import) {
        nlohmann::json skills = nlohmann::json::array();
        for (int i = 0; i < 100; ++i)
            skills.push_back({{"name", "Handbook " + std::to_string(import) + "." + std::to_string(i)},
                              {"triggerDescription", "When the garage is mentioned"},
                              {"markdown", std::string(20000, 'g')},
                              {"toolAllowlist", nlohmann::json::array()},
                              {"enabled", true}});
        const auto imported = app.call(
            {{"cmd", "import_quarn_skills"},
             {"args", {{"payload", nlohmann::json{{"version", 1}, {"skills", std::move(skills)}}.dump()}}}},
            std::chrono::seconds(120));
        ASSERT_EQ(imported["ok"], true) << imported.dump().substr(0, 500);
    }
    const auto conversation =
        app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Garage"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const nlohmann::json read = {{"cmd", "read_quarn_conversation"},
                                 {"args", {{"conversationId", conversation["value"]["conversationId"]}}}};
    ASSERT_EQ(app.call(read)["ok"], true);

    auto ask = [&](const nlohmann::json& request) {
        auto connection = std::make_unique<testing::RawConnection>(app.port());
        const auto body = request.dump();
        connection->send_text("POST /__orvel/ipc HTTP/1.1\r\n" + app.authorized_headers() +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
        return connection;
    };
    constexpr int reads = 40;
    std::vector<std::unique_ptr<testing::RawConnection>> readers;
    for (int i = 0; i < reads; ++i) readers.push_back(ask(read));
    // Every read has come in before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const nlohmann::json append = {
        {"cmd", "append_overwatch_work_event"},
        {"args",
         {{"request",
           {{"workId", "work.beside.reads"},
            {"idempotencyKey", "beside.reads.1"},
            {"actorId", "shell-agent"},
            {"event", {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Still going."}}}}}}}};
    auto writer = ask(append);
    const auto written = writer->read_until("\x01never\x01", std::chrono::seconds(60));
    // The reads run one after another, so the last one asked is the last to answer.
    const bool last_read_waits = readers.back()->read_until("HTTP/1.1", std::chrono::milliseconds(5)).empty();
    EXPECT_NE(written.find(R"("ok":true)"), std::string::npos) << written;
    EXPECT_TRUE(last_read_waits) << "the write answered only once every read before it had";
    for (auto& reader : readers)
        EXPECT_NE(reader->read_until("\x01never\x01", std::chrono::seconds(60)).find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(QuarnBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("QuarnThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
