#include "app/setup_hook.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "account/memory_authorization.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/start_up_reconcile.h"
#include "app/launch_channel.h"
#include "app/launch_meeting.h"
#include "app/workspace_copy_contents.h"
#include "background/background_companion.h"
#include "core/process_exit.h"
#include "core/worker_threads.h"
#include "maintenance/legacy_backup_receipt.h"
#include "maintenance/legacy_database_backup.h"
#include "maintenance/pending_wipe.h"
#include "maintenance/start_fresh_backup.h"
#include "maintenance/wipe_everything.h"
#include "memory/memory_command_state.h"
#include "native_lanes/node_lane_cognition.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/crypto/proven_within_start.h"
#include "ombrel/device_server/node_lane_start.h"
#include "ombrel/bridges/memory_continuity_export.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_terminal_persistence.h"
#include "ombrel/bridges/projects_continuity_bridge.h"
#include "ombrel/bridges/vault_continuity_export.h"
#include "pellion/pellion_runtime.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_recovery.h"
#include "platform/credential_store.h"
#include "quarn/quarn_command_state.h"
#include "quarn/quarn_continuity_access.h"
#include "scheduler/scheduler_status_label.h"
#include "scheduler/scheduler_worker.h"
#include "snapshot/initialize_workspace.h"
#include "teams/teams_state_access.h"
#include "vault/vault_secure_storage.h"
#include "vault/vault_secret_store.h"
#include "voice/voice_runtime_state.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_lock.h"
#include "workspace/workspace_paths.h"
#include "workspace/workspace_privacy.h"

namespace orvel {

namespace {

std::atomic<int> guard_socket{-1};

}  // namespace

Result<std::uint16_t> single_instance_port() {
    const char* text = std::getenv("ORVEL_SINGLE_INSTANCE_PORT");
    if (!text || !*text) return kDefaultSingleInstancePort;
    std::string_view value(text);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535)
        return fail("ORVEL_SINGLE_INSTANCE_PORT must be a port number from 1 to 65535");
    return static_cast<std::uint16_t>(port);
}

namespace {

// Anything that connects to the guard is reset at once, as a closed port refuses it: a web
// page that times a fetch to the port learns nothing of whether the app runs.
void reset_guard_connections(int fd) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        (void)::poll(&ready, 1, -1);
        int peer = -1;
        while ((peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            linger reset{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(peer);
        }
        // Out of descriptors: the waiting connection stays queued; look again shortly.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Status acquire_single_instance_guard() {
    if (guard_socket.load() >= 0) return {};
    auto port = TRY(single_instance_port());
    // Close-on-exec from the start: a child program that inherited the socket would
    // keep the port held after this process ended and block every later start.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string(kSingleInstanceGuardUnavailable));
    // A connection an earlier run accepted on the port may linger in TIME_WAIT;
    // that is no holder. Linux still refuses the bind while anything listens there.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return fail(std::string(kSingleInstanceGuardUnavailable));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return fail(std::string(kSingleInstanceGuardNotConfigured));
    }
    int expected = -1;
    if (!guard_socket.compare_exchange_strong(expected, fd)) {
        ::close(fd);
        return fail(std::string(kSingleInstanceGuardConcurrent));
    }
    // It only holds the port: every connection there is reset unread. A second
    // launch is handed over on its workspace's own channel (launch_channel.h).
    // Without the thread the port is held still; a connection then waits unanswered.
    (void)spawn_named_thread("orvel-single-instance-guard", [fd] { reset_guard_connections(fd); });
    name_guard_port_in_workspace_locks(port);
    return {};
}

int single_instance_guard_socket() { return guard_socket.load(); }

std::string single_instance_port_taken_text(std::uint16_t port) {
    return fmt::format(
        "ORVEL OS could not take its single-instance port 127.0.0.1:{} (held by another program); set "
        "ORVEL_SINGLE_INSTANCE_PORT to a free port.",
        port);
}

Status close_workspace_to_others(const std::filesystem::path& root) {
    // The default workspace lives in the application data folder, which holds
    // the profiles beside it: all of it is closed.
    std::filesystem::path top = root;
    if (auto app_data = resolve_app_data_dir()) {
        auto inside = root.lexically_normal().lexically_relative(app_data->lexically_normal());
        if (!inside.empty() && *inside.begin() != "..") top = *app_data;
    }
    return make_workspace_private(top);
}

namespace {

std::optional<std::string_view> backup_refusal_sentence(std::string_view error, bool kept_copy_checked) {
    if (!error.starts_with(kLegacyBackupNotProven)) return std::nullopt;
    const std::string_view message = error.substr(kLegacyBackupNotProven.size());
    if (message.starts_with("the immutable backup receipt exists but its SQLite snapshot is missing"))
        return kLegacyBackupMissing;
    // What a proof of the kept copy finds when its bytes changed; on a copy this
    // start was taking, the same words speak of the live database instead.
    for (std::string_view changed : {"the immutable pre-migration backup does not match its receipt",
                                     "backup integrity check returned ", "backup integrity check failed: ",
                                     "backup verification open failed: ", "backup receipt is invalid: "})
        if (message.starts_with(changed)) return kept_copy_checked ? kLegacyBackupChanged : kLegacyBackupNotTaken;
    return kLegacyBackupNotTaken;
}

bool is_backup_refusal(std::string_view reason) {
    return reason.starts_with(kLegacyBackupNotProven) || reason == kLegacyBackupChanged ||
           reason == kLegacyBackupMissing || reason == kLegacyBackupNotTaken;
}

}  // namespace

std::string start_up_detail_text(std::string error, bool kept_copy_checked) {
    // Looked for anywhere in the text: a step may wrap the refusal it met.
    for (std::string_view code : {"continuity_crypto.authentication_failed", "continuity_crypto.verification_failed"})
        if (error.find(code) != std::string::npos) return std::string(kContinuityStoreNeedsRepair);
    if (error.find("continuity_crypto.key_missing") != std::string::npos)
        return std::string(kContinuityKeyMissingSentence);
    for (std::string_view refusal : {"Quarn v4 row ", "Quarn field authentication failed closed"})
        if (error.find(refusal) != std::string::npos) return std::string(kQuarnStoreNeedsRepair);
    if (auto sentence = backup_refusal_sentence(error, kept_copy_checked)) return std::string(*sentence);
    return error;
}

namespace {

std::string refused_start_log_text(std::string error) {
    // A sealed row's refusal ends with its table and row id; the log says what was
    // refused, as the other refusals do, without naming where.
    if (const auto refusal = error.find("Quarn v4 row "); refusal != std::string::npos)
        if (const auto where = error.find(": ", refusal); where != std::string::npos) error.resize(where);
    return error;
}

}  // namespace

std::vector<WorkspaceBackup> workspace_backups(const std::filesystem::path& root) {
    std::vector<WorkspaceBackup> out;
    std::error_code error;
    if (const auto legacy = legacy_database_backup_file(root); std::filesystem::is_regular_file(legacy, error))
        out.push_back({WorkspaceBackup::Kind::pre_migration, legacy});
    for (auto& folder : list_start_fresh_backup_folders(root))
        out.push_back({WorkspaceBackup::Kind::start_fresh, std::move(folder)});
    return out;
}

namespace {

// When the copy was taken as its own record says it, else its file's last change.
std::string copy_taken_text(const WorkspaceBackup& backup, const std::filesystem::path& file) {
    const auto record = backup.kind == WorkspaceBackup::Kind::pre_migration
                            ? backup.path.parent_path() / "receipt.json"
                            : backup.path / "manifest-before-reset.json";
    std::ifstream in(record, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> taken;
    if (backup.kind == WorkspaceBackup::Kind::pre_migration) {
        if (auto receipt = LegacyBackupReceipt_deserialize(text)) taken = copy_time_text(receipt->captured_at);
    } else if (auto manifest = nlohmann::json::parse(text, nullptr, false);
               manifest.is_object() && manifest.contains("capturedAt") && manifest["capturedAt"].is_string()) {
        taken = copy_time_text(manifest["capturedAt"].get<std::string>());
    }
    // A start fresh folder's name begins with the time it was taken: start-fresh-YYYYMMDDTHHMMSSZ-.
    const std::string name = backup.path.filename().string();
    if (!taken && backup.kind == WorkspaceBackup::Kind::start_fresh && name.size() >= 28 && name[20] == 'T' &&
        name[27] == 'Z')
        taken = copy_time_text(fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(12, 4), name.substr(16, 2),
                                           name.substr(18, 2), name.substr(21, 2), name.substr(23, 2),
                                           name.substr(25, 2)));
    if (!taken) taken = file_time_text(file);
    return taken ? "taken " + *taken : "taken at a time it did not record";
}

std::string copy_guidance(const WorkspaceBackup& backup, const Result<WorkspaceContents>& live) {
    const bool pre_migration = backup.kind == WorkspaceBackup::Kind::pre_migration;
    const auto file = pre_migration ? backup.path : backup.path / "orvel-before-reset.sqlite3";
    std::string out = fmt::format("ORVEL OS keeps a copy of the workspace database from before {}, {}: {}.",
                                  pre_migration ? "its migration" : "a start fresh", copy_taken_text(backup, file),
                                  backup.path.string());
    const auto held = read_workspace_contents(file);
    if (!held) {
        std::fprintf(stderr, "ORVEL OS repair advice: %s could not be read: %s\n", file.c_str(), held.error().c_str());
        return out + " What it holds could not be read, so it may be no copy to restore from.";
    }
    if (!live)
        return out + fmt::format(" It holds {}; what the workspace holds now could not be read. Restoring this copy "
                                 "loses everything saved since it was taken.",
                                 describe_workspace_contents(*held));
    out += fmt::format(" It holds {}, against {} in the workspace now", describe_workspace_contents(*held),
                       describe_workspace_contents(*live));
    return out + (holds_less_than(*held, *live)
                      ? ": it is older than the workspace's data, and restoring it loses everything saved since it "
                        "was taken."
                      : ". Restoring it still loses every change made since it was taken.");
}

}  // namespace

std::vector<std::string> restore_guidance(const std::filesystem::path& root, std::string_view reason,
                                          const std::vector<WorkspaceBackup>& backups) {
    const bool backup_refused = is_backup_refusal(reason);
    const std::string sentence = start_up_detail_text(std::string(reason));
    if (sentence != kQuarnStoreNeedsRepair && sentence != kContinuityStoreNeedsRepair && !backup_refused) return {};
    const auto live = read_workspace_contents(root / "system" / "orvel.db");
    if (!live) std::fprintf(stderr, "ORVEL OS repair advice: the workspace database could not be read: %s\n",
                            live.error().c_str());
    const std::string holds_now = live ? fmt::format("It holds {} now.", describe_workspace_contents(*live))
                                       : "What it holds now could not be read.";

    if (backup_refused) {
        std::vector<std::string> out{fmt::format("The workspace is the folder {}. {}", root.string(), holds_now)};
        const auto kept = std::ranges::find(backups, WorkspaceBackup::Kind::pre_migration, &WorkspaceBackup::kind);
        const std::string_view said =
            backup_refusal_sentence(reason, kept != backups.end()).value_or(std::string_view(reason));
        const bool missing = said == kLegacyBackupMissing;
        const bool changed = said == kLegacyBackupChanged && kept != backups.end();
        if (missing) {
            out.push_back(fmt::format("The copy of its database ORVEL OS kept from before its migration is missing "
                                      "from {}; the receipt that proved it is still there.",
                                      legacy_database_backup_folder(root).string()));
        } else if (changed) {
            out.push_back(fmt::format(
                "The copy of its database ORVEL OS kept from before its migration, {}, is {}. It no longer matches "
                "what ORVEL OS recorded of it when it took it, so it is no copy to restore from.",
                copy_taken_text(*kept, kept->path), kept->path.string()));
        }
        // Only the kept copy stops the start: without it, the next start takes a
        // new one of the database as it is, and loses nothing.
        if (missing || changed)
            out.push_back(fmt::format(
                "To open the workspace as it is now, with everything it holds: quit ORVEL OS, move the folder {} out "
                "of the workspace and keep it, then start ORVEL OS again. It takes a new copy of the workspace "
                "database before anything else.",
                legacy_database_backup_folder(root).string()));
        return out;
    }

    std::vector<std::string> out{
        fmt::format("The workspace to restore is the folder {}. {}", root.string(), holds_now)};
    for (const auto& backup : backups) out.push_back(copy_guidance(backup, live));
    out.push_back(
        "To keep what was saved since any copy was taken, restore the folder instead from a copy of your own made "
        "after it was saved, or leave the workspace as it is: ORVEL OS changes nothing in it while it stops in "
        "repair mode.");
    return out;
}

SetupSteps standard_setup_steps() {
    SetupSteps s;
    s.acquire_single_instance_guard = acquire_single_instance_guard;
    s.finish_pending_wipe = [] { return finish_pending_wipe(); };
    s.vault_secure_storage_status = vault_secure_storage_status;
    s.resolve_workspace_root = resolve_workspace_root;
    s.take_workspace_lock = [](const std::filesystem::path& root) -> Status {
        // No folder can be made where a link stands: the start says which link it is.
        if (auto dangling = workspace_link_names_nothing_text(root)) return fail(std::move(*dangling));
        // Another user's folder, or one others can open, is refused before the lock goes into it.
        TRY(require_private_workspace_folders(root));
        // A holder the launch met is not waited for again past the launch's own clock.
        TRY(take_workspace_lock(root, WorkspaceLockWait{.exiting_patience = launch_patience_left()}));
        // A second launch finds this process on the folder it now holds.
        if (auto channel = open_launch_channel(root); !channel)
            std::fprintf(stderr, "ORVEL OS: %s\n", channel.error().c_str());
        // And on the folder the launch first met, while this process holds it:
        // a launch beside it resolved that one (the install folder the setup moves).
        if (auto first = launch_meeting_root(); first && *first != root && holds_workspace_lock(*first))
            (void)open_launch_channel(*first);
        return {};
    };
    s.initialize_workspace = [](const std::filesystem::path& root) -> Status {
        // Closed to other users before anything is written into it, so nothing
        // the start-up makes there is ever theirs to read.
        TRY(require_private_workspace_folders(root));
        TRY(close_workspace_to_others(root));
        TRY(initialize_workspace(root));
        return {};
    };
    // The connection the workspace initialisation kept, its schema already read;
    // the hook closes it when done, as one of its own.
    s.open_workspace_db = [](const std::filesystem::path& root) -> Result<WorkspaceDatabase> {
        return WorkspaceDatabase(TRY(take_workspace_db(root)));
    };
    s.reconcile_account_session_cleanup = [](WorkspaceDatabase& db) { return reconcile_account_session_cleanup(db); };
    s.ensure_installation_identity = [](WorkspaceDatabase& db) {
        return ensure_installation_identity(db, true, *platform::credential_store());
    };
    s.create_memory_command_state = [](const std::filesystem::path& memory_folder,
                                       const std::filesystem::path& database_path,
                                       const OmbrelInstallationIdentity& identity) {
        auto state = create_memory_command_state(
            memory_folder, database_path, identity.device_id, identity.runtime_id, lock_account_authority_transition,
            [](std::string_view account_ref) { return require_memory_authorization(account_ref); });
        if (state) (*state)->lock_authority_for_reading = lock_account_authority_for_reading;
        return state;
    };
    s.install_memory_continuity_bridge = [](std::shared_ptr<MemoryCommandState> memory) {
        // The node lane works on the bridge's memory state: its target for the
        // Quarn runs and its start for the device server join with it.
        quarn::install_node_lane_target_resolver(resolve_node_lane_target_at);
        install_node_lane_start(start_node_lane_cognition);
        return install_memory_continuity_bridge(std::move(memory));
    };
    s.create_quarn_state = create_quarn_state;
    s.install_quarn_continuity_bridge = install_quarn_agent_continuity;
    s.install_continuity_doorbell_client = [](const std::string& device_id) {
        // The domains a doorbell preparation turns into ledger events before it rings;
        // the others join as their stores land.
        ContinuityMaterialisers materialisers;
        materialisers.vault_metadata = vault_metadata_materialiser();
        materialisers.memory = memory_continuity_materialiser();
        materialisers.overwatch = overwatch_continuity_materialiser();
        materialisers.projects = projects_materialiser();
        materialisers.agents = agents_materialiser();
        install_continuity_materialisers(std::move(materialisers));
        return install_continuity_doorbell_client(device_id);
    };
    s.create_voice_state = [](const std::filesystem::path& root) {
        std::shared_ptr<VaultCredentialStore> store = make_os_vault_credential_store(root);
        return create_voice_runtime_state(root, [store](std::string_view service, std::string_view ref) {
            return store->read_secret(service, ref);
        });
    };
    s.create_pellion_runtime = [](const std::filesystem::path& root, std::shared_ptr<MemoryCommandState> memory) {
        auto runtime = open_pellion_runtime(root, std::move(memory));
        // This computer counts as acknowledged once the signed-in account's Teams state says so.
        if (runtime)
            set_pellion_local_execution_consent_provider(
                **runtime, [] { return is_host_dispatch_acknowledged(set_up_workspace, std::nullopt); });
        return runtime;
    };
    s.repair_pellion_remote_turns_at_startup = repair_pellion_remote_turns_at_startup;
    s.install_pellion_remote_turn_coordinator = [](std::shared_ptr<PellionRuntime> runtime) {
        // A terminal may arrive after a sign-out reset the workspace: its tables are brought back first.
        install_pellion_terminal_workspace_initializer([](const std::filesystem::path& root) -> Status {
            TRY(initialize_workspace(root));
            return {};
        });
        return install_pellion_remote_turn_coordinator(std::move(runtime));
    };
    s.lock_account_authority_transition = lock_account_authority_transition;
    s.read_current_account_authority = read_current_account_authority;
    s.require_memory_authorization = [](std::string_view account_ref) {
        return require_memory_authorization(account_ref);
    };
    s.switch_memory_account_session = switch_memory_account_session;
    s.claim_legacy_memory_for_account = claim_legacy_memory_for_account;
    s.claim_ombrel_legacy_user_data = claim_ombrel_legacy_user_data;
    s.open_quarn_store_for_session = open_quarn_store_for_session;
    s.setup_background_companion = [](StateRegistry& states, platform::Shell& shell, WorkspaceDatabase& db,
                                      const std::filesystem::path& root, const std::string& device_id) -> Status {
        if (states.find<BackgroundCompanionState>()) return {};
        // The scheduler starts after the companion: its label finds the worker's
        // state when asked, and each pass refreshes the tray's text.
        install_scheduler_pass_observer([] {
            if (auto companion = registered_background_companion()) refresh_background_companion_tray(*companion);
        });
        return setup_background_companion(states, shell, db, root, device_id, [] { return scheduler_status_label(); });
    };
    s.wake_pellion_remote_turn_coordinator = wake_pellion_remote_turn_coordinator;
    s.start_scheduler = start_scheduler;
    s.spawn_account_session_cleanup_worker = spawn_account_session_cleanup_worker;
    return s;
}

namespace {

// A step that throws is a failed step with the exception's text, so the hook
// still ends with a registered status.
template <class F>
auto guarded(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& error) {
        return fail(std::string("Unable to complete ORVEL OS start-up: ") + error.what());
    } catch (...) {
        return fail("Unable to complete ORVEL OS start-up: unknown failure");
    }
}

// The steps up to and including the last fatal one. Anything that is not
// registered here is dropped with the stack when a fatal step fails.
Status run_setup_steps(StateRegistry& states, platform::Shell& shell, const SetupSteps& steps,
                       std::vector<std::string>& pending, std::optional<std::filesystem::path>& known_root,
                       std::vector<WorkspaceBackup>& backups) {
    using std::filesystem::path;
    TRY(guarded([&] { return steps.acquire_single_instance_guard(); }));
    TRY(guarded([&] { return steps.vault_secure_storage_status(); }));
    path root = TRY(guarded([&] { return steps.resolve_workspace_root(); }));
    known_root = root;
    // Whatever ports the processes were started with, one at a time on a workspace.
    TRY(guarded([&] { return steps.take_workspace_lock(root); }));
    // Only the process holding the workspace carries out a pending wipe: a copy
    // refused it never removes a live one's folder. The removal takes the lock's
    // file with it, so the lock is taken again on the folder that replaces it.
    std::optional<std::string> wipe_text = steps.finish_pending_wipe();
    if (wipe_text) TRY(guarded([&] { return steps.take_workspace_lock(root); }));
    // The backups there before this start: one this start takes holds what it refuses.
    backups = workspace_backups(root);
    TRY(guarded([&] { return steps.initialize_workspace(root); }));
    if (auto resolved = TRY(guarded([&] { return steps.resolve_workspace_root(); })); resolved != root) {
        root = std::move(resolved);
        known_root = root;
        TRY(guarded([&] { return steps.take_workspace_lock(root); }));
    }
    // One connection for every step from here: each new one reads the whole
    // schema again.
    auto db = TRY(guarded([&] { return steps.open_workspace_db(root); }));
    pending = steps.reconcile_account_session_cleanup(db);
    if (wipe_text) pending.push_back(std::move(*wipe_text));
    auto identity = TRY(guarded([&] { return steps.ensure_installation_identity(db); }));
    const path memory_folder = root / "system" / "memory";
    const path database_path = root / "system" / "orvel.db";
    auto memory = TRY(guarded([&] { return steps.create_memory_command_state(memory_folder, database_path, identity); }));
    TRY(guarded([&] { return steps.install_memory_continuity_bridge(memory); }));
    auto quarn = TRY(guarded([&] { return steps.create_quarn_state(root, memory); }));
    TRY(guarded([&] { return steps.install_quarn_continuity_bridge(quarn); }));
    TRY(guarded([&] { return steps.install_continuity_doorbell_client(identity.device_id); }));
    auto voice = steps.create_voice_state(root);
    auto pellion = TRY(guarded([&] { return steps.create_pellion_runtime(root, memory); }));
    // A phone turn that waits for a runtime starts as soon as a probe finds one ready,
    // not at the coordinator's next retry.
    pellion->status_cache.set_on_ready(steps.wake_pellion_remote_turn_coordinator);
    // A phone turn that cannot be repaired now must not keep the application from
    // starting: it stays durable and the next repair or pass settles it.
    if (auto repaired = guarded([&] { return steps.repair_pellion_remote_turns_at_startup(db, *pellion); }); !repaired)
        pending.push_back("Pellion remote-turn recovery remains pending: " + repaired.error());
    TRY(guarded([&] { return steps.install_pellion_remote_turn_coordinator(pellion); }));

    {
        // Held across the account steps so no sign-in or sign-out changes the
        // active account under them; released before the states are registered.
        auto transition = TRY(guarded([&] { return steps.lock_account_authority_transition(); }));
        auto authority = TRY(guarded([&] { return steps.read_current_account_authority(db); }));
        if (authority) {
            if (auto authorized = guarded([&] { return steps.require_memory_authorization(authority->active_account_ref); });
                !authorized) {
                pending.push_back(std::move(authorized).error());
            } else {
                TRY(guarded([&] { return steps.switch_memory_account_session(*memory, authority->account_id); }));
                auto report = [&](Status status) {
                    if (!status) pending.push_back(std::move(status).error());
                };
                report(guarded([&] { return steps.claim_legacy_memory_for_account(*memory, authority->active_account_ref); }));
                report(guarded([&] { return steps.claim_ombrel_legacy_user_data(db, *authority); }));
                report(guarded([&] { return steps.open_quarn_store_for_session(*quarn, *authority); }));
            }
        }
    }
    states.manage(quarn);
    states.manage(voice);
    states.manage(pellion);
    states.manage(memory);

    // The later steps use the hook's connection: each one of their own would read
    // the whole schema again.
    TRY(guarded([&] { return steps.setup_background_companion(states, shell, db, root, identity.device_id); }));
    steps.wake_pellion_remote_turn_coordinator();
    TRY(guarded([&] { return steps.start_scheduler(states, shell, db, root, identity.device_id); }));
    if (auto worker = guarded([&] { return steps.spawn_account_session_cleanup_worker(root); }); !worker)
        pending.push_back(std::move(worker).error());
    return {};  // the connection closes here, before the flag is set
}

}  // namespace

WorkspaceRepairStatus run_startup_setup(StateRegistry& states, platform::Shell& shell, const SetupSteps& steps) {
    // Nothing may see the workspace as ready while any step, fatal or not, is
    // still running or after one failed.
    workspace_ready.store(false);
    std::vector<std::string> pending;
    std::optional<std::filesystem::path> root;
    std::vector<WorkspaceBackup> backups;
    auto outcome = [&] {
        // Each sealed store is proven once for all the steps that open it.
        StartProofScope one_proof;
        return run_setup_steps(states, shell, steps, pending, root, backups);
    }();

    WorkspaceRepairStatus status;
    if (!outcome) {
        const std::string error = std::move(outcome).error();
        const bool kept_copy_checked = std::ranges::any_of(
            backups, [](const WorkspaceBackup& backup) { return backup.kind == WorkspaceBackup::Kind::pre_migration; });
        status.message = std::string(kWorkspaceRepairModeMessage);
        status.details = {start_up_detail_text(error, kept_copy_checked)};
        // Said once where the program was started from, as the page says it, and
        // the step's own text when the page says it in other words.
        std::fprintf(stderr, "%s %s\n", status.message.c_str(), status.details.front().c_str());
        // A sealed store's refusal is a code of its own; its sentence already says it in words.
        const bool names_code = error.find("continuity_crypto.") != std::string::npos;
        if (status.details.front() != error && !names_code)
            std::fprintf(stderr, "ORVEL OS start-up stopped at: %s\n", refused_start_log_text(error).c_str());
        if (root) std::ranges::move(restore_guidance(*root, error, backups), std::back_inserter(status.details));
        status.required = true;
    } else if (std::ranges::any_of(pending, [](const std::string& text) { return text != kWipeCompletedNotice; })) {
        status.message = std::string(kWorkspacePendingWorkMessage);
        for (auto& text : pending) status.details.push_back(start_up_detail_text(std::move(text)));
        status.required = true;
        workspace_ready.store(true);
    } else {
        // Ready, with what a wipe this start completed says for the first screen.
        status.message = std::string(kWorkspaceReadyMessage);
        status.details = std::move(pending);
        status.required = false;
        workspace_ready.store(true);
    }
    // A launch channel this process could not make is said where the user looks, not only on standard error.
    if (!status.required || status.message == kWorkspacePendingWorkMessage)
        if (auto trouble = launch_channel_trouble_text()) status.details.push_back(std::move(*trouble));
    states.manage(std::make_shared<WorkspaceRepairStatus>(status));
    return status;
}

}  // namespace orvel
