/*
 * Builds, stores, reads and serializes the sync state of the workspace's current account. One row
 * with the id 'default' holds the scalar members, while domains, devices, cursors, agents, node
 * memory and receipts come from their own readers and are joined to it on each read. Reading
 * starts from the built-in defaults, overlays what is stored, then works out the pairing status
 * and replaces outdated texts in memory only. Saving writes the scalar row alone, so a change to a
 * list in the state is not kept by it. Setup fills in missing default rows and leaves existing
 * ones as they are.
 */
#include "ombrel/sync/ombrel_sync_state.h"

#include <algorithm>
#include <tuple>

#include "account/account_authority.h"
#include "core/column_types.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "ombrel/ledger/continuity_row_readers.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/sync/ombrel_devices.h"

namespace orvel {

// The built-in domain list, used both to seed an account's rows and as the fallback when none are
// stored. The id together with the account is the row's key, so renaming an id here makes
// ensure_ombrel_sync_defaults add a second row beside the old one. A changed label or description
// does not reach accounts that already have the row, since seeding skips ids it finds.
std::vector<OmbrelSyncDomain> default_ombrel_sync_domains() {
    struct Domain {
        const char* id;
        const char* label;
        const char* direction;
        const char* status;
        const char* description;
    };
    static constexpr Domain domains[] = {
        {"agents", "Agents", "android_to_desktop", "pull_ready",
         "Imported agent roster, seats, runtime identity, and profile metadata after authenticated sync."},
        {"messages", "Messages", "android_to_desktop", "pull_ready",
         "Signed conversation and outbox events can be queued on desktop and delivered when an authenticated Ombrel "
         "device pulls and acknowledges them."},
        {"projects", "Projects", "android_to_desktop", "pull_ready",
         "Imported project records, task boards, storage bindings, artifact references, and seat assignments after "
         "authenticated sync."},
        {"memory", "Memory", "two_way", "pull_ready",
         "Approved ORVEL memory entries, tags, links, hashes, and context packages flow through signed continuity "
         "events once paired."},
        {"receipts", "Receipts", "android_to_desktop", "pull_ready",
         "Append-only proof receipts and bridge execution records can be imported after authenticated sync."},
        {"vault_files", "Vault metadata", "two_way", "pull_ready",
         "Redacted Vault metadata and tombstones use signed continuity push/pull. Protected values, Vault grants, "
         "file transfer, and blob transfer are not advertised or enabled."},
        {"calendar_tasks", "Calendar / Tasks", "android_to_desktop", "planned",
         "Calendar/task continuity remains planned and is not part of the authenticated delivery lane yet."},
        {"bridges_plugins", "Bridges / Plugins", "android_to_desktop", "pull_ready",
         "Imported companion bridge health, paired-runtime summaries, tasks, and events after authenticated sync."},
    };
    std::vector<OmbrelSyncDomain> list;
    // The braces fill OmbrelSyncDomain by position. All five members are strings, so a swapped
    // pair would still compile and put, say, a direction into the status.
    for (const auto& domain : domains)
        list.push_back({domain.id, domain.label, domain.direction, domain.status, domain.description});
    return list;
}

OmbrelOrvelNodeMemory empty_orvel_node_memory() {
    OmbrelOrvelNodeMemory memory;
    memory.updated_at = now_rfc3339_utc();
    return memory;
}

// The state of an account with nothing stored. It is also returned as it stands when there is no
// current account, without passing through derive_ombrel_pairing_status, so its pairing status
// must already be the one derived for no devices: "ready_to_pair".
OmbrelSyncState default_ombrel_sync_state() {
    OmbrelSyncState state;
    state.enabled = true;
    state.contract_id = "vaskerune.continuity.pairing.v1";
    state.companion_route = "/android/sync-contract";
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.domains = default_ombrel_sync_domains();
    const auto now = now_rfc3339_utc();
    state.orvel_node_memory = empty_orvel_node_memory();
    // empty_orvel_node_memory reads the clock itself, so its time may differ from the one taken
    // above. Overwriting it gives the memory and the state the same timestamp.
    state.orvel_node_memory.updated_at = now;
    state.status =
        "ORVEL OS is ready to pair and exchange signed continuity events with Ombrel from this desktop. Redacted "
        "Vault metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault "
        "grants, blob upload, and proactive delivery remain disabled.";
    state.updated_at = now;
    return state;
}

namespace {

// Picks the sentence for an already derived pairing status. "ready_to_pair" and any unknown value
// get the last one. The views point at string literals, so they stay valid after the call.
std::string_view pairing_status_sentence(std::string_view pairing_status) {
    if (pairing_status == "paired") return "Ombrel device paired. Waiting for the next sync payload.";
    if (pairing_status == "pairing") return "Pairing session active. Scan the QR payload from Ombrel.";
    if (pairing_status == "sync_error") return "Ombrel sync needs attention.";
    if (pairing_status == "sync_recent")
        return "Ombrel state synced recently through the native ORVEL OS pairing service.";
    return "ORVEL OS is ready to pair with Ombrel from this desktop.";
}

}  // namespace

// Combines the stored text with what the device rows show, in a fixed order: a stored failure
// wins, then an active device, then a running pairing session. A stored "paired" with no active
// device left therefore gives "ready_to_pair", as "paired" does not contain "pairing".
std::string derive_ombrel_pairing_status(std::string_view stored_status, bool any_active_device,
                                         bool last_sync_known) {
    // Trimming and lowering come first because the tests below are case-sensitive: " Sync_Failed "
    // becomes "sync_failed" and gives "sync_error".
    const auto status = lower_ascii(trim_unicode_whitespace(stored_status));
    // Matched as a substring and ahead of the device test, so a stored "sync_error" keeps showing
    // even with an active device until another status is saved.
    if (status.find("error") != std::string::npos || status.find("failed") != std::string::npos) return "sync_error";
    // The || binds tighter than the ?:, so either a known last sync or a stored "sync_recent" is
    // enough. An active device with neither is just "paired".
    if (any_active_device) return last_sync_known || status == "sync_recent" ? "sync_recent" : "paired";
    if (status.find("pairing") != std::string::npos) return "pairing";
    return "ready_to_pair";
}

// Writes one domain row for the current account, passing on the error if the authority cannot be
// had. With update set, an existing row takes the new texts; without it, an existing row is left
// alone and the call still succeeds. Both statements number their parameters alike, so the one
// argument list serves either; a change to the order must be made in both.
Status insert_ombrel_sync_domain(WorkspaceDatabase& db, const OmbrelSyncDomain& domain, bool update) {
    const auto authority = TRY(require_account_authority(db));
    return db.run(update ? "INSERT INTO ombrel_sync_domains (owner_account_ref, id, label, direction, status, "
                           "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, id) DO "
                           "UPDATE SET label = excluded.label, direction = excluded.direction, status = "
                           "excluded.status, description = excluded.description"
                         : "INSERT OR IGNORE INTO ombrel_sync_domains (owner_account_ref, id, label, direction, "
                           "status, description) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  authority.active_account_ref, domain.id, domain.label, domain.direction, domain.status,
                  domain.description);
}

// Brings an account up to the full set of default rows, and may be run any number of times. Each
// piece is checked on its own, so a run that stopped partway is completed by the next one.
Status ensure_ombrel_sync_defaults(WorkspaceDatabase& db) {
    const auto authority = TRY(read_current_account_authority(db));
    // Having no current account is not an error here: nothing is written and the caller carries
    // on.
    if (!authority) return {};
    const auto& account = authority->active_account_ref;
    const auto states = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_sync_state WHERE owner_account_ref = ?1 AND id = 'default'", account));
    // The count guard matters because save_ombrel_sync_state overwrites on conflict; without it
    // each setup would reset the stored state to the defaults.
    if (states == 0) TRY(save_ombrel_sync_state(db, default_ombrel_sync_state()));
    // Every command that sets the workspace up comes here: an INSERT OR IGNORE
    // waits for the write lock even when the row is there, so only a missing one is written.
    for (const auto& domain : default_ombrel_sync_domains())
        if (TRY(db.query_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM ombrel_sync_domains WHERE owner_account_ref = ?1 AND id = ?2", account,
                domain.id)) == 0)
            TRY(insert_ombrel_sync_domain(db, domain, false));
    const auto summaries = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_orvel_node_summary WHERE owner_account_ref = ?1", account));
    // Guarded in the same way, so an account that has a summary is not handed the empty one.
    if (summaries == 0) TRY(upsert_ombrel_orvel_node_summary(db, empty_orvel_node_memory()));
    return {};
}

// Returns a complete state even when rows are missing, and writes nothing: the derived status and
// the replaced texts below reach the table only if a caller saves the result.
Result<OmbrelSyncState> read_ombrel_sync_state(WorkspaceDatabase& db) {
    auto state = default_ombrel_sync_state();
    const auto authority = TRY(read_current_account_authority(db));
    // Without an account the plain defaults are the answer, and no sync table is queried.
    if (!authority) return state;
    auto statement = TRY(db.prepare_cached(
        "SELECT enabled, bridge_base_url, contract_id, companion_route, sync_mode, pairing_status, last_sync_at, "
        "synced_conversation_count, synced_receipt_count, last_peer_error_code, last_peer_error_message, "
        "last_peer_error_at, last_peer_error_device_id, status, updated_at FROM ombrel_sync_state "
        "WHERE owner_account_ref = ?1 AND id = 'default'"));
    TRY(statement.bind_all(authority->active_account_ref));
    if (TRY(statement.step())) {
        namespace column = account_columns;
        // Columns are read by position, so these indexes must follow the SELECT list above. An
        // integer other than 1 reads as disabled.
        state.enabled = TRY(column::integer(statement, 0)) == 1;
        state.bridge_base_url = TRY(column::optional_text(statement, 1));
        state.contract_id = TRY(column::text(statement, 2));
        state.companion_route = TRY(column::text(statement, 3));
        state.sync_mode = TRY(column::text(statement, 4));
        state.pairing_status = TRY(column::text(statement, 5));
        state.last_sync_at = TRY(column::optional_text(statement, 6));
        state.synced_conversation_count = TRY(column::integer(statement, 7));
        state.synced_receipt_count = TRY(column::integer(statement, 8));
        state.last_peer_error_code = TRY(column::optional_text(statement, 9));
        state.last_peer_error_message = TRY(column::optional_text(statement, 10));
        state.last_peer_error_at = TRY(column::optional_text(statement, 11));
        state.last_peer_error_device_id = TRY(column::optional_text(statement, 12));
        state.status = TRY(column::text(statement, 13));
        state.updated_at = TRY(column::text(statement, 14));
        state.domains.clear();
        state.orvel_node_memory = empty_orvel_node_memory();
    }
    // Ends the row read before the further queries, so the cached statement is not left in the
    // middle of a step.
    statement.reset();

    // Each list reads the authority again, so an account change midway gives
    // empty lists rather than another account's rows.
    const auto list_of_current_account = [&db](auto&& read) -> decltype(read(db, std::string_view())) {
        // The lambda's spelled-out return type lets a failed TRY, the bare {} and the reader's own
        // result all leave as the same Result type.
        const auto current = TRY(read_current_account_authority(db));
        if (!current) return {};
        return read(db, current->active_account_ref);
    };
    auto domains = TRY(list_of_current_account(read_ombrel_sync_domain_rows));
    // The fallback is all or nothing: no rows gives the eight built-in domains, but three stored
    // rows give just those three. Adding the missing ones is the work of
    // ensure_ombrel_sync_defaults.
    state.domains = domains.empty() ? default_ombrel_sync_domains() : std::move(domains);
    state.paired_devices = TRY(list_of_current_account(read_ombrel_device_rows));
    state.cursors = TRY(list_of_current_account(read_ombrel_sync_cursor_rows));
    state.imported_agents = TRY(read_ombrel_imported_agents(db));
    state.orvel_node_memory = TRY(read_ombrel_orvel_node_memory(db));
    state.export_receipts = TRY(read_ombrel_export_receipts(db));

    bool any_active_device = false;
    for (const auto& device : state.paired_devices)
        any_active_device = any_active_device || is_active_device_status(device.status);
    // Runs after the devices are loaded, as it needs their statuses. For example, a stored
    // "ready_to_pair" with one active device and a last sync time reads as "sync_recent".
    state.pairing_status =
        derive_ombrel_pairing_status(state.pairing_status, any_active_device, state.last_sync_at.has_value());
    // Contract ids and routes of earlier companion releases read as today's.
    if (trim_unicode_whitespace(state.contract_id).empty() || state.contract_id == "ombrel.companion.android_sync.v1" ||
        state.contract_id == "ombrel.desktop.continuation.v1")
        state.contract_id = "vaskerune.continuity.pairing.v1";
    // A blank route, such as one of spaces only, is replaced too; any other unknown route is kept
    // as stored.
    if (trim_unicode_whitespace(state.companion_route).empty() || state.companion_route == "/sync/state")
        state.companion_route = "/android/sync-contract";
    // Must follow the pairing status derivation, since the replacement sentence is chosen by it.
    // The match is case-sensitive and anywhere in the text, and the first hit ends the loop, so
    // the new sentence is not searched again.
    for (std::string_view placeholder : {"staged", "not configured", "placeholder"}) {
        if (state.status.find(placeholder) != std::string::npos) {
            state.status = std::string(pairing_status_sentence(state.pairing_status));
            break;
        }
    }
    return state;
}

// Inserts or fully overwrites the account's 'default' row. Every scalar comes from the given
// state, so a caller changing one field should start from a state it has read, or the others are
// lost.
Status save_ombrel_sync_state(WorkspaceDatabase& db, const OmbrelSyncState& state) {
    const auto authority = TRY(require_account_authority(db));
    auto statement = TRY(db.prepare_cached(
        "INSERT INTO ombrel_sync_state (owner_account_ref, id, enabled, bridge_base_url, contract_id, "
        "companion_route, sync_mode, pairing_status, last_sync_at, synced_conversation_count, synced_receipt_count, "
        "status, updated_at, last_peer_error_code, last_peer_error_message, last_peer_error_at, "
        "last_peer_error_device_id) VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16) ON CONFLICT (owner_account_ref, id) DO UPDATE SET enabled = excluded.enabled, "
        "bridge_base_url = excluded.bridge_base_url, contract_id = excluded.contract_id, "
        "companion_route = excluded.companion_route, sync_mode = excluded.sync_mode, "
        "pairing_status = excluded.pairing_status, last_sync_at = excluded.last_sync_at, "
        "synced_conversation_count = excluded.synced_conversation_count, "
        "synced_receipt_count = excluded.synced_receipt_count, status = excluded.status, "
        "updated_at = excluded.updated_at, last_peer_error_code = excluded.last_peer_error_code, "
        "last_peer_error_message = excluded.last_peer_error_message, "
        "last_peer_error_at = excluded.last_peer_error_at, "
        "last_peer_error_device_id = excluded.last_peer_error_device_id"));
    // Bound by position to ?1 through ?16. The status and update time come before the peer error
    // fields here, unlike in the SELECT of read_ombrel_sync_state, so the two orders must not be
    // copied from each other.
    TRY(statement.bind_all(authority.active_account_ref, state.enabled ? 1 : 0, state.bridge_base_url, state.contract_id,
                           state.companion_route, state.sync_mode, state.pairing_status, state.last_sync_at,
                           state.synced_conversation_count, state.synced_receipt_count, state.status,
                           state.updated_at, state.last_peer_error_code, state.last_peer_error_message,
                           state.last_peer_error_at, state.last_peer_error_device_id));
    TRY(statement.step());
    return {};
}

// Notes a finished sync without reading and rewriting the whole row. Repeating a call with the
// same time and no higher count changes nothing, not even updated_at.
Status record_ombrel_continuity_sync(WorkspaceDatabase& db, std::string_view account, std::string_view synced_at,
                                     std::optional<std::int64_t> conversations) {
    // No count given becomes 0, which the MAX below turns into keeping the stored one. With 5
    // stored, a count of 3 also leaves 5, while 8 raises it to 8.
    const std::int64_t counted = conversations.value_or(0);
    // IS NOT also holds when last_sync_at is still NULL, where <> would yield NULL and the first
    // sync would be skipped.
    TRY(db.run("UPDATE ombrel_sync_state SET last_sync_at = ?2, updated_at = ?2, synced_conversation_count = "
               "MAX(synced_conversation_count, ?3) WHERE owner_account_ref = ?1 AND id = 'default' AND "
               "(last_sync_at IS NOT ?2 OR synced_conversation_count < ?3)",
               account, synced_at, counted));
    // Zero changed rows can mean either that the row was already up to date or that there is none;
    // the count below tells the two apart.
    if (db.changes() > 0) return {};
    const auto stored = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_sync_state WHERE owner_account_ref = ?1 AND id = 'default'", account));
    if (stored > 0) return {};
    // No row yet (the account's defaults were never ensured): the first save makes it.
    auto state = TRY(read_ombrel_sync_state(db));
    // The pairing status was derived before this time was set, so with an active device "paired"
    // is what gets saved. The next read sees the sync time and gives "sync_recent".
    state.last_sync_at = std::string(synced_at);
    state.updated_at = std::string(synced_at);
    state.synced_conversation_count = std::max(state.synced_conversation_count, counted);
    return save_ombrel_sync_state(db, state);
}

// Keys come out in the order they are assigned, because ordered_json keeps insertion order; moving
// a line changes the resulting text.
nlohmann::ordered_json ombrel_sync_state_to_json(const OmbrelSyncState& state) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enabled"] = state.enabled;
    // Optional members are assigned even when they hold nothing, so their keys are present in
    // every state and a reader need not test for them.
    json["bridgeBaseUrl"] = json_or_null(state.bridge_base_url);
    json["contractId"] = state.contract_id;
    json["companionRoute"] = state.companion_route;
    json["syncMode"] = state.sync_mode;
    json["pairingStatus"] = state.pairing_status;
    json["lastSyncAt"] = json_or_null(state.last_sync_at);
    json["syncedConversationCount"] = state.synced_conversation_count;
    json["syncedReceiptCount"] = state.synced_receipt_count;
    json["domains"] = json_list(state.domains, OmbrelSyncDomain_to_json);
    json["pairedDevices"] = json_list(state.paired_devices, OmbrelDevice_to_json);
    json["cursors"] = json_list(state.cursors, OmbrelSyncCursor_to_json);
    json["importedAgents"] = json_list(state.imported_agents, OmbrelImportedAgent_to_json);
    json["orvelNodeMemory"] = OmbrelOrvelNodeMemory_to_json(state.orvel_node_memory);
    json["exportReceipts"] = json_list(state.export_receipts, OmbrelExportReceipt_to_json);
    json["lastPeerErrorCode"] = json_or_null(state.last_peer_error_code);
    json["lastPeerErrorMessage"] = json_or_null(state.last_peer_error_message);
    json["lastPeerErrorAt"] = json_or_null(state.last_peer_error_at);
    json["lastPeerErrorDeviceId"] = json_or_null(state.last_peer_error_device_id);
    json["status"] = state.status;
    json["updatedAt"] = state.updated_at;
    return json;
}

}  // namespace orvel
