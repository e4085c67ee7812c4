/*
 * Runs whole turns against shell scripts that take the place of the runtime CLIs, then checks what
 * each turn left in the session, its events, the state file, the journal and the files the script
 * wrote. A typical test writes a fake CLI, dispatches a turn and waits until the session has
 * settled; only then does it read the session without the state lock. While a turn still runs, the
 * session is read and changed under that lock, because the turn's worker writes to the same
 * record. Script and test meet in the temporary folder, where a file named go-on releases a
 * waiting script. Two further tests try the line reader and the session id check alone.
 */
#include "pellion/turns/pellion_session_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/shell_single_quote.h"
#include "fixtures/rerun_self.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_records.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_outcomes.h"
#include "pellion/turns/pellion_turn_start.h"
#include "test_paths.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::pellion_queued_turn;
using testing::read_file;

// Path of a sample of CLI output, which a fake CLI prints with cat as if it had produced it.
std::string driver_fixture(const char* name) { return std::string(ORVEL_PELLION_FIXTURES) + "/" + name; }

// Adds ways to look at a session during a turn and to read what a fake CLI left behind.
class PellionDriver : public testing::PellionTurnTest {
protected:
    // Returns a copy that is made before the guard is released, so a test can walk the events
    // while the worker goes on adding to them.
    std::vector<nlohmann::json> events_locked() {
        auto guard = runtime->state_lock.lock();
        return session().events;
    }
    // Works on the copy and needs no lock of its own. An event without a kind gives an empty
    // string, so positions still match those of the events.
    std::vector<std::string> kinds_locked() {
        std::vector<std::string> out;
        for (const auto& event : events_locked()) out.push_back(event.value("kind", ""));
        return out;
    }
    // The scripts know this folder as FAKE_CLI_DIR, so a name written there by a script can be
    // read here, and the other way round.
    std::string fake_file(const std::string& name) { return read_file(root.path() / name); }
};

TEST_F(PellionDriver, AClaudeTurnRunsToItsAnswer) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'");
    // The spaces around the instruction are deliberate: the prompt checked below must end in "say
    // hi" without them.
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "  say hi  ", {}, std::string("req-1"), {}));
    ASSERT_TRUE(wait_until_settled());
    const auto& record = session();
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(record.session.runtime, "claude-code");
    auto kinds = kinds_locked();
    // Asserted before kinds[1] is read.
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds.front(), "user_message");
    EXPECT_EQ(kinds[1], "thinking");
    EXPECT_EQ(kinds.back(), "turn_done");
    EXPECT_EQ(record.events.back()["outcome"], "ok");
    // Searched for rather than indexed, since the place of the answer among the events is not
    // fixed.
    EXPECT_NE(std::find_if(record.events.begin(), record.events.end(),
                           [](const auto& e) {
                               return e.value("kind", "") == "assistant_text" &&
                                      e.value("text", "") == "Hi, the build is green.";
                           }),
              record.events.end());
    // The CLI got the persona prompt ending in the instruction on standard input, then its end.
    auto prompt = fake_file("fake-claude.stdin");
    EXPECT_TRUE(prompt.starts_with("[Canonical P.E.L.L.I.O.N. identity from the native ORVEL Node]\n")) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\n[Current user instruction \u2014 highest priority]\nsay hi")) << prompt;
    EXPECT_EQ(fake_file("fake-claude.env"),
              "ses-1 " + (runtime->paths.runtime_folder / "jobs" / "ses-1").string() + "\n");
    // canonical() resolves any links in the temporary path, as the directory noted by the script
    // is the resolved one.
    EXPECT_EQ(fake_file("fake-claude.cwd"), std::filesystem::canonical(project()).string() + "\n");
    EXPECT_EQ(record.accepted_request_ids, std::vector<std::string>{"req-1"});
    // A finished turn leaves neither a journal nor an active run behind; its result is in the
    // state file, which is read back below.
    EXPECT_FALSE(std::filesystem::exists(pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-1")));
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
    auto saved = PellionStore_deserialize(read_file(runtime->paths.state_file)).value();
    EXPECT_EQ(saved.sessions.at("ses-1").session.status, "idle");
    // The emitted messages have their own mutex, apart from the state lock.
    std::lock_guard lock(events_mutex);
    // The whole turn sends exactly two messages, and the second carries the final answer.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], R"(pellion://conversation {"conversationId":"ses-1","type":"started"})");
    EXPECT_EQ(emitted[1],
              R"(pellion://conversation {"conversationId":"ses-1","type":"finished","message":"Hi, the build is green."})");
}

// Each turn starts a fresh runtime conversation, so the earlier exchange and the
// Delegate note travel in its prompt.
TEST_F(PellionDriver, TheNextTurnCarriesTheEarlierExchange) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "say hi", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    // Kept before the second turn, whose script run replaces the file.
    auto first = fake_file("fake-claude.stdin");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "and now?", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    auto prompt = fake_file("fake-claude.stdin");
    auto earlier = prompt.find("[Recent canonical ORVEL transcript");
    ASSERT_NE(earlier, std::string::npos) << prompt;
    // The inner find may give npos, and a search from npos finds nothing, so this holds whether or
    // not the first prompt had a transcript part.
    EXPECT_EQ(first.find("Hi, the build is green.", first.find("[Recent canonical ORVEL transcript")),
              std::string::npos);
    EXPECT_NE(prompt.find("Hi, the build is green.", earlier), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[Enabled ORVEL native skill \u2014 Delegate]"), std::string::npos) << prompt;
    // However much history comes before it, the new instruction stays at the very end.
    EXPECT_TRUE(prompt.ends_with("highest priority]\nand now?"));
}

// A queued turn is checked again when it is dispatched: its file may be gone by then.
TEST_F(PellionDriver, AQueuedTurnWhoseFileWasDeletedIsRefusedWithoutStartingTheRuntime) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'");
    const auto file = project() / "draft.md";
    testing::write_file(file, "draft");
    auto turn = pellion_queued_turn("req-q", "review the draft");
    turn.attachments = {PellionAttachment{"a1", "draft.md", file.string(), "file", std::nullopt, 5}};
    session().pending_turns = {turn};
    // The queue was set by hand, so the counters derived from it have to be brought into line
    // before the save.
    refresh_pellion_session_counters(session());
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    // Deleted only after the turn was queued and saved, so nothing but the check at dispatch can
    // notice it.
    std::filesystem::remove(file);
    // The instruction is empty because the words come from the queued batch in the last argument.
    EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "", {}, std::nullopt, {turn}).error(),
              "Attachment no longer exists: draft.md");
    // The script's argument file exists only once the CLI has been started, so its absence shows
    // that nothing was launched.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-claude.argv"));
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().pending_turns.size(), 1u) << "the refused turn stays queued";

    // 21 is one over the limit. Each entry names a folder that exists, so only the number can be
    // the reason for the refusal.
    const std::vector<PellionAttachment> many(21, PellionAttachment{"a", "x", project().string(), "folder", {}, {}});
    EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "look", many, std::nullopt, {}).error(),
              "Pellion accepts at most 20 attachments per turn.");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-claude.argv"));
}

TEST_F(PellionDriver, APhoneTurnWhoseSeatChangedBeforeLaunchIsRefused) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'");
    // Only the runtime differs from the session's seat and the model is the same, so one mismatch
    // is enough to refuse the launch.
    const PellionLaunchExpectation stale{"runtime.pellion.codex", "claude-fable-5"};
    EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "hi", {}, std::string("req-p"), {}, stale).error(),
              "Pellion local model policy changed before provider launch.");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-claude.argv"));
    const PellionLaunchExpectation current{"runtime.pellion.claude-code", "claude-fable-5"};
    // The same request id goes through this time: the refusal did not use it up.
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "hi", {}, std::string("req-p"), {}, current));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().events.back()["outcome"], "ok");
}

// The runtime stays seated here; the prompt tells it where the source lives.
TEST_F(PellionDriver, ARemoteSessionWithoutAMirrorRunsHereWithTheProjectLocation) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'");
    session().session.source_host = "dev@127.0.0.1";
    // The path belongs to the other host and is not looked for here, so the script runs in the
    // runtime folder, as the last check shows.
    session().session.project_path = "/srv/app";
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "list the files", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().events.back()["outcome"], "ok");
    const auto prompt = fake_file("fake-claude.stdin");
    EXPECT_NE(prompt.find("Host: \"dev@127.0.0.1\"\nSource directory: \"/srv/app\""), std::string::npos) << prompt;
    auto cwd = fake_file("fake-claude.cwd");
    // The noted directory ends in a line feed, which would make it a different path.
    if (cwd.ends_with('\n')) cwd.pop_back();
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::canonical(runtime->paths.runtime_folder));
}

TEST_F(PellionDriver, ACodexTurnRunsToItsAnswer) {
    // The session's model decides the runtime: with this one the turn goes to Codex and starts
    // fake-codex, without any other setting.
    session().session.model_id = "gpt-5.6-sol";
    write_fake_cli("fake-codex", "cat '" + driver_fixture("codex-exec-json-text.jsonl") + "'");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "say hi", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.runtime, "codex");
    EXPECT_EQ(session().events.back()["outcome"], "ok");
    EXPECT_TRUE(fake_file("fake-codex.stdin").ends_with("highest priority]\nsay hi"));
    auto argv = fake_file("fake-codex.argv");
    // The argument file holds one argument per line, so this looks for exec as an argument of its
    // own, not as the start of a longer one.
    EXPECT_NE(argv.find("exec\n"), std::string::npos) << argv;
}

// A runtime that prints a lot before it reads its input, and prints bytes that are not
// UTF-8, must neither deadlock nor stop being read.
TEST_F(PellionDriver, OutputIsDrainedWhileTheInstructionIsWritten) {
    // The script writes about 1.3 MB before it first reads its input, far more than a pipe holds.
    // If the driver sent the whole instruction before it read any output, both sides would wait
    // for each other for ever. The line with the bytes 377 and 376 is the one that is not UTF-8.
    write_fake_cli("fake-claude",
                   "#nostdin\nhead -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 1000\nprintf '\\377\\376 not text\\n'\n"
                   "head -c 1048576 /dev/zero | tr '\\0' 'y' | fold -w 4096\n"
                   "cat > \"$FAKE_CLI_DIR/fake-claude.stdin\"\ncat '" +
                       driver_fixture("claude-stream-json-text.jsonl") + "'");
    // Also more than a pipe holds by default, so the writing side really has to wait for the
    // script.
    std::string instruction(200000, 'i');
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", instruction, {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle");
    // Every byte of the long instruction arrived, after all the output had been drained.
    EXPECT_TRUE(fake_file("fake-claude.stdin").ends_with("]\n" + instruction));
}

TEST_F(PellionDriver, ANonZeroExitFailsTheTurnWithItsStandardError) {
    struct Case {
        std::string body;
        std::string line;
    };
    // Standard error is added after a colon only when there is some, and it is redacted first, so
    // a credential printed by the CLI does not reach the session's last line.
    const std::vector<Case> cases = {
        {"echo boom >&2; exit 3", "claude-code exited with 3: boom"},
        {"exit 3", "claude-code exited with 3"},
        {"echo 'token=abcdef123456' >&2; exit 1", "claude-code exited with 1: [REDACTED]"},
    };
    for (const auto& c : cases) {
        // The case before left the session failed; it goes back to idle so that each case starts
        // alike.
        session().session.status = "idle";
        write_fake_cli("fake-claude", c.body);
        ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "go", {}, std::nullopt, {}));
        ASSERT_TRUE(wait_until_settled());
        EXPECT_EQ(session().session.status, "failed");
        EXPECT_EQ(session().session.last_line, c.line);
        EXPECT_EQ(session().events.back()["outcome"], "error");
    }
}

// A background process that inherited the output pipes must not hold the turn open.
TEST_F(PellionDriver, ATurnEndsSoonAfterTheRuntimeExitsEvenWhenItsPipesStayOpen) {
    // The sleep inherits the script's output, so end of file on that pipe comes only about 30 s
    // after the script itself has gone.
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") + "'\nsleep 30 &\nexit 0");
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "say hi", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    // Well below the 30 s the background sleep would hold the pipes open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(session().session.status, "idle");
}

TEST_F(PellionDriver, ProgressIsCheckpointedWhileTheRuntimeStillRuns) {
    // Prints the whole answer and then waits for go-on, which holds the turn open between its
    // output and its exit.
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") +
                                      "'\nwhile [ ! -e \"$FAKE_CLI_DIR/go-on\" ]; do sleep 0.05; done");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "say hi", {}, std::nullopt, {}));
    auto journal = pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-1");
    EXPECT_TRUE(testing::wait_until([&] { return read_file(journal).find("Hi, the build is green.") != std::string::npos; }));
    EXPECT_NE(read_file(journal).find("\"assistant_text\""), std::string::npos);
    // The answer is already in the session's events as well, while turn_done is still missing:
    // progress shows before the turn ends.
    auto kinds = kinds_locked();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "assistant_text"), kinds.end());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_done"), 0);
    testing::write_file(root.path() / "go-on", "");
    ASSERT_TRUE(wait_until_settled());
    // The journal serves only a turn under way and goes once the turn has settled.
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(PellionDriver, TheNextQueuedBatchStartsAfterTheTurn) {
    // Each run adds its prompt to all-stdin, because fake-claude.stdin holds only the latest one.
    // The go-on file is never removed, so the second run does not wait.
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") +
                                      "'\nwhile [ ! -e \"$FAKE_CLI_DIR/go-on\" ]; do sleep 0.05; done\n"
                                      "cat \"$FAKE_CLI_DIR/fake-claude.stdin\" >> \"$FAKE_CLI_DIR/all-stdin\"");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "first", {}, std::nullopt, {}));
    {
        // The first turn is still held by its script, so these two are queued behind a running
        // turn.
        auto guard = runtime->state_lock.lock();
        session().pending_turns = {pellion_queued_turn("q1", "second"), pellion_queued_turn("q2", "third")};
        session().session.queued_count = 2;
    }
    testing::write_file(root.path() / "go-on", "");
    // Waits for the second turn_done first, so that the settled state seen afterwards cannot be
    // that of the first turn alone.
    ASSERT_TRUE(testing::wait_until([&] {
        auto kinds = kinds_locked();
        return std::count(kinds.begin(), kinds.end(), "turn_done") >= 2;
    }));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_TRUE(session().pending_turns.empty());
    auto all = fake_file("all-stdin");
    // Both waiting turns travel in one prompt as numbered messages, so one more run answers them.
    EXPECT_NE(all.find("[Queued message 2 of 2]\nthird"), std::string::npos) << all;
    auto kinds = kinds_locked();
    // Three instructions make two turns: "first" alone, then the batch of two.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_done"), 2);
}

// A phone cancel that arrives while the driver dispatches the next batch lands
// before its snapshot or after its start: a turn the start treats as revoked never
// had its words sent, and words that were sent belong to a turn the thread shows.
TEST_F(PellionDriver, AFenceSetWhileTheDriverDispatchesNeverFallsBetweenItsSnapshotAndStart) {
    write_fake_cli("fake-claude", "cat '" + driver_fixture("claude-stream-json-text.jsonl") +
                                      "'\nwhile [ ! -e \"$FAKE_CLI_DIR/go-on\" ]; do sleep 0.05; done\n"
                                      "cat \"$FAKE_CLI_DIR/fake-claude.stdin\" >> \"$FAKE_CLI_DIR/all-stdin\"");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "first", {}, std::nullopt, {}));
    {
        auto guard = runtime->state_lock.lock();
        session().pending_turns = {pellion_queued_turn("q1", "revoked words"), pellion_queued_turn("q2", "kept words")};
        session().session.queued_count = 2;
    }
    // The readiness check of the next dispatch runs after its snapshot: the cancel is sent
    // from there, and given a moment to land.
    std::atomic<bool> armed{true};
    // Set once the fence is in place, so the probe below can stop waiting early.
    std::atomic<bool> fenced{false};
    std::thread canceller;
    testing::answer_pellion_status_probes(*runtime, [&] {
        // exchange lets only the first probe start the canceller; a later probe simply answers
        // that the runtime is ready.
        if (armed.exchange(false)) {
            canceller = std::thread([&] {
                EXPECT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-1", "q1"));
                fenced = true;
            });
            // The wait is bounded because the fence may itself have to wait for the dispatch this
            // probe belongs to. After 2 s the probe answers anyway and the cancel lands later.
            testing::wait_until([&] { return fenced.load(); }, 2s);
        }
        return true;
    });
    // Without this the next dispatch could use the status remembered from the first turn, and the
    // probe that sends the cancel would not run.
    forget_pellion_runtime_status(*runtime, PellionRuntimeKind::claude_code);
    testing::write_file(root.path() / "go-on", "");
    ASSERT_TRUE(testing::wait_until([&] {
        auto kinds = kinds_locked();
        return std::count(kinds.begin(), kinds.end(), "turn_done") >= 2;
    }));
    ASSERT_TRUE(wait_until_settled());
    // Joined before the locals its thread refers to go out of scope.
    if (canceller.joinable()) canceller.join();
    EXPECT_FALSE(armed.load()) << "the next batch was never checked for readiness";
    const auto sent = fake_file("all-stdin");
    // Only q1 was cancelled, so the words of q2 must be sent however the race ends.
    ASSERT_NE(sent.find("kept words"), std::string::npos) << sent;
    bool shown = false;
    for (const auto& event : events_locked())
        if (event.value("kind", "") == "user_message" && event.value("text", "") == "revoked words") shown = true;
    // Two endings are allowed: the revoked words were neither sent nor shown, or they were both
    // sent and shown. Sent but not shown, or shown but not sent, fails.
    EXPECT_EQ(sent.find("revoked words") != std::string::npos, shown) << sent;
}

TEST_F(PellionDriver, GrokContinuesByItselfAtItsTurnCeiling) {
    session().session.model_id = "grok-4.6";
    environment.set("ORVEL_PELLION_GROK_BIN", (root.path() / "fake-grok").string());
    // Each attempt's task is read from the file its sentence names, as the CLI would.
    write_fake_cli("fake-grok",
                   "#nostdin\ncat \"$FAKE_CLI_DIR/fake-grok.argv\" >> \"$FAKE_CLI_DIR/all-argv\"\n"
                   "for a in \"$@\"; do case \"$a\" in *'Your task is written in the file '*) t=${a#*the file }; "
                   "t=${t%%. Read all*}; cat \"$t\" >> \"$FAKE_CLI_DIR/all-tasks\"; echo >> \"$FAKE_CLI_DIR/all-tasks\";; "
                   "esac; done\n"
                   "if [ ! -e \"$FAKE_CLI_DIR/ceiling\" ]; then touch \"$FAKE_CLI_DIR/ceiling\"; "
                   "echo 'Error: MAX_TURNS Reached' >&2; exit 0; fi\necho 'all done'");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "build it", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle") << session().session.last_line.value_or("");
    auto argv = fake_file("all-argv");
    auto first = argv.find("--session-id\n");
    auto resumed = argv.find("--resume\n");
    ASSERT_NE(first, std::string::npos) << argv;
    ASSERT_NE(resumed, std::string::npos) << argv;
    // Each value stands on the line after its flag. 13 and 9 are the lengths of the two flags with
    // their line feeds, and the 36 characters after them are the session id, which must be the
    // same when the turn is resumed.
    EXPECT_EQ(argv.substr(first + 13, 36), argv.substr(resumed + 9, 36));
    // Neither task stands on the command line; both reached the CLI.
    EXPECT_EQ(argv.find("build it"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("Continue the same unfinished task"), std::string::npos) << argv;
    const auto tasks = fake_file("all-tasks");
    EXPECT_NE(tasks.find("build it"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("Continue the same unfinished task from the exact current workspace state."), std::string::npos)
        << tasks;
    auto events = events_locked();
    // Counted, not just found: one ceiling gives exactly one notice.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) {
                                return e.value("label", "") ==
                                       "Grok reached 240 turns; Pellion is continuing automatically";
                            }),
              1);
}

// The marker may come in the middle of a long standard error, past what is kept of it.
TEST_F(PellionDriver, GroksTurnCeilingIsHeardInTheMiddleOfALongStandardError) {
    session().session.model_id = "grok-4.6";
    environment.set("ORVEL_PELLION_GROK_BIN", (root.path() / "fake-grok").string());
    // 200000 bytes stand before the marker and as many after it, so neither the beginning nor the
    // end of standard error alone would contain it.
    write_fake_cli("fake-grok",
                   "#nostdin\ncat \"$FAKE_CLI_DIR/fake-grok.argv\" >> \"$FAKE_CLI_DIR/all-argv\"\n"
                   "if [ ! -e \"$FAKE_CLI_DIR/ceiling\" ]; then touch \"$FAKE_CLI_DIR/ceiling\"; "
                   "head -c 200000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'Error: MAX_TURNS Reached' >&2; "
                   "head -c 200000 /dev/zero | tr '\\0' y >&2; exit 0; fi\necho 'all done'");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "build it", {}, std::nullopt, {}));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.status, "idle") << session().session.last_line.value_or("");
    EXPECT_NE(fake_file("all-argv").find("--resume\n"), std::string::npos) << "the turn was not continued";
}

TEST_F(PellionDriver, ASessionWhoseThreadCannotStartIsNotLeftWorking) {
    // Makes the start of the worker thread fail with this text, after the turn has been accepted.
    pellion_turn_host(*runtime).thread_start_fault = "Resource temporarily unavailable";
    session().pending_turns = {pellion_queued_turn("q1", "one"), pellion_queued_turn("q2", "two")};
    auto started = dispatch_next_pellion_queued_turn(*runtime, "ses-1", "", {}, std::nullopt, session().pending_turns);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Pellion could not start its turn worker: Resource temporarily unavailable");
    EXPECT_EQ(session().session.status, "failed");
    // The batch goes back from in flight to the queue, whole and in its old order, so nothing the
    // user sent is lost, and no active run is left to block the session.
    EXPECT_TRUE(session().inflight_queued_batch.empty());
    ASSERT_EQ(session().pending_turns.size(), 2u);
    EXPECT_EQ(session().pending_turns[0].request_id, "q1");
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
}

TEST_F(PellionDriver, ASignOutBeforeTheLaunchHandsTheBatchBack) {
    write_fake_cli("fake-claude", "exit 0");
    session().pending_turns = {pellion_queued_turn("q1", "one")};
    // Filled in by hand because the test calls the launch steps itself: it has to act between the
    // preparation and the run, which a normal dispatch does not allow.
    PellionTurnStartInput input;
    input.expected_account_ref = "account.42";
    input.session_id = "ses-1";
    input.expected_model_id = "claude-fable-5";
    input.expected_model_policy = "fixed";
    input.instruction = "one";
    input.model_to_seat = "claude-fable-5";
    input.batch = session().pending_turns;
    input.run_request_ids = {"q1"};
    auto launch = prepare_pellion_turn_launch(*runtime, input);
    ASSERT_TRUE(launch) << launch.error();
    ASSERT_TRUE(stop_pellion_for_account_authority_change(*runtime, "account.7"));  // another account: no effect
    auto generation = launch->generation;
    {
        // Moves the account one generation past the one the launch was prepared under, which is
        // how the driver can tell that the launch is out of date.
        auto guard = runtime->generation_lock.lock();
        runtime->account_generations["account.42"] = generation + 1;
    }
    // Called directly on the test's own thread, so the checks can follow without waiting.
    drive_pellion_session_turn(*runtime, *launch);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "fake-claude.argv"));
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
    // The old generation may no longer write: the batch stays in flight for the restart repair.
    EXPECT_EQ(session().inflight_queued_batch.size(), 1u);
}

// Set in a child whose temporary folder is a tmpfs of its own, so the host's state
// sits on a volume the test can shrink while a turn runs.
constexpr const char* kOnOwnStateVolume = "ORVEL_TEST_ON_OWN_STATE_VOLUME";

// A suite name of its own lets the rerun below pick this test with a filter, without running the
// other driver tests on the small volume.
class PellionDriverOnOwnVolume : public PellionDriver {};

TEST_F(PellionDriverOnOwnVolume, AShortVolumeBeforeTheNextBatchIsOnlyNotedOnTheSession) {
    // In an ordinary run the marker is not set and the test skips; it does its work in the child
    // process started further down.
    if (!std::getenv(kOnOwnStateVolume)) GTEST_SKIP() << "runs on its own state volume only";
    // The volume and memory as the host measures them, not a figure the test supplies.
    auto& host = pellion_turn_host(*runtime);
    host.measure_headroom = new_pellion_turn_host(runtime->paths.state_file)->measure_headroom;
    const auto before = host.measure_headroom();
    ASSERT_TRUE(before) << before.error();
    // 3 GiB. With less memory free the first turn would be refused too, and the test would prove
    // nothing.
    if (before->commit_available < (3ull << 30)) GTEST_SKIP() << "too little memory free for a turn to launch";

    environment.set("FAKE_STATE_VOLUME", std::getenv("TMPDIR"));
    // The script shrinks the volume from 8 GiB to 1 GiB during the first turn. That turn is
    // therefore launched with enough room, and only the batch after it finds too little. The exit
    // code 3 makes the first turn fail as well.
    write_fake_cli("fake-claude", "echo ran >> \"$FAKE_CLI_DIR/runs\"\n"
                                  "while [ ! -e \"$FAKE_CLI_DIR/go-on\" ]; do sleep 0.05; done\n"
                                  "mount -o remount,size=1g \"$FAKE_STATE_VOLUME\" || exit 9\n"
                                  "echo 'no room left' >&2; exit 3");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "first", {}, std::nullopt, {}));
    {
        // Queued while the first script still waits for go-on, so the driver finds the batch when
        // that turn ends.
        auto guard = runtime->state_lock.lock();
        session().pending_turns = {pellion_queued_turn("q1", "second")};
        session().session.queued_count = 1;
    }
    testing::write_file(root.path() / "go-on", "");
    ASSERT_TRUE(wait_until_settled());

    auto guard = runtime->state_lock.lock();
    const auto& record = session();
    // The failure stands; the waiting batch stays queued and nothing else started.
    EXPECT_EQ(record.session.status, "failed");
    // Only the last line changes to the waiting note; the status goes on telling that the turn
    // before it failed.
    EXPECT_EQ(record.session.last_line, "Queued \u2014 waiting for safe system resources");
    ASSERT_EQ(record.pending_turns.size(), 1u);
    EXPECT_EQ(record.pending_turns[0].request_id, "q1");
    EXPECT_TRUE(record.inflight_queued_batch.empty());
    // One line means one start of the CLI, so the waiting batch was not launched.
    EXPECT_EQ(fake_file("runs"), "ran\n");
    const auto& last = record.events.back();
    EXPECT_EQ(last.value("kind", ""), "resource_pressure");
    EXPECT_EQ(last.value("status", ""), "deferred");
    EXPECT_TRUE(last.value("reason", "").starts_with("Pellion will not start this work because the system volume has 1.0 GiB free."))
        << last.dump();
    // The same outcome must be on disk, even though the volume had just been made smaller.
    const auto stored = PellionStore_deserialize(read_file(runtime->paths.state_file));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->sessions.at("ses-1").session.status, "failed");
    EXPECT_EQ(stored->sessions.at("ses-1").pending_turns.size(), 1u);
}

TEST(PellionDriverResources, RunsOnAStateVolumeOfItsOwn) {
    // The child process carries the marker; without this skip it could start a child of its own.
    if (std::getenv(kOnOwnStateVolume)) GTEST_SKIP();
    // Being root is not enough everywhere, as some containers still forbid new mount namespaces,
    // so the command is tried as well.
    if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    testing::TempFolder volume("pellion-volume");
    ASSERT_FALSE(volume.path().empty());
    // The marker wakes the test that otherwise skips, and TMPDIR puts its folders on the mounted
    // volume. The path is quoted because the prelude is a shell command.
    EXPECT_TRUE(testing::rerun_self({.filter = "PellionDriverOnOwnVolume.*",
                                     .marker = kOnOwnStateVolume,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .prelude = "mount -t tmpfs -o size=8g tmpfs " + shell_single_quote(volume.path().string()),
                                     .environment = {{"TMPDIR", volume.path().string()}}}));
}

TEST(PellionDriverParts, LinesAreSplitAndBadLinesSkipped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string data = "one\r\ntwo\n\xff\xfe\nthree";
    // The text is short enough for the pipe to take it whole, so it can be written before anything
    // reads.
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    PellionLineReader reader(fds[0]);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    ::close(fds[0]);
    // The carriage return is gone from the first line, the line that is not UTF-8 is left out, and
    // "three" counts although no line feed ends it.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PellionDriverParts, SessionIdsNeverEscapeTheirFolder) {
    // A path separator, a space, a line feed, an empty id and the two dot names are refused. Dots
    // are fine inside a longer name, as in a.b:c_d-e.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "ses\n1"})
        EXPECT_FALSE(check_pellion_path_component(bad)) << bad;
    for (const char* good : {"ses-0f3c", "a.b:c_d-e"}) EXPECT_TRUE(check_pellion_path_component(good)) << good;
    // Length is limited too: 129 characters are refused although each of them is allowed.
    EXPECT_FALSE(check_pellion_path_component(std::string(129, 'a')));
}

}  // namespace
}  // namespace orvel
