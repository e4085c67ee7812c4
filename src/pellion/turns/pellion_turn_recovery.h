#pragma once
// Start-up of the host: the Delegate skill files seeded when missing, the stream
// journals read back, and every session the previous run left in the middle of work
// repaired (batches back in the queue, orphaned jobs reported and woken, nothing
// left "working").
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct MemoryCommandState;
struct PellionRuntime;

// Writes each skill file only when it does not exist (a user's edit survives).
Status seed_pellion_delegate_skill(const std::filesystem::path& root);
std::filesystem::path pellion_delegate_skill_path(const std::filesystem::path& root);

// In memory: the repair of every session of every account.
void repair_pellion_sessions_after_restart(PellionStore& store, std::uint64_t now_ms);

// Seed, open the state, replay journals, repair, save, clear the journals.
Result<std::shared_ptr<PellionRuntime>> open_pellion_runtime(const std::filesystem::path& root,
                                                             std::shared_ptr<MemoryCommandState> memory);

}  // namespace orvel
