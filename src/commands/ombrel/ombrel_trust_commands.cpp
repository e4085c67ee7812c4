/*
 * Runs the phone trust commands against the initialized workspace and brings the snapshot files up
 * to date after each change to its database. Creating or repairing a pairing requires an account
 * authority first, then a started listener, whose transport state goes into the pairing call.
 * Tailscale setup stands apart: it opens no workspace here and only encodes the outcome of the
 * setup steps.
 */
#include "commands/ombrel/ombrel_trust_commands.h"

#include "account/account_authority.h"
#include "background/background_companion.h"
#include "commands/command_parameters.h"
#include "commands/ombrel/ombrel_command_support.h"
#include "core/json.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/device_server/tailscale_serve_setup.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/pairing/trust_revocation.h"
#include "platform/credential_store.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace {

// The snapshot files follow the change; a failure there does not undo it.
void refresh_snapshot_files(WorkspaceDatabase& db, const std::filesystem::path& root) {
    // A failed read skips the write, and the status of the write is dropped on purpose.
    if (auto snapshot = read_workspace_snapshot(db, root)) (void)write_workspace_snapshot(root, *snapshot);
}

// The same for a pairing change, whose caller learns of a failed write (the change stays).
Status rewrite_snapshot_files(WorkspaceDatabase& db, const std::filesystem::path& root) {
    return write_workspace_snapshot(root, TRY(read_workspace_snapshot(db, root)));
}
}  // namespace

Result<CommandValue> clear_ombrel_peer_error_command(const CommandContext&, DecodedParameters&) {
    // The binding goes by position, so the root has to stay the first member of
    // InitializedWorkspace and the database the second.
    auto [root, db] = TRY(open_initialized_workspace());
    (void)clear_sync_state_peer_error(db);
    refresh_snapshot_files(db, root);
    return CommandValue(nlohmann::ordered_json{{"ok", true}});
}

Result<CommandValue> revoke_ombrel_trusted_device_command(const CommandContext&, DecodedParameters& parameters) {
    const auto device_id = parameters.value(0).get<std::string>();
    auto [root, db] = TRY(open_initialized_workspace());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    // A refused or failed revocation returns here, before the snapshot files are touched.
    auto envelope = TRY(revoke_trusted_device_command(db, device_id, key_store));
    refresh_snapshot_files(db, root);
    return CommandValue(std::move(envelope));
}

Result<CommandValue> create_ombrel_pairing_session_command(const CommandContext&, DecodedParameters&) {
    auto [root, db] = TRY(open_initialized_workspace());
    // Checked before the listener is started, so a call without an authority starts neither a
    // listener nor a session.
    TRY(require_account_authority(db));
    const auto transport = TRY(start_paired_device_listener());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    auto session = TRY(begin_ombrel_pairing_bootstrap(db, transport, key_store));
    // The session has already begun at this point, so an error from this line does not mean that
    // none exists.
    TRY(rewrite_snapshot_files(db, root));
    return CommandValue(std::move(session));
}

Result<CommandValue> force_repair_ombrel_pairing_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.record<ForceRepairOmbrelPairingInput>(0);
    auto [root, db] = TRY(open_initialized_workspace());
    TRY(require_account_authority(db));
    const auto transport = TRY(start_paired_device_listener());
    InstallationSigningKeyStore key_store(*platform::credential_store());
    auto result = TRY(force_repair_pairing_trust(db, transport, input, key_store));
    // As with a new session, the repair stays in place when this write fails, and the caller gets
    // the error instead of the result.
    TRY(rewrite_snapshot_files(db, root));
    return CommandValue(std::move(result));
}

Result<CommandValue> configure_ombrel_tailscale_serve_command(const CommandContext&, DecodedParameters&) {
    const auto result = TRY(configure_ombrel_tailscale_serve(standard_tailscale_serve_setup_steps(app_device_server_services())));
    // The writer yields text, which is parsed back into ordered JSON so that the keys keep the
    // order they were written in.
    return CommandValue(TRY(parse_json_strict_ordered(TailscaleServeSetupResult_write_json(result))));
}

}  // namespace orvel
