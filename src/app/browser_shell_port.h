#pragma once
// The browser shell's port, remembered per workspace: the page keeps its storage
// per address, so a new port each start would lose it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace orvel {

// The record in the workspace's system folder.
std::filesystem::path browser_shell_port_record(const std::filesystem::path& root);

// The port the workspace's page used last; nothing when there is no record or
// it is unreadable or not a port from 1 to 65535.
std::optional<std::uint16_t> read_browser_shell_port(const std::filesystem::path& root);

// Replaces the record whole. Writes nothing when the workspace has no system
// folder (a start that never opened the workspace).
Status remember_browser_shell_port(const std::filesystem::path& root, std::uint16_t port);

}  // namespace orvel
