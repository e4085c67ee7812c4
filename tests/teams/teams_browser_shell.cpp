// The Teams state through the orvel-os executable in its browser shell, as the front
// end drives it: signed in against the fake account service (its session in a GNOME
// Keyring of the test's own), a fresh read, a save, and the read that follows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel::teams_browser_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kHandle = "teams@example.test";
constexpr std::string_view kPassword = "pw teams-shell 3Vd";

json seat(std::string id) {
    return {{"agentId", id},
            {"name", "Seat " + id},
            {"role", {{"roleId", "builder"}, {"title", "Builder"}, {"mission", "Build"}, {"allowedActions", {"edit"}},
                      {"requiredProof", {"diff"}}}},
            {"runtimeId", "codex"},
            {"runtimeLabel", "Codex"},
            {"modelId", "gpt-x"},
            {"modelLabel", "GPT X"}};
}

json team(json agents) {
    return {{"teamId", "team.shell"},
            {"name", "Shell team"},
            {"packId", "pack.blank"},
            {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
            {"agents", agents},
            {"delegations", json::array()},
            {"snapshots", json::array()},
            {"execution", {{"connected", false}, {"detail", "No seat has been dispatched yet."}}},
            {"rooms", json::array()},
            {"synthesis", nullptr},
            {"proposal", nullptr},
            {"createdAt", "2026-12-02T00:00:00.000Z"},
            {"updatedAt", "2026-12-02T00:00:00.000Z"}};
}

class TeamsThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({58, std::string(kHandle), std::string(kPassword), "teams"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    std::int64_t stored_rows() {
        return open_workspace_db(root_.path() / "workspace")
            .value()
            .query_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_state")
            .value();
    }

    testing::TempFolder root_{"teams-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(TeamsThroughTheApp, AFreshReadStoresNothingAndASaveReadsBack) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    app.call({{"cmd", "bootstrap_workspace"}});
    auto signed_in = app.call({{"cmd", "sign_in_account"},
                               {"args", {{"input", {{"handle", kHandle}, {"password", kPassword}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();
    const auto value = [&](const json& request) {
        auto answer = app.call(request);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"];
    };

    auto state = value({{"cmd", "read_teams_state"}});
    EXPECT_EQ(state["schemaVersion"], 1);
    EXPECT_EQ(state["teams"], json::array());
    EXPECT_EQ(state["dispatchAuthorities"].size(), 12u);
    EXPECT_EQ(stored_rows(), 0);

    // A new team is stored as the page sends it, a snapshot of its seat included.
    state["teams"] = json::array({team(json::array({seat("a")}))});
    state["teams"][0]["snapshots"] = json::array(
        {{{"snapshotId", "snap.a"}, {"teamId", "team.shell"}, {"agentId", "a"}, {"taskId", "task.a"},
          {"summary", {{"status", "done"}, {"outcome", "Built"}, {"keyFindings", json::array()},
                       {"openQuestions", json::array()}}},
          {"receipts", json::array()}, {"createdAt", "2026-12-02T00:01:00.000Z"}}});
    state["activeTeamId"] = "team.shell";
    auto saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", state}}}});
    EXPECT_EQ(saved["teams"][0]["agents"], json::array({seat("a")}));
    EXPECT_EQ(saved["teams"][0]["snapshots"].size(), 1u);
    EXPECT_EQ(stored_rows(), 1);

    // A seat added to the stored team comes back with an idle delegation, so it can be dispatched.
    saved["teams"][0]["agents"].push_back(seat("b"));
    saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}});
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 2u);
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["agentId"], "b");
    EXPECT_EQ(saved["teams"][0]["delegations"][1]["state"], "idle");
    EXPECT_EQ(value({{"cmd", "read_teams_state"}}), saved);

    // Removing the seat that returned the snapshot takes its work along, and later saves still pass.
    saved["teams"][0]["agents"] = json::array({seat("b")});
    saved = value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}});
    EXPECT_EQ(saved["teams"][0]["snapshots"], json::array());
    ASSERT_EQ(saved["teams"][0]["delegations"].size(), 1u);
    EXPECT_EQ(saved["teams"][0]["delegations"][0]["agentId"], "b");
    saved["teams"][0]["name"] = "Renamed";
    EXPECT_EQ(value({{"cmd", "save_teams_state"}, {"args", {{"state", saved}}}})["teams"][0]["name"], "Renamed");

    auto refused = app.call({{"cmd", "save_teams_state"}, {"args", {{"state", {{"teams", json::array()}}}}}});
    EXPECT_EQ(refused["error"], "invalid args `state` for command `save_teams_state`: missing field `schemaVersion`");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

TEST(TeamsBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("TeamsThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel::teams_browser_shell
