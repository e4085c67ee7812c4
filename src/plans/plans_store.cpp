/*
 * Stores plans as JSON text in a database table, keyed by owner and plan id. Each operation first
 * makes sure the table exists, then prepares, binds and steps one statement, putting the name of
 * the failed action before most database errors. A save is the only operation that combines data:
 * it reads the stored row, merges it with the incoming plan, validates the result and writes it
 * back. The update time is kept both in the JSON and in its own column, so listing can sort
 * without parsing.
 */
#include "plans/plans_store.h"

#include <array>

#include "account/account_reference.h"
#include "core/text.h"
#include "core/utf8.h"

namespace orvel {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphen places follow from the group sizes: 8, then 8+1+4 = 13, 18 and 23; 32 digits and 4
// hyphens make 36. Version and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// Counts code points, not bytes: "é" as one code point takes two bytes and counts as 1. The loop
// advances by the decoded length.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += utf8::decode_at(text, at).length;
    return count;
}

// Expects title and body already trimmed, as save_plan does; a title of spaces then has length 0
// and is refused here.
Status validate_plan(const Plan& plan) {
    if (!is_plan_identifier(trim_unicode_whitespace(plan.id))) return fail("A plan needs a valid identifier.");
    const auto title_length = scalar_count(plan.title);
    if (title_length < 1 || title_length > 120) return fail("A plan title must contain 1 to 120 characters.");
    if (plan.body.empty()) return fail("A plan body cannot be empty.");
    if (plan.source_kind != "pellion-chat") return fail("This plan source is not supported yet.");
    static constexpr std::array<std::string_view, 4> statuses = {"draft", "ready", "picked_up", "executed"};
    if (std::find(statuses.begin(), statuses.end(), plan.status) == statuses.end())
        return fail("A plan has an unsupported status.");
    return {};
}

// Marks a row whose JSON cannot be read, as opposed to a failing database. One such row makes the
// whole of list_plans fail.
Result<Plan> stored_plan(std::string_view text) {
    auto plan = Plan_deserialize(text);
    if (!plan) return fail("Saved plan is invalid: " + plan.error());
    return std::move(*plan);
}

// Wrapped inside TRY, so the error that leaves the function already names the action; a success
// passes through unchanged.
template <class T>
Result<T> with_prefix(Result<T> result, std::string_view prefix) {
    if (!result) return fail(std::string(prefix) + result.error());
    return result;
}

}  // namespace

bool is_plan_identifier(std::string_view text) {
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
    // 38 is the 36-character form plus two braces. Other texts of that length fall through and
    // fail on their size, and "urn:uuid:" is 9 characters, so that form has 45 in all.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
    return is_hyphenated_uuid(text);
}

std::int64_t plan_time_now(const Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Repeating this is harmless, which lets every operation call it. The upsert in save_plan depends
// on this primary key, and two owners may hold the same plan id.
Status ensure_plans_table(db::Connection& db) {
    auto created = db.execute(
        "CREATE TABLE IF NOT EXISTS plans (owner_account_ref TEXT NOT NULL, id TEXT NOT NULL, plan_json TEXT NOT NULL, "
        "updated_at INTEGER NOT NULL, PRIMARY KEY (owner_account_ref, id))");
    if (!created) return fail("Unable to initialize Plans storage: " + created.error());
    return {};
}

Result<std::vector<Plan>> list_plans(db::Connection& db, std::string_view owner) {
    if (auto checked = parse_account_authority_ref(owner); !checked) return fail("Unable to list plans: " + checked.error());
    TRY(ensure_plans_table(db));
    auto statement = TRY(with_prefix(db.prepare("SELECT plan_json FROM plans WHERE owner_account_ref=?1 ORDER BY updated_at DESC"),
                                     "Unable to list plans: "));
    if (auto bound = statement.bind_all(owner); !bound) return fail("Unable to list plans: " + bound.error());
    std::vector<Plan> plans;
    while (TRY(statement.step())) plans.push_back(TRY(stored_plan(statement.column_text(0))));
    return plans;
}

// Tells three results apart: an error, success with nothing when there is no row, and the plan.
// The primary key allows one row at most, so a single step is enough.
Result<std::optional<Plan>> read_plan(db::Connection& db, std::string_view owner, std::string_view id) {
    TRY(ensure_plans_table(db));
    auto statement = TRY(with_prefix(db.prepare("SELECT plan_json FROM plans WHERE owner_account_ref=?1 AND id=?2"),
                                     "Unable to read plan: "));
    if (auto bound = statement.bind_all(owner, id); !bound) return fail("Unable to read plan: " + bound.error());
    const bool found = TRY(with_prefix(statement.step(), "Unable to read plan: "));
    if (!found) return std::optional<Plan>();
    return std::optional<Plan>(TRY(stored_plan(statement.column_text(0))));
}

Result<Plan> save_plan(db::Connection& db, std::string_view owner, Plan plan, const Clock& clock) {
    if (auto checked = parse_account_authority_ref(owner); !checked) return fail("Unable to save plan: " + checked.error());
    TRY(ensure_plans_table(db));
    // The stored row must be read before the merge below, which takes its lasting fields from it.
    const auto stored = TRY(read_plan(db, owner, plan.id));
    const auto now = plan_time_now(clock);
    plan.title = std::string(trim_unicode_whitespace(plan.title));
    plan.body = std::string(trim_unicode_whitespace(plan.body));
    if (!stored) {
        // A new plan may bring its own creation time; zero or a negative one is replaced by now.
        if (plan.created_at <= 0) plan.created_at = now;
    } else {
        // With a stored plan created at 100 and picked_up, saving a draft created at 500 when the
        // clock says 900 gives created 100, status picked_up, updated 900. The pick-up fields are
        // only filled in when unset, so a save can replace them but not clear them.
        plan.created_at = stored->created_at;
        if (!plan.picked_up_by) plan.picked_up_by = stored->picked_up_by;
        if (!plan.picked_up_at) plan.picked_up_at = stored->picked_up_at;
        if (stored->status == "picked_up" && plan.status != "executed") plan.status = "picked_up";
    }
    plan.updated_at = now;
    // Validates the merged plan, so a refusal leaves the stored row as it was.
    TRY(validate_plan(plan));
    const auto text = Plan_serialize(plan);
    auto statement = TRY(with_prefix(
        db.prepare("INSERT INTO plans (owner_account_ref,id,plan_json,updated_at) VALUES (?1,?2,?3,?4) "
                   "ON CONFLICT(owner_account_ref,id) DO UPDATE SET plan_json=excluded.plan_json, "
                   "updated_at=excluded.updated_at"),
        "Unable to save plan: "));
    if (auto bound = statement.bind_all(owner, plan.id, text, plan.updated_at); !bound)
        return fail("Unable to save plan: " + bound.error());
    TRY(with_prefix(statement.step(), "Unable to save plan: "));
    return plan;
}

Status delete_plan(db::Connection& db, std::string_view owner, std::string_view id) {
    TRY(ensure_plans_table(db));
    auto statement = TRY(with_prefix(db.prepare("DELETE FROM plans WHERE owner_account_ref=?1 AND id=?2"),
                                     "Unable to delete plan: "));
    if (auto bound = statement.bind_all(owner, id); !bound) return fail("Unable to delete plan: " + bound.error());
    // Deleting an id that has no row also succeeds, since only a database error is reported.
    TRY(with_prefix(statement.step(), "Unable to delete plan: "));
    return {};
}

}  // namespace orvel
