/*
 * Sends turns and window requests through the command harness to a session called ses-1, with
 * shell scripts as the coding CLIs. Both fixtures build a signed-in workspace with an idle
 * session. The first answers the status probes itself and leaves consent to the test, while the
 * second gives consent and lets the host question the scripts, which count it. A turn goes on in
 * its own threads after the command has replied, so the tests wait for those to be idle before
 * they read the result.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Holds one account, one idle session it owns and one CLI script. Consent to run on this computer
// is not given here, so a test that wants a turn to start has to set it.
class PellionTurnCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "project");
        auto memory = std::make_shared<MemoryCommandState>();
        // The same account stands in three places: the memory state here, the workspace's rows and
        // the owner of the session record. A change to one has to be made in the others.
        memory->active_account_id = 42;
        runtime = create_pellion_runtime(root.path() / "workspace", memory).value();
        ASSERT_TRUE(testing::write_workspace_account(root.path() / "workspace", 42));
        SessionRecord record;
        record.owner_account_ref = "account.42";
        record.session.id = "ses-1";
        record.session.project_path = (root.path() / "project").string();
        record.session.model_id = "claude-fable-5";
        record.session.status = "idle";
        runtime->store.sessions["ses-1"] = record;
        // The session is put into the store in memory and saved to the state file, so the two
        // agree from the start.
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        auto& host = pellion_turn_host(*runtime);
        // The script below has no branch for a status question and would answer one as a turn, so
        // the probes are answered here.
        testing::answer_pellion_status_probes(*runtime, [] { return true; });
        // Fixed figures, 64 and 60 GiB and twice 1 TiB, replace a measurement of the computer the
        // tests run on.
        host.measure_headroom = [] {
            return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
        };
        harness.states.manage(runtime);
        auto fake = root.path() / "fake-claude";
        // The script reads its input to the end before it answers, so whoever writes the prompt
        // does not meet a closed pipe. Its "hello back" is the text expected later in the finished
        // event.
        std::ofstream(fake) << "#!/bin/sh\ncat > /dev/null\n"
                               "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"hello back\"}'\n";
        ::chmod(fake.c_str(), 0755);
        environment.set("ORVEL_PELLION_CLAUDE_BIN", fake.string());
    }
    void TearDown() override {
        // Turn threads use the runtime and the folder, so they have to end before the members are
        // destroyed.
        EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10)));
    }

    orvel::testing::TempFolder root{"pellion-commands"};
    orvel::testing::ScopedEnvironment environment;
    std::shared_ptr<PellionRuntime> runtime;
    CommandHarness harness;
};

TEST_F(PellionTurnCommands, SubmitAndSendGoThroughTheGate) {
    // The short request id is refused on its form, before the matter of consent comes up.
    EXPECT_EQ(rejection_text(harness.call("pellion_submit_turn",
                                          R"({"sessionId":"ses-1","text":"hi","disposition":"queue","requestId":"abc"})")),
              "Pellion submission request identifier is invalid.");
    // Until this computer is acknowledged nothing starts.
    auto refused = rejection_text(harness.call("pellion_send_turn", R"({"sessionId":"ses-1","text":"hi"})"));
    EXPECT_TRUE(refused.starts_with("Pellion would start a coding CLI on this computer")) << refused;
    // A refused send must leave the session idle; otherwise the accepted send below would find it
    // changed.
    EXPECT_EQ(runtime->store.sessions.at("ses-1").session.status, "idle");

    set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
    auto reply = harness.call("pellion_send_turn", R"({"sessionId":"ses-1","text":"hi"})");
    ASSERT_FALSE(reply.is_error) << reply.json;
    // The reply holds nothing of the turn. What the CLI said comes as an event.
    EXPECT_EQ(reply.json, "null");
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10)));
    EXPECT_EQ(runtime->store.sessions.at("ses-1").session.status, "idle");
    std::lock_guard lock(harness.shell.sink.mutex);
    // The sink has collected since the test began, so the count of two takes in the refused calls
    // as well.
    ASSERT_EQ(harness.shell.sink.events.size(), 2u);
    EXPECT_EQ(harness.shell.sink.events[1].first, "pellion://conversation");
    EXPECT_EQ(harness.shell.sink.events[1].second,
              R"({"conversationId":"ses-1","type":"finished","message":"hello back"})");
    // The turn is over by now, and interrupting an idle session still counts as a success.
    EXPECT_FALSE(harness.call("pellion_interrupt", R"({"sessionId":"ses-1"})").is_error);
}

TEST_F(PellionTurnCommands, TheSessionWindowNeedsAThreadAndAShellWithWindows) {
    EXPECT_EQ(rejection_text(harness.call("pellion_open_session_window", R"({"sessionId":"  "})")),
              "Choose a P.E.L.L.I.O.N. thread before opening a new window.");
    EXPECT_EQ(rejection_text(harness.call("pellion_open_session_window", R"({"sessionId":"ses-none"})")),
              "Pellion session was not found.");
    // The id is trimmed before the lookup: with its blanks it would be reported as not found. The
    // call gets as far as the shell, which has no windows to open.
    EXPECT_EQ(rejection_text(harness.call("pellion_open_session_window", R"({"sessionId":" ses-1 "})")),
              "Unable to open the P.E.L.L.I.O.N. thread window: this shell has no windows of its own");
}

// The coding CLIs as scripts that count every status question: Claude Code signed in,
// Codex signed out. Nothing stands in for the host's own readiness reads.
class PellionTurnStatusQuestions : public ::testing::Test {
protected:
    // Writes the scripts but creates no host; each test calls open_host for that. Exit code 0 on
    // the status word means signed in, 1 means signed out.
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "project");
        write_cli("claude", "auth", 0, "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                                        "\"result\":\"hello back\"}'");
        write_cli("codex", "login", 1, "exit 1");
    }
    void TearDown() override {
        // The runtime is still null if a test stops before it opens a host.
        if (runtime) {
            EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10)));
        }
    }
    // Answers its status command with `status_exit`; anything else is a turn, answered by `turn`.
    void write_cli(const std::string& name, const std::string& status_word, int status_exit, const std::string& turn) {
        const auto path = root.path() / ("fake-" + name);
        // With "auth" as its first argument the claude script adds a line to
        // claude.status-questions and exits with 0. With anything else it drains its input and
        // runs the turn's command.
        std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = " << status_word << " ]; then echo asked >> '"
                            << (root.path() / (name + ".status-questions")).string() << "'; exit " << status_exit
                            << "; fi\ncat > /dev/null\n" << turn << "\n";
        ::chmod(path.c_str(), 0755);
        environment.set(name == "claude" ? "ORVEL_PELLION_CLAUDE_BIN" : "ORVEL_PELLION_CODEX_BIN", path.string());
    }
    // A CLI that was not asked has no file, which reads as 0 lines.
    std::size_t status_questions(const std::string& name) {
        std::ifstream in(root.path() / (name + ".status-questions"));
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    // A fresh host, so its status cache starts empty; its session routes by `policy`.
    void open_host(const std::string& folder, const std::string& policy) {
        auto memory = std::make_shared<MemoryCommandState>();
        memory->active_account_id = 42;
        // Each folder gets its own state file, so a second host in the same test starts without
        // the first one's session.
        runtime = create_pellion_runtime(root.path() / folder, memory).value();
        ASSERT_TRUE(testing::write_workspace_account(root.path() / folder, 42));
        SessionRecord record;
        record.owner_account_ref = "account.42";
        record.session.id = "ses-1";
        record.session.project_path = (root.path() / "project").string();
        record.session.model_id = "claude-fable-5";
        record.session.model_policy = policy;
        record.session.status = "idle";
        runtime->store.sessions["ses-1"] = record;
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        pellion_turn_host(*runtime).measure_headroom = [] {
            return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
        };
        // Consent is given here, so a turn can start with no further setup.
        set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
        harness.states.manage(runtime);
    }

    orvel::testing::TempFolder root{"pellion-status-questions"};
    orvel::testing::ScopedEnvironment environment;
    std::shared_ptr<PellionRuntime> runtime;
    CommandHarness harness;
};

// Routing, the readiness check and the Delegate note all read the status cache: a turn's
// start asks each CLI for its sign-in status once, whether its model is fixed or routed.
TEST_F(PellionTurnStatusQuestions, ATurnStartAsksEachCliOnce) {
    for (const std::string policy : {"fixed", "adaptive"}) {
        SCOPED_TRACE(policy);
        // The counts start again for each policy. Removing a file that does not exist is no error,
        // as in the first round.
        std::filesystem::remove(root.path() / "claude.status-questions");
        std::filesystem::remove(root.path() / "codex.status-questions");
        open_host("workspace-" + policy, policy);
        auto reply = harness.call("pellion_send_turn", R"({"sessionId":"ses-1","text":"hi"})");
        ASSERT_FALSE(reply.is_error) << reply.json;
        // Status questions may still come from the turn's threads, so they are counted after those
        // have ended.
        ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, std::chrono::seconds(10)));
        // Shows that the turn ran to its end, so the counts below belong to a full start and not
        // to one that was refused early.
        EXPECT_EQ(runtime->store.sessions.at("ses-1").session.last_line, "Turn complete");
        EXPECT_EQ(status_questions("claude"), 1u);
        // The signed-out CLI is asked once too, though the session names a model of the other one.
        EXPECT_EQ(status_questions("codex"), 1u);
    }
}

}  // namespace
}  // namespace orvel
