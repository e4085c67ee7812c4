#pragma once
// The immutable snapshot of orvel.db taken before any schema change touches it,
// proven against its receipt on every workspace initialisation (cheaply once
// this process has proven it).
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "maintenance/legacy_backup_receipt.h"

namespace orvel {

// Where the snapshot and its receipt live in the workspace.
std::filesystem::path legacy_database_backup_folder(const std::filesystem::path& root);
std::filesystem::path legacy_database_backup_file(const std::filesystem::path& root);

// Nothing when the workspace has no orvel.db yet (and nothing is created);
// else the receipt proving the snapshot; else a kLegacyBackupNotProven error.
Result<std::optional<LegacyBackupReceipt>> ensure_legacy_database_backup(const std::filesystem::path& root);

// The online copy yields to writers between small steps, and every write by
// another connection restarts it; after this long it copies the rest in one
// step, which holds a read transaction so a steady writer cannot starve it.
inline constexpr std::chrono::milliseconds kLegacyCopyStepBudget{60'000};

// Online copy of the source (opened read-only) into a new file, left in
// journal mode DELETE and flushed.
Status copy_legacy_database(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::chrono::milliseconds step_budget = kLegacyCopyStepBudget);
// The partial file and its -wal, -shm and -journal companions.
Status remove_stale_partial_backup(const std::filesystem::path& partial);

// The process-wide proof cache, keyed by root component by component.
Result<std::optional<LegacyBackupReceipt>> find_cached_backup_verification(const std::filesystem::path& root,
                                                                           const std::filesystem::path& snapshot,
                                                                           const std::filesystem::path& receipt);
Status remember_verified_backup(const std::filesystem::path& root, const std::filesystem::path& snapshot,
                                const std::filesystem::path& receipt, const LegacyBackupReceipt& verified);
// For the tests of a cache an earlier holder left poisoned; lasts for the process.
void poison_backup_verification_cache_for_testing();

}  // namespace orvel
