#pragma once
// Start fresh: after a typed confirmation, the authority check and a verified
// backup, one immediate transaction deletes the signed-in account's continuity
// state (and on request its Quarn history and the local memory), with a receipt
// row, then the receipt file beside the backup.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"

namespace orvel {

struct StartFreshAppInput {
    std::string confirm;
    bool clear_quarn = false;
    bool clear_memory = false;
};
// Object or an array of one to three values; the flags default to false.
Result<StartFreshAppInput> StartFreshAppInput_deserialize_value(const nlohmann::json& value);

struct StartFreshClearedScope {
    std::string scope;
    std::int64_t row_count = 0;
};

struct StartFreshReceipt {
    std::string receipt_id;
    std::string status;
    std::string backup_path;
    std::string backup_sha256;
    std::uint64_t backup_byte_length = 0;
    std::string sqlite_integrity;
    std::vector<StartFreshClearedScope> cleared;
    std::vector<std::string> preserved;
    bool clear_quarn = false;
    bool clear_memory = false;
    std::string reset_at;
};

// The one writer of the record: compact for the command's answer, pretty (two
// spaces and a line feed) for reset-receipt.json.
std::string StartFreshReceipt_serialize(const StartFreshReceipt& receipt, bool pretty);

inline constexpr std::string_view kTypeResetExactly = "Type RESET exactly to start fresh.";

// The neighbours start fresh calls, handed in by the command so this area needs
// none of theirs.
struct StartFreshServices {
    // Re-creates the account's default continuity rows inside the open transaction.
    std::function<Status(db::Connection&)> ensure_sync_defaults;
    std::function<Status()> clear_pairing_setup_code_cache;
    const Clock* clock = nullptr;
};

// Rows of `owner` deleted from each table in order; a table this workspace has
// not created yet is skipped. Saturating total.
Result<std::int64_t> delete_owner_rows_from_tables(db::Connection& db, std::span<const std::string_view> tables,
                                                   std::string_view owner);

// Steps 3 to 13 of the command on its open connection; the caller initialised
// the workspace and refreshes the snapshot files after a success.
Result<StartFreshReceipt> start_fresh_app(db::Connection& db, const std::filesystem::path& root,
                                          const StartFreshAppInput& input, const StartFreshServices& services);

}  // namespace orvel
