#pragma once
// The shell's own operations as a page calls them ("dialog:open") and the keys
// its permission table grants them under ("file_dialogs:open").
#include <string>
#include <string_view>

namespace orvel::platform {

// A name with a colon is one of the shell's operations, never a core command.
inline bool is_shell_operation(std::string_view command) { return command.find(':') != std::string_view::npos; }

inline std::string shell_operation_key(std::string_view command) {
    if (command == "dialog:open") return "file_dialogs:open";
    if (command == "dialog:save") return "file_dialogs:save";
    // A worker's own read of an event is the events area's listen.
    if (command == "shell:event-stream") return "events:listen";
    return std::string(command);
}

inline std::string shell_operation_refused_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace orvel::platform
