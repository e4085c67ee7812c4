/*
 * Builds, seeds, reads and saves the companion sync state, whose rows are all scoped by
 * owner_account_ref. A read starts from the built-in defaults, overlays the account's main row,
 * loads the lists from their own tables, and then derives the pairing status and replaces outdated
 * values in memory. Saving covers the main row alone; domains and the node summary are seeded
 * separately, and the other lists are only read here. Damaged JSON in a stored column degrades to
 * an empty value, while a database error ends the whole read.
 */
#include "ombrel/ombrel_sync_state.h"

#include <tuple>

#include "account/account_authority.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel {

// The built-in catalogue serves both as the seed for an account's domain rows and as the fallback
// when the account has none. It keeps the order of the table below, whereas stored rows are read
// by label, so "Bridges / Plugins" comes last here but directly after "Agents" once read from the
// database.
nlohmann::ordered_json default_ombrel_sync_domains() {
    struct Domain {
        const char* id;
        const char* label;
        const char* direction;
        const char* status;
        const char* description;
    };
    // Seeding only inserts rows that are missing. A new entry here therefore reaches existing
    // accounts at the next seeding, but a changed label, status or description does not reach a
    // row that is already stored.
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
    auto list = nlohmann::ordered_json::array();
    // Each braced entry becomes a JSON object because all its elements are pairs that start with a
    // string; an element of another shape would turn the entry into an array.
    for (const auto& domain : domains)
        list.push_back({{"id", domain.id},
                        {"label", domain.label},
                        {"direction", domain.direction},
                        {"status", domain.status},
                        {"description", domain.description}});
    return list;
}

// Gives the memory document with every key present, so readers find empty lists rather than
// missing keys. It takes a fresh timestamp on each call, which makes two results differ in
// updatedAt.
nlohmann::ordered_json empty_orvel_node_memory() {
    return {{"summaryMd", ""},
            {"detailed", nlohmann::ordered_json::object()},
            {"events", nlohmann::ordered_json::array()},
            {"nodes", nlohmann::ordered_json::array()},
            {"edges", nlohmann::ordered_json::array()},
            {"updatedAt", now_rfc3339_utc()}};
}

// The same defaults serve three cases: a read without an account, a read for an account that has
// no main row, and the first row that seeding stores.
OmbrelSyncState default_ombrel_sync_state() {
    OmbrelSyncState state;
    state.enabled = true;
    state.contract_id = "vaskerune.continuity.pairing.v1";
    state.companion_route = "/android/sync-contract";
    state.sync_mode = "not_paired";
    state.pairing_status = "ready_to_pair";
    state.domains = default_ombrel_sync_domains();
    // One timestamp is shared by the state and its node memory. empty_orvel_node_memory takes its
    // own time, so its updatedAt is overwritten below to keep the two equal.
    const auto now = now_rfc3339_utc();
    state.orvel_node_memory = empty_orvel_node_memory();
    state.orvel_node_memory["updatedAt"] = now;
    state.status =
        "ORVEL OS is ready to pair and exchange signed continuity events with Ombrel from this desktop. Redacted "
        "Vault metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault "
        "grants, blob upload, and proactive delivery remain disabled.";
    state.updated_at = now;
    return state;
}

namespace {

// Stored JSON that no longer parses reads as an empty object.
nlohmann::ordered_json lenient_stored_json(const std::string& text) {
    // The fallback confines damage to one column: a row with broken metadata still appears with
    // its other fields. Only unparsable text is replaced, so valid JSON of another kind, such as
    // [1], passes through unchanged.
    auto parsed = parse_json_strict_ordered(text);
    return parsed ? std::move(*parsed) : nlohmann::ordered_json::object();
}

// Runs a query whose only parameter is the account, bound as ?1, and collects what the reader
// makes of each row in the query's order. No rows give an empty array rather than null, which lets
// callers test the result with empty().
template <class Reader>
Result<nlohmann::ordered_json> read_row_list(WorkspaceDatabase& db, std::string_view sql, std::string_view account_ref,
                                         Reader&& read) {
    auto rows = TRY(db.query_all(sql, std::forward<Reader>(read), account_ref));
    auto list = nlohmann::ordered_json::array();
    for (auto& row : rows) list.push_back(std::move(row));
    return list;
}

// Starts from the empty document and fills it in, so an account without a summary row still gets
// every key, with the current time as updatedAt. The three lists are loaded whether or not the
// summary exists.
Result<nlohmann::ordered_json> read_stored_node_memory(WorkspaceDatabase& db, std::string_view account_ref) {
    auto memory = empty_orvel_node_memory();
    const auto summary = TRY(db.query_optional(
        "SELECT summary_md, detailed_json, updated_at FROM ombrel_orvel_node_summary WHERE owner_account_ref = ?1 "
        "AND id = 'default'",
        [](const db::Statement& r) {
            // The columns are turned into owned values inside the reader, because the statement's
            // row is gone once the query has finished.
            return std::tuple{r.column_text(0), lenient_stored_json(r.column_text(1)), r.column_text(2)};
        },
        account_ref));
    if (summary) {
        memory["summaryMd"] = std::get<0>(*summary);
        memory["detailed"] = std::get<1>(*summary);
        memory["updatedAt"] = std::get<2>(*summary);
    }
    // Newest events come first, so the limit drops the oldest ones. The id settles ties between
    // equal times and keeps the cut at 1000 the same from one read to the next.
    memory["events"] = TRY(read_row_list(
        db,
        "SELECT id, occurred_at, event_type, title, body_md, metadata_json FROM ombrel_orvel_node_events WHERE "
        "owner_account_ref = ?1 ORDER BY occurred_at DESC, id ASC LIMIT 1000",
        account_ref, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},        {"occurredAt", r.column_text(1)},
                                          {"eventType", r.column_text(2)}, {"title", r.column_text(3)},
                                          {"bodyMd", r.column_text(4)},    {"metadata", lenient_stored_json(r.column_text(5))}};
        }));
    // Nodes are ordered by label, so the limit drops the labels that sort last, not the oldest
    // nodes. An edge in the list below can therefore name a node that is absent from this one.
    memory["nodes"] = TRY(read_row_list(
        db,
        "SELECT id, label, kind, metadata_json, updated_at FROM ombrel_orvel_node_nodes WHERE owner_account_ref = ?1 "
        "ORDER BY label ASC LIMIT 1000",
        account_ref, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},
                                          {"label", r.column_text(1)},
                                          {"kind", r.column_text(2)},
                                          {"metadata", lenient_stored_json(r.column_text(3))},
                                          {"updatedAt", r.column_text(4)}};
        }));
    memory["edges"] = TRY(read_row_list(
        db,
        "SELECT id, source_id, target_id, relation, metadata_json, updated_at FROM ombrel_orvel_node_edges WHERE "
        "owner_account_ref = ?1 ORDER BY relation ASC, id ASC LIMIT 1000",
        account_ref, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},       {"sourceId", r.column_text(1)},
                                          {"targetId", r.column_text(2)}, {"relation", r.column_text(3)},
                                          {"metadata", lenient_stored_json(r.column_text(4))},
                                          {"updatedAt", r.column_text(5)}};
        }));
    return memory;
}

// Stored text that is not exactly a JSON array of strings reads as an empty list.
nlohmann::ordered_json lenient_string_list(const std::string& text) {
    // The check is all or nothing: ["a", 1] reads as an empty list, not as ["a"]. Callers can rely
    // on each element being a string.
    auto parsed = parse_json_strict_ordered(text);
    if (!parsed || !parsed->is_array()) return nlohmann::ordered_json::array();
    for (const auto& element : *parsed)
        if (!element.is_string()) return nlohmann::ordered_json::array();
    return std::move(*parsed);
}

// This list has no row limit, so the agent count in the readiness summary covers all imported
// agents of the account. Receipts fall back to an empty array, unlike the profile and the runtime
// state, which fall back to an empty object.
Result<nlohmann::ordered_json> read_imported_agents(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_row_list(
        db,
        "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, receipts_json, "
        "source_device_id, updated_at FROM ombrel_imported_agents WHERE owner_account_ref = ?1 ORDER BY name ASC",
        account_ref, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},
                                          {"slug", r.column_text(1)},
                                          {"name", r.column_text(2)},
                                          {"runtime", r.column_text(3)},
                                          {"role", r.column_text(4)},
                                          {"profile", lenient_stored_json(r.column_text(5))},
                                          {"contextMd", r.column_text(6)},
                                          {"personalityMd", r.column_text(7)},
                                          {"runtimeState", lenient_stored_json(r.column_text(8))},
                                          {"receipts", lenient_string_list(r.column_text(9))},
                                          {"sourceDeviceId", json_or_null(r.column_optional_text(10))},
                                          {"updatedAt", r.column_text(11)}};
        });
}

// The descending order is part of the contract: build_ombrel_sync_readiness takes the first
// element as the latest export. Receipts beyond the newest 20 stay in the table but do not appear
// in the state.
Result<nlohmann::ordered_json> read_export_receipts(WorkspaceDatabase& db, std::string_view account_ref) {
    return read_row_list(
        db,
        "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, manifest_json, "
        "created_at FROM ombrel_export_receipts WHERE owner_account_ref = ?1 ORDER BY created_at DESC LIMIT 20",
        account_ref, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},
                                          {"exportRoot", r.column_text(1)},
                                          {"fileCount", r.column_int64(2)},
                                          {"agentCount", r.column_int64(3)},
                                          {"memoryEventCount", r.column_int64(4)},
                                          {"redactionPolicy", r.column_text(5)},
                                          {"manifest", lenient_stored_json(r.column_text(6))},
                                          {"createdAt", r.column_text(7)}};
        });
}

// Expects a status already derived by derive_ombrel_pairing_status. Any value not matched here,
// "ready_to_pair" included, gets the last sentence.
std::string_view pairing_status_sentence(std::string_view pairing_status) {
    if (pairing_status == "paired") return "Ombrel device paired. Waiting for the next sync payload.";
    if (pairing_status == "pairing") return "Pairing session active. Scan the QR payload from Ombrel.";
    if (pairing_status == "sync_error") return "Ombrel sync needs attention.";
    if (pairing_status == "sync_recent")
        return "Ombrel state synced recently through the native ORVEL OS pairing service.";
    return "ORVEL OS is ready to pair with Ombrel from this desktop.";
}

}  // namespace

// Only "revoked" makes a device inactive, with case and surrounding whitespace ignored, so "
// Revoked " is inactive while an empty or unknown status counts as active. A new status that
// should end a pairing has to be added here.
bool is_active_device_status(std::string_view status) {
    return lower_ascii(trim_unicode_whitespace(status)) != "revoked";
}

// The order of the tests sets the precedence: an error outranks an active device, and a device
// outranks a running pairing session. "Pairing_Failed" gives "sync_error" even with a device, and
// "pairing" with an active device gives "paired". A stored "paired" without an active device does
// not contain "pairing" and falls back to "ready_to_pair", so revoking the last device undoes the
// pairing status.
std::string derive_ombrel_pairing_status(std::string_view stored_status, bool any_active_device,
                                         bool last_sync_known) {
    const auto status = lower_ascii(trim_unicode_whitespace(stored_status));
    if (status.find("error") != std::string::npos || status.find("failed") != std::string::npos) return "sync_error";
    // The || binds tighter than the conditional, so either a known last sync or a stored
    // "sync_recent" is enough for the recent status.
    if (any_active_device) return last_sync_known || status == "sync_recent" ? "sync_recent" : "paired";
    if (status.find("pairing") != std::string::npos) return "pairing";
    return "ready_to_pair";
}

// With update set, an existing row takes the given label, direction, status and description.
// Without it the existing row stays as it is, which is what seeding needs to avoid undoing stored
// changes.
Status insert_ombrel_sync_domain(WorkspaceDatabase& db, std::string_view account_ref,
                                 const nlohmann::ordered_json& domain, bool update) {
    // A missing key is stored as an empty string. A key that holds something other than a string
    // makes value() throw instead of returning a failed Status, so the domain must be an object
    // with string fields.
    const auto text = [&domain](const char* key) { return domain.value(key, std::string()); };
    return db.run(update ? "INSERT INTO ombrel_sync_domains (owner_account_ref, id, label, direction, status, "
                           "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, id) DO "
                           "UPDATE SET label = excluded.label, direction = excluded.direction, status = "
                           "excluded.status, description = excluded.description"
                         : "INSERT OR IGNORE INTO ombrel_sync_domains (owner_account_ref, id, label, direction, "
                           "status, description) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  account_ref, text("id"), text("label"), text("direction"), text("status"), text("description"));
}

// Can be called repeatedly, since each part is written only where it is missing. It opens no
// transaction of its own: if a step fails, earlier rows remain unless the caller's transaction
// rolls them back, and a later call fills in the rest.
Status ensure_ombrel_sync_defaults(WorkspaceDatabase& db) {
    const auto authority = TRY(read_current_account_authority(db));
    // Without a current account there is no owner to store rows under, so this succeeds without
    // writing anything.
    if (!authority) return {};
    const auto& account = authority->active_account_ref;
    // The count guards the save, which is an upsert: without it every call would reset the
    // account's stored state to the defaults.
    const auto states = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_sync_state WHERE owner_account_ref = ?1 AND id = 'default'", account));
    if (states == 0) TRY(save_ombrel_sync_state(db, account, default_ombrel_sync_state()));
    for (const auto& domain : default_ombrel_sync_domains()) TRY(insert_ombrel_sync_domain(db, account, domain, false));
    const auto summaries = TRY(db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_orvel_node_summary WHERE owner_account_ref = ?1", account));
    if (summaries == 0) {
        const auto memory = empty_orvel_node_memory();
        TRY(db.run("INSERT INTO ombrel_orvel_node_summary (owner_account_ref, id, summary_md, detailed_json, "
                   "updated_at) VALUES (?1, 'default', ?2, ?3, ?4) ON CONFLICT (owner_account_ref, id) DO UPDATE SET "
                   "summary_md = excluded.summary_md, detailed_json = excluded.detailed_json, updated_at = "
                   "excluded.updated_at",
                   account, memory["summaryMd"].get<std::string>(), memory["detailed"].dump(),
                   memory["updatedAt"].get<std::string>()));
    }
    return {};
}

// Without an account the plain defaults are returned and no query runs. With one, the corrections
// at the end change only the returned copy; the stored row keeps its old values until someone
// saves the state.
Result<OmbrelSyncState> read_ombrel_sync_state(WorkspaceDatabase& db, const std::optional<std::string>& account_ref) {
    auto state = default_ombrel_sync_state();
    if (!account_ref) return state;
    auto statement = TRY(db.prepare_cached(
        "SELECT enabled, bridge_base_url, contract_id, companion_route, sync_mode, pairing_status, last_sync_at, "
        "synced_conversation_count, synced_receipt_count, status, updated_at, last_peer_error_code, "
        "last_peer_error_message, last_peer_error_at, last_peer_error_device_id FROM ombrel_sync_state "
        "WHERE owner_account_ref = ? AND id = 'default'"));
    TRY(statement.bind_all(*account_ref));
    // The column numbers follow the select list above, so a column added in the middle shifts all
    // later ones. If there is no row, the defaults stay in place and the account's lists are still
    // loaded below.
    if (TRY(statement.step())) {
        state.enabled = statement.column_int64(0) != 0;
        state.bridge_base_url = statement.column_optional_text(1);
        state.contract_id = statement.column_text(2);
        state.companion_route = statement.column_text(3);
        state.sync_mode = statement.column_text(4);
        state.pairing_status = statement.column_text(5);
        state.last_sync_at = statement.column_optional_text(6);
        state.synced_conversation_count = statement.column_int64(7);
        state.synced_receipt_count = statement.column_int64(8);
        state.status = statement.column_text(9);
        state.updated_at = statement.column_text(10);
        state.last_peer_error_code = statement.column_optional_text(11);
        state.last_peer_error_message = statement.column_optional_text(12);
        state.last_peer_error_at = statement.column_optional_text(13);
        state.last_peer_error_device_id = statement.column_optional_text(14);
    }
    (void)statement.reset();

    const auto& account = *account_ref;
    auto domains = TRY(read_row_list(
        db,
        "SELECT id, label, direction, status, description FROM ombrel_sync_domains WHERE owner_account_ref = ?1 "
        "ORDER BY label ASC",
        account, [](const db::Statement& r) {
            return nlohmann::ordered_json{{"id", r.column_text(0)},
                                          {"label", r.column_text(1)},
                                          {"direction", r.column_text(2)},
                                          {"status", r.column_text(3)},
                                          {"description", r.column_text(4)}};
        }));
    // The fallback applies only when no domain is stored at all. A single stored row is enough to
    // suppress it, and the catalogue's other entries are not merged in.
    state.domains = domains.empty() ? default_ombrel_sync_domains() : std::move(domains);
    // Revoked devices are listed as well; only the status derivation below sets them apart.
    // Devices never seen have a null last_seen_at, which SQLite sorts last in descending order.
    state.paired_devices = TRY(read_row_list(
        db,
        "SELECT id, label, platform, device_fingerprint_hash, status, paired_at, last_seen_at, metadata_json FROM "
        "ombrel_devices WHERE owner_account_ref = ?1 ORDER BY last_seen_at DESC, label ASC",
        account, [&account](const db::Statement& r) {
            return nlohmann::ordered_json{{"ownerAccountRef", account},
                                          {"id", r.column_text(0)},
                                          {"label", r.column_text(1)},
                                          {"platform", r.column_text(2)},
                                          {"deviceFingerprintHash", json_or_null(r.column_optional_text(3))},
                                          {"status", r.column_text(4)},
                                          {"pairedAt", json_or_null(r.column_optional_text(5))},
                                          {"lastSeenAt", json_or_null(r.column_optional_text(6))},
                                          {"metadata", lenient_stored_json(r.column_text(7))}};
        }));
    // The account is captured and added to each cursor, as for the devices above, because the
    // query filters by it but does not select it.
    state.cursors = TRY(read_row_list(
        db,
        "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ombrel_sync_cursors WHERE "
        "owner_account_ref = ?1 ORDER BY domain_id ASC",
        account, [&account](const db::Statement& r) {
            return nlohmann::ordered_json{{"ownerAccountRef", account},
                                          {"domainId", r.column_text(0)},
                                          {"cursor", json_or_null(r.column_optional_text(1))},
                                          {"itemCount", r.column_int64(2)},
                                          {"metadata", lenient_stored_json(r.column_text(3))},
                                          {"updatedAt", r.column_text(4)}};
        }));
    state.imported_agents = TRY(read_imported_agents(db, account));
    state.orvel_node_memory = TRY(read_stored_node_memory(db, account));
    state.export_receipts = TRY(read_export_receipts(db, account));

    bool any_active_device = false;
    for (const auto& device : state.paired_devices)
        any_active_device = any_active_device || is_active_device_status(device["status"].get<std::string>());
    // This must follow the loading of the main row and the devices, since it combines the stored
    // status, the device statuses and the last sync time. The sentence chosen further down depends
    // on its result.
    state.pairing_status =
        derive_ombrel_pairing_status(state.pairing_status, any_active_device, state.last_sync_at.has_value());
    // Contract ids and routes of earlier companion releases read as today's.
    if (trim_unicode_whitespace(state.contract_id).empty() || state.contract_id == "ombrel.companion.android_sync.v1" ||
        state.contract_id == "ombrel.desktop.continuation.v1")
        state.contract_id = "vaskerune.continuity.pairing.v1";
    if (trim_unicode_whitespace(state.companion_route).empty() || state.companion_route == "/sync/state")
        state.companion_route = "/android/sync-contract";
    // The status text is replaced if it contains one of these words anywhere, in exactly this
    // lowercase form. For example, "Sync staged" with an active device and no known sync becomes
    // the sentence for "paired". One match is enough, because the replacement discards the whole
    // text.
    for (std::string_view placeholder : {"staged", "not configured", "placeholder"}) {
        if (state.status.find(placeholder) != std::string::npos) {
            state.status = std::string(pairing_status_sentence(state.pairing_status));
            break;
        }
    }
    return state;
}

// Writes the main row only, so changes to the lists inside the state are not stored. The pairing
// status is saved as given: a state that was read and then saved stores the derived value, for
// example "paired" where the row held "pairing". Peer error fields left unset clear the stored
// ones.
Status save_ombrel_sync_state(WorkspaceDatabase& db, std::string_view account_ref, const OmbrelSyncState& state) {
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
    // The arguments must keep the order of ?1 to ?16. The id is the literal 'default' and takes no
    // parameter, so enabled is ?2 although it is the third column.
    TRY(statement.bind_all(account_ref, state.enabled ? 1 : 0, state.bridge_base_url, state.contract_id,
                           state.companion_route, state.sync_mode, state.pairing_status, state.last_sync_at,
                           state.synced_conversation_count, state.synced_receipt_count, state.status,
                           state.updated_at, state.last_peer_error_code, state.last_peer_error_message,
                           state.last_peer_error_at, state.last_peer_error_device_id));
    TRY(statement.step());
    return {};
}

// Keys keep the order in which they are assigned here, and the compact and pretty writers pass
// that order on. Unset optional values are written as null rather than left out, so the set of
// keys is the same for every state.
nlohmann::ordered_json ombrel_sync_state_to_json(const OmbrelSyncState& state) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enabled"] = state.enabled;
    json["bridgeBaseUrl"] = json_or_null(state.bridge_base_url);
    json["contractId"] = state.contract_id;
    json["companionRoute"] = state.companion_route;
    json["syncMode"] = state.sync_mode;
    json["pairingStatus"] = state.pairing_status;
    json["lastSyncAt"] = json_or_null(state.last_sync_at);
    json["syncedConversationCount"] = state.synced_conversation_count;
    json["syncedReceiptCount"] = state.synced_receipt_count;
    json["domains"] = state.domains;
    json["pairedDevices"] = state.paired_devices;
    json["cursors"] = state.cursors;
    json["importedAgents"] = state.imported_agents;
    json["orvelNodeMemory"] = state.orvel_node_memory;
    json["exportReceipts"] = state.export_receipts;
    json["lastPeerErrorCode"] = json_or_null(state.last_peer_error_code);
    json["lastPeerErrorMessage"] = json_or_null(state.last_peer_error_message);
    json["lastPeerErrorAt"] = json_or_null(state.last_peer_error_at);
    json["lastPeerErrorDeviceId"] = json_or_null(state.last_peer_error_device_id);
    json["status"] = state.status;
    json["updatedAt"] = state.updated_at;
    return json;
}

}  // namespace orvel
