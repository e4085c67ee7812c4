#pragma once
// Launch at login through an XDG autostart entry: the desktop session starts
// "<program> --background" when the user logs in.
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace orvel::platform {

class LoginLaunch {
public:
    virtual ~LoginLaunch() = default;
    // Whether the registration exists; an error when that cannot be told.
    virtual Result<bool> is_registered() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// "$XDG_CONFIG_HOME/autostart" (an absolute, non-empty value), else "$HOME/.config/autostart".
Result<std::filesystem::path> autostart_folder();

// The text of the entry that starts `program` with the one argument "--background".
// A program path holding a line break cannot be written into an entry.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// The entry "<autostart folder>/<application id>.desktop". An entry with
// Hidden=true counts as not registered; enabling replaces the file atomically,
// disabling a missing entry succeeds.
std::unique_ptr<LoginLaunch> make_xdg_autostart_login_launch(std::string application_id,
                                                             std::filesystem::path program);

// This process's program file (/proc/self/exe).
std::filesystem::path current_program_path();

}  // namespace orvel::platform
