/*
 * Writes an older phone's whole payload into the account's tables, cleaning and redacting values
 * on the way. The entry point reads the stored sync state, updates it in memory, writes the
 * device, domains, cursors, agents, node memory, messages, projects and receipts in that order,
 * and saves the state last, once the receipts are counted. The helpers turn blank text into absent
 * values and pick fallback ids, which decide whether a repeated import meets the same row again.
 * The first error ends the run with earlier writes still pending in the caller's transaction.
 */
#include "ombrel/ledger/legacy_sync_payload_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "account/account_authority.h"
#include "account/account_reference.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/ledger/sync_import_redaction.h"
#include "ombrel/sync/ombrel_devices.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

constexpr std::string_view kImportedStatus =
    "Ombrel sync payload imported through the native ORVEL OS pairing service.";

// Absent, empty and blank text all come out as nullopt, so one value_or covers the three cases;
// other text comes back trimmed.
std::optional<std::string> given(const std::optional<std::string>& text) {
    return non_empty_trimmed(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// A member of a free-form record counts only when it is a JSON string with something besides white space.
std::optional<std::string> given_member(const nlohmann::json& record, std::initializer_list<std::string_view> names) {
    if (!record.is_object()) return std::nullopt;
    // The order of names is their priority, and a member of the wrong type or a blank one passes
    // the turn to the next: {"name": 7, "title": "Garden"} asked for name, then title, gives
    // "Garden".
    for (auto name : names) {
        const auto found = record.find(name);
        if (found == record.end() || !found->is_string()) continue;
        if (auto text = non_empty_trimmed(found->get_ref<const std::string&>())) return text;
    }
    return std::nullopt;
}

// An absent value becomes {}, so the JSON columns always get a document. A value that is present
// keeps its kind and need not be an object.
nlohmann::json redacted_or_empty(const std::optional<nlohmann::json>& value) {
    return value ? redact_sensitive_json(*value) : nlohmann::json::object();
}

// The rows written here re-read the authority each time, as the neighbouring
// upserts do: an account switch committed mid-import stops it.
Status require_row_owner(WorkspaceDatabase& db, std::string_view owner) {
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(owner));
    if (owner != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    return {};
}

// What the desktop keeps of a stored row whatever the phone reports: a revoked
// device stays revoked, its first pairing time stays, and the hashes the older
// phone authenticates with stay (the payload's copies are redacted or absent).
Status apply_device(WorkspaceDatabase& db, const OmbrelDeviceInput& input, std::string_view account_ref,
                    std::string_view now) {
    const auto label = given(input.label).value_or("Ombrel Android device");
    // Without an id the label decides it, so a phone that keeps its label meets the same row at
    // the next import.
    auto id = given(input.id).value_or("device-" + slugify_text(label));
    // A label that slugs to nothing leaves the bare prefix, which all such devices would share;
    // the random part keeps them apart, at the price of a new id at each import.
    if (id == "device-") id += new_uuid_v4_hex();
    OmbrelDeviceRecord device{std::string(account_ref),
                              id,
                              label,
                              given(input.platform).value_or("android"),
                              given(input.device_fingerprint_hash),
                              derive_ombrel_pairing_status(given(input.status).value_or(""), true, true),
                              std::string(now),
                              std::string(now),
                              redacted_or_empty(input.metadata)};
    struct Stored {
        std::optional<std::string> paired_at;
        std::string metadata;
    };
    // Looked up under the final id, so this has to follow the fallback above.
    const auto stored = TRY(db.query_optional(
        "SELECT paired_at, metadata_json FROM ombrel_devices WHERE owner_account_ref = ?1 AND id = ?2",
        [](const db::Statement& r) {
            return Stored{r.column_optional_text(0), r.column_text(1)};
        },
        device.account_ref, device.id));
    if (stored) {
        // The record was built with the import time as pairing time; that stands only for a new
        // device or a stored row that has none.
        if (stored->paired_at) device.paired_at = stored->paired_at;
        // Stored metadata that doesn't parse or isn't an object is passed over without failing the
        // import.
        const auto kept = parse_json_strict(stored->metadata);
        if (kept && kept->is_object()) {
            // The phone may send an array or a plain value as metadata; it gives way to an object
            // here, because members can't be set on it by name.
            if (!device.metadata.is_object()) device.metadata = nlohmann::json::object();
            for (const auto* member : {"tokenHash", "nonceHash"})
                if (kept->contains(member)) device.metadata[member] = kept->at(member);
        }
    }
    return upsert_ombrel_device(db, device, RevokedDeviceStatus::keep);
}

Status apply_cursor(WorkspaceDatabase& db, const OmbrelSyncCursorInput& input, std::string_view account_ref,
                    std::string_view now) {
    // Missing, zero and negative counts are all stored as 0: -3 becomes 0, 12 stays 12.
    const auto item_count = input.item_count && *input.item_count >= 1 ? *input.item_count : 0;
    const auto metadata = redacted_or_empty(input.metadata);
    // The statement below writes under the account passed in, so that account is compared with the
    // signed-in one right before it.
    TRY(require_row_owner(db, account_ref));
    // The slug of the domain id is part of the key, so two cursors whose domains slug alike share
    // a row and the later one wins. A blank cursor is stored as NULL and clears the earlier value.
    return db.run(
        "INSERT INTO ombrel_sync_cursors (owner_account_ref, domain_id, cursor, item_count, metadata_json, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, domain_id) DO UPDATE SET "
        "cursor = excluded.cursor, item_count = excluded.item_count, metadata_json = excluded.metadata_json, "
        "updated_at = excluded.updated_at",
        std::string(account_ref), slugify_text(input.domain_id), given(input.cursor), item_count,
        to_compact_json(metadata), std::string(now));
}

// Returns how many receipts the agent carried.
Result<std::int64_t> apply_agent(WorkspaceDatabase& db, const OmbrelImportedAgentInput& input, std::string_view now) {
    const auto name = std::string(trim_unicode_whitespace(input.name));
    const auto name_slug = slugify_text(name);
    // An agent without an id is recognised by its name's slug. If that is empty too, the id is
    // random and each import adds another row.
    const auto id = given(input.id).value_or("ombrel-agent-" + (name_slug.empty() ? new_uuid_v4_hex() : name_slug));
    // The slug is never empty: the phone's own is tried first, then the name, then the id, and
    // last a fixed word.
    auto slug = given(input.slug) ? slugify_text(*given(input.slug)) : std::string();
    if (slug.empty()) slug = name_slug;
    if (slug.empty()) slug = slugify_text(id);
    if (slug.empty()) slug = "agent";
    auto receipts = nlohmann::json::array();
    for (const auto& receipt : input.receipts.value_or(std::vector<nlohmann::json>{}))
        receipts.push_back(redact_sensitive_json(receipt));
    // The owner comes from the authority read here and not from the caller, so each agent is filed
    // under the account signed in at that moment.
    const auto authority = TRY(require_account_authority(db));
    // On a known id everything but the key is replaced, the receipts included; they aren't merged
    // with those stored before.
    TRY(db.run(
        "INSERT INTO ombrel_imported_agents (owner_account_ref, id, slug, name, runtime, role, profile_json, "
        "context_md, personality_md, runtime_json, receipts_json, source_device_id, updated_at) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT (owner_account_ref, id) DO UPDATE SET slug = "
        "excluded.slug, name = excluded.name, runtime = excluded.runtime, role = excluded.role, profile_json = "
        "excluded.profile_json, context_md = excluded.context_md, personality_md = excluded.personality_md, "
        "runtime_json = excluded.runtime_json, receipts_json = excluded.receipts_json, source_device_id = "
        "excluded.source_device_id, updated_at = excluded.updated_at",
        authority.active_account_ref, id, slug, name, given(input.runtime).value_or("Ombrel"),
        given(input.role).value_or("mobile_import"), to_compact_json(redacted_or_empty(input.profile)),
        redact_secret_lines(input.context_md.value_or("")), redact_secret_lines(input.personality_md.value_or("")),
        to_compact_json(redacted_or_empty(input.runtime_state)), to_compact_json(receipts),
        given(input.source_device_id), std::string(now)));
    return static_cast<std::int64_t>(receipts.size());
}

// Everything is normalised into local lists first and written afterwards, with one time as the
// default for all of it. Lists the payload leaves out count as empty.
Status apply_node_memory(WorkspaceDatabase& db, const OmbrelOrvelNodeMemoryInput& memory, std::string_view now) {
    std::vector<OmbrelOrvelNodeEvent> events;
    std::vector<OmbrelOrvelNodeNode> nodes;
    std::vector<OmbrelOrvelNodeEdge> edges;
    for (const auto& event : memory.events.value_or(std::vector<OmbrelOrvelNodeEventInput>{}))
        events.push_back(normalize_orvel_node_event(event, now));
    for (const auto& node : memory.nodes.value_or(std::vector<OmbrelOrvelNodeNodeInput>{}))
        nodes.push_back(normalize_orvel_node_graph_node(node, now));
    for (const auto& edge : memory.edges.value_or(std::vector<OmbrelOrvelNodeEdgeInput>{}))
        edges.push_back(normalize_orvel_node_edge(edge, now));
    OmbrelOrvelNodeMemory summary;
    // The summary row is written even when the phone sent no summary, then with empty text and {}.
    summary.summary_md = redact_secret_lines(memory.summary_md.value_or(""));
    summary.detailed = redacted_or_empty(memory.detailed);
    summary.updated_at = std::string(now);
    TRY(upsert_ombrel_orvel_node_summary(db, summary));
    for (const auto& event : events) TRY(upsert_ombrel_orvel_node_event(db, event));
    for (const auto& node : nodes) TRY(upsert_orvel_node_graph_node(db, node));
    for (const auto& edge : edges) TRY(upsert_orvel_node_edge(db, edge));
    return {};
}

// Projects are numbered from 1; the id slugs the label before it is redacted.
Status apply_project(WorkspaceDatabase& db, const nlohmann::json& project, std::int64_t position,
                     std::string_view now) {
    const auto label = given_member(project, {"name", "title", "label"}).value_or(fmt::format("Ombrel project {}", position));
    // With no id in the record the label stands in, so a renamed project becomes another node, and
    // a nameless one is tied to its place in the list: the third is filed under the slug of
    // "Ombrel project 3".
    const auto id = "ombrel-project-" + slugify_text(given_member(project, {"id"}).value_or(label));
    // The phone's whole record is kept inside the metadata, which is why redaction runs over the
    // finished object and not only over the summary.
    const nlohmann::json metadata{{"source", "ombrel_android_sync"},
                                  {"recordType", "project"},
                                  {"summary", given_member(project, {"summary"}).value_or("")},
                                  {"record", project}};
    return upsert_orvel_node_graph_node(
        db, {id, redact_secret_text(label), "project", redact_sensitive_json(metadata),
             given_member(project, {"updatedAt"}).value_or(std::string(now))});
}

}  // namespace

Status apply_ombrel_legacy_sync_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                        std::string_view account_ref, const Clock& clock) {
    // Read once, so all rows of one import carry the same time wherever the phone gave none.
    const auto now = now_rfc3339_utc(clock);
    auto state = TRY(read_ombrel_sync_state(db));

    state.enabled = true;
    // An absent address keeps the stored one, whereas an absent sync mode below resets the mode to
    // pull_only.
    if (auto url = given(payload.bridge_base_url)) state.bridge_base_url = std::move(url);
    state.sync_mode = given(payload.sync_mode).value_or("pull_only");
    // Taken before the payload's device is written.
    bool device_known = payload.device.has_value();
    // A device counts as known if the payload brings one or if an already paired one is still
    // active.
    for (const auto& device : state.paired_devices)
        if (is_active_device_status(device.status)) device_known = true;
    state.pairing_status = derive_ombrel_pairing_status(given(payload.pairing_status).value_or(""), device_known, true);
    state.last_sync_at = now;
    const auto messages = static_cast<std::int64_t>(payload.messages ? payload.messages->size() : 0);
    // The count never goes down and is never below the messages carried: 40 stored, 12 reported
    // and 15 messages give 40; with 10 stored they give 15.
    state.synced_conversation_count =
        std::max({state.synced_conversation_count, payload.conversation_count.value_or(messages), messages});
    // Shown to the user, so a pasted secret is redacted here too.
    state.status = redact_secret_text(given(payload.status).value_or(std::string(kImportedStatus)));
    state.updated_at = now;

    if (payload.device) TRY(apply_device(db, *payload.device, account_ref, now));
    for (const auto& domain : payload.domains.value_or(std::vector<OmbrelSyncDomain>{}))
        TRY(insert_ombrel_sync_domain(db, domain, true));
    for (const auto& cursor : payload.cursors.value_or(std::vector<OmbrelSyncCursorInput>{}))
        TRY(apply_cursor(db, cursor, account_ref, now));
    std::int64_t receipts = 0;
    for (const auto& agent : payload.agents.value_or(std::vector<OmbrelImportedAgentInput>{}))
        receipts += TRY(apply_agent(db, agent, now));
    if (payload.orvel_node_memory) TRY(apply_node_memory(db, *payload.orvel_node_memory, now));
    std::int64_t position = 0;
    for (const auto& message : payload.messages.value_or(std::vector<nlohmann::json>{}))
        TRY(upsert_ombrel_orvel_node_event(db, legacy_sync_item_to_node_event(message, "message", position++, now)));
    // Each list has its own numbering: messages and receipts start at 0, projects at 1 because
    // their number can show up in a label.
    position = 1;
    for (const auto& project : payload.projects.value_or(std::vector<nlohmann::json>{}))
        TRY(apply_project(db, project, position++, now));
    position = 0;
    for (const auto& receipt : payload.receipts.value_or(std::vector<nlohmann::json>{}))
        TRY(upsert_ombrel_orvel_node_event(db, legacy_sync_item_to_node_event(receipt, "receipt", position++, now)));
    receipts += static_cast<std::int64_t>(payload.receipts ? payload.receipts->size() : 0);
    // Receipts of the agents and of the payload itself are added up, then compared with the stored
    // count: 2 + 3 from agents and 4 from the payload make 9, and a stored 12 stays 12. Taking the
    // larger keeps a repeated import from counting twice.
    state.synced_receipt_count = std::max(state.synced_receipt_count, receipts);
    return save_ombrel_sync_state(db, state);
}

}  // namespace orvel
