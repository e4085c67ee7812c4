#include "quarn/store/quarn_upkeep_memo.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvel {

namespace {

using Key = std::pair<std::filesystem::path, std::string>;

std::mutex memo_mutex;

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
    done()[Key{database_path, std::string(account_ref)}] = *file;
}

}  // namespace orvel
