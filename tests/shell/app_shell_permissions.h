#pragma once
// The app's own permission table as a shell under test asks it, so a page there
// is granted and refused what it would be in the running app.
#include <functional>
#include <memory>
#include <string_view>

#include "context/command_permissions.h"
#include "core/result.h"

namespace orvel::platform {

inline std::function<Status(std::string_view, std::string_view)> app_shell_permissions() {
    static const auto table = std::make_shared<const CommandPermissionTable>(*CommandPermissionTable::build());
    return [](std::string_view operation, std::string_view window_label) {
        return table->check_shell_operation(operation, PermissionCaller{window_label, "", true});
    };
}

}  // namespace orvel::platform
