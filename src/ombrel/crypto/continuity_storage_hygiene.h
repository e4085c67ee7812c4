#pragma once
// After the crypto migration's sealing commits, the plaintext it replaced can
// still sit in the write-ahead log and in freed pages. Both run outside any
// transaction (SQLite refuses VACUUM inside one).
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

// PRAGMA wal_checkpoint(TRUNCATE); a busy checkpoint fails.
Status truncate_continuity_wal(db::Connection& connection);

// Free bytes of the file system holding a path.
using FreeDiskSpace = std::function<Result<std::uintmax_t>(const std::filesystem::path&)>;
Result<std::uintmax_t> free_disk_space(const std::filesystem::path& path);

// secure_delete on, VACUUM, and no free page left. VACUUM writes a copy of the
// whole database, so the free disk space is checked first and a shortfall is
// reported in bytes rather than left to fail half way.
Status scrub_continuity_free_pages(db::Connection& connection, const FreeDiskSpace& free_space = free_disk_space);

}  // namespace orvel
