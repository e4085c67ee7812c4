// Background jobs run for real through /bin/sh: the log, the monitor, the time limit
// that ends the whole tree, cancellation, completion and the wake message.
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/owned_process_tools.h"
#include "fixtures/wait_until.h"
#include "pellion/jobs/pellion_job_runner.h"
#include "pellion/jobs/pellion_job_scan.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_start.h"
#include "pellion/turns/pellion_turn_stops.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Lower case, because job ids are expected in that form however the request file was spelled.
constexpr const char* run_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs requests through the real starter, so a monitor changes the session while the test looks
// on. job_events() and job_record() take state_lock and hand back copies; a test that holds the
// guard itself reads session() directly instead.
class PellionJobsRun : public testing::PellionTurnTest {
protected:
    // Drops the request and runs one scan with the real job start.
    std::string start_job(const std::string& body) {
        // The file name is fixed, so a test can use this once: a second request under the same
        // name would count as already answered.
        const auto dir = runtime->paths.runtime_folder / "jobs" / "ses-1";
        fs::create_directories(dir / "acks");
        write_file(dir / "requests" / (std::string(run_uuid) + ".json"), body);
        auto scanned = scan_pellion_background_job_requests(*runtime, "account.42", "ses-1");
        // EXPECT is used because ASSERT cannot return from a function with a result. If no job
        // started, the message prints the acknowledgement, which holds the reason for the refusal.
        EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error());
        EXPECT_EQ(scanned ? scanned->size() : 0u, 1u) << read_file(dir / "acks" / (std::string(run_uuid) + ".json"));
        return std::string("job-") + run_uuid;
    }
    std::vector<nlohmann::json> job_events() {
        auto guard = runtime->state_lock.lock();
        std::vector<nlohmann::json> out;
        for (const auto& event : session().events)
            if (event.value("kind", "") == "job") out.push_back(event);
        return out;
    }
    BackgroundJob job_record() {
        auto guard = runtime->state_lock.lock();
        // at() throws when no job was recorded, where [] would read past the end.
        return session().background_jobs.at(0);
    }
};

// The request scanner lives with its session, not with a turn: a request written
// while no turn runs is taken up, and the scanner ends once its session is gone.
TEST_F(PellionJobsRun, TheRequestScannerServesItsSessionBetweenTurnsAndEndsWithIt) {
    ready = false;
    // The scanner is started before the request exists and no turn is dispatched, so only its
    // repeated scans can find the file.
    spawn_pellion_background_job_watcher(*runtime, "account.42", "ses-1");
    const auto dir = runtime->paths.runtime_folder / "jobs" / "ses-1";
    fs::create_directories(dir / "acks");
    write_file(dir / "requests" / (std::string(run_uuid) + ".json"), R"({"command":"echo between","label":"Between"})");
    // The lock is taken afresh for each probe and released in between, so the job can be recorded
    // and completed while the test waits.
    ASSERT_TRUE(testing::wait_until([&] {
        auto guard = runtime->state_lock.lock();
        return !session().background_jobs.empty() && session().background_jobs[0].status == "done";
    })) << "no scan took the request up";
    EXPECT_EQ(read_file(job_record().log_path), "between\n");
    // A second start while the scanner runs adds none.
    spawn_pellion_background_job_watcher(*runtime, "account.42", "ses-1");
    // Comparing the whole list catches a doubled entry, which a search for "ses-1" would miss.
    EXPECT_EQ(pellion_request_scanner_sessions_for_testing(*runtime), std::vector<std::string>{"ses-1"});
    {
        auto guard = runtime->state_lock.lock();
        // Removing the session is the only signal the scanner gets. The guard's scope ends before
        // the wait, leaving state_lock free.
        runtime->store.sessions.erase("ses-1");
    }
    EXPECT_TRUE(testing::wait_until([&] { return pellion_request_scanner_sessions_for_testing(*runtime).empty(); }));
}

TEST_F(PellionJobsRun, AFinishedJobLeavesItsLogTailAndWakesTheSession) {
    ready = false;  // the wake waits in the queue instead of starting a turn
    // The job waits on a pipe until the test has seen it running.
    const auto gate = root.path() / "gate";
    // Opening a FIFO for reading blocks until a writer opens it. The job therefore cannot finish
    // before the test writes to the gate, and the "running" check does not depend on timing.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const auto command = "read go < " + gate.string() + "; echo done";
    const auto job_id = start_job(R"({"command":")" + command + R"(","label":"Build"})");
    EXPECT_EQ(job_record().status, "running");
    // Opens the gate; the newline completes the shell's read, and the job goes on to echo.
    write_file(gate, "go\n");
    // Waits for the monitor's work to end, so the record, the events and the wake are settled
    // before they are checked.
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));

    const auto job = job_record();
    EXPECT_EQ(job.status, "done");
    EXPECT_EQ(job.exit_code, 0);
    EXPECT_TRUE(job.finished_at);
    EXPECT_EQ(read_file(job.log_path), "done\n");
    struct stat info {};
    ASSERT_EQ(::stat(job.log_path.c_str(), &info), 0);
    // The log holds raw job output, so it must be readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto events = job_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["status"], "registered");
    EXPECT_EQ(events[1]["status"], "done");
    EXPECT_EQ(events[1]["exitCode"], 0);
    // The tail drops the final newline that the log file itself keeps.
    EXPECT_EQ(events[1]["logTail"], "done");
    EXPECT_EQ(events[1]["label"], "Build");

    // Taken only now, because job_record() and job_events() above lock state_lock themselves.
    auto guard = runtime->state_lock.lock();
    ASSERT_EQ(session().pending_turns.size(), 1u);
    const auto& wake = session().pending_turns[0];
    EXPECT_TRUE(wake.request_id.starts_with("wake-"));
    // 41 is the 5 characters of "wake-" plus 36, the length of a UUID in text form.
    EXPECT_EQ(wake.request_id.size(), 41u);
    // The real duration varies, so the expected text takes it from the event. Integer division
    // drops the remainder, so 1,999 ms would read "1s". This plain form fits runs shorter than a
    // minute.
    const auto seconds = std::to_string(events[1]["durationMs"].get<std::uint64_t>() / 1000);
    EXPECT_EQ(wake.text, "[ORVEL background job event \u2014 not typed by the user] Background job \"Build\"\n"
                         "(" + command + ") finished with exit code 0 after " + seconds + "s.\n"
                         "Log tail (last 40 lines of " + job.log_path + "):\ndone\n"
                         "Report the outcome to Kel and continue any follow-up work you had planned.");
    EXPECT_EQ(session().session.last_line, "Background job finished \u2014 wake pending");
    // The finished job no longer counts, although its record stays in background_jobs.
    EXPECT_EQ(session().session.background_job_count, 0u);
}

TEST_F(PellionJobsRun, ARequestWrittenDuringATurnRunsAndWakesTheSession) {
    // The runtime hands over a command and ends its turn; the job runs, and its wake
    // starts the next turn, which writes the same request again: answered, never rerun.
    // The job waits on a pipe until the session rests after the first turn.
    const auto gate = root.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The script runs once per turn. It drops the request through ORVEL_JOB_DIR and then prints a
    // recorded reply, so the wake turn writes the same file a second time without any extra setup.
    write_fake_cli("fake-claude", "printf '{\"command\":\"read go < " + gate.string() +
                                      "; echo done\",\"label\":\"Build\"}' > \"$ORVEL_JOB_DIR/requests/" + run_uuid +
                                      ".json\"\ncat '" + ORVEL_PELLION_FIXTURES + "/claude-stream-json-text.jsonl'");
    ASSERT_TRUE(dispatch_next_pellion_queued_turn(*runtime, "ses-1", "build it", {}, std::nullopt, {}));
    // "resting" means that the turn has ended while its job still runs. Waiting for it before
    // opening the gate ensures the job finishes after the turn and has to wake the session.
    ASSERT_TRUE(testing::wait_until([&] {
        auto guard = runtime->state_lock.lock();
        return session().session.status == "resting";
    }));
    write_file(gate, "go\n");
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));

    auto guard = runtime->state_lock.lock();
    // Still one job after two drops: the second was recognised by its existing answer.
    ASSERT_EQ(session().background_jobs.size(), 1u);
    EXPECT_EQ(session().background_jobs[0].status, "done");
    // Idle and not resting, since no job is left to wait for.
    EXPECT_EQ(session().session.status, "idle");
    const auto acks = runtime->paths.runtime_folder / "jobs" / "ses-1" / "acks";
    EXPECT_EQ(read_file(acks / (std::string(run_uuid) + ".json")),
              std::string(R"({"accepted":true,"jobId":"job-)") + run_uuid + "\"}");
    // The repeated request was deleted and not left behind to be found again.
    EXPECT_TRUE(fs::is_empty(runtime->paths.runtime_folder / "jobs" / "ses-1" / "requests"));
    // The wake text must reach the CLI's input, directly after a line ending in "highest
    // priority]".
    EXPECT_NE(read_file(root.path() / "fake-claude.stdin").find("highest priority]\n[ORVEL background job event"),
              std::string::npos);
    int turns = 0;
    for (const auto& event : session().events)
        if (event.value("kind", "") == "turn_done") ++turns;
    // One for "build it" and one for the wake; more would mean that the repeated request had
    // started another round.
    EXPECT_EQ(turns, 2);
}

// A request named by its UUID in braces runs like any other, under the lower-case id.
TEST_F(PellionJobsRun, ARequestNamedByABracedUuidRuns) {
    set_ready(false);
    const auto dir = runtime->paths.runtime_folder / "jobs" / "ses-1";
    // Differs from run_uuid in braces and case. The answer keeps this spelling in its file name,
    // while the job id and the recorded request id use the plain lower-case form.
    const std::string name = "{0F8FAD5B-D9CB-469F-A165-70867728950E}.json";
    fs::create_directories(dir / "acks");
    write_file(dir / "requests" / name, R"({"command":"echo built"})");
    auto scanned = scan_pellion_background_job_requests(*runtime, "account.42", "ses-1");
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(read_file(dir / "acks" / name), std::string(R"({"accepted":true,"jobId":"job-)") + run_uuid + "\"}");
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    EXPECT_EQ(job_record().id, std::string("job-") + run_uuid);
    EXPECT_EQ(job_record().requested_by_request_id, run_uuid);
}

TEST_F(PellionJobsRun, SecretsInTheLogNeverReachTheTranscriptOrTheWake) {
    set_ready(false);
    start_job(R"({"command":"echo api_key=sk-live-abcdefghijklmnopqrstuvwxyz"})");
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    // The value has to be present in the log, or its absence from the tail and the wake would
    // prove nothing.
    EXPECT_NE(read_file(job_record().log_path).find("abcdefghijklmnop"), std::string::npos);
    const auto tail = job_events().back()["logTail"].get<std::string>();
    // Both checks are needed: the marker shows that the line was kept, and the search after it
    // that the value was not.
    EXPECT_NE(tail.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(tail.find("abcdefghijklmnop"), std::string::npos);
    auto guard = runtime->state_lock.lock();
    EXPECT_EQ(session().pending_turns.at(0).text.find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(PellionJobsRun, AJobPastItsLimitIsEndedWithItsWholeTree) {
    // Shortens the runtime's idea of a minute, so a limit of one minute runs out after 700 ms
    // while the request still carries a valid value.
    runtime->background_job_minute = 700ms;
    const auto pids = root.path() / "pids";
    // $! is the process id of the background sleep and $$ that of the shell. Both sleeps last far
    // longer than the limit, so nothing here ends by itself.
    start_job(R"({"command":"sleep 30 & echo $! > )" + pids.string() + R"(; echo $$ >> )" + pids.string() +
              R"(; sleep 30","timeoutMinutes":1,"wakeOnExit":false})");
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    const auto job = job_record();
    EXPECT_EQ(job.status, "timeout");
    // A job stopped by its limit has no exit code of its own; the event shows this as null.
    EXPECT_FALSE(job.exit_code);
    auto events = job_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["status"], "timeout");
    EXPECT_TRUE(events[1]["exitCode"].is_null());
    std::istringstream listed(read_file(pids));
    int pid = 0, count = 0;
    // Polled, because a killed process can remain visible for a moment until it is reaped.
    while (listed >> pid) {
        ++count;
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_gone(pid); })) << pid;
    }
    // Guards against a missing or partial pid file, with which the loop above would pass without
    // checking both processes.
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(runtime->running_background_jobs.empty());
}

// A monitor that can no longer ask about its job records "error" with no exit code,
// and why: the line goes in the job's log, so the transcript's tail carries it.
TEST_F(PellionJobsRun, AFailedPollRecordsAnErrorWithItsText) {
    const auto job_id = start_job(R"({"command":"echo started; sleep 30","wakeOnExit":false})");
    // Copies the process handle out under the lock. The map entry is gone once the monitor has
    // ended, but the test still needs the child to end it.
    const auto process = [&] {
        auto guard = runtime->background_job_lock.lock();
        return runtime->running_background_jobs.at(job_id).process;
    }();
    // The output must be in the log before the monitor fails, or the expected tail would lack its
    // first line.
    ASSERT_TRUE(testing::wait_until([&] { return read_file(job_record().log_path).find("started") != std::string::npos; }));
    // Makes the monitor's next look at the process fail while the job itself is healthy.
    process->lock.poison();
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    (void)process->child->terminate(0ms, 3s);
    const auto job = job_record();
    EXPECT_EQ(job.status, "error");
    EXPECT_FALSE(job.exit_code);
    auto events = job_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["status"], "error");
    EXPECT_TRUE(events[1]["exitCode"].is_null());
    const std::string failed = "P.E.L.L.I.O.N. background-job monitor failed for " + job_id +
                               ": Pellion owned-process lock was poisoned.";
    // The job's own output comes first and the monitor's line after it, which shows that the
    // failure was appended and did not replace the log.
    EXPECT_EQ(events[1]["logTail"], "started\n" + failed) << events[1].dump();
    EXPECT_TRUE(runtime->running_background_jobs.empty());
}

TEST_F(PellionJobsRun, CancellationEndsTheJobAndSettlesARestingSession) {
    const auto job_id = start_job(R"({"command":"echo started; sleep 30"})");
    {
        auto guard = runtime->state_lock.lock();
        // No turn ran in this test, so the state that a finished turn leaves is set by hand.
        // Ending the last job must then turn "resting" into "idle".
        session().session.status = "resting";
    }
    // The two wrong calls come first, to show that an unknown job or session gives an error and
    // leaves the running job alone.
    EXPECT_EQ(cancel_pellion_background_job(*runtime, "ses-1", "job-unknown").error(), "The background job is not running.");
    EXPECT_EQ(cancel_pellion_background_job(*runtime, "ses-other", job_id).error(), "Pellion session was not found.");
    // Read before the cancel, because the entry that leads to the process does not outlast it.
    const int pid = [&] {
        auto guard = runtime->background_job_lock.lock();
        return runtime->running_background_jobs.at(job_id).process->child->pid();
    }();
    ASSERT_TRUE(cancel_pellion_background_job(*runtime, "ses-1", job_id));
    // Checked without polling: when the cancel returns, the process must already be gone.
    EXPECT_TRUE(testing::process_is_gone(pid));
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    EXPECT_EQ(job_record().status, "cancelled");
    auto events = job_events();
    ASSERT_EQ(events.size(), 2u);  // the monitor recorded nothing after the cancel
    EXPECT_EQ(events[1]["status"], "cancelled");
    EXPECT_TRUE(events[1]["exitCode"].is_null());
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.last_line, "Stopped at your request");
    // A cancelled job is treated like an unknown one, so a repeated request gives an error and
    // adds no event.
    EXPECT_EQ(cancel_pellion_background_job(*runtime, "ses-1", job_id).error(), "The background job is not running.");
}

TEST_F(PellionJobsRun, InterruptingARestingSessionStopsItsJob) {
    const auto job_id = start_job(R"({"command":"sleep 30"})");
    {
        auto guard = runtime->state_lock.lock();
        session().session.status = "resting";
    }
    // No turn is active, so the interrupt has only the background job to stop, and it must still
    // bring the session to idle.
    ASSERT_TRUE(interrupt_pellion_session(*runtime, "ses-1", pellion_stop_summary_user));
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    EXPECT_EQ(job_record().status, "cancelled");
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_TRUE(runtime->running_background_jobs.empty());
}

TEST_F(PellionJobsRun, AccountChangeCancelsTheAccountsJobs) {
    const auto job_id = start_job(R"({"command":"sleep 30"})");
    // Takes no session or job id; the job has to be found through the account it was started for.
    ASSERT_TRUE(stop_pellion_turns_for_account_authority_change(*runtime, "account.42"));
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    EXPECT_EQ(job_record().status, "cancelled");
    EXPECT_EQ(job_events().back()["status"], "cancelled");
    EXPECT_TRUE(runtime->running_background_jobs.empty());
}

// Composing the message needs no runtime, so this is a plain test without the fixture.
TEST(PellionJobsWake, WakeMessageOutcomes) {
    BackgroundJob job;
    job.label = "Tests";
    job.command = "make test";
    job.log_path = "/j/logs/job-x.log";
    struct Case {
        std::string status;
        std::optional<int> exit_code;
        std::uint64_t duration_ms;
        std::string tail;
        std::string second_line;
    };
    // Durations are cut to whole seconds and gain minutes from 60 s on: 12,300 ms gives 12s,
    // 75,000 ms gives 1m 15s, 500 ms gives 0s, and 120,000 ms gives 2m 0s with the zero kept. A
    // missing exit code reads "unknown", and a timeout mentions no code at all.
    const std::vector<Case> cases = {
        {"done", 0, 12'300, "ok", "(make test) finished with exit code 0 after 12s."},
        {"error", -1, 75'000, "ok", "(make test) finished with exit code -1 after 1m 15s."},
        {"error", std::nullopt, 500, "ok", "(make test) finished with exit code unknown after 0s."},
        {"timeout", std::nullopt, 120'000, "", "(make test) timed out after 2m 0s."},
    };
    for (const auto& c : cases) {
        auto message = compose_pellion_background_wake_message(job, c.status, c.exit_code, c.duration_ms, c.tail);
        // One search across the line breaks also checks that label, outcome and log heading follow
        // each other directly.
        EXPECT_NE(message.find("\"Tests\"\n" + c.second_line + "\nLog tail (last 40 lines of /j/logs/job-x.log):\n"),
                  std::string::npos)
            << message;
        // An empty tail is replaced by a placeholder, so the heading is never followed by nothing.
        EXPECT_NE(message.find(c.tail.empty() ? "\n<no log output>\n" : "\nok\n"), std::string::npos);
    }
}

TEST_F(PellionJobsRun, CompletionWithoutWakeAndAFullQueue) {
    BackgroundJob job;
    job.id = "job-a";
    job.label = "Deploy";
    job.status = "running";
    job.wake_on_exit = false;
    // The file does not exist; completion must still go through, with an empty tail.
    job.log_path = (root.path() / "missing.log").string();
    session().background_jobs = {job};
    session().session.status = "resting";
    // Called directly on a hand-made record, without process or monitor. As wake_on_exit is false,
    // the session's line names the job and no wake is mentioned.
    complete_pellion_background_job(*runtime, "ses-1", "job-a", "done", 0);
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.last_line, "Deploy finished");
    EXPECT_EQ(job_events().back()["logTail"], "");
    // Recorded once: a second completion finds no running job.
    complete_pellion_background_job(*runtime, "ses-1", "job-a", "error", 1);
    // One event and not two, because this job was never registered through a scan.
    EXPECT_EQ(job_events().size(), 1u);

    // Fills the queue to its limit of 64, so the next wake finds no room.
    for (int i = 0; i < 64; ++i) session().pending_turns.push_back(testing::pellion_queued_turn("t" + std::to_string(i), "x"));
    auto queued = queue_pellion_background_wake(*runtime, "ses-1", "wake");
    ASSERT_TRUE(queued);
    // A full queue is an expected outcome, reported as a successful result holding false; a
    // missing session, checked below, is an error. The turns already waiting are kept.
    EXPECT_FALSE(*queued);
    EXPECT_EQ(session().pending_turns.size(), 64u);
    EXPECT_EQ(session().session.last_line, "Background job finished \u2014 wake could not be queued");
    EXPECT_EQ(queue_pellion_background_wake(*runtime, "ses-gone", "wake").error(),
              "The Pellion session for this wake no longer exists.");
}

TEST_F(PellionJobsRun, WakeStartsQueuesOrRecordsARefusal) {
    // A working session only queues.
    session().session.status = "working";
    wake_pellion_session_after_background_job(*runtime, "ses-1", "w1");
    ASSERT_EQ(session().pending_turns.size(), 1u);
    // Consent missing: one refused event, not repeated, and the wake still queued.
    session().session.status = "idle";
    // Consent is refused from here on, so the idle session cannot start a turn for the wakes that
    // follow.
    set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(false); });
    wake_pellion_session_after_background_job(*runtime, "ses-1", "w2");
    wake_pellion_session_after_background_job(*runtime, "ses-1", "w3");
    // w1, w2 and w3 are all waiting: a refusal does not discard the wake.
    EXPECT_EQ(session().pending_turns.size(), 3u);
    int refused = 0;
    for (const auto& event : session().events)
        if (event.value("kind", "") == "turn_done" && event.value("outcome", "") == "error") ++refused;
    // Two wakes were refused but one event is recorded, so repeated wakes do not fill the
    // transcript with the same refusal.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(session().session.last_line, "Background job finished \u2014 wake pending");
    // A wake for a session that is gone does nothing.
    wake_pellion_session_after_background_job(*runtime, "ses-gone", "w4");
}

}  // namespace
}  // namespace orvel
