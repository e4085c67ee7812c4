#pragma once
// The monthly count of premium speech per account and agent,
// agent_voice_usage_monthly. It only counts; it never refuses a request.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "voice/voice_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The UTC year (at least four digits) and month: "2025-03".
std::string voice_usage_period(std::chrono::sys_days day);
std::string voice_usage_period(std::chrono::system_clock::time_point at);
std::string current_voice_usage_period(const Clock& clock = system_clock());

// The current month's figures; 0/0 (nothing written) when there is no row.
Result<VoiceMonthlyUsage> read_monthly_voice_usage(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                   std::string_view agent_id, const Clock& clock = system_clock());

// Adds one request and max(characters, 0) inside the database, then returns the
// figures of the month it was recorded in.
Result<VoiceMonthlyUsage> record_premium_voice_usage(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                     std::string_view agent_id, std::int64_t characters,
                                                     const Clock& clock = system_clock());

}  // namespace orvel
