/*
 * Counts premium speech in one row per account, agent and UTC month, and reads the figures back. A
 * recording turns the clock's time into a period, lets SQLite add to the row, and then reads that
 * same period through the helper that also serves plain reads. Both paths create the table first,
 * so callers need no setup call.
 */
#include "voice/voice_usage_metering.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvel {
namespace {

constexpr std::string_view kCreateUsageTable =
    "CREATE TABLE IF NOT EXISTS agent_voice_usage_monthly ("
    "owner_account_ref TEXT NOT NULL, "
    "agent_id TEXT NOT NULL, "
    "period TEXT NOT NULL, "
    "premium_characters INTEGER NOT NULL DEFAULT 0, "
    "premium_requests INTEGER NOT NULL DEFAULT 0, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, agent_id, period))";

Status ensure_usage_table(WorkspaceDatabase& db) {
    if (auto created = db.execute(kCreateUsageTable); !created)
        return fail("Unable to initialize voice usage metering: " + created.error());
    return {};
}

// Takes the period as text rather than a clock, so a recording can ask for exactly the month it
// wrote.
Result<VoiceMonthlyUsage> read_period(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                      std::string_view agent_id, const std::string& period) {
    TRY(ensure_usage_table(db));
    auto row = db.query_optional(
        "SELECT premium_characters, premium_requests FROM agent_voice_usage_monthly "
        "WHERE owner_account_ref=?1 AND agent_id=?2 AND period=?3",
        [](const db::Statement& row) { return std::pair{row.column_int64(0), row.column_int64(1)}; },
        owner_account_ref, agent_id, period);
    // The result has two layers: the outer one fails when the query does, the inner one is empty
    // when the month has no row, which counts as zero.
    if (!row) return fail("Unable to read voice usage: " + row.error());
    if (!*row) return VoiceMonthlyUsage{period, 0, 0};
    return VoiceMonthlyUsage{period, (*row)->first, (*row)->second};
}

}  // namespace

std::string voice_usage_period(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    // The padding makes text order follow date order for four-digit years: March 2025 gives
    // 2025-03, which sorts before 2025-10.
    return fmt::format("{:04}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
}

std::string voice_usage_period(std::chrono::system_clock::time_point at) {
    // floor goes to the earlier day even for times before 1970, where a plain cast would round
    // toward zero and land on the later day.
    return voice_usage_period(std::chrono::floor<std::chrono::days>(at));
}

std::string current_voice_usage_period(const Clock& clock) { return voice_usage_period(clock.now()); }

Result<VoiceMonthlyUsage> read_monthly_voice_usage(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                   std::string_view agent_id, const Clock& clock) {
    return read_period(db, owner_account_ref, agent_id, current_voice_usage_period(clock));
}

Result<VoiceMonthlyUsage> record_premium_voice_usage(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                     std::string_view agent_id, std::int64_t characters,
                                                     const Clock& clock) {
    TRY(ensure_usage_table(db));
    // One instant for the row and the answer: a request at the month's last
    // second must not come back as the next month's empty figures.
    const auto at = clock.now();
    const std::string period = voice_usage_period(at);
    // A first request of 120 characters inserts 120 and 1; a second of 80 takes the conflict
    // branch and leaves 200 and 2. The bare column names mean the stored row, excluded the offered
    // one. Adding inside the statement keeps two recordings from overwriting each other's sum.
    auto recorded = db.run(
        "INSERT INTO agent_voice_usage_monthly (owner_account_ref, agent_id, period, premium_characters, "
        "premium_requests, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5) "
        "ON CONFLICT(owner_account_ref, agent_id, period) DO UPDATE SET "
        "premium_characters = premium_characters + excluded.premium_characters, "
        "premium_requests = premium_requests + 1, updated_at = excluded.updated_at",
        owner_account_ref, agent_id, period, std::max<std::int64_t>(characters, 0),
        format_rfc3339_utc(at));
    if (!recorded) return fail("Unable to record premium voice usage: " + recorded.error());
    return read_period(db, owner_account_ref, agent_id, period);
}

}  // namespace orvel
