#pragma once
// state.json: where it lives, the staged save, the start-up reading with recovery
// of an interrupted save, and the upgrade to the current schema.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionStatePaths {
    std::filesystem::path folder;          // <root>/coding/pellion
    std::filesystem::path state_file;      // state.json
    std::filesystem::path staged_file;     // state.json.staged
    std::filesystem::path history_folder;  // history
    std::filesystem::path runtime_folder;  // runtime
    std::filesystem::path stream_journal_folder;  // runtime/stream-journal
};

PellionStatePaths pellion_state_paths(const std::filesystem::path& workspace_root);
// "state.json" -> "state.json.staged".
std::filesystem::path pellion_staged_state_path(const std::filesystem::path& state_file);

// The session's stream journal in the runtime folder: 24 hex digits of
// SHA-256("pellion-stream:" + id) + ".jsonl", so no session id becomes a file name.
// Checkpoints, completion, failures and the start-up replay all use this one name.
std::filesystem::path pellion_stream_journal_path(const std::filesystem::path& runtime_folder,
                                                  std::string_view session_id);

inline constexpr std::string_view pellion_newer_version_error = "Pellion state was written by a newer ORVEL OS version.";

// The whole store as one line of compact JSON.
std::string encode_pellion_state(const PellionStore& store);

// Encode -> create or truncate the staged file -> write and flush it -> close ->
// rename it over state.json and flush the folder. Never changes the store. After a
// failure the old state.json is untouched and no staged file is left behind, so the
// next start cannot promote a change that was reported as failed. A store written by
// a newer version is never written back: that fails with pellion_newer_version_error.
Status save_pellion_state(const std::filesystem::path& state_file, const PellionStore& store);

// save_pellion_state for a state file known to hold `held` (nullopt: no file), so
// an unchanged store is told by those bytes instead of reading the file again.
Status save_pellion_state_over(const std::filesystem::path& state_file, const PellionStore& store,
                               const std::optional<std::string>& held);

// One rename over the target, then the folder flushed.
// "Pellion could not atomically replace its state: <OS text>".
Status replace_pellion_state_file_atomically(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// The store as the start reads it, with the bytes state.json held then (nullopt: no file).
struct PellionStateAtStartup {
    PellionStore store;
    std::optional<std::string> held;
};

// Creates the folders, finishes or discards an interrupted save and reads state.json
// (or gives a new empty store); saves nothing.
Result<PellionStateAtStartup> read_pellion_state_at_startup(const PellionStatePaths& paths);

// read_pellion_state_at_startup, then the store saved once, except a store written by a newer
// version, which is never rewritten. Runs before any command can reach the host.
Result<PellionStore> open_pellion_state_at_startup(const PellionStatePaths& paths);

// Run by every account-scoped operation under the state lock: refuses a newer
// schema, upgrades an older one for the account (saved first, adopted only when the
// save succeeded), refuses unowned sessions and recounts the session counters in memory.
Status load_pellion_state(const std::filesystem::path& state_file, PellionStore& store, std::string_view account_ref);

// Test seam: a step of the save that should fail with the given text.
enum class PellionSaveStep { stage, write, sync, replace };
using PellionSaveFault = std::optional<std::string> (*)(PellionSaveStep step);
void set_pellion_save_fault_for_testing(PellionSaveFault fault);

}  // namespace orvel
