#pragma once
// The shared state of the Pellion runtime host.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct MemoryCommandState;

struct PellionRuntime {
    std::filesystem::path workspace_root;
    std::shared_ptr<MemoryCommandState> memory;
    std::atomic<bool> stopping{false};
};

Result<std::shared_ptr<PellionRuntime>> create_pellion_runtime(const std::filesystem::path& root,
                                                               std::shared_ptr<MemoryCommandState> memory);

// Marks the host as stopping and ends the runtime processes it owns; safe to
// call more than once.
void stop_pellion_runtime(PellionRuntime& runtime);

// Stops the sessions of the account that is leaving ("Stopped when account authority
// changed"), with their background jobs and the owned runtime process.
Status stop_pellion_for_account_authority_change(PellionRuntime& runtime, std::string_view account_ref);

}  // namespace orvel
