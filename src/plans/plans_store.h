#pragma once
// The plans table: one row per owner account and plan id, the whole plan as its
// JSON text. Created on first use; every write is one autocommitted statement,
// callers serialise the read-combine-write of a save under the authority lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"
#include "plans/plan_record.h"

namespace orvel {

Status ensure_plans_table(db::Connection& db);
// Newest updated_at first.
Result<std::vector<Plan>> list_plans(db::Connection& db, std::string_view owner);
Result<std::optional<Plan>> read_plan(db::Connection& db, std::string_view owner, std::string_view id);
// Trims title and body, keeps the stored createdAt, pick-up and a picked_up status
// (unless the new one is "executed"), stamps updatedAt, validates, then upserts.
Result<Plan> save_plan(db::Connection& db, std::string_view owner, Plan plan, const Clock& clock = system_clock());
Status delete_plan(db::Connection& db, std::string_view owner, std::string_view id);

// Unix milliseconds; 0 before 1970.
std::int64_t plan_time_now(const Clock& clock);
// 32 hex digits, 8-4-4-4-12, that form in braces or behind "urn:uuid:".
bool is_plan_identifier(std::string_view text);

}  // namespace orvel
