#pragma once
// Which of the shell's own operations (events, windows, dialogs ...) a page may
// call: everything is refused unless the table grants it to the page's origin
// and its window. The program's own commands are not in it: the shells take them
// from pages of the application's origin only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

// A window label pattern: "*" stands for any run of characters, everything else for itself.
class LabelPattern {
public:
    static Result<LabelPattern> compile(std::string pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

struct PermissionGrant {
    bool application_origin_only = true;  // no remote origin is ever named
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
};

struct PermissionCaller {
    std::string_view window_label;
    std::string_view webview_label;
    bool is_application_origin = false;
};

class CommandPermissionTable {
public:
    // The fixed grant: the shell operations below to "pellion-session-*" and "main".
    static Result<CommandPermissionTable> build();

    // Keys of the granted shell operations, "<area>:<operation>", in key order.
    std::vector<std::string> granted_operations_for_testing() const;
    // Refusal text: "Command <key> not allowed by ACL".
    Status check_shell_operation(std::string_view key, const PermissionCaller& caller) const;

private:
    std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed_;
};

std::string not_allowed_by_acl_text(std::string_view key);

}  // namespace orvel
