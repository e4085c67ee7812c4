/*
 * Checks what a Pellion start makes of the files an earlier run left behind: seeded skill files,
 * the saved state, a staged save and the per-session stream journals. Most tests write such
 * leftovers into a temporary folder, call open_pellion_runtime and compare the store and the bytes
 * on disk; others call the repair, journal replay and exchange collection directly. Two helper
 * tests run in a child process, because one lowers a process-wide limit and the other has to be
 * killed in the middle of a turn. Parent and child share the temporary root through an environment
 * variable, and the child answers with a file named report.
 */
#include "pellion/turns/pellion_turn_recovery.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_state_file.h"
#include "pellion/pellion_test_files.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_delegate_skill_text.h"
#include "pellion/turns/pellion_stream_journal.h"
#include "pellion/turns/pellion_turn_start.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pellion_queued_turn;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Account 42 matches the "account.42" that owns most of the sessions here. Each call builds a
// fresh state, so two starts in one test share nothing through it and what carries over comes from
// disk.
std::shared_ptr<MemoryCommandState> signed_in_memory() {
    auto memory = std::make_shared<MemoryCommandState>();
    memory->active_account_id = 42;
    return memory;
}

TEST(PellionRecovery, TheSkillIsSeededOnceAndEditsSurvive) {
    TempFolder root;
    ASSERT_TRUE(open_pellion_runtime(root.path(), signed_in_memory()));
    const auto folder = root.path() / "skills" / "delegate";
    for (const auto& file : pellion_delegate_skill_files()) {
        auto text = read_file(folder / file.relative_path);
        EXPECT_EQ(text, file.content) << file.relative_path;
        // The shipped text uses Windows line ends, so the comparison above has to be byte for
        // byte; a read or write that translated line ends would break it.
        EXPECT_NE(text.find("\r\n"), std::string::npos);
    }
    EXPECT_TRUE(read_file(folder / "SKILL.md").starts_with("---\r\nname: delegate\r\n"));
    // One file is edited and another removed before the second start. The edit has to stay and the
    // removed file has to come back, which means seeding decides file by file on existence, not
    // once for the whole folder.
    write_file(folder / "SKILL.md", "my own doctrine");
    fs::remove(folder / "references" / "steering.md");
    ASSERT_TRUE(open_pellion_runtime(root.path(), signed_in_memory()));
    EXPECT_EQ(read_file(folder / "SKILL.md"), "my own doctrine");
    EXPECT_TRUE(fs::exists(folder / "references" / "steering.md"));
}

TEST(PellionRecoveryHelper, StartOnAFullDisk) {
    // The variable is set by the parent test just before it runs this one. In an ordinary run of
    // the suite the test skips, so the file size limit below does not hit the other tests in the
    // process.
    const char* root_text = std::getenv("ORVEL_TEST_SEED_FULL_ROOT");
    if (!root_text) GTEST_SKIP() << "helper for the full-disk seeding test";
    // Every write past the first kilobyte of a file fails, as on a disk that fills up.
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, and the start can report it. The hard limit
    // is lowered too, and an unprivileged process cannot raise it again, so this has to happen in
    // a process of its own.
    struct rlimit limit {1024, 1024};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto runtime = open_pellion_runtime(root_text, signed_in_memory());
    // The report falls under the same limit, so it has to stay within 1024 bytes to arrive whole.
    std::ofstream(fs::path(root_text) / "report") << (runtime ? "started" : runtime.error());
}

// A start-up whose seeding was cut short by a full disk leaves no part of a skill file
// behind: the next start writes the whole file instead of keeping the fragment forever.
TEST(PellionRecovery, ASeedingCutShortIsWrittenWholeAtTheNextStart) {
    TempFolder root;
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    // The child replaces itself with this same test binary, filtered down to the helper. _exit is
    // reached when exec fails, and it skips destructors, so the child cannot delete the parent's
    // temporary folder.
    if (helper == 0) {
        ::setenv("ORVEL_TEST_SEED_FULL_ROOT", root.path().c_str(), 1);
        ::execl("/proc/self/exe", "pellion_tests", "--gtest_filter=PellionRecoveryHelper.StartOnAFullDisk", nullptr);
        ::_exit(127);
    }
    // Waiting for the child to end makes sure that its report is complete before it is read.
    int status = 0;
    ::waitpid(helper, &status, 0);
    const auto skill = root.path() / "skills" / "delegate" / "SKILL.md";
    EXPECT_TRUE(read_file(root.path() / "report").starts_with("ORVEL OS could not seed " + skill.string() + ": "))
        << read_file(root.path() / "report");
    // A fragment left here would look like a user's edit to the next start, which keeps files that
    // exist.
    EXPECT_FALSE(fs::exists(skill));
    fs::remove(root.path() / "report");

    // This start runs in the parent, where no size limit was set, so the full text can be written.
    ASSERT_TRUE(open_pellion_runtime(root.path(), signed_in_memory()));
    EXPECT_EQ(read_file(skill), pellion_delegate_skill_files().front().content);
    // The count covers the whole folder, so a temporary file left over from the failed write would
    // show up as a third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(skill.parent_path()), fs::directory_iterator()), 2)
        << "SKILL.md and references only";
}

// Builds three sessions cut off in different states: ses-a in the middle of a turn with a running
// job, ses-b resting, and ses-c in the middle of a model switch. One repair call has to bring all
// three back to idle.
TEST(PellionRecovery, InterruptedSessionsAreRepaired) {
    PellionStore store;
    auto working = testing::pellion_turn_session("ses-a", "account.42", "/tmp");
    working.session.status = "working";
    // b1 carries wo-1 and b2 carries no work order. That link decides the fate of the orders: wo-1
    // goes back to queued along with its turn, while wo-2, running with no turn in the batch, ends
    // as interrupted.
    working.inflight_queued_batch = {pellion_queued_turn("b1", "one", "wo-1"), pellion_queued_turn("b2", "two")};
    working.pending_turns = {pellion_queued_turn("p1", "three")};
    PellionWorkOrder order;
    order.id = "wo-1";
    order.status = "running";
    PellionWorkOrder other = order;
    other.id = "wo-2";
    working.work_orders = {order, other};
    working.native_sessions["claude-code"] = "native";
    BackgroundJob job;
    job.id = "job-1";
    job.label = "build";
    job.status = "running";
    // Together with the repair time of 5000 this gives the job event a durationMs of 5000 - 1000 =
    // 4000.
    job.started_at = 1000;
    job.log_path = "/nonexistent/log";
    working.background_jobs = {job};
    store.sessions["ses-a"] = working;
    auto resting = testing::pellion_turn_session("ses-b", "account.42", "/tmp");
    resting.session.status = "resting";
    store.sessions["ses-b"] = resting;
    auto switching = testing::pellion_turn_session("ses-c", "account.7", "/tmp");
    switching.session.status = "switching";
    switching.session.pending_model_id = "gpt-5.6-sol";
    store.sessions["ses-c"] = switching;
    // The pending model stands both in the session and in the account's entry. Both have to be
    // cleared, or one would still announce a switch that is no longer under way.
    store.account_models["account.7"].pending_model_id = "gpt-5.6-sol";

    repair_pellion_sessions_after_restart(store, 5000);
    const auto& a = store.sessions.at("ses-a");
    EXPECT_EQ(a.session.status, "idle");
    EXPECT_EQ(a.session.last_line, "Interrupted when ORVEL OS restarted");
    // Two in-flight turns, one pending turn and one wake turn for the lost job make four. The
    // in-flight turns go to the front, so b1 and b2 run before p1 as they would have without the
    // restart, and the wake turn comes last.
    ASSERT_EQ(a.pending_turns.size(), 4u);
    EXPECT_EQ(a.pending_turns[0].request_id, "b1");
    EXPECT_EQ(a.pending_turns[2].request_id, "p1");
    EXPECT_TRUE(a.pending_turns[3].request_id.starts_with("wake-restart-"));
    EXPECT_EQ(a.pending_turns[3].text,
              "[ORVEL background job event — not typed by the user] ORVEL restarted while job \"build\" was running; "
              "the job was terminated and its result is unknown. Log: /nonexistent/log. Decide whether to re-run it.");
    EXPECT_EQ(a.session.queued_count, 4u);
    EXPECT_EQ(a.work_orders[0].status, "queued");
    EXPECT_EQ(a.work_orders[0].summary, "Preserved after ORVEL OS restarted");
    EXPECT_EQ(a.work_orders[1].status, "interrupted");
    EXPECT_EQ(a.background_jobs[0].status, "orphaned");
    EXPECT_EQ(a.background_jobs[0].finished_at, 5000u);
    EXPECT_TRUE(a.native_sessions.empty());
    // The job's event is written first, then the one that closes the interrupted turn.
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0]["kind"], "job");
    EXPECT_EQ(a.events[0]["durationMs"], 4000);
    EXPECT_EQ(a.events[1]["outcome"], "interrupted");
    const auto& b = store.sessions.at("ses-b");
    EXPECT_EQ(b.session.status, "idle");
    EXPECT_EQ(b.session.last_line, "ORVEL restarted — background-job wake pending");
    // The resting session had no turn to close, so its status and last line change but its
    // transcript gains nothing.
    EXPECT_TRUE(b.events.empty());
    EXPECT_FALSE(store.sessions.at("ses-c").session.pending_model_id);
    EXPECT_EQ(store.sessions.at("ses-c").session.status, "idle");
    EXPECT_FALSE(store.account_models.at("account.7").pending_model_id);
}

TEST(PellionRecovery, JournalLinesAreReplayedOnceAndDamagedOnesSkipped) {
    TempFolder root;
    auto paths = pellion_state_paths(root.path());
    fs::create_directories(paths.stream_journal_folder);
    PellionStore store;
    store.sessions["ses-a"] = testing::pellion_turn_session("ses-a", "account.42", "/tmp");
    // next_seq holds the last number used, so journal lines up to 2 count as already stored.
    store.sessions["ses-a"].next_seq = 2;
    auto journal = pellion_stream_journal_path(paths.runtime_folder, "ses-a");
    // Of the eight lines two survive. Seq 2 is already stored, the second 3 repeats a number just
    // taken, "not json" does not parse, and seq 4 belongs to another session. Seq 5 holds the
    // first two bytes of a three-byte UTF-8 character, and seq 7 lacks its closing brace, like a
    // line cut off in the middle of a write. That leaves 3 ("a") and 6 ("b").
    write_file(journal, std::string(R"({"seq":2,"sessionId":"ses-a","kind":"old"})") + "\n" +
                            R"({"seq":3,"sessionId":"ses-a","kind":"a"})" + "\n" +
                            R"({"seq":3,"sessionId":"ses-a","kind":"again"})" + "\n" + "not json\n" +
                            R"({"seq":4,"sessionId":"ses-b","kind":"foreign"})" + "\n" +
                            "{\"seq\":5,\"sessionId\":\"ses-a\",\"kind\":\"\xe2\x82\"}\n" +
                            R"({"seq":6,"sessionId":"ses-a","kind":"b"})" + "\n" + R"({"seq":7,"sessionId":"ses-a")");
    // Bad lines do not make the replay fail; the good line after them is still taken.
    ASSERT_TRUE(recover_pellion_stream_journal(paths.runtime_folder, store));
    const auto& events = store.sessions.at("ses-a").events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "a");
    EXPECT_EQ(events[1]["kind"], "b");
    // The counter moves to the last number replayed, 6, and not past the unreadable 7.
    EXPECT_EQ(store.sessions.at("ses-a").next_seq, 6u);
}

// A downgrade must not cut what the newer version keeps: its file, its interrupted
// session and its journal stay as they were through the start and a sign-out.
TEST(PellionRecovery, ANewerVersionsStateIsLeftAsItWasByTheStartAndASignOut) {
    TempFolder root;
    auto paths = pellion_state_paths(root.path());
    // Schema 8 is one above the 7 used further down. The two future members are unknown to this
    // version, so decoding and saving again would lose them. The working status and the journal
    // line below are there as bait: with schema 7 each of them makes the start rewrite the file.
    const std::string newer =
        R"({"schemaVersion":8,"futureMember":{"kept":true},"sessions":{"ses-a":{"ownerAccountRef":"account.42",)"
        R"("futureSessionMember":1,"session":{"id":"ses-a","title":"t","projectPath":"/p","runtime":"codex",)"
        R"("modelId":"gpt-5","status":"working","createdAt":1,"updatedAt":1}}}})";
    write_file(paths.state_file, newer);
    const auto journal = pellion_stream_journal_path(paths.runtime_folder, "ses-a");
    const std::string journal_line = std::string(R"({"seq":1,"sessionId":"ses-a","kind":"assistant_text"})") + "\n";
    write_file(journal, journal_line);

    auto runtime = open_pellion_runtime(root.path(), signed_in_memory());
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(read_file(paths.state_file), newer);
    EXPECT_EQ(read_file(journal), journal_line);

    // Signing out is a second path that could save the store, so the bytes are compared again
    // after it.
    ASSERT_TRUE(stop_pellion_for_account_authority_change(**runtime, "account.42"));
    EXPECT_EQ(read_file(paths.state_file), newer);
    // A staged file left here could be promoted over state.json by the next start, which would
    // undo the protection.
    EXPECT_FALSE(fs::exists(paths.staged_file));
}

// The start's one save writes state.json only when the repaired store's saved
// form differs from what the start read (from state.json or a promoted staged
// file); a damaged file is refused with its reason and kept as it was.
TEST(PellionRecovery, TheStartRewritesTheFileOnlyWhenItsSavedFormDiffers) {
    PellionStore idle;
    idle.sessions["ses-a"] = testing::pellion_turn_session("ses-a", "account.42", "/tmp");
    PellionStore working = idle;
    working.sessions["ses-a"].session.status = "working";
    // This is the encoder's own output, so loading it and encoding it again gives the same bytes.
    // The short form below loads as well but leaves out members the encoder writes, so its bytes
    // differ and a save follows.
    const std::string saved = encode_pellion_state(idle);
    const std::string short_form = R"({"schemaVersion":7,"activeModelId":"short"})";
    const std::string journal_line = R"({"seq":1,"sessionId":"ses-a","kind":"assistant_text"})";
    struct Case {
        std::string name;
        // An empty optional means that the file is not created at all.
        std::optional<std::string> staged, committed, journal;
        bool rewritten;             // state.json replaced by the start's save
        std::string expected_error; // empty: starts
    };
    // In "staged saved form" state.json does change, from the short form to the staged bytes, yet
    // rewritten is false: the staged file is moved into place and already has the saved form, so
    // no further save is needed.
    const Case cases[] = {
        {"saved form", std::nullopt, saved, std::nullopt, false, ""},
        {"short form", std::nullopt, short_form, std::nullopt, true, ""},
        {"repaired session", std::nullopt, encode_pellion_state(working), std::nullopt, true, ""},
        {"journal replayed", std::nullopt, saved, journal_line, true, ""},
        {"no file", std::nullopt, std::nullopt, std::nullopt, true, ""},
        {"staged saved form", saved, short_form, std::nullopt, false, ""},
        {"staged short form", short_form, saved, std::nullopt, true, ""},
        {"damaged", std::nullopt, R"({"schemaVersion":7,"sessions":[]})", std::nullopt, false,
         "Pellion state is invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const auto paths = pellion_state_paths(root.path());
        fs::create_directories(paths.stream_journal_folder);
        if (c.committed) write_file(paths.state_file, *c.committed);
        if (c.staged) write_file(paths.staged_file, *c.staged);
        if (c.journal) write_file(pellion_stream_journal_path(paths.runtime_folder, "ses-a"), *c.journal + "\n");
        // The file the start reads: a parsable staged file is promoted over state.json.
        const auto read_path = c.staged ? paths.staged_file : paths.state_file;
        // The inode tells a save from a mere promotion. Moving the staged file over state.json
        // keeps its inode, whereas a save puts a new file in place. That is why the file that will
        // be read is measured, not state.json in every case.
        struct stat before {};
        const bool existed = ::stat(read_path.c_str(), &before) == 0;
        const auto read_bytes = existed ? read_file(read_path) : std::string();

        auto runtime = open_pellion_runtime(root.path(), signed_in_memory());
        if (!c.expected_error.empty()) {
            ASSERT_FALSE(runtime);
            EXPECT_TRUE(runtime.error().starts_with(c.expected_error)) << runtime.error();
            // The refused file has to stay byte for byte, so that its content can still be
            // rescued.
            EXPECT_EQ(read_file(paths.state_file), read_bytes);
            continue;
        }
        ASSERT_TRUE(runtime) << runtime.error();
        EXPECT_EQ(read_file(paths.state_file), encode_pellion_state((*runtime)->store));
        EXPECT_EQ(PellionStore_deserialize(read_file(paths.state_file)).value(), (*runtime)->store);
        EXPECT_FALSE(fs::exists(paths.staged_file));
        struct stat after {};
        ASSERT_EQ(::stat(paths.state_file.c_str(), &after), 0);
        // Where no file existed there is no earlier inode to compare, and the file created by the
        // start counts as rewritten.
        EXPECT_EQ(!existed || after.st_ino != before.st_ino, c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(read_file(paths.state_file), read_bytes);
        }
    }
}

TEST(PellionRecovery, CompletedExchangesPairOnlyFinishedTurns) {
    using nlohmann::json;
    std::vector<json> events;
    std::uint64_t seq = 0;
    // Numbers run on across all events. A turn adds five, so the question of turn 1 has seq 1 and
    // that of turn 2 has seq 6.
    auto add = [&](json event) {
        event["seq"] = ++seq;
        events.push_back(event);
    };
    // Each turn holds traps: spaces around the question that must be trimmed, a draft that the
    // later answer replaces, and a streaming partial that must not count although it comes last.
    // Turn 2 ends as interrupted and so is no completed exchange.
    for (int i = 1; i <= 6; ++i) {
        add({{"kind", "user_message"}, {"text", " q" + std::to_string(i) + " "}, {"requestId", "r" + std::to_string(i)}});
        add({{"kind", "assistant_text"}, {"text", "draft"}});
        add({{"kind", "assistant_text"}, {"text", "a" + std::to_string(i)}});
        add({{"kind", "assistant_text"}, {"text", "partial"}, {"streaming", true}});
        add({{"kind", "turn_done"}, {"outcome", i == 2 ? "interrupted" : "ok"}});
    }
    // Six turns less the interrupted second and the excluded r5 leave turns 1, 3, 4 and 6.
    auto exchanges = collect_pellion_completed_exchanges(events, 0, {"r5"});
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(exchanges[0].text, "User: q1\nPellion: a1");
    EXPECT_EQ(exchanges[0].seq, 1u);
    // With nothing excluded five turns are complete: 1, 3, 4, 5 and 6. The text keeps the latest
    // four, so q1 drops out.
    EXPECT_EQ(collect_pellion_turn_assistant_text(events, {}),
              "User: q3\nPellion: a3\n\nUser: q4\nPellion: a4\n\nUser: q5\nPellion: a5\n\nUser: q6\nPellion: a6");
}

// Runs only as the child of the crash test: starts a turn whose CLI never ends and
// reports once the answer reached the journal.
TEST(PellionRecoveryHelper, StartATurnAndWait) {
    const char* root_text = std::getenv("ORVEL_TEST_TURN_CRASH_ROOT");
    if (!root_text) GTEST_SKIP() << "helper for the crash test";
    fs::path root(root_text);
    auto runtime = open_pellion_runtime(root / "workspace", signed_in_memory()).value();
    auto& host = pellion_turn_host(*runtime);
    testing::answer_pellion_status_probes(*runtime, [] { return true; });
    // Fixed, generous figures (64 GiB, 60 GiB and twice 1 TiB) replace a measurement of the
    // machine, so the load on the test host does not decide whether the turn starts.
    host.measure_headroom = [] {
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
    };
    set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
    ASSERT_TRUE(testing::write_workspace_account(root / "workspace", 42));
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "say hi", {}, std::string("req-crash"), {}));
    // The wait below looks at the journal on disk, not at the store in memory, because only what
    // is on disk can survive the kill.
    auto journal = pellion_stream_journal_path(runtime->paths.runtime_folder, "ses-1");
    while (read_file(journal).find("Hi, the build is green.") == std::string::npos) std::this_thread::sleep_for(20ms);
    std::ofstream(root / "report") << "ready";
    // Keeps the process alive in the middle of the turn until the parent kills it; the sleep ends
    // by itself if no kill comes.
    std::this_thread::sleep_for(100s);
}

TEST(PellionRecovery, ACrashMidTurnIsReplayedAtTheNextStartWithNoEventTwice) {
    TempFolder root;
    fs::create_directories(root.path() / "project");
    {
        // The inner block ends this runtime before the child opens the same workspace. The session
        // is saved explicitly, since the child learns of it from the state file.
        auto runtime = open_pellion_runtime(root.path() / "workspace", signed_in_memory()).value();
        runtime->store.sessions["ses-1"] =
            testing::pellion_turn_session("ses-1", "account.42", (root.path() / "project").string());
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    }
    auto fake = root.path() / "fake-claude";
    // The fake CLI drains its input, prints a recorded answer and then sleeps, so the turn has an
    // answer but does not end in time. With exec the sleep takes the shell's place instead of
    // running as a child of it.
    write_file(fake, "#!/bin/sh\ncat > /dev/null\ncat '" + std::string(ORVEL_PELLION_FIXTURES) +
                         "/claude-stream-json-text.jsonl'\nexec sleep 100\n");
    ::chmod(fake.c_str(), 0755);
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    // The filter matches both helpers, but the full-disk one skips because its variable is not set
    // here.
    if (helper == 0) {
        ::setenv("ORVEL_TEST_TURN_CRASH_ROOT", root.path().c_str(), 1);
        ::setenv("ORVEL_PELLION_CLAUDE_BIN", fake.c_str(), 1);
        ::execl("/proc/self/exe", "pellion_tests", "--gtest_filter=PellionRecoveryHelper.*", nullptr);
        ::_exit(127);
    }
    // The report says that the answer is in the journal. SIGKILL then leaves the child no chance
    // to save or clean up, and waitpid makes sure it is gone before this process opens the
    // workspace.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(root.path() / "report"); }));
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);

    auto runtime = open_pellion_runtime(root.path() / "workspace", signed_in_memory());
    ASSERT_TRUE(runtime) << runtime.error();
    const auto& record = (*runtime)->store.sessions.at("ses-1");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Interrupted when ORVEL OS restarted");
    // insert returns false in second for a number already seen, so an event that came from both
    // the saved state and the journal would fail here.
    std::set<std::uint64_t> seqs;
    std::size_t answers = 0;
    for (const auto& event : record.events) {
        EXPECT_TRUE(seqs.insert(event["seq"].get<std::uint64_t>()).second) << event.dump();
        if (event.value("kind", "") == "assistant_text" && event.value("text", "") == "Hi, the build is green.") ++answers;
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(record.events.front()["kind"], "user_message");
    EXPECT_EQ(record.events.back()["outcome"], "interrupted");
    // The journal goes away once its events are in the saved state; otherwise it would be replayed
    // at each later start.
    EXPECT_FALSE(fs::exists(pellion_stream_journal_path((*runtime)->paths.runtime_folder, "ses-1")));
    // Saved: a second start sees the same transcript.
    auto again = open_pellion_runtime(root.path() / "workspace", signed_in_memory()).value();
    // An equal count also shows that the repair is not repeated: the session was saved as idle, so
    // no second interrupted event is added.
    EXPECT_EQ(again->store.sessions.at("ses-1").events.size(), record.events.size());
}

}  // namespace
}  // namespace orvel
