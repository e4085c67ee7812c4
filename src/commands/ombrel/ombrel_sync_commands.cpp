/*
 * Answers the phone sync commands by opening the initialized workspace, reading its database or a
 * snapshot taken from it, and encoding the result as a command value. A failing step leaves
 * through TRY, so an answer is built only after the reads it depends on. Sync now also rings the
 * phone, and the folder export writes the snapshot files again afterwards. The readiness and
 * pairing reads start the device listener first, because its transport state is needed both to
 * load the pending session and to fill the answer.
 */
#include "commands/ombrel/ombrel_sync_commands.h"

#include <array>

#include "account/account_authority.h"
#include "commands/ombrel/ombrel_command_support.h"
#include "core/json.h"
#include "core/time.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/pending_pairing.h"
#include "ombrel/sync/ombrel_member_selection.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "ombrel/sync/ombrel_sync_export.h"
#include "ombrel/sync/ombrel_sync_stream_details.h"
#include "platform/credential_store.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_json.h"
#include "snapshot/workspace_snapshot_reader.h"

namespace orvel {

namespace {

// Sync now picks one of these three messages: this one without a paired device, the next when the
// ring was taken, and the last when a device is paired but nothing was rung.
constexpr std::string_view kNotPairedMessage = "No Ombrel phone is paired. Open Ombrel setup to pair one.";
constexpr std::string_view kAcknowledgedMessage =
    "Phone acknowledged the sync request. Signed push/pull receipts determine completion.";
constexpr std::string_view kNotAdvertisedMessage =
    "The phone is paired but has not advertised a desktop-initiated sync callback. No sync completion is claimed.";
// The readiness answer appends this to the stored status, with one space between them.
constexpr std::string_view kOwnerSurfaceNotice =
    "Local pairing sessions remain visible only to the desktop owner surface.";

// The readiness answer lists these names in this order. The size is written out, so adding a name
// means raising it: one initializer too many does not compile, and a size that is too large leaves
// empty names at the end.
constexpr std::array<std::string_view, 13> kCommandSurface{
    "read_ombrel_sync_readiness",       "configure_ombrel_tailscale_serve",   "create_ombrel_pairing_session",
    "read_ombrel_pairing_session",      "refresh_ombrel_pairing_session",     "read_ombrel_pairing_device_state",
    "import_ombrel_sync_payload",       "read_ombrel_sync_state_summary",     "read_ombrel_sync_events",
    "reset_ombrel_continuity_stream_baseline", "force_repair_ombrel_pairing", "export_ombrel_agent_context_folders",
    "read_ombrel_export_status"};

// Keeps the database open beside the snapshot read from it, so a command can go on querying the
// same workspace. Sync now assigns an empty value to let go of both.
struct WorkspaceWithSnapshot {
    InitializedWorkspace workspace;
    WorkspaceSnapshot snapshot;
};

// Opening must come first, since the snapshot is read through the database and root it yields. If
// the read fails, the workspace just opened is released by the early return.
Result<WorkspaceWithSnapshot> open_sync_workspace_with_snapshot() {
    auto workspace = TRY(open_initialized_workspace());
    auto snapshot = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    return WorkspaceWithSnapshot{std::move(workspace), std::move(snapshot)};
}

// No pending session is an ordinary result here, separate from a failed load, so callers can
// answer without one. The key store is built over the platform credential store for this one call.
Result<std::optional<nlohmann::ordered_json>> pending_sync_pairing_session(WorkspaceDatabase& db,
                                                              const ContinuityTransportState& transport) {
    InstallationSigningKeyStore key_store(*platform::credential_store());
    return load_pending_pairing_session(db, transport, key_store);
}

// The value starts as an array, so a workspace without paired devices answers [] and not null.
nlohmann::ordered_json sync_paired_devices_value(const OmbrelSyncState& state) {
    auto devices = nlohmann::ordered_json::array();
    for (const auto& device : state.paired_devices) devices.push_back(OmbrelDevice_to_json(device));
    return devices;
}

// Takes the whole Result so that the pair, unpair and read commands can pass their call straight
// in. An error returns at the TRY, before anything is encoded.
Result<CommandValue> member_selection_answer(Result<OmbrelMemberExportSelection> selection) {
    return CommandValue(OmbrelMemberExportSelection_to_json(TRY(std::move(selection))));
}

}  // namespace

// Reads only what the summary holds; the screen asks for it each time it is opened.
Result<CommandValue> read_ombrel_sync_state_summary_command(const CommandContext&, DecodedParameters&) {
    auto workspace = TRY(open_initialized_workspace());
    return CommandValue(OmbrelSyncReadiness_to_json(TRY(read_ombrel_sync_summary(workspace.db))));
}

// Cursors, events and updatedAt come from one snapshot, so they describe the same read. Both lists
// keep the snapshot's order and are empty arrays when there is nothing to list.
Result<CommandValue> read_ombrel_sync_events_command(const CommandContext&, DecodedParameters&) {
    const auto [workspace, snapshot] = TRY(open_sync_workspace_with_snapshot());
    const auto& state = snapshot.ombrel_sync;
    auto cursors = nlohmann::ordered_json::array();
    for (const auto& cursor : state.cursors) cursors.push_back(OmbrelSyncCursor_to_json(cursor));
    auto events = nlohmann::ordered_json::array();
    for (const auto& event : state.orvel_node_memory.events) events.push_back(OmbrelOrvelNodeEvent_to_json(event));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["cursors"] = std::move(cursors);
    answer["events"] = std::move(events);
    answer["updatedAt"] = state.updated_at;
    return CommandValue(std::move(answer));
}

// Unlike the two pairing reads further down, this one does not require an account authority. The
// listener has to be started before the session is loaded, because the load takes its transport
// state.
Result<CommandValue> read_ombrel_sync_readiness_command(const CommandContext&, DecodedParameters&) {
    auto workspace = TRY(open_initialized_workspace());
    const auto transport = TRY(start_paired_device_listener());
    const auto snapshot = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    const auto session = TRY(pending_sync_pairing_session(workspace.db, transport));
    const auto& state = snapshot.ombrel_sync;
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["contractId"] = state.contract_id;
    answer["companionRoute"] = state.companion_route;
    answer["commandSurface"] = std::vector<std::string>(kCommandSurface.begin(), kCommandSurface.end());
    answer["networkServiceEnabled"] = true;
    answer["pairingServer"] = continuity_transport_state_value(transport);
    answer["activePairingSession"] = json_or_null(session);
    answer["redactionPolicy"] = std::string(ombrel_export_redaction_notice());
    answer["workspaceRoot"] = workspace.root.string();
    answer["exportRoot"] = ombrel_export_root(workspace.root).string();
    // A stored status of "Ready." would be answered as "Ready. Local pairing sessions remain
    // visible only to the desktop owner surface."
    answer["status"] = state.status + " " + std::string(kOwnerSurfaceNotice);
    answer["updatedAt"] = state.updated_at;
    return CommandValue(std::move(answer));
}

// Whether a device is paired is decided once, from the first snapshot, and that answer is kept
// even though the snapshot is read again after the ring.
Result<CommandValue> trigger_ombrel_sync_now_command(const CommandContext&, DecodedParameters&) {
    auto opened = TRY(open_sync_workspace_with_snapshot());
    const bool paired = !opened.snapshot.ombrel_sync.paired_devices.empty();
    bool rung = false;
    if (paired) {
        // Copied, because the workspace that owns the path is emptied before the path is used
        // again.
        const auto root = opened.workspace.root;
        // The preparation takes the transition lock and opens its own connections.
        opened = WorkspaceWithSnapshot{};
        // False is not an error: the command goes on and reports that nothing was attempted. A
        // real error ends the command here, without a summary.
        rung = TRY(prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now));
        // The workspace was initialized at the top of the command, so opening the database by its
        // root is enough. Reading a new snapshot lets the summary reflect the database as the
        // preparation left it.
        auto db = TRY(open_workspace_db(root));
        auto snapshot = TRY(read_workspace_snapshot(db, root));
        opened = WorkspaceWithSnapshot{InitializedWorkspace{root, std::move(db)}, std::move(snapshot)};
    }
    // This uses the reopened workspace after a preparation, and the first one when no device is
    // paired.
    const auto summary = TRY(ombrel_sync_summary(opened.workspace.db, opened.snapshot));
    // The ring is only tried inside the paired branch, so unpaired always means not rung and three
    // messages cover every case. For example, paired true with rung false gives attempted false
    // and the not-advertised message.
    const OmbrelSyncNowResult result{
        .paired = paired,
        .attempted = rung,
        // The relay's receipt says it took the ring; the wording the front end shows stays as it was.
        .peer_acknowledged = rung,
        .message = std::string(!paired ? kNotPairedMessage : rung ? kAcknowledgedMessage : kNotAdvertisedMessage),
        .completed_at = now_rfc3339_utc(),
        .summary = summary,
    };
    return CommandValue(to_ordered_json(result));
}

// Parameter 0 is the member id. The answer is the selection that the pairing call returns, in the
// same shape as the selection read.
Result<CommandValue> pair_ombrel_member_command(const CommandContext&, DecodedParameters& parameters) {
    const auto member_id = parameters.value(0).get<std::string>();
    auto workspace = TRY(open_initialized_workspace());
    return member_selection_answer(pair_ombrel_member(workspace.db, member_id));
}

Result<CommandValue> unpair_ombrel_member_command(const CommandContext&, DecodedParameters& parameters) {
    const auto member_id = parameters.value(0).get<std::string>();
    auto workspace = TRY(open_initialized_workspace());
    return member_selection_answer(unpair_ombrel_member(workspace.db, member_id));
}

Result<CommandValue> read_ombrel_member_export_selection_command(const CommandContext&, DecodedParameters&) {
    auto workspace = TRY(open_initialized_workspace());
    return member_selection_answer(read_ombrel_member_export_selection(workspace.db));
}

Result<CommandValue> export_ombrel_agent_context_folders_command(const CommandContext&, DecodedParameters&) {
    auto [workspace, snapshot] = TRY(open_sync_workspace_with_snapshot());
    // An absent selection is a normal case, not a failure: the export then runs through the
    // variant that takes no selection.
    const auto selection = TRY(read_member_export_selection(workspace.db));
    OmbrelExportReceipt receipt;
    if (selection)
        receipt = TRY(export_ombrel_sync_folders_for_selection(workspace.db, workspace.root, snapshot.ombrel_sync,
                                                               *selection));
    else
        receipt = TRY(export_ombrel_sync_folders(workspace.db, workspace.root, snapshot.ombrel_sync));
    // Read again from the database, so the files show its state after the export and not the
    // snapshot taken at the top. An error here fails the command but does not take back the
    // export.
    TRY(write_workspace_snapshot(workspace.root, TRY(read_workspace_snapshot(workspace.db, workspace.root))));
    OmbrelExportStatus status;
    status.export_root = receipt.export_root;
    std::error_code error;
    // The error_code overload reports a failed check instead of throwing, and a check that fails
    // counts as not existing.
    status.exists = std::filesystem::exists(receipt.export_root, error) && !error;
    status.file_count = static_cast<std::uint64_t>(receipt.file_count);
    status.latest_receipt = receipt;
    status.updated_at = now_rfc3339_utc();
    return CommandValue(OmbrelExportStatus_to_json(status));
}

// Works from the stored sync state and the workspace root, and runs no export of its own.
Result<CommandValue> read_ombrel_export_status_command(const CommandContext&, DecodedParameters&) {
    const auto [workspace, snapshot] = TRY(open_sync_workspace_with_snapshot());
    return CommandValue(OmbrelExportStatus_to_json(read_ombrel_export_status_of(workspace.root, snapshot.ombrel_sync)));
}

// The authority check comes before the listener, so a call without an authority ends with an error
// and does not start one.
Result<CommandValue> read_ombrel_pairing_session_command(const CommandContext&, DecodedParameters&) {
    auto workspace = TRY(open_initialized_workspace());
    TRY(require_account_authority(workspace.db));
    const auto transport = TRY(start_paired_device_listener());
    const auto session = TRY(pending_sync_pairing_session(workspace.db, transport));
    const auto snapshot = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    const auto& state = snapshot.ombrel_sync;
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["session"] = json_or_null(session);
    answer["server"] = continuity_transport_state_value(transport);
    answer["pairingStatus"] = state.pairing_status;
    answer["pairedDevices"] = sync_paired_devices_value(state);
    answer["updatedAt"] = state.updated_at;
    return CommandValue(std::move(answer));
}

// Makes the same checks as the session read, but fills a typed record whose writer produces the
// JSON text, so the answer is passed on as text and not as a JSON value.
Result<CommandValue> read_ombrel_pairing_device_state_command(const CommandContext&, DecodedParameters&) {
    auto workspace = TRY(open_initialized_workspace());
    TRY(require_account_authority(workspace.db));
    const auto transport = TRY(start_paired_device_listener());
    const auto snapshot = TRY(read_workspace_snapshot(workspace.db, workspace.root));
    const auto session = TRY(pending_sync_pairing_session(workspace.db, transport));
    const auto& state = snapshot.ombrel_sync;
    OmbrelPairingDeviceState device_state;
    device_state.pairing_status = state.pairing_status;
    device_state.paired_devices = sync_paired_devices_value(state);
    device_state.active_pairing_session = session;
    device_state.pairing_server = transport;
    device_state.updated_at = state.updated_at;
    return CommandValue::json_text(OmbrelPairingDeviceState_write_json(device_state));
}

}  // namespace orvel
