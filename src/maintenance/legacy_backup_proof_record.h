#pragma once
// A record beside the pre-migration snapshot of the files a full verification
// proved: their size, times and inode. A later process whose files are still
// those same files takes the proof from it instead of reading the whole
// snapshot twice again; any change to either file (a write moves its change
// time, which nothing can set back) forces the full verification.
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "maintenance/legacy_backup_receipt.h"

namespace orvel {

inline constexpr std::string_view kLegacyBackupProofRecordName = "verification.json";

// The receipt the record vouches for, read from the receipt file; nothing when
// there is no record, it cannot be read, or either file is not the one it names.
std::optional<LegacyBackupReceipt> find_recorded_backup_proof(const std::filesystem::path& snapshot,
                                                              const std::filesystem::path& receipt);

// Written through a temporary file and renamed into place beside the snapshot.
Status record_backup_proof(const std::filesystem::path& snapshot, const std::filesystem::path& receipt,
                           const LegacyBackupReceipt& verified);

}  // namespace orvel
