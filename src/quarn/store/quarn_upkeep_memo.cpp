/*
 * Remembers in process memory which file identity was last recorded for a database path and
 * account, and compares later openings with it. A missing entry or a different identity means the
 * work must be done again, and nothing survives a restart. One mutex guards the map, which also
 * holds the per-database proof marks.
 */
#include "quarn/store/quarn_upkeep_memo.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvel {

namespace {

using Key = std::pair<std::filesystem::path, std::string>;

std::mutex memo_mutex;

// Callers hold memo_mutex for as long as they use the returned reference or an iterator from it.
std::map<Key, FileIdentity>& done() {
    static std::map<Key, FileIdentity> files;
    return files;
}

}  // namespace

std::optional<FileIdentity> quarn_upkeep_file(const std::filesystem::path& database_path) {
    return file_identity_of(database_path);
}

bool is_quarn_upkeep_current(const std::filesystem::path& database_path, std::string_view account_ref,
                             const std::optional<FileIdentity>& file) {
    if (!file) return false;
    std::lock_guard lock(memo_mutex);
    auto found = done().find(Key{database_path, std::string(account_ref)});
    return found != done().end() && found->second == *file;
}

void remember_quarn_upkeep(const std::filesystem::path& database_path, std::string_view account_ref,
                           const std::optional<FileIdentity>& file) {
    if (!file) return;
    std::lock_guard lock(memo_mutex);
    // Overwrites the earlier identity, so a replaced file leaves no stale match behind.
    done()[Key{database_path, std::string(account_ref)}] = *file;
}

namespace {

// Kept beside the accounts' records under a name no account has.
Key proven_rows_key(const std::filesystem::path& database_path) {
    // Different spellings of one path share a proof mark; if the path cannot be resolved, it is
    // used as given.
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(database_path, error);
    return Key{error ? database_path : path, "*every-row-proven*"};
}

}  // namespace

bool are_quarn_rows_proven(const std::filesystem::path& database_path, const std::optional<FileIdentity>& file) {
    if (!file) return false;
    // Built before locking, so path resolution on disk does not hold up other threads.
    const Key key = proven_rows_key(database_path);
    std::lock_guard lock(memo_mutex);
    auto found = done().find(key);
    return found != done().end() && found->second == *file;
}

void remember_quarn_rows_proven(const std::filesystem::path& database_path, const std::optional<FileIdentity>& file) {
    if (!file) return;
    const Key key = proven_rows_key(database_path);
    std::lock_guard lock(memo_mutex);
    done()[key] = *file;
}

}  // namespace orvel
