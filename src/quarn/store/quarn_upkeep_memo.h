#pragma once
// The database files and accounts whose Quarn data this process has brought up
// to date. Every writer here writes the current schema and seals what it
// writes, so what the migration check and the sealing of plain rows look for
// comes from another program or an older build, and arrives with a database
// file this process has not seen: one replaced, or made again under the same
// path (core/file_identity.h tells them apart).
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/file_identity.h"

namespace orvel {

// The database file as it is now; nothing when it cannot be examined, which is
// never up to date.
std::optional<FileIdentity> quarn_upkeep_file(const std::filesystem::path& database_path);

// True when `file` is the file an earlier opening for this account brought up to date.
bool is_quarn_upkeep_current(const std::filesystem::path& database_path, std::string_view account_ref,
                             const std::optional<FileIdentity>& file);

// Records a whole successful opening; `file` is taken before its steps ran, so
// a file replaced meanwhile is seen as new next time.
void remember_quarn_upkeep(const std::filesystem::path& database_path, std::string_view account_ref,
                           const std::optional<FileIdentity>& file);

// The files whose protected rows, of every account, this process has proven in
// full (every sealed value opened). An opening of such a file checks the rows'
// envelopes; a file replaced since is proven in full again.
bool are_quarn_rows_proven(const std::filesystem::path& database_path, const std::optional<FileIdentity>& file);
void remember_quarn_rows_proven(const std::filesystem::path& database_path, const std::optional<FileIdentity>& file);

}  // namespace orvel
