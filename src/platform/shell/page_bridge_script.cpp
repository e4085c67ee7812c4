/*
 * Wraps a front-end program in a function call that hands it its settings as a JSON literal. The
 * desktop and browser entry points differ only in the transport name they pass to with_settings(),
 * which gathers the shared texts, the read-only commands and the deadlines; script_with_settings()
 * then builds the final text.
 */
#include "platform/shell/page_bridge_script.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/settings.h"
#include "platform/shell/kept_answers.h"
#include "platform/shell/shell_proof.h"

namespace orvel::platform {
namespace {

// The deadlines of the page's own that a setting shortens or lengthens (tests do), by the name the
// page reads: whole milliseconds, at least 1.
nlohmann::json page_deadlines() {
    constexpr std::pair<const char*, const char*> settings[] = {
        {"ORVEL_PAGE_UNKNOWN_TURN_GRACE_MS", "unknownTurnGraceMs"},
        {"ORVEL_PAGE_QUIET_TURN_MS", "quietTurnMs"},
        {"ORVEL_PAGE_AWAY_ELSEWHERE_MS", "awayElsewhereMs"},
    };
    auto deadlines = nlohmann::json::object();
    // A setting without a value leaves its key out; with none set the page still gets an object,
    // an empty one.
    for (const auto& [setting, name] : settings)
        if (auto value = milliseconds_setting(setting)) deadlines[name] = value->count();
    return deadlines;
}

}  // namespace

std::string script_with_settings(std::string_view program, std::string_view parameter, const nlohmann::json& settings) {
    std::string script = "(function (";
    script += parameter;
    script += ") {\n";
    script += program;
    // The newline keeps a line comment at the end of the program from swallowing the closing
    // bracket.
    script += "\n})(";
    script += settings.dump();
    script += ");\n";
    return script;
}

namespace {

std::string with_settings(std::string_view program, std::string_view transport,
                          const std::vector<std::string>& read_only_commands) {
    // The JSON library makes an object, not an array, of a list of pairs that each begin with a
    // string.
    nlohmann::json settings = {
        {"transport", transport},
        {"readOnlyCommands", read_only_commands},
        {"lostAnswerText", std::string(kLostAnswerText)},
        {"stoppedText", std::string(kStoppedBeforeAnswerText)},
        {"proofLabel", std::string(kBrowserProofLabel)},
        {"pageDeadlines", page_deadlines()},
    };
    return script_with_settings(program, "__ORVEL_BRIDGE_CONFIG__", settings);
}

}  // namespace

std::string desktop_page_bridge_script(std::string_view program, const std::vector<std::string>& read_only_commands) {
    return with_settings(program, "desktop", read_only_commands);
}

std::string browser_page_bridge_script(std::string_view program, const std::vector<std::string>& read_only_commands) {
    return with_settings(program, "browser", read_only_commands);
}

}  // namespace orvel::platform
