/*
 * Exercises the staging area, in which clean-up records are kept as credential entries in numbered
 * slots, with an SQLite table mirroring slot and reference. The tests stage, read and release
 * records through the public calls, and also alter payloads or rows directly to see which side is
 * believed. Others cover waiting for locks, two processes staging at once, and the choice of the
 * database folder. Slot numbers are asserted exactly, so the order of staging calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/file_credential_store.h"
#include "core/busy_waiters.h"
#include "fixtures/wait_until.h"
#include "platform/process.h"
#include "test_paths.h"

namespace orvel::testing {
namespace {

using Record = AccountSessionCleanupStagingRecord;

// The reference is derived from the same account and token that the record carries, which is what
// validation demands. Equal arguments give an equal reference and therefore the same slot.
Record token_record(std::int64_t account_id, const std::string& token) {
    return Record{Record::BoundToken{bound_ref(account_id, token), "sign_out", account_id, token}};
}

// Reads the raw entry without parsing it, so a test can see text that read_cleanup_staging_slot
// refuses. A missing entry and a failed load both come back as empty text.
std::string slot_text(CleanupWorkspace& ws, std::uint32_t slot) {
    return ws.credentials().load(kCleanupStagingService, "slot:" + std::to_string(slot)).value_or("");
}

// slot -> cleanup_ref as the mirror table holds them.
std::map<std::int64_t, std::string> mirror_rows() {
    // Uses a connection of its own, so it sees what the staging calls have committed.
    auto staging = open_cleanup_staging_database().value();
    auto rows = staging.query_all("SELECT slot, cleanup_ref FROM account_session_cleanup_staging_slots ORDER BY slot",
                                  [](const db::Statement& r) { return std::pair(r.column_int64(0), r.column_text(1)); });
    return {rows.value().begin(), rows.value().end()};
}

// GoogleTest builds a new fixture for each test, so each has its own workspace and can expect its
// first record in slot 0.
class StagingDatabase : public ::testing::Test {
protected:
    CleanupWorkspace ws;
};

TEST_F(StagingDatabase, OpensWithBusyTimeoutAndWriteAheadLog) {
    auto path = cleanup_staging_database_path().value();
    EXPECT_EQ(path, ws.root() / "local-app-data" / "ORVEL OS" / "coordination" / "account-session-cleanup-staging.sqlite");
    auto staging = open_cleanup_staging_database().value();
    EXPECT_EQ(staging.query_scalar<std::string>("PRAGMA journal_mode").value(), "wal");
    // A busy handler of the wrapper's own (PRAGMA busy_timeout reads 0 for it).
    EXPECT_EQ(db::busy_wait_milliseconds_for_testing(staging.handle()), 5000);
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    // The mask strips the file type bits from st_mode; what remains must grant access to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StagingDatabase, StagingWaitsForAnotherWriterInsteadOfFailing) {
    auto other = open_cleanup_staging_database().value();
    // BEGIN IMMEDIATE takes the write lock at once, without any write, so the staging call below
    // meets a busy database.
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    std::thread release([&] {
        // 300 ms is long enough to make the stager wait and far below the 5000 ms busy limit, so
        // it should get slot 0 rather than an error.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)other.execute("COMMIT");
    });
    auto slot = stage_account_session_cleanup_record(token_record(7, "t"));
    // Joined before the check, because the thread uses the connection by reference and must be
    // finished before it goes out of scope.
    release.join();
    EXPECT_EQ(slot, 0u);
}

TEST_F(StagingDatabase, SlotChoiceReusesTheSameReference) {
    const Record first = token_record(7, "a");
    EXPECT_EQ(stage_account_session_cleanup_record(first), 0u);
    EXPECT_EQ(stage_account_session_cleanup_record(first), 0u);
    EXPECT_EQ(stage_account_session_cleanup_record(token_record(7, "b")), 1u);

    // A sign-in candidate in slot 5 with slots 0 to 4 empty: its bound_full record goes to 5.
    for (std::uint32_t n = 2; n < 5; ++n) ASSERT_EQ(stage_account_session_cleanup_record(token_record(7, "x" + std::to_string(n))), n);
    const AccountSessionSecret session = cleanup_session(7, "candidate");
    const Record candidate{Record::SignInCandidate{bound_ref(7, "candidate"), session, std::nullopt}};
    ASSERT_EQ(stage_account_session_cleanup_record(candidate), 5u);
    // Release compares the record, so each slot is read first and its own content handed back.
    for (std::uint32_t n = 0; n < 5; ++n) {
        auto held = read_cleanup_staging_slot(n).value().value();
        ASSERT_TRUE(release_cleanup_staging_slot_locked(n, held).value());
    }
    // Another kind of record, but the same account and access token, hence the same reference: it
    // replaces the candidate in slot 5 although slot 0 is free.
    const Record full{Record::BoundFull{bound_ref(7, "candidate"), "post_login_abort", session, std::nullopt}};
    EXPECT_EQ(stage_account_session_cleanup_record(full), 5u);
    EXPECT_EQ(read_cleanup_staging_slot(5).value(), full);
    // A single row remains, which also shows that the five releases removed their mirror rows.
    EXPECT_EQ(mirror_rows(), (std::map<std::int64_t, std::string>{{5, full.cleanup_ref()}}));
}

TEST_F(StagingDatabase, CapacityIsThirtyTwoAndUnreadableSlotsAreNeverOverwritten) {
    // Fills slots 0 to 30, leaving 31 as the last of the 32.
    for (std::uint32_t n = 0; n < 31; ++n)
        ASSERT_EQ(stage_account_session_cleanup_record(token_record(7, "t" + std::to_string(n))), n);
    // Slot 31 holds text that is not a record: skipped, counted as neither free nor reusable.
    ASSERT_TRUE(ws.credentials().store(kCleanupStagingService, "slot:31", "not json"));
    EXPECT_EQ(read_cleanup_staging_slot(31).error(), "account_session_cleanup_staging_payload_invalid");
    EXPECT_EQ(stage_account_session_cleanup_record(token_record(7, "one-more")).error(),
              "account_session_cleanup_staging_capacity_exhausted");
    EXPECT_EQ(slot_text(ws, 31), "not json");
    // Releasing an unreadable slot is an error, not a plain false, and the text stays in place.
    EXPECT_EQ(release_cleanup_staging_slot_locked(31, token_record(7, "t0")).error(),
              "account_session_cleanup_staging_payload_invalid");
    EXPECT_EQ(slot_text(ws, 31), "not json");
    // A record that names another account's reference is unreadable too.
    ASSERT_TRUE(ws.credentials().store(kCleanupStagingService, "slot:31",
                                       AccountSessionCleanupStagingRecord_write_json(Record{Record::BoundToken{
                                           bound_ref(7, "t0"), "sign_out", 7, "another-token"}})));
    // This payload parses, but its reference comes from token t0 while it carries another-token,
    // so deriving the reference again does not match.
    EXPECT_EQ(read_cleanup_staging_slot(31).error(), "account_session_cleanup_staging_identity_invalid");
    // With 32 readable records of other references it is exhausted as well.
    ASSERT_TRUE(ws.credentials().remove(kCleanupStagingService, "slot:31"));
    ASSERT_EQ(stage_account_session_cleanup_record(token_record(7, "t31")), 31u);
    EXPECT_EQ(stage_account_session_cleanup_record(token_record(7, "one-more")).error(),
              "account_session_cleanup_staging_capacity_exhausted");
    // Valid slots run from 0 to 31, so 32 is the first number out of range.
    EXPECT_EQ(read_cleanup_staging_slot(32).error(), "account_session_cleanup_staging_slot_invalid");
}

TEST_F(StagingDatabase, ReleaseOnlyEmptiesASlotHoldingTheSameRecord) {
    const AccountSessionSecret session = cleanup_session(7, "s");
    const Record full{Record::BoundFull{bound_ref(7, "s"), "sign_out", session, std::nullopt}};
    ASSERT_EQ(stage_account_session_cleanup_record(full), 0u);
    // The reference depends on account id and access token, so changing only the refresh token
    // keeps it equal. Release must compare the whole record, or an outdated caller could discard
    // newer tokens.
    AccountSessionSecret refreshed = session;
    refreshed.refresh_token = "refresh-newer";
    EXPECT_EQ(release_cleanup_staging_slot_locked(0, Record{Record::BoundFull{full.cleanup_ref(), "sign_out", refreshed,
                                                                               std::nullopt}}),
              false);
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), full);
    EXPECT_EQ(release_cleanup_staging_slot_locked(0, full), true);
    EXPECT_EQ(read_cleanup_staging_slot(0).value(), std::nullopt);
    // A second release finds nothing and reports false, not an error.
    EXPECT_EQ(release_cleanup_staging_slot_locked(0, full), false);
}

TEST_F(StagingDatabase, TheMirrorIsRepairedFromThePayloads) {
    ASSERT_EQ(stage_account_session_cleanup_record(token_record(7, "a")), 0u);
    ASSERT_EQ(stage_account_session_cleanup_record(token_record(7, "b")), 1u);
    // Payload removed outside the system: its row goes at the next staging call.
    ASSERT_TRUE(ws.credentials().remove(kCleanupStagingService, "slot:0"));
    // Releasing the now empty slot reports false and leaves its row alone.
    EXPECT_EQ(release_cleanup_staging_slot_locked(0, token_record(7, "a")), false);
    EXPECT_EQ(mirror_rows().at(0), bound_ref(7, "a"));
    // A payload without a row gets its row back.
    ASSERT_TRUE(open_cleanup_staging_database().value().execute(
        "DELETE FROM account_session_cleanup_staging_slots WHERE slot = 1"));
    // Slot 0 is chosen although its stale row still names token a: the payloads decide what is
    // free, not the mirror. The same call overwrites that row and restores the deleted one for
    // slot 1.
    EXPECT_EQ(stage_account_session_cleanup_record(token_record(7, "c")), 0u);
    EXPECT_EQ(mirror_rows(), (std::map<std::int64_t, std::string>{{0, bound_ref(7, "c")}, {1, bound_ref(7, "b")}}));
}

// Each case breaks one rule: a candidate that is its own predecessor, a blank refresh token, a
// reference made for account 8 around a session of account 7, an unknown reason, a delegation
// reference that is refused, and bound or unbound tokens that do not derive the stated reference.
TEST_F(StagingDatabase, ValidationRefusesRecordsThatDoNotDeriveTheirReference) {
    const AccountSessionSecret session = cleanup_session(7, "cand");
    const std::string ref = bound_ref(7, "cand");
    struct Case {
        Record record;
        std::string error;
    };
    AccountSessionSecret blank_refresh = session;
    blank_refresh.refresh_token = " ";
    const Case cases[] = {
        {Record{Record::SignInCandidate{ref, session, AccountSessionCleanupPredecessor{7, ref}}},
         "account_session_cleanup_staging_predecessor_invalid"},
        {Record{Record::SignInCandidate{ref, blank_refresh, std::nullopt}}, "account_session_cleanup_staging_identity_invalid"},
        {Record{Record::SignInCandidate{bound_ref(8, "cand"), session, std::nullopt}},
         "account_session_cleanup_authority_invalid"},
        {Record{Record::BoundFull{ref, "logout", session, std::nullopt}}, "account_session_cleanup_reason_invalid"},
        {Record{Record::BoundFull{ref, "sign_out", session, AccountSessionCleanupDelegation::unbound("u")}},
         "unbound_account_session_cleanup_identity_invalid"},
        {Record{Record::BoundToken{ref, "sign_out", 7, "other"}}, "account_session_cleanup_staging_identity_invalid"},
        {Record{Record::Unbound{derive_unbound_cleanup_ref("x").value(), {"y", std::nullopt}}},
         "account_session_cleanup_staging_identity_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(stage_account_session_cleanup_record(c.record).error(), c.error) << c.error;
    // Refusal comes before any slot is recorded, so seven failed calls leave no mirror row behind.
    EXPECT_EQ(mirror_rows().size(), 0u);
    // The same account is allowed as predecessor as long as its reference differs from the
    // candidate's.
    const Record accepted{Record::SignInCandidate{ref, session, AccountSessionCleanupPredecessor{7, bound_ref(7, "older")}}};
    EXPECT_EQ(stage_account_session_cleanup_record(accepted), 0u);
}

// Runs in a child: the poison lasts for the life of the process.
[[noreturn]] void stage_with_poisoned_candidate_lock() {
    // Poisoned before staging, so the call meets the bad lock when it registers the candidate,
    // after the payload has been written. The error is returned, yet slot 0 must hold the record
    // for a later reconcile to find.
    sign_in_candidate_cleanup_refs().mutex().poison();
    const Record candidate{Record::SignInCandidate{bound_ref(7, "c"), cleanup_session(7, "c"), std::nullopt}};
    auto staged = stage_account_session_cleanup_record(candidate, true);
    const bool ok = !staged && staged.error() == "account_sign_in_candidate_lock_failed" &&
                    read_cleanup_staging_slot(0).value() == candidate &&
                    forget_sign_in_candidate(candidate.cleanup_ref()).error() == "account_sign_in_candidate_lock_failed";
    // Ends the child at once, without exit handlers or static destructors; the result reaches the
    // parent as exit code 0 or 1.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(StagingDatabase, PoisonedCandidateLockStillLeavesTheRecordStaged) {
    // The death test runs the function in a separate process, so the lock stays usable for the
    // other tests in this one.
    EXPECT_EXIT(stage_with_poisoned_candidate_lock(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StagingDatabase, TwoProcessesStagingAtOnceGetDistinctSlots) {
    const auto credentials = ws.root() / "shared-credentials";
    // The parent switches to the same folder as the children, or it could not read their slots at
    // the end.
    platform::ScopedCredentialStoreForTesting scope(std::make_shared<FileCredentialStore>(credentials));
    const auto start = ws.root() / "start";
    const Record records[] = {token_record(7, "first-process"), token_record(8, "second-process")};
    std::vector<std::thread> children;
    std::vector<Result<platform::ProcessResult>> results(2);
    // run_process blocks until its child ends, so each child needs a thread. The index is captured
    // by value because the loop changes it, and each thread writes only its own result.
    for (int n = 0; n < 2; ++n)
        children.emplace_back([&, n] {
            platform::ProcessSpec spec;
            spec.argv = {ORVEL_SESSION_CLEANUP_CHILD, "stage", start.string(),
                         AccountSessionCleanupStagingRecord_write_json(records[n])};
            spec.environment = {{"ORVEL_TEST_CREDENTIAL_DIR", credentials.string()}};
            spec.timeout = kPatience;
            results[n] = platform::run_process(spec);
        });
    // Both children are up and waiting for the start file before it comes.
    EXPECT_TRUE(wait_until([&] {
        // Counted afresh on every poll, as both children leave a file with their own pid in its
        // name.
        int ready = 0;
        for (const auto& entry : std::filesystem::directory_iterator(ws.root()))
            ready += entry.path().extension() == ".ready";
        return ready == 2;
    }));
    // Written even if the wait above failed, so that the threads can still be joined; destroying a
    // joinable std::thread would terminate the test program.
    std::ofstream(start.string()) << "go";
    for (auto& child : children) child.join();
    std::set<std::string> slots;
    for (auto& result : results) {
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->succeeded()) << result->standard_error;
        slots.insert(result->standard_output);
    }
    // Which child gets slot 0 is left open. Had both received the same slot, the set would hold
    // one element and the comparison would fail.
    EXPECT_EQ(slots, (std::set<std::string>{"0\n", "1\n"}));
    std::vector<Record> staged{read_cleanup_staging_slot(0).value().value(), read_cleanup_staging_slot(1).value().value()};
    EXPECT_TRUE((staged[0] == records[0] && staged[1] == records[1]) || (staged[0] == records[1] && staged[1] == records[0]));
}

struct BaseCase {
    std::optional<std::string> local_app_data, xdg_state_home, home;
    std::string expected_base;  // relative to the test root, or "temp"
};

TEST_F(StagingDatabase, BaseFolderFollowsTheEnvironmentAndIgnoresEmptyOrRelativeValues) {
    const std::string r = ws.root().string();
    // The order is LOCALAPPDATA, XDG_STATE_HOME, HOME with .local/state added, then the temporary
    // folder. In the fourth row the first value is relative and the second empty, so both are
    // passed over and HOME decides.
    const BaseCase cases[] = {
        {r + "/lad", r + "/xdg", r + "/home", "lad"},
        {std::nullopt, r + "/xdg", r + "/home", "xdg"},
        {"", r + "/xdg", r + "/home", "xdg"},
        {"relative/lad", "", r + "/home", "home/.local/state"},
        {std::nullopt, std::nullopt, r + "/home", "home/.local/state"},
        {std::nullopt, "relative", "", "temp"},
        {std::nullopt, std::nullopt, std::nullopt, "temp"},
    };
    ScopedEnvironment temp("TMPDIR", r + "/tmp");
    std::filesystem::create_directories(ws.root() / "tmp");
    // The effective user id is part of the name, so for id 1000 the folder is orvel-os-1000 and
    // users of one temporary folder do not collide.
    const auto private_temp = ws.root() / "tmp" / ("orvel-os-" + std::to_string(::geteuid()));
    for (const auto& c : cases) {
        // Scoped to one pass of the loop, so the values of one row do not reach the next.
        ScopedEnvironment a("LOCALAPPDATA", c.local_app_data), b("XDG_STATE_HOME", c.xdg_state_home), h("HOME", c.home);
        const auto base = c.expected_base == "temp" ? private_temp : ws.root() / c.expected_base;
        EXPECT_EQ(cleanup_staging_database_path().value(),
                  base / "ORVEL OS" / "coordination" / "account-session-cleanup-staging.sqlite")
            << c.expected_base;
    }
    struct stat info {};
    // lstat looks at the entry itself and would not follow a link. Only the path was asked for in
    // this test, so that call alone must have created the folder.
    ASSERT_EQ(::lstat(private_temp.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StagingDatabase, TemporaryFallbackRefusesAFolderOfAnotherUserOrALink) {
    ScopedEnvironment temp("TMPDIR", (ws.root() / "tmp").string());
    ScopedEnvironment a("LOCALAPPDATA", std::nullopt), b("XDG_STATE_HOME", std::nullopt), h("HOME", std::nullopt);
    const auto private_temp = ws.root() / "tmp" / ("orvel-os-" + std::to_string(::geteuid()));
    std::filesystem::create_directories(ws.root() / "tmp" / "elsewhere");
    // The target is an existing folder of the same user, so the refusal below can only come from
    // the entry being a link.
    std::filesystem::create_directory_symlink(ws.root() / "tmp" / "elsewhere", private_temp);
    EXPECT_EQ(open_cleanup_staging_database().error(), "account_session_cleanup_staging_coordination_unavailable");
    // Removes the link and not its target, which frees the name for the folder made below.
    std::filesystem::remove(private_temp);
    // Giving a folder to another user needs root, so this half is skipped for ordinary users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(private_temp.c_str(), 0700), 0);
        ASSERT_EQ(::chown(private_temp.c_str(), 65534, 65534), 0);
        EXPECT_EQ(open_cleanup_staging_database().error(), "account_session_cleanup_staging_coordination_unavailable");
    }
}

}  // namespace
}  // namespace orvel::testing
