#pragma once
// The staging database: 32 numbered slots outside the workspace, shared by every
// workspace and process of the same OS user, each holding one staging record while
// a session is in flight, so a crash never loses a session that must be revoked.
// The record itself (it carries tokens) is the credential entry "slot:<n>" of
// ORVEL_OS_ACCOUNT_SESSION_CLEANUP_STAGING and is authoritative; the table
// account_session_cleanup_staging_slots only mirrors which slot holds which reference.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/session_cleanup/staging_records.h"
#include "core/database.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace orvel {

inline constexpr std::uint32_t ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS = 32;
inline constexpr std::string_view kCleanupStagingService = "ORVEL_OS_ACCOUNT_SESSION_CLEANUP_STAGING";
inline constexpr std::string_view kCleanupStagingFileName = "account-session-cleanup-staging.sqlite";
// Error texts of the staging steps, which the sign-in candidate's own slot work shares.
inline constexpr std::string_view kStagingLockFailed = "account_session_cleanup_staging_lock_failed";
inline constexpr std::string_view kReservationFailed = "account_session_cleanup_staging_reservation_failed";
inline constexpr std::string_view kStorageFailed = "account_session_cleanup_staging_storage_failed";

// Every slot operation of this process holds it. Lock order: the account authority
// transition lock, then this, then the sign-in candidate set's lock.
PoisonableMutex& account_session_cleanup_staging_lock();
// References of sign-in candidates whose sign-in is still in flight in this process.
Poisonable<std::set<std::string>>& sign_in_candidate_cleanup_refs();

// <base>/ORVEL OS/coordination/account-session-cleanup-staging.sqlite, base from
// LOCALAPPDATA, XDG_STATE_HOME, HOME/.local/state, else a private folder of this
// user under the temporary folder. Empty or relative values count as unset.
Result<std::filesystem::path> cleanup_staging_database_path();

// Busy time-out 5000 ms and WAL, like the workspace database; the table is created
// when missing. Error: "account_session_cleanup_staging_coordination_unavailable".
Result<db::Connection> open_cleanup_staging_database();

Status validate_cleanup_staging_record(const AccountSessionCleanupStagingRecord& record);

// Nothing for an empty slot; an unreadable one is its error code. The caller holds
// the staging lock.
Result<std::optional<AccountSessionCleanupStagingRecord>> read_cleanup_staging_slot(std::uint32_t slot);

// The slot now holding the record: the one already holding its reference, else the
// lowest empty one. With `register_sign_in_candidate` the reference is marked in flight.
Result<std::uint32_t> stage_account_session_cleanup_record(const AccountSessionCleanupStagingRecord& record,
                                                           bool register_sign_in_candidate = false);

// Empties the slot when it holds exactly `expected`; false when it is empty or holds
// something else. The caller holds the staging lock.
Result<bool> release_cleanup_staging_slot(std::uint32_t slot, const AccountSessionCleanupStagingRecord& expected);
// The same, taking the staging lock itself.
Result<bool> release_cleanup_staging_slot_locked(std::uint32_t slot,
                                                 const AccountSessionCleanupStagingRecord& expected);

// The sign-in finished either way: the reference is no longer in flight.
Status forget_sign_in_candidate(std::string_view cleanup_ref);

}  // namespace orvel
