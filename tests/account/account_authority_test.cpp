/*
 * Checks who counts as signed in by setting the account_state row and the authority row separately
 * in a workspace database, then reading both through the authority calls. Agreement gives an
 * authority made of reference, account id and revision; disagreement gives an error that asks for
 * repair. The middle tests rest on the revision: a caller keeps the authority or capture it
 * started with, and a check fails once the account or the revision has moved on. The lock tests at
 * the end use threads, where a blocked thread is joined only after its blocker has let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "account/account_authority.h"
#include "account_test_support.h"

namespace orvel {
namespace {

using testing::AccountWorkspace;

// The tests compare these as whole strings, so a change of wording in an error fails them too, not
// only a change of its prefix.
constexpr std::string_view kDisagree = "account_authority_repair_required: account state and durable authority disagree";
constexpr std::string_view kMissing = "account_authority_repair_required: durable authority record is missing";
constexpr std::string_view kNoDurableId = "account_authority_repair_required: signed-in account has no durable id";
// The largest std::int64_t: a revision stored at this value cannot be raised by one without
// overflowing.
constexpr std::int64_t kMax = 9223372036854775807;

// account_state against the authority row: what the gate reads.
struct ConsistencyCase {
    const char* name;
    std::optional<std::int64_t> state_account;  // account_state row
    bool state_signed_in;
    bool has_row;
    std::optional<std::string> row_ref;
    // Kept as free text so that a case can store a state that is nearly right, such as "Active"
    // with a capital.
    std::string row_state;
    std::optional<std::string> expected_ref;  // the authority read, when no error
    // Empty when the read must succeed; expected_ref then tells a signed-in result from a
    // signed-out one.
    std::string_view error;
};

const ConsistencyCase consistency_cases[] = {
    {"signed out, row signed out", std::nullopt, false, true, std::nullopt, "signed_out", std::nullopt, ""},
    {"signed in 5, row active 5", 5, true, true, "account.5", "active", "account.5", ""},
    {"signed in 5, row active 6", 5, true, true, "account.6", "active", std::nullopt, kDisagree},
    {"signed in 5, row signed out", 5, true, true, std::nullopt, "signed_out", std::nullopt, kDisagree},
    {"signed in 5, row ref but signed_out", 5, true, true, "account.5", "signed_out", std::nullopt, kDisagree},
    {"signed in 5, row state Active", 5, true, true, "account.5", "Active", std::nullopt, kDisagree},
    {"signed out, row active 5", std::nullopt, false, true, "account.5", "active", std::nullopt, kDisagree},
    {"signed out, row signed_out with ref", std::nullopt, false, true, "account.5", "signed_out", std::nullopt, kDisagree},
    {"signed out, row active without ref", std::nullopt, false, true, std::nullopt, "active", std::nullopt, kDisagree},
    {"signed out with stale id, row signed out", 12, false, true, std::nullopt, "signed_out", std::nullopt, ""},
    {"signed in without id", std::nullopt, true, true, std::nullopt, "signed_out", std::nullopt, kNoDurableId},
    {"signed in with id 0", 0, true, true, std::nullopt, "signed_out", std::nullopt, kNoDurableId},
    {"signed out, no row", std::nullopt, false, false, std::nullopt, "", std::nullopt, kMissing},
    {"signed in 5, no row", 5, true, false, std::nullopt, "", std::nullopt, kMissing},
};

TEST(AccountAuthority, ReadMatchesAccountStateAgainstTheRow) {
    for (const auto& c : consistency_cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case, so that no row written for one case is there for the
        // next.
        AccountWorkspace workspace;
        workspace.write_state(c.state_account, c.state_signed_in);
        if (c.has_row)
            workspace.write_authority_row(c.row_ref, 4, c.row_state);
        else
            workspace.remove_authority_row();
        auto read = read_current_account_authority(workspace.db());
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        // Signed out is a successful read that holds an empty optional, not an error.
        if (!c.expected_ref) {
            EXPECT_FALSE(read->has_value());
            continue;
        }
        ASSERT_TRUE(read->has_value());
        // The first star opens the result and the second the optional. The revision 4 is the one
        // written to the row above, while the account id is compared with the one in
        // account_state.
        EXPECT_EQ(**read, (AccountAuthority{*c.expected_ref, *c.state_account, 4}));
    }
}

TEST(AccountAuthority, FreshWorkspaceReadsAsSignedOut) {
    AccountWorkspace workspace;
    // A missing authority row would be an error here, so this also shows that a fresh workspace
    // already has one.
    EXPECT_EQ(read_current_account_authority(workspace.db()).value(), std::nullopt);
    // The same state seen through the stricter call: where the read returns nobody, require
    // returns the sign-in denial.
    EXPECT_EQ(require_account_authority(workspace.db()).error(), kAccountAuthoritySignInRequired);
}

TEST(AccountAuthority, DatabaseErrorsOfTheRowAreRepairRequired) {
    AccountWorkspace workspace;
    // Dropping the table, not just its row, makes SQLite itself fail; its message must come back
    // behind the repair prefix so that callers can still classify the error by that prefix.
    ASSERT_TRUE(workspace.db().execute("DROP TABLE ombrel_account_authority").has_value());
    auto read = read_current_account_authority(workspace.db());
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("account_authority_repair_required: no such table")) << read.error();
    EXPECT_TRUE(is_account_authority_repair_required(read.error()));
}

TEST(AccountAuthority, WrongColumnTypeIsAnErrorNotAGuess) {
    AccountWorkspace workspace;
    workspace.sign_in(5);
    // The update has to succeed for the test to mean anything: SQLite can keep text that is not a
    // number in an integer column, so the wrong type is noticed only when the row is read.
    ASSERT_TRUE(workspace.db().run("UPDATE account_state SET account_id = 'five'").has_value());
    auto read = read_current_account_authority(workspace.db());
    ASSERT_FALSE(read.has_value());
    // The error has to name the column; its remaining words are left open.
    EXPECT_NE(read.error().find("account_id"), std::string::npos) << read.error();
}

TEST(AccountAuthority, RequireUnchangedSeesEveryTransition) {
    AccountWorkspace workspace;
    workspace.sign_in(5);
    const AccountAuthority start = require_account_authority(workspace.db()).value();
    EXPECT_TRUE(require_unchanged_account_authority(workspace.db(), start).has_value());

    // Same account, new revision (a sign-in again).
    ASSERT_TRUE(advance_account_authority_revision(workspace.db()).has_value());
    // The account is still 5 and only the revision differs, so comparing references alone would
    // miss this.
    EXPECT_EQ(require_unchanged_account_authority(workspace.db(), start).error(), kAccountAuthorityChangedRetry);

    // Another account.
    const AccountAuthority second = require_account_authority(workspace.db()).value();
    // The authority was taken again just above, so the failure below comes from the switch to
    // account 6 and not from the earlier advance.
    workspace.sign_in(6);
    EXPECT_EQ(require_unchanged_account_authority(workspace.db(), second).error(), kAccountAuthorityChangedRetry);

    // Nobody: the denial, not the change.
    workspace.sign_out();
    EXPECT_EQ(require_unchanged_account_authority(workspace.db(), second).error(), kAccountAuthoritySignInRequired);
}

// The watch's own connection reads the rows only after another one committed;
// every transition made there must still be seen at the next check.
TEST(AccountAuthority, WatchSeesTransitionsCommittedByOtherConnections) {
    AccountWorkspace workspace;
    workspace.sign_in(5);
    // A second connection to the same database: the changes below are committed through
    // workspace.db() and must be noticed from this one.
    auto own = open_workspace_db(workspace.root()).value();
    AccountAuthorityWatch watch(require_account_authority(own).value());
    EXPECT_TRUE(watch.require_unchanged(own).has_value());
    // The repeat has no commit in between, so it covers the path on which the watch has nothing
    // new to read.
    EXPECT_TRUE(watch.require_unchanged(own).has_value());

    // A commit elsewhere that leaves the authority alone changes nothing.
    workspace.write_state(5);
    // The write above was a commit, but it left account and revision as they were; a watch that
    // took every commit for a transition would fail here.
    EXPECT_TRUE(watch.require_unchanged(own).has_value());

    ASSERT_TRUE(advance_account_authority_revision(workspace.db()).has_value());
    EXPECT_EQ(watch.require_unchanged(own).error(), kAccountAuthorityChangedRetry);

    // Each transition gets a new watch, since the earlier one holds an authority that is already
    // out of date and would fail for that reason.
    AccountAuthorityWatch second(require_account_authority(own).value());
    // One passing check before the transition matters: the next one must not go on repeating this
    // answer after the other connection commits.
    EXPECT_TRUE(second.require_unchanged(own).has_value());
    workspace.sign_in(6);
    EXPECT_EQ(second.require_unchanged(own).error(), kAccountAuthorityChangedRetry);

    AccountAuthorityWatch third(require_account_authority(own).value());
    EXPECT_TRUE(third.require_unchanged(own).has_value());
    workspace.sign_out();
    EXPECT_EQ(third.require_unchanged(own).error(), kAccountAuthoritySignInRequired);
}

TEST(AccountAuthority, RequestReferenceMustBeCanonicalAndActive) {
    // Built by hand, since this check compares a request with an authority already read and takes
    // no database.
    const AccountAuthority authority{"account.5", 5, 3};
    EXPECT_TRUE(check_request_account_ref(authority, "account.5").has_value());
    EXPECT_EQ(check_request_account_ref(authority, "account.6").error(),
              "account_authority_denied: request belongs to another account");
    // The number is 5, the same as the authority's, yet the leading zero makes it another spelling
    // and it is refused for its form.
    EXPECT_EQ(check_request_account_ref(authority, "account.05").error(), "account authority reference is not canonical");
    // Twenty digits are refused as a form, whereas the next reference has nineteen digits and is
    // one above the largest id, so it gets the range error.
    EXPECT_EQ(check_request_account_ref(authority, "account.99999999999999999999").error(),
              "account authority reference is not canonical");
    EXPECT_EQ(check_request_account_ref(authority, "account.9223372036854775808").error(),
              "account authority reference is outside the supported range");
    // A blank reference names no account at all.
    for (std::string_view blank : {"", "  \t"})
        EXPECT_EQ(check_request_account_ref(authority, blank).error(), kAccountAuthorityRequestAccountRefRequired);
}

struct VaultCase {
    const char* name;
    bool has_state;
    std::optional<std::int64_t> account;
    // An integer and not a bool, so that a case can store 2, which must not count as signed in.
    std::int64_t signed_in;
    std::optional<std::string> row_ref;
    std::string row_state;
    std::string_view error;
};

// The first failing condition decides the error. With signed_in at 2 the answer is the sign-in
// denial although the row agrees with account 7; with signed_in at 1 and no id it is the missing
// id; only then does a differing row count as a disagreement. Unlike the plain read, this one
// answers a missing state with an error and not with an empty optional.
const VaultCase vault_cases[] = {
    {"no state row", false, std::nullopt, 0, std::nullopt, "signed_out", kAccountAuthoritySignInRequired},
    {"signed_in 2", true, 7, 2, "account.7", "active", kAccountAuthoritySignInRequired},
    {"signed in without id", true, std::nullopt, 1, "account.7", "active", kNoDurableId},
    {"signed in, row of another", true, 7, 1, "account.8", "active", kDisagree},
    {"signed in, row signed out", true, 7, 1, std::nullopt, "signed_out", kDisagree},
    {"signed in, row agrees", true, 7, 1, "account.7", "active", ""},
};

TEST(AccountAuthority, VaultReadTable) {
    for (const auto& c : vault_cases) {
        SCOPED_TRACE(c.name);
        AccountWorkspace workspace;
        if (c.has_state) {
            // Plain SQL, so that signed_in can take a value other than 0 and 1.
            ASSERT_TRUE(workspace.db()
                            .run("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at, "
                                 "session_credential_id) VALUES ('default', 's', ?, 'm', ?, 't', 'c')",
                                 c.account, c.signed_in)
                            .has_value());
        }
        workspace.write_authority_row(c.row_ref, 9, c.row_state);
        auto read = read_signed_in_account_authority(workspace.db());
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            // The 9 is the revision written to the authority row above; it must come through
            // unchanged.
            EXPECT_EQ(*read, (AccountAuthority{"account.7", 7, 9}));
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(AccountAuthority, SyncFollowsTheStateAndRaisesTheRevisionOnChange) {
    AccountWorkspace workspace;
    // Without a row the first sync has to create one, which is what the first step checks.
    workspace.remove_authority_row();
    workspace.add_remote_turns_table();
    auto& db = workspace.db();
    // t1 and t2 differ only in being queued or running, and t3 belongs to the account that signs
    // in later, so the final states show which turns a transition touches.
    ASSERT_TRUE(db.execute("INSERT INTO pellion_remote_turns VALUES "
                           "('t1', 'account.5', 'queued', NULL, 'x', NULL),"
                           "('t2', 'account.5', 'running', NULL, 'x', NULL),"
                           "('t3', 'account.6', 'queued', NULL, 'x', NULL)")
                    .has_value());

    struct Step {
        std::optional<std::int64_t> signed_in_as;
        std::int64_t revision;
        std::optional<std::string> reference;
    };
    // The steps build on one another in the same database, so their order matters. The revision
    // rises by one when the reference changes and stays when it does not: nobody at 1, account 5
    // at 2, still 2 on the repeat, account 6 at 3, nobody again at 4.
    const Step steps[] = {
        {std::nullopt, 1, std::nullopt},  // no row, nobody: created at revision 1
        {std::nullopt, 1, std::nullopt},  // unchanged
        {5, 2, "account.5"},
        {5, 2, "account.5"},
        {6, 3, "account.6"},  // switch: queued turns of account.5 voided
        {std::nullopt, 4, std::nullopt},
    };
    for (const auto& step : steps) {
        // An empty optional cannot be passed to write_state here: that call would store a
        // signed-in state without an id, which a sync refuses. The default state stands for
        // nobody.
        if (step.signed_in_as)
            workspace.write_state(step.signed_in_as);
        else
            ASSERT_TRUE(write_account_state(db, default_account_state()).has_value());
        EXPECT_EQ(sync_account_authority_from_state(db).value(), step.revision);
        // Read with plain SQL, so that the stored columns are checked and not only what the
        // authority calls make of them.
        auto row = db.query_one(
                         "SELECT active_account_ref, authority_revision, transition_state FROM ombrel_account_authority",
                         [](const db::Statement& r) {
                             return std::tuple(r.column_optional_text(0), r.column_int64(1), r.column_text(2));
                         })
                       .value();
        EXPECT_EQ(std::get<0>(row), step.reference);
        EXPECT_EQ(std::get<1>(row), step.revision);
        EXPECT_EQ(std::get<2>(row), step.reference ? "active" : "signed_out");
        // After each sync the state and the row must agree again, or this read would return an
        // error and value() would throw.
        EXPECT_EQ(read_current_account_authority(db).value().has_value(), step.reference.has_value());
    }

    // Ordered by turn_id, so that the indexes 0, 1 and 2 below are t1, t2 and t3. The last column
    // is 1 when terminal_at has been set.
    auto states = db.query_all("SELECT turn_id, state, error_summary, terminal_at IS NOT NULL FROM pellion_remote_turns "
                               "ORDER BY turn_id",
                               [](const db::Statement& r) {
                                   return std::tuple(r.column_text(1), r.column_optional_text(2), r.column_int64(3));
                               })
                      .value();
    EXPECT_EQ(states[0], std::tuple(std::string("voided_by_revocation"),
                                    std::optional<std::string>("Voided when the active ORVEL account changed"),
                                    std::int64_t{1}));
    // t2 belongs to account.5 as well, but it was already running, and only queued turns are
    // voided.
    EXPECT_EQ(std::get<0>(states[1]), "running");
    // account.6's queued turn was voided by the final sign-out.
    EXPECT_EQ(std::get<0>(states[2]), "voided_by_revocation");
}

TEST(AccountAuthority, SyncWithoutRemoteTurnsTableSucceeds) {
    AccountWorkspace workspace;
    ASSERT_TRUE(workspace.db().execute("DROP TABLE IF EXISTS pellion_remote_turns").has_value());
    workspace.remove_authority_row();
    workspace.sign_in(5);  // no row before: revision 1
    // Changes the state alone and leaves the row at account 5, so the sync finds a difference and
    // raises revision 1 to 2, without a table of turns to void.
    workspace.write_state(6);
    EXPECT_EQ(sync_account_authority_from_state(workspace.db()).value(), 2);
}

TEST(AccountAuthority, SyncRaisesRevisionZeroToOne) {
    AccountWorkspace workspace;
    workspace.write_authority_row(std::nullopt, 0, "signed_out");
    // Nobody is signed in and the row says so too, so no change of account explains the rise: 0 is
    // lifted to 1 even when the rest agrees.
    EXPECT_EQ(sync_account_authority_from_state(workspace.db()).value(), 1);
}

TEST(AccountAuthority, SyncRefusesSignedInStateWithoutId) {
    AccountWorkspace workspace;
    // Leaves the signed-in flag on with no id, so there is no reference the sync could write.
    workspace.write_state(std::nullopt);
    EXPECT_EQ(sync_account_authority_from_state(workspace.db()).error(), kNoDurableId);
}

TEST(AccountAuthority, RevisionAdvanceAndSaturation) {
    AccountWorkspace workspace;
    workspace.remove_authority_row();
    // An advance does not create a missing row, unlike a sync, which starts one at revision 1.
    EXPECT_EQ(advance_account_authority_revision(workspace.db()).error(), kMissing);

    // With no row before it, the sign-in starts at revision 1, so the advance below gives 2.
    workspace.sign_in(5);
    EXPECT_EQ(advance_account_authority_revision(workspace.db()).value(), 2);
    EXPECT_EQ(workspace.stored_revision(), 2);

    // At the maximum the advance refuses and writes nothing.
    workspace.write_authority_row("account.5", kMax, "active");
    EXPECT_EQ(advance_account_authority_revision(workspace.db()).error(),
              "account_authority_repair_required: durable authority revision is exhausted");
    // The stored value is checked as well as the error, since a wrapped or lowered revision would
    // be a change of its own.
    EXPECT_EQ(workspace.stored_revision(), kMax);

    // A sync that changes the account saturates instead of overflowing.
    workspace.write_state(6);
    EXPECT_EQ(sync_account_authority_from_state(workspace.db()).value(), kMax);
    // Only the number stands still: the row still moves from account 5 to 6, and the read finds it
    // in agreement with the state.
    EXPECT_EQ(read_current_account_authority(workspace.db()).value()->active_account_ref, "account.6");
}

TEST(AccountAuthority, CaptureSeesLaterSignInAndSignOut) {
    AccountWorkspace workspace;
    workspace.sign_out();
    const CapturedAccountAuthority signed_out = capture_account_authority(workspace.db()).value();
    EXPECT_EQ(signed_out.authority, std::nullopt);
    EXPECT_TRUE(ensure_account_authority_unchanged(workspace.db(), signed_out).has_value());

    // A sign-in and a sign-out in between: both captures have no authority, yet the
    // durable revision moved.
    workspace.sign_in(5);
    workspace.sign_out();
    // Comparing the authorities alone would find nobody both times and miss the visit of account
    // 5; the capture therefore keeps the durable revision too.
    EXPECT_EQ(ensure_account_authority_unchanged(workspace.db(), signed_out).error(), kAccountAuthorityChangedRetry);

    // The lambda signs in before it captures, which lets the capture stay const.
    const CapturedAccountAuthority active = [&] {
        workspace.sign_in(5);
        return capture_account_authority(workspace.db()).value();
    }();
    ASSERT_TRUE(active.authority.has_value());
    EXPECT_EQ(active.durable_revision, active.authority->authority_revision);
    EXPECT_TRUE(ensure_account_authority_unchanged(workspace.db(), active).has_value());
    workspace.sign_out();
    // A capture reports a sign-out as a change, whereas require_unchanged_account_authority
    // answers it with the sign-in denial.
    EXPECT_EQ(ensure_account_authority_unchanged(workspace.db(), active).error(), kAccountAuthorityChangedRetry);
    // The same account is back, so the reference matches the capture again and only the higher
    // revision gives the change away.
    workspace.sign_in(5);
    ASSERT_TRUE(advance_account_authority_revision(workspace.db()).has_value());
    EXPECT_EQ(ensure_account_authority_unchanged(workspace.db(), active).error(), kAccountAuthorityChangedRetry);
}

// A capture must fail when the row is missing or disagrees; recorded as "nobody", such a state
// could later pass as unchanged.
TEST(AccountAuthority, CaptureErrorsPassThrough) {
    AccountWorkspace workspace;
    workspace.remove_authority_row();
    EXPECT_EQ(capture_account_authority(workspace.db()).error(), kMissing);
    workspace.write_state(5);
    workspace.write_authority_row("account.6", 2, "active");
    EXPECT_EQ(capture_account_authority(workspace.db()).error(), kDisagree);
}

TEST(AccountAuthority, ErrorPrefixesAreComparedBeforeTheColon) {
    EXPECT_TRUE(is_account_authority_denied(kAccountAuthoritySignInRequired));
    EXPECT_TRUE(is_account_authority_changed(kAccountAuthorityChangedRetry));
    EXPECT_TRUE(is_account_authority_repair_required(kMissing));
    // The text starts with the right words but goes on before the colon, so a bare test of the
    // beginning would wrongly accept it.
    EXPECT_FALSE(is_account_authority_denied("account_authority_denied_extra: x"));
    EXPECT_FALSE(is_account_authority_changed("account authority reference is not canonical"));
}

TEST(AccountAuthorityTransitionLock, SerialisesHoldersAndIsNotShared) {
    auto first = lock_account_authority_transition();
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> second_acquired{false};
    std::thread other([&] {
        auto second = lock_account_authority_transition();
        // Set only after the lock call returns, so it stays false for as long as the thread is
        // held up.
        second_acquired = second.has_value();
    });
    // A lock that did not serialise would be taken at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause can hide a fault but not invent one: if the thread has not yet started, the flag
    // is false as well.
    EXPECT_FALSE(second_acquired.load());
    { auto release = std::move(*first); }
    // Moving the guard into the block above releases the lock at its closing brace. Joining before
    // that would hang, as the thread waits for that guard.
    other.join();
    EXPECT_TRUE(second_acquired.load());
}

// Readers share the lock with one another; a change of who is signed in waits for
// every read in flight, and no read starts while it waits or runs, so no reader
// sees the authority change under it.
TEST(AccountAuthorityTransitionLock, ReadersShareItAndATransitionWaitsForThem) {
    using namespace std::chrono_literals;
    AccountWorkspace workspace;
    workspace.sign_in(7);
    // Held until it is moved into a block further down; the waits in between are measured against
    // this one read.
    auto long_read = lock_account_authority_for_reading();
    ASSERT_TRUE(long_read.has_value());

    std::atomic<bool> trivial_read_done{false};
    // Joined at once while long_read is still held, so if readers shut each other out the test
    // would hang here.
    std::thread([&] {
        auto shared = lock_account_authority_for_reading();
        trivial_read_done = shared.has_value();
    }).join();
    EXPECT_TRUE(trivial_read_done) << "a reader is not held up by another one";

    std::atomic<bool> signed_out{false};
    std::thread sign_out([&] {
        auto transition = lock_account_authority_transition();
        ASSERT_TRUE(transition.has_value());
        workspace.sign_out();
        signed_out = true;
    });
    // Gives the sign-out time to be waiting for the lock before the late reader asks, the order
    // the last check depends on.
    std::this_thread::sleep_for(50ms);
    // Three outcomes can be told apart: empty when the reader never got an answer, 7 when it read
    // before the sign-out, 0 when it read after.
    std::optional<std::int64_t> seen_by_late_reader;
    std::thread late_reader([&] {
        auto shared = lock_account_authority_for_reading();
        // The thread opens its own connection and does not share the workspace's, which the
        // sign-out is using.
        auto db = open_workspace_db(workspace.root()).value();
        auto authority = read_current_account_authority(db);
        // A failed ASSERT leaves only this lambda, not the test; the optional then stays empty and
        // the final comparison fails too.
        ASSERT_TRUE(authority.has_value());
        seen_by_late_reader = *authority ? (*authority)->account_id : 0;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(signed_out) << "the transition waits for the read in flight";
    {
        auto db = open_workspace_db(workspace.root()).value();
        // With the sign-out still waiting, the read in flight finds account 7 unchanged.
        EXPECT_TRUE(require_unchanged_account_authority(db, *require_account_authority(db)).has_value());
    }
    { auto release = std::move(*long_read); }
    sign_out.join();
    late_reader.join();
    EXPECT_TRUE(signed_out);
    // Had the late reader slipped in beside long_read, it would have seen account 7. Seeing 0
    // shows that it queued behind the waiting transition.
    EXPECT_EQ(seen_by_late_reader, 0) << "a reader that asked while the transition waited reads after it";
}

// GoogleTest runs suites whose names end in DeathTest before the others. Two attempts follow the
// failure, so that a poison cleared by the first refusal would be noticed; the child reports the
// outcome through its exit code.
TEST(AccountAuthorityTransitionLockDeathTest, FatalFailureOfAHolderPoisonsItForGood) {
    // In a child process: the poison must not leak into the other tests.
    EXPECT_EXIT(
        {
            try {
                // The throw destroys this guard while the exception unwinds, so the lock is let go
                // by a failure and not by a normal release.
                auto guard = lock_account_authority_transition().value();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            auto again = lock_account_authority_transition();
            auto once_more = lock_account_authority_transition();
            const bool poisoned = !again && again.error() == "account authority transition lock is poisoned" &&
                                  !once_more && once_more.error() == again.error();
            std::exit(poisoned ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel
