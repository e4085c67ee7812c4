#pragma once
// The phone companion's sync status of the signed-in account, as the workspace
// snapshot shows it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelSyncState {
    bool enabled = false;
    std::optional<std::string> bridge_base_url;
    std::string contract_id;
    std::string companion_route;
    std::string sync_mode;
    std::string pairing_status;
    std::optional<std::string> last_sync_at;
    std::int64_t synced_conversation_count = 0;
    std::int64_t synced_receipt_count = 0;
    std::vector<OmbrelSyncDomain> domains;
    std::vector<OmbrelDevice> paired_devices;
    std::vector<OmbrelSyncCursor> cursors;
    std::vector<OmbrelImportedAgent> imported_agents;
    OmbrelOrvelNodeMemory orvel_node_memory;
    std::vector<OmbrelExportReceipt> export_receipts;
    std::optional<std::string> last_peer_error_code;
    std::optional<std::string> last_peer_error_message;
    std::optional<std::string> last_peer_error_at;
    std::optional<std::string> last_peer_error_device_id;
    std::string status;
    std::string updated_at;
    bool operator==(const OmbrelSyncState&) const = default;
};

// The status of a companion that was never paired.
OmbrelSyncState default_ombrel_sync_state();

// The eight sync domains offered to a phone, in their fixed order.
std::vector<OmbrelSyncDomain> default_ombrel_sync_domains();

// The empty node memory, stamped now.
OmbrelOrvelNodeMemory empty_orvel_node_memory();

// Gives the signed-in account its state row, the default domains and an empty
// node-memory summary where they are missing; a domain already stored keeps
// what the user made of it. Nobody signed in: nothing to do.
Status ensure_ombrel_sync_defaults(WorkspaceDatabase& db);

// "sync_error", "sync_recent", "paired", "pairing" or "ready_to_pair".
std::string derive_ombrel_pairing_status(std::string_view stored_status, bool any_active_device,
                                         bool last_sync_known);
// A domain of the signed-in account; without update an existing domain of the
// id is left as it is.
Status insert_ombrel_sync_domain(WorkspaceDatabase& db, const OmbrelSyncDomain& domain, bool update);

// The account's stored sync row ('default') with its domains (the defaults when
// it has none), devices, cursors, imported agents, node memory and latest export
// receipts, the pairing status derived from them, and the contract id, route and
// placeholder sentences of earlier releases replaced; the defaults when nobody is
// signed in or the account has no row. Reads only.
Result<OmbrelSyncState> read_ombrel_sync_state(WorkspaceDatabase& db);

// Inserts or replaces the signed-in account's 'default' row inside the caller's
// transaction. Leaves the stored peer callback URL as it is.
Status save_ombrel_sync_state(WorkspaceDatabase& db, const OmbrelSyncState& state);

// A continuity push or pull of a paired phone is a sync: its time becomes the
// last sync, and, when conversations are given, the synced conversation count
// rises to them (it never falls, as a legacy import keeps it too). Writes only
// when something changes; inside the caller's transaction when it has one.
Status record_ombrel_continuity_sync(WorkspaceDatabase& db, std::string_view account, std::string_view synced_at,
                                     std::optional<std::int64_t> conversations);

// Members in their declared order, the rows by their own encoders; the indented
// and value forms are written from it, the compact text by its writer beside it.
nlohmann::ordered_json ombrel_sync_state_to_json(const OmbrelSyncState& state);

}  // namespace orvel
