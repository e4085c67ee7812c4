/*
 * Remembers, for the life of the process, which file each root's database was after its set-up; a
 * call compares that identity with the file now on disk and runs the set-up when they differ or
 * nothing is remembered.
 */
#include "workspace/workspace_setup_memo.h"

#include <map>
#include <mutex>
#include <optional>

#include "core/file_identity.h"

namespace orvel {

namespace {

std::optional<FileIdentity> database_file_identity(const std::filesystem::path& root) {
    return file_identity_of(root / "system" / "orvel.db");
}

std::filesystem::path memo_key(const std::filesystem::path& root) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(root, error);
    return error ? root.lexically_normal() : canonical;
}

std::mutex memo_mutex;
std::map<std::filesystem::path, FileIdentity>& set_up_roots() {
    static std::map<std::filesystem::path, FileIdentity> roots;
    return roots;
}

}  // namespace

Status run_workspace_setup_once(const std::filesystem::path& root, const std::function<Status()>& set_up) {
    const auto key = memo_key(root);
    std::lock_guard lock(memo_mutex);
    auto& roots = set_up_roots();
    if (auto found = roots.find(key); found != roots.end()) {
        if (database_file_identity(root) == found->second) return {};
        // Dropped before the set-up runs, so that a failure returned by TRY leaves no entry and
        // the next call tries again.
        roots.erase(found);
    }
    TRY(set_up());
    if (auto identity = database_file_identity(root)) roots[key] = *identity;
    return {};
}

}  // namespace orvel
