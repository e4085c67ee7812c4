#pragma once
// Script evaluation for the desktop-shell tests: the answer as text, or a marked
// error, so a failed evaluation shows in the assertion that compares it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/desktop_shell.h"

namespace orvel::platform {

// Evaluates a script in a window and waits for its text.
inline std::string evaluate(DesktopShell& shell, std::string_view label, std::string script) {
    std::optional<Result<std::string>> result;
    shell.evaluate_script(label, std::move(script), [&](Result<std::string> value) { result = std::move(value); });
    shell.pump_until([&] { return result.has_value(); }, std::chrono::seconds(10));
    if (!result) return "<no answer>";
    return *result ? **result : "<error: " + result->error() + ">";
}

}  // namespace orvel::platform
