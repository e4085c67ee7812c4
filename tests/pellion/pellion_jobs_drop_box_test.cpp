// The background-job drop box seen from the host: claim, checks, acknowledgement,
// deferral and the files it refuses to touch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/jobs/pellion_job_scan.h"
#include "pellion/pellion_turn_fixture.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// This UUID sorts before drop_uuid_b because '0' comes before '7', and OneClaimPerScanInNameOrder
// relies on that. Both constants are in lower case, the form in which the tests expect ids to
// appear inside job ids.
constexpr const char* drop_uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* drop_uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class PellionJobsDropBox : public testing::PellionTurnTest {
protected:
    fs::path job_dir() const { return runtime->paths.runtime_folder / "jobs" / "ses-1"; }
    fs::path requests() const { return job_dir() / "requests"; }
    fs::path acks() const { return job_dir() / "acks"; }
    // Makes both folders itself, because tests plant files before any scan has run. The file is
    // dated back so that a malformed body counts as finished; a fresh one would be taken for a
    // write still in progress.
    void request(const std::string& name, const std::string& body) {
        fs::create_directories(requests());
        fs::create_directories(acks());
        write_file(requests() / name, body);
        settle(requests() / name);
    }
    // Dates a file two seconds back: its writer is done with it.
    static void settle(const fs::path& path) {
        // AT_SYMLINK_NOFOLLOW dates the entry itself, not a link's target. A failed ASSERT here
        // returns from settle() alone; the caller carries on with the failure recorded.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec -= 2;
        const timespec times[2] = {now, now};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // A starter that records what it was given and answers as told.
    PellionJobStarter starter() {
        // The lambda captures the fixture, so it must not outlive the test. It records the request
        // before looking at `answer`, which means a refused attempt also counts in `started`. The
        // job id is built from the checked request id, so an acknowledgement shows the normalised
        // UUID even when the file name was spelled differently.
        return [this](PellionRuntime&, std::string_view, std::string_view,
                      const CheckedJobRequest& checked) -> Result<BackgroundJob> {
            started.push_back(checked);
            if (!answer.empty()) return fail(answer);
            BackgroundJob job;
            job.id = "job-" + checked.request_id;
            return job;
        };
    }
    // Uses the account that owns ses-1; another account gets an error, as the headroom test shows.
    Result<std::vector<BackgroundJob>> scan() {
        return scan_pellion_background_job_requests(*runtime, "account.42", "ses-1", starter());
    }
    // Grows across scans in one test, so the expected sizes are running totals unless the test
    // clears it.
    std::vector<CheckedJobRequest> started;
    // Empty means the starter accepts; other text becomes its error.
    std::string answer;
};

TEST_F(PellionJobsDropBox, RequestLifecycleTable) {
    // One row gives the starting files and the expected end state. In `ack`, the words "outside"
    // and "json" are not literal answers: they select the two special comparisons at the end of
    // the loop.
    struct Case {
        const char* name;
        std::string file;                // request file name
        std::string body;                // its content
        bool ack_exists_before = false;  // an answer written by an earlier scan
        bool left_as_marker = false;     // a claim a crash left behind
        std::string ack;                 // the acknowledgement afterwards ("" = none)
        bool ran = false;
    };
    const std::string a = std::string(drop_uuid_a) + ".json";
    const std::vector<Case> cases = {
        {"claimed and accepted", a, R"({"command":"make test"})", false, false,
         std::string(R"({"accepted":true,"jobId":"job-)") + drop_uuid_a + "\"}", true},
        {"upper-case hex name", "7C9E66797425" "40DE944BE07FC1F90AE7.json", R"({"command":"make"})", false, false,
         std::string(R"({"accepted":true,"jobId":"job-)") + drop_uuid_b + "\"}", true},
        {"answered before: deleted unrun", a, R"({"command":"make"})", true, false, "earlier", false},
        {"crash marker processed", a, R"({"command":"make"})", false, true,
         std::string(R"({"accepted":true,"jobId":"job-)") + drop_uuid_a + "\"}", true},
        {"blank command", a, R"({"command":"   "})", false, false,
         R"({"accepted":false,"reason":"Background-job command must not be empty."})", false},
        {"outside the project", a, R"({"command":"ls","cwd":".."})", false, false, "outside", false},
        {"not JSON", a, "{nope", false, false, "json", false},
        {"URN name", std::string("urn:uuid:") + drop_uuid_b + ".json", R"({"command":"make"})", false, false,
         std::string(R"({"accepted":true,"jobId":"job-)") + drop_uuid_b + "\"}", true},
        {"a name that is no UUID", "not-a-uuid.json", R"({"command":"ls"})", false, false,
         R"({"accepted":false,"reason":"Background-job request filename must be a UUID."})", false},
    };
    for (const auto& c : cases) {
        // The rows share one runtime and mostly one file name. Without this reset, the answer left
        // by one row would make the next count as already answered and be deleted unrun.
        fs::remove_all(job_dir());
        started.clear();
        // After a crash the request exists only as a marker in the acks folder, so nothing is put
        // in requests and the scan has to find the work through the marker.
        if (c.left_as_marker) {
            fs::create_directories(acks());
            fs::create_directories(requests());
            write_file(pellion_claim_marker_path(acks(), c.file), c.body);
            settle(pellion_claim_marker_path(acks(), c.file));
        } else {
            request(c.file, c.body);
        }
        // The content is deliberately not a real acknowledgement: finding "earlier" afterwards
        // shows that the scan did not rewrite the answer.
        if (c.ack_exists_before) write_file(acks() / c.file, "earlier");
        auto scanned = scan();
        // A refused request is still a successful scan. The refusal goes into the acknowledgement
        // file, and the returned list of jobs is simply empty.
        ASSERT_TRUE(scanned) << c.name << ": " << scanned.error();
        EXPECT_EQ(started.size(), c.ran ? 1u : 0u) << c.name;
        EXPECT_EQ(scanned->size(), c.ran ? 1u : 0u) << c.name;
        // Run, refused or already answered, the request must leave neither its file nor its marker
        // behind, or a later scan would take it up again.
        EXPECT_FALSE(fs::exists(requests() / c.file)) << c.name;
        EXPECT_FALSE(fs::exists(pellion_claim_marker_path(acks(), c.file))) << c.name;
        // The answer is stored under the name the writer used. In the URN row that is
        // "urn:uuid:7c9e….json", while the jobId inside carries the bare UUID.
        const auto ack = read_file(acks() / c.file);
        // This reason contains the project's canonical path, known only at run time, so it cannot
        // stand in the table. For broken JSON just the fixed start is compared, because the rest
        // is the parser's own wording.
        if (c.ack == "outside")
            EXPECT_EQ(ack, R"({"accepted":false,"reason":"Background-job working directory must stay inside the project path ()" +
                               fs::canonical(project()).string() + R"x()."})x")
                << c.name;
        else if (c.ack == "json")
            EXPECT_TRUE(ack.starts_with(R"({"accepted":false,"reason":"Background-job request is not valid JSON: )"))
                << ack;
        else
            EXPECT_EQ(ack, c.ack) << c.name;
    }
}

// "{U}.json", "U.json" and its upper-case form are one request: it runs once.
TEST_F(PellionJobsDropBox, OneRequestIdIsOneRequestWhateverItsName) {
    std::string upper(drop_uuid_a);
    // toupper needs a value in the unsigned char range, hence the inner cast. Digits and hyphens
    // pass through unchanged.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> names = {std::string(drop_uuid_a) + ".json", "{" + std::string(drop_uuid_a) + "}.json",
                                            upper + ".json"};
    for (const auto& name : names) request(name, R"({"command":"make"})");
    // A scan claims at most one request, so three names get three scans, enough to clear the
    // folder.
    for (std::size_t scans = 0; scans < names.size(); ++scans) ASSERT_TRUE(scan());
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(fs::is_empty(requests()));
    std::size_t answers = 0;
    for (const auto& name : names) answers += fs::exists(acks() / name) ? 1 : 0;
    // The two duplicates are removed without an answer of their own. The test counts answers
    // instead of naming the file, so it does not depend on which spelling was claimed first.
    EXPECT_EQ(answers, 1u);
}

TEST_F(PellionJobsDropBox, DefaultsAndClamps) {
    // The command is two spaces, 130 letters and two more spaces. A label of exactly 120 letters
    // shows that trimming comes before cutting; the other way round, 118 letters at most would
    // remain. The zero timeout is raised to 1, and the absent cwd and wakeOnExit take their
    // defaults, the project folder and true.
    request(std::string(drop_uuid_a) + ".json", R"({"command":"  )" + std::string(130, 'c') + R"(  ","timeoutMinutes":0})");
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].label, std::string(120, 'c'));
    EXPECT_EQ(started[0].cwd, fs::canonical(project()));
    EXPECT_EQ(started[0].timeout_minutes, 1u);
    EXPECT_TRUE(started[0].wake_on_exit);
    // The upper bounds: a given label of 300 letters is cut to 200, not to the 120 used for a
    // label derived from the command, and 1000 minutes become 360. An explicit false for
    // wakeOnExit is kept.
    request(std::string(drop_uuid_b) + ".json", R"({"command":"x","label":")" + std::string(300, 'l') +
                                                   R"(","timeoutMinutes":1000,"wakeOnExit":false})");
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].label, std::string(200, 'l'));
    EXPECT_EQ(started[1].timeout_minutes, 360u);
    EXPECT_FALSE(started[1].wake_on_exit);
}

TEST_F(PellionJobsDropBox, OneClaimPerScanInNameOrder) {
    // Written in reverse order on purpose: "first" can only win if the scan goes by name and not
    // by time of arrival.
    request(std::string(drop_uuid_b) + ".json", R"({"command":"second"})");
    request(std::string(drop_uuid_a) + ".json", R"({"command":"first"})");
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].command, "first");
    // The request that was not reached stays in the requests folder, unclaimed, for the next scan.
    EXPECT_TRUE(fs::exists(requests() / (std::string(drop_uuid_b) + ".json")));
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].command, "second");

    // A badly named request is answered and the one behind it still runs.
    request("0000-bad.json", R"({"command":"bad"})");
    // Sorts last, behind the bad name. Two scans follow because answering the bad one may use up a
    // scan's single claim.
    request("ffffffff-ffff-4fff-8fff-ffffffffffff.json", R"({"command":"after"})");
    ASSERT_TRUE(scan());
    EXPECT_EQ(read_file(acks() / "0000-bad.json"),
              R"({"accepted":false,"reason":"Background-job request filename must be a UUID."})");
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[2].command, "after");
}

TEST_F(PellionJobsDropBox, ResourcePressureDefersWithANote) {
    const std::string name = std::string(drop_uuid_a) + ".json";
    // The note has its own name, UUID plus ".deferred.json", so it cannot be mistaken for the
    // final answer, which would cause the request to be deleted unrun.
    const auto note = acks() / (std::string(drop_uuid_a) + ".deferred.json");
    request(name, R"({"command":"make"})");
    // The "resource_pressure:" prefix marks the error as a deferral. It is stripped before the
    // text is stored as the reason, as the comparison below shows.
    answer = "resource_pressure:ORVEL is already running a background job; this request remains durable for the next scan.";
    ASSERT_TRUE(scan());
    auto written = nlohmann::json::parse(read_file(note));
    EXPECT_EQ(written["accepted"], false);
    EXPECT_EQ(written["deferred"], true);
    EXPECT_TRUE(written["observedAt"].is_number_unsigned());
    EXPECT_EQ(written["reason"],
              "ORVEL is already running a background job; this request remains durable for the next scan.");
    // A parsed object no longer shows how it was written, so the raw text is checked as well for
    // key order and the absence of spaces.
    EXPECT_TRUE(read_file(note).starts_with(R"({"accepted":false,"deferred":true,"observedAt":)"));
    // The marker is the durable copy of a deferred request. It has to stay, and no final answer
    // may exist yet, or the retry would have nothing to run or would be skipped.
    EXPECT_TRUE(fs::exists(pellion_claim_marker_path(acks(), name)));
    EXPECT_FALSE(fs::exists(acks() / name));
    EXPECT_EQ(session().session.last_line, "Queued \u2014 waiting for safe system resources");

    // With `answer` empty the starter accepts. The same request is offered again, so `started`
    // holds two entries: the refused attempt and the successful one. Success then replaces both
    // note and marker with the final answer.
    answer.clear();
    ASSERT_TRUE(scan());
    EXPECT_EQ(started.size(), 2u);
    EXPECT_FALSE(fs::exists(note));
    EXPECT_FALSE(fs::exists(pellion_claim_marker_path(acks(), name)));
    EXPECT_EQ(read_file(acks() / name), std::string(R"({"accepted":true,"jobId":"job-)") + drop_uuid_a + "\"}");
}

TEST_F(PellionJobsDropBox, NothingIsClaimedWhileAJobRunsOrHeadroomIsShort) {
    const std::string name = std::string(drop_uuid_a) + ".json";
    // 8 GiB free: enough for a turn, short for a job. The scans that run every two seconds
    // beside a turn find nothing to start, so the turn goes on untouched.
    pellion_turn_host(*runtime).measure_headroom = [] {
        // The shifts give bytes: 8ull << 30 is 8 GiB. Further down, 1ull << 40 (1 TiB) in the same
        // place stands for ample room.
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 8ull << 30});
    };
    // A working session with a line of its own makes it visible if an idle scan overwrites the
    // status text.
    session().session.status = "working";
    session().session.last_line = "Running the tests";
    const auto events_before = session().events.size();
    ASSERT_TRUE(scan());
    fs::create_directories(requests());
    fs::create_directories(acks());
    // Lacks the leading dot and the inner ".json" of a claim marker, so it must not count as
    // waiting work and trigger the queued message.
    write_file(acks() / "stray.request", "");
    ASSERT_TRUE(scan());
    fs::remove(acks() / "stray.request");
    EXPECT_EQ(session().events.size(), events_before);
    EXPECT_EQ(session().session.last_line, "Running the tests");

    request(name, R"({"command":"make"})");
    pellion_turn_host(*runtime).measure_headroom = [] {
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
    };
    // The running job belongs to another account and session, yet it holds this request back: the
    // limit covers the whole runtime. Headroom is ample at this point, so the job is the sole
    // obstacle.
    runtime->running_background_jobs["job-other"] = {"account.7", "ses-other", nullptr};
    ASSERT_TRUE(scan());
    runtime->running_background_jobs.clear();
    // Now the reverse: no job is running, but headroom is short again.
    pellion_turn_host(*runtime).measure_headroom = [] {
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 8ull << 30});
    };
    ASSERT_TRUE(scan());
    EXPECT_TRUE(started.empty());
    // The check comes before the claim, so the request keeps its place in the requests folder. In
    // the resource-pressure test the starter itself refuses, which is after the claim, and a
    // marker remains.
    EXPECT_TRUE(fs::exists(requests() / name));
    EXPECT_EQ(session().session.last_line, "Queued \u2014 waiting for safe system resources");
    // Ample headroom again, so that the errors below cannot come from a shortage.
    pellion_turn_host(*runtime).measure_headroom = [] {
        return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
    };
    EXPECT_EQ(scan_pellion_background_job_requests(*runtime, "account.7", "ses-1", starter()).error(),
              "The Pellion session is unavailable for background jobs.");
    // Kept to the end, because from here on scan() reports the lock instead of a result.
    runtime->background_job_scanner_lock.poison();
    EXPECT_EQ(scan().error(), "Pellion background-job scanner lock was poisoned.");
}

TEST_F(PellionJobsDropBox, LinksAndForeignFilesAreNeverClaimedNorBlock) {
    fs::create_directories(requests());
    fs::create_directories(acks());
    // Sorted first: a link to a request elsewhere, and a second name of another file.
    write_file(root.path() / "elsewhere.json", R"({"command":"rm -rf ~"})");
    fs::create_symlink(root.path() / "elsewhere.json", requests() / "00000000-0000-4000-8000-000000000001.json");
    write_file(root.path() / "hard.json", R"({"command":"id"})");
    // A hard link looks like an ordinary file, so a check for symbolic links would not catch it;
    // what gives it away is a link count of two.
    fs::create_hard_link(root.path() / "hard.json", requests() / "00000000-0000-4000-8000-000000000002.json");
    std::vector<std::string> ignored = {"00000000-0000-4000-8000-000000000001.json",
                                        "00000000-0000-4000-8000-000000000002.json"};
    // For an ordinary user this part is skipped and the list keeps its two entries.
    if (::geteuid() == 0) {
        // Only root can give a file away.
        const auto foreign = requests() / "00000000-0000-4000-8000-000000000003.json";
        write_file(foreign, R"({"command":"id"})");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ignored.push_back(foreign.filename().string());
    }
    request(std::string(drop_uuid_a) + ".json", R"({"command":"make"})");
    ASSERT_TRUE(scan());
    // The request ran in the very first scan although the ignored names sort ahead of it, so
    // passing over them does not use up the scan's claim.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].command, "make");
    for (const auto& name : ignored) {
        // symlink_status looks at the entry itself; a plain exists(path) would follow the link and
        // report on its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(requests() / name))) << name;
        // No refusal is written either: these entries are passed over, not answered.
        EXPECT_FALSE(fs::exists(acks() / name)) << name;
    }
    ASSERT_TRUE(scan());
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(PellionJobsDropBox, AHalfWrittenRequestIsReadAgainRatherThanRefused) {
    fs::create_directories(requests());
    fs::create_directories(acks());
    const auto name = std::string(drop_uuid_a) + ".json";
    // Written without request(), so the file keeps its fresh date. That alone tells the scan that
    // the broken JSON may still be completed.
    write_file(requests() / name, R"({"command":"ma)");
    ASSERT_TRUE(scan());
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(fs::exists(acks() / name));
    // The writer finishes into the claimed file; the next scan runs it.
    write_file(pellion_claim_marker_path(acks(), name), R"({"command":"make"})");
    // Nothing new was put in requests, so this run comes from the marker the first scan left.
    ASSERT_TRUE(scan());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].command, "make");
    // Still broken once its writer is long gone: refused as before.
    const auto other = std::string(drop_uuid_b) + ".json";
    // The same broken body as above, but request() dates it two seconds back, and that turns the
    // retry into a refusal.
    request(other, R"({"command":"ma)");
    ASSERT_TRUE(scan());
    EXPECT_TRUE(read_file(acks() / other).starts_with(R"({"accepted":false,"reason":"Background-job request is not valid JSON: )"));
}

TEST_F(PellionJobsDropBox, FoldersArePrivate) {
    request(std::string(drop_uuid_a) + ".json", R"({"command":"make"})");
    ::chmod(requests().c_str(), 0777);
    ::chmod(job_dir().c_str(), 0755);
    // The modes were loosened beforehand, so the scan has to tighten existing folders, not just
    // create new ones privately. It also has to make "logs", which the test never creates.
    ASSERT_TRUE(scan());
    for (const auto& folder : {job_dir(), requests(), acks(), job_dir() / "logs"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        // The mask drops the file-type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // A link in place of a folder stops the scan rather than being followed.
    fs::remove_all(acks());
    // The target is an existing directory, so the failure comes from the link and not from a
    // missing folder.
    fs::create_symlink(root.path(), acks());
    EXPECT_FALSE(scan());
}

TEST_F(PellionJobsDropBox, ClaimMarkerNames) {
    // A marker is a dot, the request's file name and ".request". Parsing reverses that and insists
    // on the shape: ".json.request" leaves just "json", which has no ".json" ending;
    // "x.json.request" lacks the dot; and ".x.txt.request" holds a name of the wrong type.
    EXPECT_EQ(pellion_claim_marker_path("/a", "x.json"), fs::path("/a/.x.json.request"));
    EXPECT_EQ(parse_pellion_claimed_request_name("/a/.x.json.request"), "x.json");
    EXPECT_EQ(parse_pellion_claimed_request_name("/a/.json.request"), std::nullopt);
    EXPECT_EQ(parse_pellion_claimed_request_name("/a/x.json.request"), std::nullopt);
    EXPECT_EQ(parse_pellion_claimed_request_name("/a/.x.txt.request"), std::nullopt);
}

}  // namespace
}  // namespace orvel
