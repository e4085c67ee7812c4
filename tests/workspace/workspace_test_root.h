/*
 * Gives each test its own uniquely named folder and deletes it with its contents at the end. The
 * environment belongs to the whole process, so objects whose lives overlap must end in reverse
 * order.
 */
#pragma once
// A fresh temporary workspace root, named by ORVEL_OS_WORKSPACE_ROOT for the
// life of the object; the variable's earlier value is restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ids.h"

namespace orvel::testing {

class TemporaryWorkspaceRoot {
public:
    TemporaryWorkspaceRoot()
        : path_(std::filesystem::temp_directory_path() / ("orvel-workspace-test-" + new_uuid_v4_hex())) {
        // Copied before setenv, which may invalidate the pointer; unset stays distinct from empty.
        if (const char* previous = std::getenv("ORVEL_OS_WORKSPACE_ROOT")) previous_ = previous;
        std::filesystem::create_directories(path_);
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", path_.c_str(), 1);
    }
    ~TemporaryWorkspaceRoot() {
        if (previous_) {
            ::setenv("ORVEL_OS_WORKSPACE_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("ORVEL_OS_WORKSPACE_ROOT");
        }
        // Keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy's destructor would delete the folder while the original still uses it.
    TemporaryWorkspaceRoot(const TemporaryWorkspaceRoot&) = delete;
    TemporaryWorkspaceRoot& operator=(const TemporaryWorkspaceRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

}  // namespace orvel::testing
