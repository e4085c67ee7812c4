#pragma once
// The lanes a synchronous call may belong to, each one resource (a store, a
// ledger, a service) whose calls run in arrival order. A row of the command
// table names its lane and whether it may take long; the dispatcher runs the
// long ones off the calling thread and keeps every lane in its order.
#include <string_view>
#include <vector>

#include "commands/command_table.h"

namespace orvel {

namespace command_lane {
inline constexpr std::string_view memory = "memory";
// The Ombrel and artifact stores and the writes that queue continuity events.
inline constexpr std::string_view sync = "sync";
// The syncs and exports that read what the writes queued: apart from the writes,
// so a save never waits for a whole sync; the sync's next batch takes the save.
inline constexpr std::string_view continuity_sync = "continuity_sync";
inline constexpr std::string_view messages_page = "messages_page";
inline constexpr std::string_view machines = "machines";
inline constexpr std::string_view voice = "voice";
inline constexpr std::string_view quarn = "quarn";
inline constexpr std::string_view plans = "plans";
inline constexpr std::string_view native_lanes = "native_lanes";
inline constexpr std::string_view background_companion = "background_companion";
inline constexpr std::string_view updates = "updates";
inline constexpr std::string_view teams = "teams";
// The saved machines' list, apart from the checks of the machines themselves.
inline constexpr std::string_view saved_machines = "saved_machines";
}  // namespace command_lane

// The lanes the rows name, each once, in the order they first appear.
std::vector<std::string_view> command_lanes(const CommandTable& table);

}  // namespace orvel
