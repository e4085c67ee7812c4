#pragma once
// A cgroup v2 folder that holds one owned process tree: every descendant lands in it,
// whatever it does with its group or session, and one write ends them all.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

// Where owned trees get their cgroups: the folder named by ORVEL_OWNED_CGROUP, else the
// cgroup v2 folder this process runs in when it may create groups there (a systemd
// user session delegates it). Nothing when the setting is "off" or no folder is writable.
std::optional<std::filesystem::path> delegated_cgroup_base();

class OwnedCgroup;

// Where the held process pid (and so its whole tree) is kept: in automatic mode a new
// transient scope of the user's systemd, with the memory limit, when a user manager
// answers on the session bus; else a new cgroup under delegated_cgroup_base(); nothing
// when neither works, and the tree stays with its process group.
std::unique_ptr<OwnedCgroup> place_owned_tree(int pid, std::optional<std::uint64_t> memory_limit_bytes);

// Every process in the group at the folder; SIGKILL goes through cgroup.kill where
// the kernel has it. Used also where only the folder's name is kept.
void signal_cgroup_members(const std::filesystem::path& folder, int signal);
bool cgroup_populated(const std::filesystem::path& folder);

class OwnedCgroup {
public:
    // A new, empty group under the base; the memory limit is set when the memory
    // controller is available there (memory_limited() tells).
    static Result<std::unique_ptr<OwnedCgroup>> create(const std::filesystem::path& base,
                                                       std::optional<std::uint64_t> memory_limit_bytes);
    // Ends what is left and removes the folder (bounded wait; a leftover stays for the keeper).
    ~OwnedCgroup();
    OwnedCgroup(const OwnedCgroup&) = delete;
    OwnedCgroup& operator=(const OwnedCgroup&) = delete;

    // Asks the user's systemd for a scope holding pid and waits until it moved there.
    static Result<std::unique_ptr<OwnedCgroup>> adopt_into_user_scope(int pid,
                                                                      std::optional<std::uint64_t> memory_limit_bytes);
    Status adopt(int pid);
    void signal_all(int signal);
    std::vector<int> members() const;
    bool populated() const { return cgroup_populated(path_); }
    // Removes the folder once it is empty; false while members remain.
    bool remove();

    const std::filesystem::path& path() const { return path_; }
    bool memory_limited() const { return memory_limited_; }
    // A systemd scope is removed by systemd once empty, never by us.
    bool systemd_scope() const { return systemd_scope_; }

private:
    OwnedCgroup() = default;
    std::filesystem::path path_;
    bool memory_limited_ = false;
    bool removed_ = false;
    bool systemd_scope_ = false;
};

}  // namespace orvel::platform
