#pragma once
// The setup hook: runs once when the shell has started, brings the workspace up,
// creates the shared states, starts the background services and registers the
// start-up status the front end reads. It never fails the shell.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_authority.h"
#include "commands/application/application_commands.h"
#include "core/result.h"
#include "core/state_registry.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/shell/shell.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_ready.h"

namespace orvel {

struct MemoryCommandState;
struct QuarnCommandState;
struct VoiceRuntimeState;
struct PellionRuntime;

inline constexpr std::string_view kSingleInstanceGuardUnavailable =
    "ORVEL OS could not acquire its local single-instance guard. Close the other ORVEL OS process and try again.";
inline constexpr std::string_view kSingleInstanceGuardNotConfigured =
    "ORVEL OS could not configure its single-instance guard.";
inline constexpr std::string_view kSingleInstanceGuardConcurrent =
    "ORVEL OS single-instance guard was acquired concurrently.";

inline constexpr std::uint16_t kDefaultSingleInstancePort = 1457;

inline constexpr std::string_view kQuarnStoreNeedsRepair =
    "The Quarn conversations store needs repair because some of its saved data does not open: restore the workspace "
    "from a backup, then start ORVEL OS again.";
// The store's key is gone from the keyring, not its data: a backup of the workspace
// does not bring it back, the keyring's entry does.
inline constexpr std::string_view kContinuityKeyMissingSentence =
    "The key that opens the phone-continuity store's saved data is missing from this computer's keyring, so ORVEL OS "
    "did not open the workspace. Restore that keyring entry (from a backup of your keyring, for example), then start "
    "ORVEL OS again: ORVEL OS never replaces the key, so the data opens again once the entry is back.";
inline constexpr std::string_view kContinuityStoreNeedsRepair =
    "The phone-continuity store needs repair because some of its saved data does not open: restore the workspace "
    "from a backup, then start ORVEL OS again.";

// A start stopped because the copy of the database kept from before its
// migration is not proven. The page says this; the proof's own text, which may
// be SQLite's report on a damaged page, goes to the log.
inline constexpr std::string_view kLegacyBackupChanged =
    "The copy of the workspace database that ORVEL OS keeps from before its migration has changed since it was "
    "taken, so ORVEL OS did not open the workspace. The workspace itself was not changed.";
inline constexpr std::string_view kLegacyBackupMissing =
    "The copy of the workspace database that ORVEL OS keeps from before its migration is missing, though the "
    "receipt that proves it is still there, so ORVEL OS did not open the workspace. The workspace itself was not "
    "changed.";
inline constexpr std::string_view kLegacyBackupNotTaken =
    "ORVEL OS could not take or check its copy of the workspace database from before its migration, so it did not "
    "open the workspace. The workspace itself was not changed; the log of this start says what failed.";

// The sentence the start-up status shows for a step's error: a sealed store that
// refused its own data is named as needing repair, without the table, row or
// value the refusal names; an unproven pre-migration copy is said in words;
// any other text is shown as it is. `kept_copy_checked`: the start found that
// copy already there, so a failed proof is of the copy, not of a new one.
std::string start_up_detail_text(std::string error, bool kept_copy_checked = true);

// A copy of the workspace database this program took inside the workspace.
struct WorkspaceBackup {
    enum class Kind { pre_migration, start_fresh };
    Kind kind;
    std::filesystem::path path;
};
// The copies in the workspace at `root` now, the pre-migration one first, then the
// start-fresh ones oldest first.
std::vector<WorkspaceBackup> workspace_backups(const std::filesystem::path& root);

// For a start that stopped at saved data a backup brings back, or at the
// kept copy itself (`reason` is the failed step's text or the status's first
// detail): the folder, what it holds now, each of `backups` with when it was
// taken and what it holds against that, and what else the user can do, one
// text each. Nothing for any other reason.
std::vector<std::string> restore_guidance(const std::filesystem::path& root, std::string_view reason,
                                          const std::vector<WorkspaceBackup>& backups);

// ORVEL_SINGLE_INSTANCE_PORT (1 to 65535), else 1457.
Result<std::uint16_t> single_instance_port();

// Holds a listening socket on 127.0.0.1:<port> for the rest of the process, which
// only holds the port: a thread of its own resets every connection there at once,
// unread, as a closed port refuses it. Close-on-exec, so no child program inherits
// it. Idempotent within a process.
Status acquire_single_instance_guard();
// The guard's socket, or -1 while it is not held.
int single_instance_guard_socket();

// "ORVEL OS could not take its single-instance port 127.0.0.1:<port> (held by
// another program); set ORVEL_SINGLE_INSTANCE_PORT to a free port."
std::string single_instance_port_taken_text(std::uint16_t port);

// The workspace at `root` (the application data folder when it holds it) made
// the user's alone: folders 0700, the app's files 0600 (workspace_privacy.h).
Status close_workspace_to_others(const std::filesystem::path& root);

// Every operation the hook calls, in the hook's order. The standard set binds the
// real operations; tests replace single steps.
struct SetupSteps {
    using Path = std::filesystem::path;
    std::function<Status()> acquire_single_instance_guard;
    std::function<std::optional<std::string>()> finish_pending_wipe;
    std::function<Status()> vault_secure_storage_status;
    std::function<Result<Path>()> resolve_workspace_root;
    // The workspace held by this process alone, before anything in it is opened.
    std::function<Status(const Path&)> take_workspace_lock;
    std::function<Status(const Path&)> initialize_workspace;
    std::function<Result<WorkspaceDatabase>(const Path&)> open_workspace_db;
    std::function<std::vector<std::string>(WorkspaceDatabase&)> reconcile_account_session_cleanup;
    std::function<Result<OmbrelInstallationIdentity>(WorkspaceDatabase&)> ensure_installation_identity;
    std::function<Result<std::shared_ptr<MemoryCommandState>>(const Path& memory_folder, const Path& database_path,
                                                              const OmbrelInstallationIdentity&)>
        create_memory_command_state;
    std::function<Status(std::shared_ptr<MemoryCommandState>)> install_memory_continuity_bridge;
    std::function<Result<std::shared_ptr<QuarnCommandState>>(const Path&, std::shared_ptr<MemoryCommandState>)>
        create_quarn_state;
    std::function<Status(std::shared_ptr<QuarnCommandState>)> install_quarn_continuity_bridge;
    std::function<Status(const std::string& device_id)> install_continuity_doorbell_client;
    std::function<std::shared_ptr<VoiceRuntimeState>(const Path&)> create_voice_state;
    std::function<Result<std::shared_ptr<PellionRuntime>>(const Path&, std::shared_ptr<MemoryCommandState>)>
        create_pellion_runtime;
    std::function<Status(WorkspaceDatabase&, PellionRuntime&)> repair_pellion_remote_turns_at_startup;
    std::function<Status(std::shared_ptr<PellionRuntime>)> install_pellion_remote_turn_coordinator;
    std::function<Result<AccountAuthorityTransitionGuard>()> lock_account_authority_transition;
    std::function<Result<std::optional<AccountAuthority>>(WorkspaceDatabase&)> read_current_account_authority;
    std::function<Status(std::string_view account_ref)> require_memory_authorization;
    std::function<Status(MemoryCommandState&, std::int64_t account_id)> switch_memory_account_session;
    std::function<Status(MemoryCommandState&, std::string_view account_ref)> claim_legacy_memory_for_account;
    std::function<Status(WorkspaceDatabase&, const AccountAuthority&)> claim_ombrel_legacy_user_data;
    std::function<Status(QuarnCommandState&, const AccountAuthority&)> open_quarn_store_for_session;
    std::function<Status(StateRegistry&, platform::Shell&, WorkspaceDatabase&, const Path& root,
                         const std::string& device_id)>
        setup_background_companion;
    std::function<void()> wake_pellion_remote_turn_coordinator;
    std::function<Status(StateRegistry&, platform::Shell&, WorkspaceDatabase&, const Path& root,
                         const std::string& device_id)>
        start_scheduler;
    std::function<Status(const Path& root)> spawn_account_session_cleanup_worker;
};

SetupSteps standard_setup_steps();

// The hook. Registers the QuarnCommandState, VoiceRuntimeState, PellionRuntime
// and MemoryCommandState (when it gets that far), then the WorkspaceRepairStatus,
// which it also returns.
WorkspaceRepairStatus run_startup_setup(StateRegistry& states, platform::Shell& shell, const SetupSteps& steps);

}  // namespace orvel
