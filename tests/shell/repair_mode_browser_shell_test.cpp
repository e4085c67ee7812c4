// A process that does not hold its workspace, or stopped on it in repair mode,
// through the orvel-os executable: a second copy refused by the single-instance
// guard or by the workspace's lock, and a start on a damaged workspace, answer
// every write with the sentence of their start and land nothing in the workspace;
// a wipe scheduled by the live process is not carried out by a refused copy.
#include <csignal>
#include <pwd.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "core/base64url.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BrowserShellApp;

constexpr std::string_view kHandle = "repair-mode@example.test";
constexpr std::string_view kPassword = "pw repair-mode 8Tc";
constexpr std::string_view kRepairMode = "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";
// What a copy is refused with beside a live process held still: that process, named.
std::string frozen_holder_refusal(pid_t pid) {
    const passwd* user = ::getpwuid(::getuid());
    return "ORVEL OS could not open its workspace because another ORVEL OS process is using it (process " +
           std::to_string(pid) + " (orvel-os) of user " + (user ? user->pw_name : "?") +
           ") and does not answer. Close the other ORVEL OS process and try again.";
}

json artifact_request(std::string id) {
    artifacts::ArtifactRecord record;
    record.artifact_id = std::move(id);
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Written by a refused copy";
    record.blocks = {{"block.1", "paragraph", "Must not land.", false, {}}};
    record.provenance.source_kind = "user";
    record.revision = 1;
    record.created_at = record.updated_at = "2026-03-01T09:00:00.000Z";
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return {{"record", artifacts::ArtifactRecord_to_json_value(record)},
            {"expectedRevision", 0},
            {"expectedContentHash", nullptr}};
}

// The writes a refused copy once carried out, each as the page sends it.
std::vector<json> writes(const json& teams_state) {
    return {
        {{"cmd", "append_overwatch_work_event"},
         {"args",
          {{"request",
            {{"workId", "work.refused"},
             {"idempotencyKey", "refused.key.1"},
             {"actorId", "refused-agent"},
             {"event",
              {{"type", "terminal_reported"}, {"outcome", "succeeded"}, {"summary", "Landed"}, {"proof", json::object()}}}}}}}},
        {{"cmd", "save_teams_state"}, {"args", {{"state", teams_state}}}},
        {{"cmd", "mutate_artifact_record"}, {"args", {{"request", artifact_request("doc.refused.one")}}}},
        {{"cmd", "save_provider_setup"},
         {"args", {{"input", {{"provider", "OpenRouter"}, {"method", "api_key"}, {"apiKey", "sk-or-refused-0001"}}}}}},
        {{"cmd", "create_ombrel_pairing_session"}},
    };
}

// The sealed value with one character of its AES-GCM ciphertext changed: it still
// reads as an envelope, and its authentication fails.
std::string with_one_ciphertext_character_changed(const std::string& sealed) {
    constexpr std::string_view prefix = "orvel-field:v3:";
    auto envelope = json::parse(sealed);
    const std::string outer = envelope["ciphertext"];
    const auto bytes = base64url_decode(std::string_view(outer).substr(prefix.size())).value();
    auto field = json::parse(std::string(bytes.begin(), bytes.end()));
    std::string text = field["ciphertext"];
    auto& middle = text[text.size() / 2];
    middle = middle == 'A' ? 'B' : 'A';
    field["ciphertext"] = text;
    envelope["ciphertext"] = std::string(prefix) + base64url_encode(field.dump());
    return envelope.dump();
}

class RepairModeThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({71, std::string(kHandle), std::string(kPassword), "repair-mode"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    fs::path workspace() const { return root_.path() / "workspace"; }

    testing::AppEnvironment on_guard_port(std::uint16_t port) const {
        auto environment = environment_;
        environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port));
        return environment;
    }

    fs::path output_folder(std::string_view name) const {
        auto folder = root_.path() / "output" / std::string(name);
        fs::create_directories(folder);
        return folder;
    }

    // What each write would have left in the workspace, read beside the live process.
    std::vector<std::optional<std::string>> landed() const {
        std::vector<std::optional<std::string>> counts;
        for (const char* sql : {"SELECT COUNT(*) FROM overwatch_work_events", "SELECT COUNT(*) FROM teams_state",
                                "SELECT COUNT(*) FROM artifact_records", "SELECT COUNT(*) FROM provider_state",
                                "SELECT COUNT(*) FROM ombrel_pairing_bootstraps"})
            counts.push_back(testing::stored_workspace_value(root_.path(), sql));
        return counts;
    }

    static json repair_status(const BrowserShellApp& app) {
        auto answer = app.call({{"cmd", "read_workspace_repair_status"}});
        return answer["ok"] == true ? answer["value"] : answer;
    }

    testing::TempFolder root_{"repair-mode-shell"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

// Refused by the guard (the live process's port) and by the lock (a port of its
// own): the copy reads its status and runs nothing else.
TEST_F(RepairModeThroughTheApp, ARefusedCopyRunsNoWriteAndLandsNothingInTheLiveWorkspace) {
    const auto guard_port = testing::free_loopback_port();
    BrowserShellApp live(ORVEL_OS_EXECUTABLE, on_guard_port(guard_port), output_folder("live"));
    ASSERT_NE(live.wait_ready().first, 0) << live.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(live, kHandle, kPassword), std::nullopt) << live.standard_error();
    auto teams = live.call({{"cmd", "read_teams_state"}});
    ASSERT_EQ(teams["ok"], true) << teams.dump();
    json state = teams["value"];
    state["teams"] = json::array({{{"teamId", "team.refused"},
                                   {"name", "Refused team"},
                                   {"packId", "pack.blank"},
                                   {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
                                   {"agents", json::array()},
                                   {"delegations", json::array()},
                                   {"snapshots", json::array()},
                                   {"execution", {{"connected", false}, {"detail", "No seat has been dispatched yet."}}},
                                   {"rooms", json::array()},
                                   {"synthesis", nullptr},
                                   {"proposal", nullptr},
                                   {"createdAt", "2026-12-02T00:00:00.000Z"},
                                   {"updatedAt", "2026-12-02T00:00:00.000Z"}}});
    const auto before = landed();

    struct Case {
        std::string name;
        std::uint16_t port;
        std::string_view reason;
    };
    // On its port or another, the copy meets the live process on the workspace first, and names it.
    const std::string refusal = frozen_holder_refusal(live.pid());
    for (const auto& [name, port, reason] : {Case{"guard", guard_port, refusal},
                                             Case{"lock", testing::free_loopback_port(), refusal}}) {
        // Held still, the live process cannot take the launch over, so the copy stays up refused.
        ASSERT_EQ(::kill(live.pid(), SIGSTOP), 0);
        BrowserShellApp copy(ORVEL_OS_EXECUTABLE, on_guard_port(port), output_folder(name));
        const auto copy_ready = copy.wait_ready().first;
        ASSERT_EQ(::kill(live.pid(), SIGCONT), 0);
        ASSERT_NE(copy_ready, 0) << name << ": " << copy.standard_error();
        EXPECT_EQ(repair_status(copy),
                  (json{{"required", true}, {"message", kRepairMode}, {"details", {reason}}}))
            << name;
        const std::string sentence = std::string(kRepairMode) + " " + std::string(reason);
        // A read of a state the copy never made, too: not run, its missing state is never said.
        auto requests = writes(state);
        requests.push_back({{"cmd", "read_quarn_runtime_snapshot"}});
        for (const auto& request : requests) {
            const auto answer = copy.call(request);
            EXPECT_EQ(answer, (json{{"ok", false}, {"error", sentence}})) << name << ": " << request["cmd"];
        }
        EXPECT_EQ(copy.stop(), 0) << name << ": " << copy.standard_error();
        EXPECT_EQ(landed(), before) << name;
        EXPECT_EQ(copy.standard_error().find(".manage()"), std::string::npos) << name << ": " << copy.standard_error();
    }

    // The live process still takes the same writes: what the copy was refused was
    // the workspace, not the requests.
    const auto appended = live.call(writes(state)[0]);
    EXPECT_EQ(appended["ok"], true) << appended.dump();
    EXPECT_EQ(repair_status(live), (json{{"required", false}, {"message", "ORVEL OS workspace is ready."}, {"details", json::array()}}));
    EXPECT_EQ(live.stop(), 0) << live.standard_error();
}

// The live process schedules a wipe; a copy started beside it on a port of its
// own either hands over to it or, the live one held still so that it takes no
// launch, is refused the workspace: neither carries the wipe out, and the live
// workspace stays. The next start of its own, once the live one has quit, wipes
// it and says so.
TEST_F(RepairModeThroughTheApp, AWipeScheduledByTheLiveProcessIsCarriedOutOnlyByTheNextStartThatHoldsTheWorkspace) {
    const auto guard_port = testing::free_loopback_port();
    BrowserShellApp live(ORVEL_OS_EXECUTABLE, on_guard_port(guard_port), output_folder("live"));
    ASSERT_NE(live.wait_ready().first, 0) << live.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(live, kHandle, kPassword), std::nullopt) << live.standard_error();
    const auto wiped = live.call({{"cmd", "wipe_everything"}, {"args", {{"input", {{"confirm", "WIPE"}}}}}});
    ASSERT_EQ(wiped["ok"], true) << wiped.dump();
    ASSERT_TRUE(fs::is_regular_file(root_.path() / "orvel-wipe-pending.json"));

    for (const bool held_still : {false, true}) {
        const std::string name = held_still ? "refused" : "handed-over";
        if (held_still) {
            ASSERT_EQ(::kill(live.pid(), SIGSTOP), 0);
        }
        BrowserShellApp copy(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder(name));
        if (!held_still) {
            EXPECT_EQ(copy.wait_exit(), 0) << copy.standard_error();
            EXPECT_EQ(copy.standard_output(), live.standard_output()) << copy.standard_error();
        } else {
            const auto copy_ready = copy.wait_ready().first;
            ASSERT_EQ(::kill(live.pid(), SIGCONT), 0);
            ASSERT_NE(copy_ready, 0) << copy.standard_error();
            EXPECT_EQ(repair_status(copy),
                      (json{{"required", true}, {"message", kRepairMode}, {"details", {frozen_holder_refusal(live.pid())}}}));
            EXPECT_EQ(copy.stop(), 0) << copy.standard_error();
        }
        EXPECT_TRUE(fs::is_regular_file(workspace() / "system" / "orvel.db")) << name;
        EXPECT_TRUE(fs::is_regular_file(root_.path() / "orvel-wipe-pending.json")) << name;
    }
    const auto snapshot = live.call({{"cmd", "bootstrap_workspace"}});
    EXPECT_EQ(snapshot["ok"], true) << snapshot.dump();
    EXPECT_EQ(live.stop(), 0) << live.standard_error();

    BrowserShellApp next(ORVEL_OS_EXECUTABLE, on_guard_port(guard_port), output_folder("next"));
    ASSERT_NE(next.wait_ready().first, 0) << next.standard_error();
    EXPECT_FALSE(fs::exists(root_.path() / "orvel-wipe-pending.json"));
    EXPECT_EQ(repair_status(next),
              (json{{"required", false},
                    {"message", "ORVEL OS workspace is ready."},
                    {"details", {"Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean."}}}))
        << next.standard_error();
    const auto fresh = next.call({{"cmd", "bootstrap_workspace"}});
    EXPECT_EQ(fresh["value"]["account"]["signedIn"], false) << fresh.dump();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();
}

// A start that stopped on a damaged workspace (a sealed Quarn value changed with the
// app stopped) says the workspace is left as it is, and so it is: an artifact write,
// and every other, is refused and lands nothing.
TEST_F(RepairModeThroughTheApp, ADamagedWorkspaceInRepairModeTakesNoWrite) {
    {
        BrowserShellApp first(ORVEL_OS_EXECUTABLE, environment_, output_folder("first"));
        ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
        ASSERT_EQ(testing::sign_in_unless_signed_in(first, kHandle, kPassword), std::nullopt) << first.standard_error();
        // The Quarn store opened once: its identity row holds a sealed value.
        ASSERT_EQ(first.call({{"cmd", "read_quarn_runtime_snapshot"}})["ok"], true);
        EXPECT_EQ(first.stop(), 0) << first.standard_error();
    }
    {
        auto db = open_workspace_db(workspace()).value();
        const auto sealed = db.query_scalar<std::string>("SELECT presentation_ciphertext FROM quarn_identity").value();
        ASSERT_TRUE(db.run("UPDATE quarn_identity SET presentation_ciphertext = ?1",
                           with_one_ciphertext_character_changed(sealed)));
    }

    BrowserShellApp damaged(ORVEL_OS_EXECUTABLE, environment_, output_folder("damaged"));
    ASSERT_NE(damaged.wait_ready().first, 0) << damaged.standard_error();
    const auto status = repair_status(damaged);
    ASSERT_EQ(status["message"], kRepairMode) << status.dump();
    ASSERT_EQ(status["details"][0],
              "The Quarn conversations store needs repair because some of its saved data does not open: restore the "
              "workspace from a backup, then start ORVEL OS again.")
        << status.dump();
    EXPECT_NE(status.dump().find("ORVEL OS changes nothing in it while it stops in repair mode."), std::string::npos)
        << status.dump();
    const auto before = landed();
    const std::string sentence = std::string(kRepairMode) + " " + status["details"][0].get<std::string>();
    auto requests = writes(json::object());
    requests.push_back({{"cmd", "write_artifact_record"}, {"args", {{"request", artifact_request("doc.damaged.one")}}}});
    requests.push_back({{"cmd", "read_quarn_runtime_snapshot"}});
    for (const auto& request : requests) {
        const auto answer = damaged.call(request);
        EXPECT_EQ(answer, (json{{"ok", false}, {"error", sentence}})) << request["cmd"];
    }
    EXPECT_EQ(damaged.stop(), 0) << damaged.standard_error();
    EXPECT_EQ(landed(), before);
    EXPECT_EQ(damaged.standard_error().find(".manage()"), std::string::npos) << damaged.standard_error();
}

TEST(RepairModeBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("RepairModeThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
