/*
 * Walks a pushed batch in order and turns each "agent." event of the "contacts.agents" domain into
 * a stored change. An event passes the shared rules, then the account check, then the question
 * whether it is its entity's winner. Its agent id then picks the path: "quarn" goes through the
 * installed callbacks, and other ids become a row of ombrel_imported_agents. Both paths overlay
 * the event on what is stored, so a field the event lacks keeps its value. The first failure ends
 * the walk, and the account authority is checked once more after the last event.
 */
#include "ombrel/bridges/agents_continuity_import.h"

#include <algorithm>

#include "account/account_reference.h"
#include "core/canonical_json.h"
#include "core/database.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/bridges/agents_continuity_rules.h"
#include "ombrel/bridges/continuity_entity_winner.h"
#include "ombrel/ledger/pushed_event_domains.h"

namespace orvel {
namespace agents_import {

// Reads the current identity, overlays the texts the event carries and writes the whole identity
// back. A deletion is refused before the callbacks are looked at, so it fails even where none are
// installed, while a live event without callbacks succeeds and changes nothing.
Status apply_quarn(WorkspaceDatabase& db, const AccountAuthority& authority, const ContinuityEventEnvelope& event,
                   bool deleting, const std::optional<QuarnContinuityAccess>& quarn) {
    if (deleting) return fail("canonical Quarn identity cannot be tombstoned");
    if (!quarn) return {};
    auto identity = TRY(quarn->read_identity_on(db, authority));
    const auto& data = event.payload.data;
    // A missing or blank text leaves the field as it was read, so an event can replace a name,
    // avatar, voice or personality but not clear one. The values stored here are trimmed.
    if (auto text = read_trimmed_payload_text(data, "displayName")) identity.display_name = std::move(*text);
    if (auto text = read_trimmed_payload_text(data, "avatar")) identity.avatar = std::move(*text);
    if (auto text = read_trimmed_payload_text(data, "voice")) identity.voice = std::move(*text);
    if (auto text = read_trimmed_payload_text(data, "personality")) identity.personality = std::move(*text);
    return quarn->update_identity_on(db, authority, identity);
}

// Deletes the agent's row, or merges the event into it and inserts or updates it. Name, runtime
// and role each come from the event first and from the existing row second; runtime and role then
// have a default, name has none.
Status apply_imported_agent(WorkspaceDatabase& db, std::string_view account, const std::string& agent_id,
                            const ContinuityEventEnvelope& event, bool deleting) {
    // In SQL a DELETE that matches no row is not an error, so a deletion may name an agent that
    // was never imported here.
    if (deleting)
        return db.run("DELETE FROM ombrel_imported_agents WHERE owner_account_ref=?1 AND id=?2", account, agent_id);
    const auto existing = TRY(read_imported_agent(db, account, agent_id));
    const auto& data = event.payload.data;
    auto name = read_trimmed_payload_text(data, "displayName");
    if (!name && existing) name = existing->name;
    // The shared rules demand a displayName of agent.upserted only. An agent.customized carrying
    // just a voice passes them, and whether the agent exists is known only after the row is read,
    // so the refusal has to happen here.
    if (!name) return fail("agent.customized requires an existing agent or displayName");
    auto runtime = read_trimmed_payload_text(data, "runtimeId");
    if (!runtime) runtime = existing ? existing->runtime : "runtime.external";
    auto role = read_trimmed_payload_text(data, "relationship");
    if (!role) role = existing ? existing->role : "external";

    // Starting from the stored profile keeps keys this event does not mention. A stored text that
    // does not parse, or is not an object, is dropped and the profile is rebuilt from this event
    // alone.
    auto profile = nlohmann::json::object();
    if (existing)
        if (auto parsed = parse_json_strict(existing->profile_json); parsed && parsed->is_object())
            profile = std::move(*parsed);
    // The profile takes the values as sent, while the columns take them trimmed: a displayName of
    // " Ada " gives the name column "Ada" and the profile " Ada ". The defaults for runtime and
    // role are not put in the profile, and agentId and deleted are left out of it.
    for (const char* key : {"displayName", "avatar", "voice", "personality", "runtimeId", "relationship", "capabilities"})
        if (const auto found = data.find(key); found != data.end()) profile[key] = *found;

    // ?2 fills both id and slug on insert. On a conflict the slug, both markdown columns,
    // runtime_json and receipts_json stay as they are, because the update names only the columns
    // an event can change. updated_at is the time the event occurred, not the time of the import.
    // The conflict target needs a unique key on account and id.
    return db.run(
        "INSERT INTO ombrel_imported_agents (\n"
        "            owner_account_ref, id, slug, name, runtime, role, profile_json,\n"
        "            context_md, personality_md, runtime_json, receipts_json,\n"
        "            source_device_id, updated_at\n"
        "         ) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, '', '', '{}', '[]', ?7, ?8)\n"
        "         ON CONFLICT(owner_account_ref, id) DO UPDATE SET\n"
        "            name=excluded.name, runtime=excluded.runtime, role=excluded.role,\n"
        "            profile_json=excluded.profile_json,\n"
        "            source_device_id=excluded.source_device_id, updated_at=excluded.updated_at",
        account, agent_id, *name, *runtime, *role, TRY(canonical_json_text(profile)), event.origin.device_id,
        event.occurred_at);
}

}  // namespace agents_import

// Looks the agent up by account and id together, so one id under two accounts means two separate
// agents. No row gives an empty optional, which is distinct from a failed query.
Result<std::optional<ImportedAgentRow>> read_imported_agent(WorkspaceDatabase& db, std::string_view account_ref,
                                                            std::string_view agent_id) {
    return db.query_optional(
        "SELECT name, runtime, role, profile_json FROM ombrel_imported_agents\n"
        "             WHERE owner_account_ref=?1 AND id=?2",
        [](const db::Statement& row) {
            // The column numbers follow the SELECT list, which is also the field order of the
            // struct; all three must change together.
            return ImportedAgentRow{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3)};
        },
        account_ref, agent_id);
}

// A missing key, a value that is not a string and a blank string all give nullopt, so callers
// treat them alike as "not sent".
std::optional<std::string> read_trimmed_payload_text(const nlohmann::json& data, std::string_view key) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Applies the batch's agent events in the order given and stops at the first failure. The table is
// ensured before the loop, so this happens for a batch without agent events too.
Status import_agent_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                      const CapturedAccountAuthority& authority,
                                      const std::optional<QuarnContinuityAccess>& quarn) {
    TRY(ensure_agents_table(db));
    for (const auto& event : events) {
        // A batch may hold events of other domains; those are passed over, not refused.
        if (event.payload.domain != "contacts.agents" || !event.payload.event_type.starts_with("agent.")) continue;
        TRY(validate_continuity_agent_event(event));
        TRY(parse_account_authority_ref(event.origin.account_ref));
        // The account is compared before the winner question, so an event of another account fails
        // the import even if it would have lost. Without an active authority no agent event is
        // accepted.
        if (!authority.authority || event.origin.account_ref != authority.authority->active_account_ref)
            return fail("account_authority_denied: request belongs to another account");
        const auto& account = authority.authority->active_account_ref;
        // An event that is not its entity's winner is skipped without an error, so it cannot
        // overwrite what the winning event sets.
        if (!TRY(is_continuity_entity_winner(db, account, event))) continue;

        TRY(validate_continuity_agent_event(event));
        const auto agent_id = TRY(require_payload_agent_id(event.payload.data));
        // Both spellings of the entity id are accepted: for agent id "nova" the entity may be
        // "nova" or "agent.nova", but payload and envelope must use the same one.
        if (event.payload.entity_id != event.entity_id ||
            (event.entity_id != agent_id && event.entity_id != agent_entity_id(agent_id)))
            return fail("continuity agent identifiers do not match");
        if (event.tombstone && event.payload.event_type != "agent.deleted")
            return fail("continuity agent tombstone does not match eventType");
        const bool deleting = event.tombstone || event.payload.event_type == "agent.deleted";
        // The trimmed agentId decides, not the entity id, so an event for entity "agent.quarn"
        // with agentId "quarn" still reaches Quarn's identity and not the table.
        if (agent_id == "quarn")
            TRY(agents_import::apply_quarn(db, *authority.authority, event, deleting, quarn));
        else
            TRY(agents_import::apply_imported_agent(db, account, agent_id, event, deleting));
    }
    // The authority was captured before the writes above; if it has changed since, the failure
    // returned here fails the import after them.
    return ensure_account_authority_unchanged(db, authority);
}

// The agents' part of an accepted push, with the installed Quarn door; a push
// without agent events still ends in the authority check.
Status import_agent_continuity_events(const PushedEventBatch& batch) {
    // The callbacks are fetched once, so every event of the batch sees the same installation.
    return import_agent_continuity_events(batch.db, batch.events, batch.authority,
                                          installed_quarn_continuity_access());
}

}  // namespace orvel
