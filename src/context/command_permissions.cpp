/*
 * Decides which shell operations a page may call. The static area lists are expanded once into a
 * map from "area:operation" to grants, and a check looks up the key, then tests the caller's
 * origin and labels against each grant. Whatever finds no matching grant gets the refusal, so an
 * operation missing from the lists is denied by default.
 */
#include "context/command_permissions.h"

#include <array>

#include <fmt/format.h>

#include "platform/shell/shell_operations.h"

namespace orvel {

namespace {

struct AreaOperations {
    std::string_view area;
    std::vector<std::string_view> operations;
};

// The shell's default sets of its core areas plus the two file dialogs.
const std::array<AreaOperations, 10>& granted_areas() {
    // Area and operation names are joined with a colon into the lookup key, such as "events:emit",
    // so a spelling that differs from the key passed to the check leaves that operation refused.
    static const std::array<AreaOperations, 10> areas{{
        {"application",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "shell_version", "version"}},
        {"events", {"emit", "emit_to", "listen", "unlisten"}},
        {"images", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menus",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_application_menu", "set_as_help_menu",
          "set_as_window_menu", "set_as_windows_menu", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"paths",
         {"base_name", "directory_name", "extension_name", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temporary_folder_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webviews", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"windows",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
        {"file_dialogs", {"open", "save"}},
    }};
    return areas;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative "*" matching with one backtrack point: linear in practice, never recursive.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // The star is tested before literal equality, so a "*" in the pattern stays a wildcard
        // even when the text holds a "*" at that place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            // The star first stands for nothing; resume remembers where its run ends so that it
            // can grow later.
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching restarts behind
            // it. With "*ab" on "aab", the first "a" matches, "b" fails against the second "a",
            // the star takes the first "a", and "ab" then fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing, so "pellion-session-*" accepts the bare
    // "pellion-session-". Any other leftover means that the text was too short, as with "mai"
    // against "main".
    return p == pattern.size();
}

}  // namespace

std::string not_allowed_by_acl_text(std::string_view key) { return platform::shell_operation_refused_text(key); }

Result<LabelPattern> LabelPattern::compile(std::string pattern) {
    // Refused when the pattern is compiled, since an empty pattern could match nothing but an
    // empty label.
    if (pattern.empty()) return fail("a window label pattern cannot be empty");
    LabelPattern out;
    out.pattern_ = std::move(pattern);
    return out;
}

bool LabelPattern::matches(std::string_view label) const { return glob_matches(pattern_, label); }

Result<CommandPermissionTable> CommandPermissionTable::build() {
    CommandPermissionTable table;
    for (const auto& area : granted_areas()) {
        for (auto operation : area.operations) {
            // The grant keeps its default of application origin only and names no webview
            // patterns, so access from this table rests on the window label alone.
            PermissionGrant grant;
            grant.windows.push_back(TRY(LabelPattern::compile("pellion-session-*")));
            grant.windows.push_back(TRY(LabelPattern::compile("main")));
            table.allowed_[fmt::format("{}:{}", area.area, operation)].push_back(std::move(grant));
        }
    }
    return table;
}

std::vector<std::string> CommandPermissionTable::granted_operations_for_testing() const {
    std::vector<std::string> keys;
    // The map iterates in key order, so the list is sorted however the areas are arranged.
    for (const auto& [key, grants] : allowed_) keys.push_back(key);
    return keys;
}

Status CommandPermissionTable::check_shell_operation(std::string_view key, const PermissionCaller& caller) const {
    auto found = allowed_.find(key);
    if (found != allowed_.end()) {
        for (const auto& grant : found->second) {
            // Origin is tested before any label: a page of another origin is refused "events:emit"
            // even in the window "main".
            if (grant.application_origin_only && !caller.is_application_origin) continue;
            // One match is enough, on either the window or the webview label; the two are
            // alternatives, not joint conditions.
            for (const auto& pattern : grant.windows)
                if (pattern.matches(caller.window_label)) return {};
            for (const auto& pattern : grant.webviews)
                if (pattern.matches(caller.webview_label)) return {};
        }
    }
    // Reached both for an unknown key and for a known key without a matching grant, so the text
    // does not tell the caller which it was.
    return fail(not_allowed_by_acl_text(key));
}

}  // namespace orvel
