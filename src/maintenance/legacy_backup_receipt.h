#pragma once
// The receipt that proves the pre-migration snapshot of orvel.db, and the
// proofs themselves: SQLite's integrity check, the SHA-256 of the bytes and
// the byte length. Every error begins with kLegacyBackupNotProven.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kLegacyBackupNotProven =
    "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: ";
inline constexpr std::string_view kLegacyReceiptIdPrefix = "legacy-backup.account-authority-v1.";

struct LegacyBackupReceipt {
    std::int64_t version = 1;
    std::string receipt_id;
    std::string status;
    std::string source_database;
    std::string backup_file;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::string sqlite_integrity;
    std::string captured_at;
    bool operator==(const LegacyBackupReceipt&) const = default;
};

// The error text of this backup: the fixed prefix and the message.
std::unexpected<std::string> legacy_backup_failure(std::string_view message);

LegacyBackupReceipt build_legacy_backup_receipt(std::string sha256, std::uint64_t byte_length,
                                                std::string integrity, std::string captured_at);
// Pretty, two-space indent, keys in field order, one line feed.
std::string LegacyBackupReceipt_serialize(const LegacyBackupReceipt& receipt);
// Object (all nine keys, repeats refused, unknown skipped) or a nine-value array.
Result<LegacyBackupReceipt> LegacyBackupReceipt_deserialize(std::string_view text);

// "ok", or the first line the check reports. A large snapshot on several
// cores is checked in the parts below first; what they do not pass is
// answered by the whole check.
Result<std::string> check_backup_integrity(const std::filesystem::path& path);

// One part of the check in parts and its first row ("ok" when it passed), or
// why it could not run.
struct BackupCheckPart {
    std::string check;  // the PRAGMA it runs
    Result<std::string> verdict;
};
// Every part, each run on one of up to `workers` connections (at least one,
// at most four); fails when the parts cannot be listed.
Result<std::vector<BackupCheckPart>> check_backup_in_parts(const std::filesystem::path& path, unsigned workers);
Result<std::string> hash_backup_file(const std::filesystem::path& path);
Status flush_file_durably(const std::filesystem::path& path);
// Both proofs of the bytes, run side by side; on failure the check's error
// comes before the hash's, as if they ran one after the other.
struct BackupByteProofs {
    std::string integrity;
    std::string digest;
};
Result<BackupByteProofs> prove_backup_bytes(const std::filesystem::path& path);
// Through receipt.json.partial (created new, flushed), renamed, flushed.
Status write_backup_receipt(const std::filesystem::path& receipt_path, const LegacyBackupReceipt& receipt);
// The file's last-modified time as RFC 3339 milliseconds; now when it cannot be read.
std::string backup_captured_at(const std::filesystem::path& path);
// Proves the snapshot against its receipt, writing the receipt when it is missing.
Result<LegacyBackupReceipt> verify_legacy_backup(const std::filesystem::path& snapshot,
                                                 const std::filesystem::path& receipt_path);
// How many full verifications this process ran (for tests of the cache).
std::uint64_t legacy_backup_full_verifications_for_testing();
// How many checks of this process the parts answered.
std::uint64_t legacy_backup_checks_answered_in_parts_for_testing();

}  // namespace orvel
