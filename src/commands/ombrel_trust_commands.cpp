/*
 * Runs the phone trust commands on a workspace that it initializes and opens itself, then
 * refreshes the snapshot files without letting that refresh decide the outcome. The pairing
 * commands do not start the listener; they take the transport state it has published, or the
 * current default when there is none. Tailscale setup uses neither the workspace nor that state
 * here.
 */
#include "commands/ombrel_trust_commands.h"

#include "background/background_companion.h"
#include "commands/command_parameters.h"
#include "core/json.h"
#include "ombrel/continuity_transport_state.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/tailscale_serve_setup.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/pairing/trust_revocation.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// Initialised workspace, then its database.
Result<std::pair<std::filesystem::path, WorkspaceDatabase>> open_initialized_workspace() {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    // Resolved again after initialization, because the first result was handed straight to the
    // initializing call.
    auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    return std::pair{std::move(root), std::move(db)};
}

// The snapshot files follow the change; a failure there does not undo it.
void refresh_snapshot_files(WorkspaceDatabase& db, const std::filesystem::path& root) {
    // The write is tried only if the read succeeded, and neither failure reaches the caller.
    if (auto snapshot = read_workspace_snapshot(db, root)) (void)write_workspace_snapshot(root, *snapshot);
}

// The listener's published record while it runs; before that, the record of
// a desktop no phone can reach.
ContinuityTransportState listener_transport_state() {
    const auto published = read_continuity_transport_state();
    if (!published) return current_continuity_transport_state();
    auto transport = published->transport;
    // The published port always wins, while the published address only fills an empty one. With a
    // transport port of 0, a published port of 8080 and an address already set, the result has
    // port 8080 and keeps its own address.
    transport.port = published->port;
    if (transport.server_url.empty()) transport.server_url = published->server_url;
    return transport;
}

}  // namespace

Result<CommandValue> clear_ombrel_peer_error_command(const CommandContext&, DecodedParameters&) {
    auto [root, db] = TRY(open_initialized_workspace());
    (void)clear_sync_state_peer_error(db);
    refresh_snapshot_files(db, root);
    // Reached whenever the workspace opens; the results of the clearing and the refresh do not
    // enter the answer.
    return CommandValue(nlohmann::ordered_json{{"ok", true}});
}

Result<CommandValue> revoke_ombrel_trusted_device_command(const CommandContext&, DecodedParameters& parameters) {
    const auto device_id = parameters.value(0).get<std::string>();
    auto [root, db] = TRY(open_initialized_workspace());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    // An error returns before the refresh, so the snapshot files are rewritten only after a
    // revocation that succeeded.
    auto envelope = TRY(revoke_trusted_device_command(db, device_id, key_store));
    refresh_snapshot_files(db, root);
    return CommandValue(std::move(envelope));
}

Result<CommandValue> create_ombrel_pairing_session_command(const CommandContext&, DecodedParameters&) {
    // Taken before the workspace is opened, so the session is built from the state published at
    // the start of the command.
    const auto transport = listener_transport_state();
    auto [root, db] = TRY(open_initialized_workspace());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    auto session = TRY(begin_ombrel_pairing_bootstrap(db, transport, key_store));
    // A failure here is dropped, so the caller still receives the session that has begun.
    refresh_snapshot_files(db, root);
    return CommandValue(std::move(session));
}

Result<CommandValue> force_repair_ombrel_pairing_command(const CommandContext&, DecodedParameters& parameters) {
    // Decoded first, so malformed input is refused before the workspace is opened or any trust is
    // changed.
    const auto input = TRY(ForceRepairOmbrelPairingInput_deserialize_value(parameters.value(0)));
    const auto transport = listener_transport_state();
    auto [root, db] = TRY(open_initialized_workspace());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    auto result = TRY(force_repair_pairing_trust(db, transport, input, key_store));
    refresh_snapshot_files(db, root);
    return CommandValue(std::move(result));
}

Result<CommandValue> configure_ombrel_tailscale_serve_command(const CommandContext&, DecodedParameters&) {
    const auto result = TRY(configure_ombrel_tailscale_serve(standard_tailscale_serve_setup_steps(app_device_server_services())));
    return CommandValue(TRY(parse_json_strict_ordered(TailscaleServeSetupResult_write_json(result))));
}

}  // namespace orvel
