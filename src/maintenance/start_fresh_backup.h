#pragma once
// The verified copy of the whole workspace database that start fresh (and the
// wipe) take before they delete anything, with the manifest that records it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "core/time.h"

namespace orvel {

// What start fresh keeps, as it tells the user.
const std::vector<std::string>& start_fresh_preserved_labels();

struct StartFreshBackup {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::string integrity;
    std::string sha256;
    std::uint64_t byte_length = 0;
};

struct StartFreshBackupRequest {
    std::filesystem::path root;
    std::string account_ref;
    bool clear_quarn = false;
    bool clear_memory = false;
    std::string captured_at;
};

// `schema` names the source's database: "main", or one it has attached.
Status write_start_fresh_backup(db::Connection& source, const std::filesystem::path& target,
                                const char* schema = "main");
Result<std::string> verify_start_fresh_backup(const std::filesystem::path& path);
Result<std::string> hash_start_fresh_backup(const std::filesystem::path& path);
// Pretty JSON + line feed into a file that must not exist yet, flushed.
Status write_start_fresh_metadata_file(const std::filesystem::path& path, std::string_view json_text);

// The folders start fresh has taken in the workspace, the oldest first.
std::vector<std::filesystem::path> list_start_fresh_backup_folders(const std::filesystem::path& root);

// backups/start-fresh-<stamp>-<8 hex>/ with the copy and its manifest.
Result<StartFreshBackup> take_start_fresh_backup(db::Connection& db, const StartFreshBackupRequest& request,
                                                 const Clock& clock = system_clock());

}  // namespace orvel
