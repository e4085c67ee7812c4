#include "pellion/pellion_connect.h"

#include <cstdlib>

#include "pellion/pellion_discovery.h"
#include "platform/process.h"

namespace orvel {

namespace {

std::optional<PellionRuntimeKind> connectable_runtime_kind(std::string_view runtime_id) {
    if (runtime_id == "claude-code") return PellionRuntimeKind::claude_code;
    if (runtime_id == "codex") return PellionRuntimeKind::codex;
    if (runtime_id == "grok-cli") return PellionRuntimeKind::grok_cli;
    return std::nullopt;
}

bool has_graphical_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

}  // namespace

Result<std::vector<std::string>> pellion_sign_in_command(std::string_view runtime_id) {
    auto kind = connectable_runtime_kind(runtime_id);
    if (!kind) return fail("Pellion runtime is not supported.");
    std::string label(pellion_runtime_kind_label(*kind));
    auto executable = *kind == PellionRuntimeKind::grok_cli
                          ? locate_pellion_grok_hermes_binary(*kind)
                          : locate_pellion_runtime_binary(*kind);
    if (!executable) return fail(label + " is not installed or is not discoverable. Install it, then use Recheck.");
    PellionCliCommand command = *kind == PellionRuntimeKind::codex ? new_pellion_cli_command(*executable)
                                                                  : PellionCliCommand{.program = *executable};
    std::vector<std::string> sign_in = {command.program.string()};
    sign_in.insert(sign_in.end(), command.arguments.begin(), command.arguments.end());
    switch (*kind) {
        case PellionRuntimeKind::claude_code: sign_in.insert(sign_in.end(), {"auth", "login"}); break;
        case PellionRuntimeKind::codex: sign_in.insert(sign_in.end(), {"login", "--device-auth"}); break;
        default: sign_in.insert(sign_in.end(), {"login", "--oauth"}); break;
    }
    return sign_in;
}

Status open_pellion_sign_in_terminal(const std::vector<std::string>& sign_in) {
    if (!has_graphical_display()) return fail("no graphical display is available for a terminal window");
    std::vector<std::string> argv = {"x-terminal-emulator", "-e"};
    argv.insert(argv.end(), sign_in.begin(), sign_in.end());
    return platform::spawn_detached(argv);
}

Status pellion_connect_runtime(std::string_view runtime_id, const PellionConnectHooks& hooks) {
    auto sign_in = TRY(pellion_sign_in_command(runtime_id));
    auto kind = *connectable_runtime_kind(runtime_id);
    auto open = hooks.open_terminal ? hooks.open_terminal : open_pellion_sign_in_terminal;
    if (auto opened = open(sign_in); !opened)
        return fail("ORVEL OS could not open the " + std::string(pellion_runtime_kind_label(kind)) +
                    " sign-in: " + opened.error());
    if (hooks.forget_status) hooks.forget_status(kind);
    if (hooks.emit_availability) hooks.emit_availability();
    return {};
}

}  // namespace orvel
