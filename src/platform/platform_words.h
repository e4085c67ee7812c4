#pragma once
// How texts name this machine, its system and paths under it, in the words of the
// system ORVEL OS runs on. Texts are written once in the product's Windows words;
// here there is no "PC", a shell expands "$NAME" rather than "%NAME%", and paths
// are separated by "/".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform {

// `text` with every Windows wording in it ("this PC", ...) replaced by this system's.
std::string on_this_platform(std::string_view text);

// What a command shell here expands to `relative` (written with "/") under the
// folder that the environment variable `variable` names:
// ("ORVEL_JOB_DIR", "acks/") gives "$ORVEL_JOB_DIR/acks/".
std::string environment_path_text(std::string_view variable, std::string_view relative);

// The PRETTY_NAME of an os-release text (else its NAME), unquoted; empty when it has neither.
std::string os_release_name(std::string_view os_release_text);

// This computer's operating system as its os-release file names it ("Debian GNU/Linux 12
// (bookworm)"): the first of `os_release_files` that can be read, else "Linux".
std::string this_computer_os_name(const std::vector<std::filesystem::path>& os_release_files = {
                                      "/etc/os-release", "/usr/lib/os-release"});

}  // namespace orvel::platform
