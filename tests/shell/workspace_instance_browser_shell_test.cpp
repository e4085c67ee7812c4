// One workspace, one process, through the orvel-os executable: a start right after
// a quit waits for the old process and comes up ready on the page's own port; a
// second process on the workspace, whatever its single-instance port, is refused
// and leaves the first one's running Quarn turn to finish.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/rerun_self.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

constexpr std::string_view kHandle = "one-process@example.test";
constexpr std::string_view kPassword = "pw one-process 5Kd";

const nlohmann::json kReady = {{"required", false}, {"message", "ORVEL OS workspace is ready."}, {"details", nlohmann::json::array()}};

// The state letter of /proc/<pid>/stat ('T': stopped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

class OneProcessPerWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({67, std::string(kHandle), std::string(kPassword), "one-process"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_OPENAI_BASE_URL", provider_.base_url());
    }

    // The environment with this single-instance port.
    testing::AppEnvironment on_guard_port(std::uint16_t port) const {
        auto environment = environment_;
        environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port));
        return environment;
    }

    // Each start its own folder for its output.
    std::filesystem::path output_folder(std::string_view name) const {
        auto folder = root_.path() / "output" / std::string(name);
        std::filesystem::create_directories(folder);
        return folder;
    }

    static nlohmann::json repair_status(const BrowserShellApp& app) {
        auto answer = app.call({{"cmd", "read_workspace_repair_status"}});
        return answer["ok"] == true ? answer["value"] : answer;
    }

    testing::TempFolder root_{"one-process"};
    testing::FakeAccountService accounts_;
    testing::StrictProviderServer provider_{testing::ProviderApi::openai_chat};
    testing::AppEnvironment environment_;
};

// The old process has its quit but has not run it yet (a busy machine): the new
// start says it waits, and once the old one has ended its exit it is ready on the
// port the page had. Then quits and starts at once, as a user does them.
TEST_F(OneProcessPerWorkspace, AStartRightAfterAQuitWaitsForTheOldProcessAndIsReadyOnItsPort) {
    const auto environment = on_guard_port(testing::free_loopback_port());
    auto old = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, output_folder("first"));
    const auto page_port = old->wait_ready().first;
    ASSERT_NE(page_port, 0) << old->standard_error();
    ASSERT_EQ(repair_status(*old), kReady) << old->standard_error();

    // Stopped first, so the quit stays pending, as for a process not yet run.
    ASSERT_EQ(::kill(old->pid(), SIGSTOP), 0);
    ASSERT_TRUE(testing::wait_until([&] { return process_state(old->pid()) == 'T'; }));
    ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
    BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("second"));
    const std::string waiting = "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process " +
                                std::to_string(old->pid()) + ") to finish exiting.";
    const bool said = testing::wait_until([&] { return next.standard_error().find(waiting) != std::string::npos; });
    ASSERT_EQ(::kill(old->pid(), SIGCONT), 0);
    EXPECT_TRUE(said) << next.standard_error();
    EXPECT_EQ(old->wait_exit(), 0) << old->standard_error();
    EXPECT_EQ(next.wait_ready().first, page_port) << next.standard_error();
    EXPECT_EQ(repair_status(next), kReady) << next.standard_error();
    EXPECT_EQ(next.standard_error().find("The page starts without the settings"), std::string::npos)
        << next.standard_error();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();

    old = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, output_folder("quit-0"));
    ASSERT_EQ(old->wait_ready().first, page_port) << old->standard_error();
    for (int quit = 1; quit <= 3; ++quit) {
        ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
        auto started = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment,
                                                         output_folder("quit-" + std::to_string(quit)));
        EXPECT_EQ(old->wait_exit(), 0) << old->standard_error();
        EXPECT_EQ(started->wait_ready().first, page_port) << quit << ": " << started->standard_error();
        EXPECT_EQ(repair_status(*started), kReady) << quit << ": " << started->standard_error();
        old = std::move(started);
    }
    EXPECT_EQ(old->stop(), 0) << old->standard_error();
}

// Two processes on one workspace with different single-instance ports: the second
// is refused before it opens anything, and the first's turn, waiting on its model
// meanwhile, ends with the model's answer.
TEST_F(OneProcessPerWorkspace, ASecondProcessOnTheWorkspaceIsRefusedAndTheFirstsTurnGoesOn) {
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(first, kHandle, kPassword), std::nullopt) << first.standard_error();

    auto intent = [&] {
        auto db = open_workspace_db(root_.path() / "workspace").value();
        return db
            .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                       [](const db::Statement& row) {
                           return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                 {"expectedAuthorityRevision", row.column_int64(1)}};
                       })
            .value();
    }();
    auto vault = [&](std::string_view command, const nlohmann::json& fields) {
        auto input = intent;
        input.update(fields);
        auto answer = first.call({{"cmd", command}, {"args", {{"input", input}}}});
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    };
    vault("unlock_api_vault", nlohmann::json::object());
    const auto created = vault("create_api_vault_entry", {{"requestId", "request-one-process-key"},
                                                          {"provider", "openai"},
                                                          {"friendlyLabel", "One process key"},
                                                          {"secret", "sk-proj-one-process-0067"},
                                                          {"syncPolicy", "desktop-only"}});
    const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];
    const auto verified = vault("verify_api_vault_entry",
                                {{"requestId", "request-one-process-verify"}, {"entryId", entry_id}, {"expectedRevision", 1}});
    ASSERT_EQ(verified["snapshot"]["localEntries"][0]["healthState"], "verified") << verified.dump();

    // The model answers once the test lets it: the turn is running all the while.
    std::promise<void> asked;
    std::promise<void> answer;
    auto may_answer = answer.get_future().share();
    provider_.set_reply_chooser([&asked, may_answer](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
        asked.set_value();
        (void)may_answer.wait_for(testing::kPatience);
        return testing::ScriptedModelReply{"Still here, and this answer is kept.", {}};
    });
    const auto conversation =
        first.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Kept answer"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const std::string conversation_id = conversation["value"]["conversationId"];
    const auto turn = first.call({{"cmd", "execute_quarn_turn"},
                                  {"args",
                                   {{"input",
                                     {{"conversationId", conversation_id},
                                      {"content", "Are you there?"},
                                      {"requestId", "quarn.request.3c1d9e2a-6f4b-4a0e-8d27-5b9e0c7a1f36"},
                                      {"allowMemoryRead", true}}}}}});
    ASSERT_EQ(turn["ok"], true) << turn.dump();
    const bool was_asked = asked.get_future().wait_for(testing::kPatience) == std::future_status::ready;
    if (!was_asked) answer.set_value();
    ASSERT_TRUE(was_asked) << first.standard_error();

    {
        BrowserShellApp second(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("second"));
        const auto second_ready = second.wait_ready().first;
        const auto status = second_ready != 0 ? repair_status(second) : nlohmann::json();
        answer.set_value();
        ASSERT_NE(second_ready, 0) << second.standard_error();
        EXPECT_EQ(status, (nlohmann::json{{"required", true},
                                          {"message", "ORVEL OS entered non-destructive repair mode; the workspace was not migrated."},
                                          {"details",
                                           {"ORVEL OS could not open its workspace because another ORVEL OS process is "
                                            "using it. Close the other ORVEL OS process and try again."}}}))
            << second.standard_error();
        EXPECT_EQ(second.stop(), 0) << second.standard_error();
    }

    nlohmann::json run;
    nlohmann::json read;
    const bool ended = testing::wait_until([&] {
        read = first.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
        for (const auto& listed : read["value"]["runs"]) run = listed;
        return run.is_object() && run["status"] != "queued" && run["status"] != "running";
    });
    ASSERT_TRUE(ended) << read.dump();
    EXPECT_EQ(run["status"], "completed") << run.dump();
    EXPECT_NE(read.dump().find("Still here, and this answer is kept."), std::string::npos) << read.dump();
    EXPECT_EQ(repair_status(first), kReady);
    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

TEST(WorkspaceInstanceBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("OneProcessPerWorkspace.*", "");
}

}  // namespace
}  // namespace orvel
