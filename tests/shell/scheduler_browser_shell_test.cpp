// The scheduler through the orvel-os executable in its browser shell, as the
// front end drives it: signed in against the fake account service, a provider
// key verified through the vault against the strict loopback provider, a
// schedule created on a Quarn conversation and run now; the app's own worker
// carries the run through a real Quarn turn to "completed".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// Launches the app against two fakes and follows one run from provider key to finished turn. SetUp
// puts both fakes' addresses into the environment, so it has to finish before the app is started.
// From there the test talks to the app in JSON commands, except that intent() reads the account
// authority straight from the workspace database for the vault inputs. Later steps send what
// earlier ones returned: the entry id, the conversation id, the schedule id and the run id. The
// closing checks set the app's last snapshot beside what the provider fake received.
constexpr std::string_view kHandle = "scheduler@example.test";
constexpr std::string_view kPassword = "pw scheduler-shell 8Rf";

class SchedulerThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({59, std::string(kHandle), std::string(kPassword), "scheduler"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_OPENAI_BASE_URL", provider_.base_url());
    }

    // Takes the account and its revision as they stand at the moment of the call, so it belongs
    // after sign-in. Columns count from 0.
    nlohmann::json intent() {
        auto db = open_workspace_db(root_.path() / "workspace").value();
        return db
            .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                       [](const db::Statement& row) {
                           return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                 {"expectedAuthorityRevision", row.column_int64(1)}};
                       })
            .value();
    }

    testing::TempFolder root_{"scheduler-shell"};
    testing::FakeAccountService accounts_;
    testing::StrictProviderServer provider_{testing::ProviderApi::openai_chat};
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(SchedulerThroughTheApp, AScheduleRunNowCompletesAsARealQuarnTurn) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();

    // Read once and reused for the three vault calls, which works as long as nothing between them
    // moves the authority revision.
    const auto base = intent();
    // Lays the call's fields over a copy of base, so a field with the same name would win. With {}
    // the fields are a null JSON value, items() yields nothing, and the input is the two authority
    // values alone. The check is an EXPECT because a failing ASSERT returns no value, which a
    // lambda returning JSON cannot do.
    auto vault = [&](std::string_view command, nlohmann::json fields) {
        auto input = base;
        for (const auto& [key, value] : fields.items()) input[key] = value;
        auto answer = app.call({{"cmd", command}, {"args", {{"input", input}}}});
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    };
    vault("unlock_api_vault", {});
    const auto created = vault("create_api_vault_entry", {{"requestId", "request-scheduler-key"},
                                                          {"provider", "openai"},
                                                          {"friendlyLabel", "Scheduler key"},
                                                          {"secret", "sk-proj-scheduler-shell-0059"},
                                                          {"syncPolicy", "desktop-only"}});
    // Index 0 is enough because this test creates a single entry in its own temporary workspace.
    const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];
    const auto verified = vault("verify_api_vault_entry", {{"requestId", "request-scheduler-verify"},
                                                           {"entryId", entry_id},
                                                           {"expectedRevision", 1}});
    ASSERT_EQ(verified["snapshot"]["localEntries"][0]["healthState"], "verified") << verified.dump();

    const auto conversation = app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Digest"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const std::string conversation_id = conversation["value"]["conversationId"];

    // Scripted before the run is requested, so the reply is waiting whenever the worker picks the
    // run up.
    provider_.script({"Your inbox holds three new messages.", {}});
    // The rule falls once a day, at 09:00 UTC. The test does not wait for that time but asks for
    // the run itself below.
    const nlohmann::json schedule_input = {{"title", "Morning digest"},      {"capability", "quarn.prompt"},
                                           {"conversationId", conversation_id}, {"prompt", "Summarise my inbox"},
                                           {"rrule", "FREQ=DAILY;BYHOUR=9"},   {"timeZone", "Etc/UTC"},
                                           {"enabled", true}};
    const auto schedule = app.call({{"cmd", "create_schedule"}, {"args", {{"input", schedule_input}}}});
    ASSERT_EQ(schedule["ok"], true) << schedule.dump();
    const std::string schedule_id = schedule["value"]["scheduleId"];
    EXPECT_EQ(schedule["value"]["state"], "active");
    const auto queued = app.call({{"cmd", "run_schedule_now"},
                                  {"args", {{"input", {{"scheduleId", schedule_id}, {"idempotencyKey", "shell-run-1"}}}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    const std::string run_id = queued["value"]["runId"];
    EXPECT_EQ(queued["value"]["status"], "queued");

    // The worker makes a pass every 5 seconds; the turn itself is quick.
    nlohmann::json run;
    // Declared outside the loop because the checks after it read the last answer.
    nlohmann::json snapshot;
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        snapshot = app.call({{"cmd", "read_scheduler_snapshot"}});
        ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
        for (const auto& listed : snapshot["value"]["runs"])
            if (listed["runId"] == run_id) run = listed;
        // Leaves on any status other than the two unfinished ones, so a failed run is reported at
        // once instead of after the full wait. A run not listed yet is still null and keeps the
        // loop going.
        if (run.is_object() && run["status"] != "queued" && run["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Still null here means no snapshot ever listed the run; a run that was only slow reaches the
    // next check as "queued" or "running".
    ASSERT_TRUE(run.is_object()) << snapshot.dump();
    EXPECT_EQ(run["status"], "completed") << run.dump() << app.standard_error();
    EXPECT_EQ(run["syncStatus"], "not_applicable") << run.dump();
    EXPECT_EQ(snapshot["value"]["activeAccount"], true);
    // Running the schedule by hand must not use it up: it still counts as active.
    EXPECT_EQ(snapshot["value"]["activeScheduleCount"], 1);
    EXPECT_EQ(snapshot["value"]["workerStatus"], "ready") << snapshot.dump();

    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    const auto bodies = provider_.accepted_bodies();
    // One body for the whole test, so a turn sent twice fails here. Being an ASSERT, it also
    // guards bodies[0].
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].dump().find("Summarise my inbox"), std::string::npos);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(SchedulerBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("SchedulerThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
