#pragma once
// scripts/test installs the agent CLIs for the tests and names their folder in
// ORVEL_TEST_PEERS_BIN: discovery then looks there first, and a test that needs
// a CLI fails rather than skips when it is missing.
#include <cstdlib>
#include <filesystem>

namespace orvel {

inline bool use_installed_test_peers() {
    const char* folder = std::getenv("ORVEL_TEST_PEERS_BIN");
    if (!folder || !*folder) return false;
    if (!std::getenv("ORVEL_PELLION_CLAUDE_BIN"))
        ::setenv("ORVEL_PELLION_CLAUDE_BIN", (std::filesystem::path(folder) / "claude").c_str(), 1);
    if (!std::getenv("ORVEL_PELLION_CODEX_BIN"))
        ::setenv("ORVEL_PELLION_CODEX_BIN", (std::filesystem::path(folder) / "codex").c_str(), 1);
    return true;
}

}  // namespace orvel
