#pragma once
// The connect action: opens a runtime CLI's own interactive sign-in in a terminal
// window of its own and returns at once; the user signs in there and rechecks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"

namespace orvel {

struct PellionConnectHooks {
    // Starts the sign-in argv in a terminal window, without waiting for it.
    std::function<Status(const std::vector<std::string>& sign_in)> open_terminal;
    // Drops the cached readiness of the kind.
    std::function<void(PellionRuntimeKind)> forget_status;
    // Tells the front end that execution availability may have changed.
    std::function<void()> emit_availability;
};

// The sign-in command of "claude-code", "codex" or "grok-cli" (exact ids).
Result<std::vector<std::string>> pellion_sign_in_command(std::string_view runtime_id);

// x-terminal-emulator -e <argv>; without a graphical display there is nowhere to open it.
Status open_pellion_sign_in_terminal(const std::vector<std::string>& sign_in);

// Nothing changes on failure: the readiness cache keeps its entry and no event is sent.
Status pellion_connect_runtime(std::string_view runtime_id, const PellionConnectHooks& hooks);

}  // namespace orvel
