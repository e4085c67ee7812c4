/*
 * Runs the plan store against a real in-memory SQLite database and a clock that moves only when a
 * test advances it. Plans go in through save_plan, may be changed by mark_plan_picked_up, and come
 * back through read_plan or list_plans, so the tests see what was stored and not just what a call
 * returned. Rows are keyed by owner and id together. Failures are compared by message text, which
 * makes the wording and the order of the checks part of what is tested.
 */
#include <gtest/gtest.h>

#include "core/database.h"
#include "plans/plan_pick_up.h"
#include "plans/plans_store.h"

namespace orvel {
namespace {

using namespace std::chrono;

constexpr const char* kOwner = "account.7";
constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";

// GoogleTest builds a new fixture object for each test, so each one starts with an empty database
// and the clock one second past midnight UTC on 2 January 2026. Expected stamps come from now(),
// which follows the clock when a test advances it.
struct PlansStore : ::testing::Test {
    db::Connection db = db::Connection::open(":memory:").value();
    FixedClock clock{sys_days(2026y / 1 / 2) + 1000ms};
    std::int64_t now() const { return plan_time_now(clock); }

    // Builds a plan that passes validation, with padding around title and body so that trimming
    // shows. Tests spoil or change one part of it.
    static Plan plan(std::string id = kId) {
        Plan p;
        p.id = std::move(id);
        p.title = "  Title  ";
        p.body = " Body ";
        p.source_kind = "pellion-chat";
        p.source_id = "conv";
        p.status = "ready";
        return p;
    }
};

TEST_F(PlansStore, NoTableUntilFirstUseThenFourColumns) {
    EXPECT_FALSE(db.has_table("plans").value());
    ASSERT_TRUE(list_plans(db, kOwner));
    auto columns = db.query_all("SELECT name FROM pragma_table_info('plans') ORDER BY cid",
                                [](const db::Statement& r) { return r.column_text(0); });
    EXPECT_EQ(columns.value(), (std::vector<std::string>{"owner_account_ref", "id", "plan_json", "updated_at"}));
    auto pk = db.query_all("SELECT name FROM pragma_table_info('plans') WHERE pk > 0 ORDER BY pk",
                           [](const db::Statement& r) { return r.column_text(0); });
    EXPECT_EQ(pk.value(), (std::vector<std::string>{"owner_account_ref", "id"}));
}

TEST_F(PlansStore, SaveTimestampsTrimAndPickUpMerge) {
    for (std::int64_t given : {0, -1}) {
        // The two rounds need different ids: a second save under the same id would keep the stored
        // creation time and never reach the -1 case.
        auto p = plan(given == 0 ? kId : "00000000000000000000000000000000");
        p.created_at = given;
        auto saved = save_plan(db, kOwner, p, clock).value();
        EXPECT_EQ(saved.created_at, now());
        EXPECT_EQ(saved.updated_at, now());
        EXPECT_EQ(saved.title, "Title");
        EXPECT_EQ(saved.body, "Body");
    }
    // Same UUID as kId, but in braces and capitals. It gets its own creation time of 5 although
    // kId is already stored, so ids are matched as written and not normalised.
    auto kept = plan("{123E4567-E89B-12D3-A456-426614174000}");
    kept.created_at = 5;
    EXPECT_EQ(save_plan(db, kOwner, kept, clock).value().created_at, 5);
    clock.advance(seconds(1));
    kept.created_at = 99;
    // Once a row exists, its stored created_at wins over the one passed in: 99 is ignored and 5
    // stays.
    EXPECT_EQ(save_plan(db, kOwner, kept, clock).value().created_at, 5);
    EXPECT_EQ(list_plans(db, kOwner).value().front().id, kept.id);

    ASSERT_TRUE(mark_plan_picked_up(db, kOwner, kId, "s1", clock));
    auto ready = plan();
    // Saving a stale "ready" copy must not undo a pick-up, so status, session and pick-up time are
    // carried over from the stored row. An "executed" status does replace "picked_up".
    auto merged = save_plan(db, kOwner, ready, clock).value();
    EXPECT_EQ(merged.status, "picked_up");
    EXPECT_EQ(merged.picked_up_by, "s1");
    EXPECT_EQ(merged.picked_up_at, now());
    ready.status = "executed";
    EXPECT_EQ(save_plan(db, kOwner, ready, clock).value().status, "executed");
}

TEST_F(PlansStore, ValidationInOrder) {
    struct Case {
        std::function<void(Plan&)> change;
        std::string expected;
    };
    const std::string e120(120 * 2, 'x');
    // Rows with two faults fix the order of the checks: id, then title, body, source and status.
    // For example, a bad id with an empty title reports the id.
    const std::vector<Case> refused = {
        {[](Plan& p) { p.id = std::string(31, 'a'); }, "A plan needs a valid identifier."},
        {[](Plan& p) { p.id = "g23e4567-e89b-12d3-a456-426614174000"; }, "A plan needs a valid identifier."},
        {[](Plan& p) { p.id = "123e4567e89b-12d3-a456-426614174000"; }, "A plan needs a valid identifier."},
        {[](Plan& p) { p.id = "URN:UUID:123e4567-e89b-12d3-a456-426614174000"; }, "A plan needs a valid identifier."},
        {[](Plan& p) { p.id = "bad"; p.title = ""; }, "A plan needs a valid identifier."},
        {[](Plan& p) { p.title = "   "; p.body = ""; }, "A plan title must contain 1 to 120 characters."},
        {[](Plan& p) {
             p.title.clear();
             // 121 two-byte letters make 242 bytes. With the 120 letters (240 bytes) accepted
             // further down, this shows that the limit counts characters, not bytes.
             for (int i = 0; i < 121; ++i) p.title += "\xc3\xa9";
         },
         "A plan title must contain 1 to 120 characters."},
        {[](Plan& p) { p.body = "  "; p.source_kind = "x"; }, "A plan body cannot be empty."},
        {[](Plan& p) { p.source_kind = "Pellion-chat"; }, "This plan source is not supported yet."},
        {[](Plan& p) { p.source_kind = " pellion-chat"; p.status = "bad"; }, "This plan source is not supported yet."},
        {[](Plan& p) { p.status = "Ready"; }, "A plan has an unsupported status."},
    };
    for (const auto& c : refused) {
        auto p = plan();
        c.change(p);
        auto saved = save_plan(db, kOwner, p, clock);
        ASSERT_FALSE(saved) << c.expected;
        EXPECT_EQ(saved.error(), c.expected);
    }
    EXPECT_TRUE(list_plans(db, kOwner).value().empty());
    // Compact, lower-case urn and all-zero forms pass, and so does an id with spaces around it.
    const std::vector<std::string> accepted = {"123e4567e89b12d3a456426614174000", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                                               "00000000-0000-0000-0000-000000000000", " 123e4567-e89b-12d3-a456-426614174001 "};
    for (const auto& id : accepted) EXPECT_TRUE(save_plan(db, kOwner, plan(id), clock)) << id;
    EXPECT_TRUE(read_plan(db, kOwner, " 123e4567-e89b-12d3-a456-426614174001 ").value());
    // The padded id was stored with its spaces, so the bare one finds no row. That is a successful
    // read with an empty optional, not an error.
    EXPECT_FALSE(read_plan(db, kOwner, "123e4567-e89b-12d3-a456-426614174001").value());
    auto long_title = plan();
    long_title.title.clear();
    for (int i = 0; i < 120; ++i) long_title.title += "\xc3\xa9";
    EXPECT_TRUE(save_plan(db, kOwner, long_title, clock));
}

TEST_F(PlansStore, OwnersIsolatedAndOwnerChecks) {
    ASSERT_TRUE(save_plan(db, "account.1", plan(), clock));
    ASSERT_TRUE(save_plan(db, "account.2", plan(), clock));
    ASSERT_TRUE(delete_plan(db, "account.1", kId));
    EXPECT_FALSE(read_plan(db, "account.1", kId).value());
    EXPECT_TRUE(read_plan(db, "account.2", kId).value());
    EXPECT_EQ(list_plans(db, "account.2").value().size(), 1u);
    EXPECT_TRUE(list_plans(db, "account.1").value().empty());
    // The leading zero makes this owner unacceptable to list and save, which report it, while read
    // and delete still succeed.
    EXPECT_TRUE(list_plans(db, "account.01").error().starts_with("Unable to list plans: ")) << list_plans(db, "account.01").error();
    EXPECT_TRUE(save_plan(db, "account.01", plan(), clock).error().starts_with("Unable to save plan: "));
    EXPECT_TRUE(read_plan(db, "account.01", kId));
    EXPECT_TRUE(delete_plan(db, "account.01", kId));
    // Deleting does not check the form of the id, and removing a row that is not there counts as
    // success.
    EXPECT_TRUE(delete_plan(db, "account.2", "missing"));
}

TEST_F(PlansStore, CorruptRowBlocksListReadSaveButNotDelete) {
    ASSERT_TRUE(save_plan(db, kOwner, plan(), clock));
    // A lone brace is JSON cut short, so decoding the row has to fail.
    ASSERT_TRUE(db.execute("UPDATE plans SET plan_json='{'"));
    EXPECT_TRUE(list_plans(db, kOwner).error().starts_with("Saved plan is invalid: "));
    EXPECT_TRUE(read_plan(db, kOwner, kId).error().starts_with("Saved plan is invalid: "));
    // A save consults the stored row for its creation time and pick-up state, so it fails on a
    // broken one instead of overwriting it. Deletion does not decode the row and remains the way
    // out.
    EXPECT_TRUE(save_plan(db, kOwner, plan(), clock).error().starts_with("Saved plan is invalid: "));
    ASSERT_TRUE(delete_plan(db, kOwner, kId));
    EXPECT_TRUE(list_plans(db, kOwner).value().empty());
}

TEST_F(PlansStore, PickUpRules) {
    EXPECT_EQ(mark_plan_picked_up(db, kOwner, kId, "s1", clock).error(), "That plan no longer exists.");
    ASSERT_TRUE(save_plan(db, kOwner, plan(), clock));
    clock.advance(seconds(1));
    auto first = mark_plan_picked_up(db, kOwner, kId, "s1", clock).value();
    EXPECT_EQ(first.status, "picked_up");
    EXPECT_EQ(first.picked_up_by, "s1");
    EXPECT_EQ(first.picked_up_at, now());
    clock.advance(seconds(1));
    auto again = mark_plan_picked_up(db, kOwner, kId, "s1", clock).value();
    // The same session may ask again and gets the first result. The clock has moved a second
    // since, so an unchanged updated_at shows that nothing was rewritten.
    EXPECT_EQ(again, first);
    EXPECT_EQ(read_plan(db, kOwner, kId).value()->updated_at, first.updated_at);
    EXPECT_EQ(mark_plan_picked_up(db, kOwner, kId, "s2", clock).error(),
              "That plan was already picked up by another Coding session.");
    // Executed plans may be picked up again; a picked_up plan with no session by nobody.
    auto executed = plan();
    executed.status = "executed";
    ASSERT_TRUE(save_plan(db, kOwner, executed, clock));
    // An empty session name is kept as a present, empty value.
    EXPECT_EQ(mark_plan_picked_up(db, kOwner, kId, "", clock).value().picked_up_by, "");
    auto orphan = plan("123e4567-e89b-12d3-a456-426614174009");
    orphan.status = "picked_up";
    // Stored as picked_up with no session recorded, so no caller's name can match it.
    ASSERT_TRUE(save_plan(db, kOwner, orphan, clock));
    EXPECT_EQ(mark_plan_picked_up(db, kOwner, orphan.id, "s1", clock).error(),
              "That plan was already picked up by another Coding session.");
}

}  // namespace
}  // namespace orvel
