/*
 * Decides for each entity whether an incoming continuity event replaces the stored head, and
 * passes winners on to the read model of their domain. After the account check, the stored head
 * and the event go through decide_continuity_head, which yields a winner and usually the name of
 * the rule that chose it. A named rule becomes a conflict receipt, which is returned to the caller
 * and not stored here. A loser stops there; a winner first replaces the head and is then
 * dispatched by domain.
 */
#include "ombrel/projection/continuity_projection_gate.h"

#include <algorithm>

#include "account/account_authority.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/projection/card_receipt_projections.h"
#include "ombrel/projection/continuity_project_projection.h"
#include "ombrel/projection/conversation_message_projection.h"
#include "ombrel/projection/inbound_schedule_projection.h"

namespace orvel {

namespace projection_gate {

// These names leave this code in the decision and in the receipt's rule, so renaming one changes
// what readers of receipts see.
constexpr std::string_view kTombstoneDominates = "tombstone-dominates";
constexpr std::string_view kHigherRevision = "higher-revision";
constexpr std::string_view kTiebreak = "hlc-origin-event-tiebreak";

// Byte order: std::string_view compares as unsigned char, a proper prefix smaller.
bool tiebreak_incoming_wins(const ContinuityEntityHead& stored, const ContinuityEventEnvelope& incoming) {
    // The first difference decides: wall time, then counter, then device id, then event id. Wall
    // times are compared as text, so "9" ranks above "10"; text order matches time order when all
    // are written in one fixed-width form.
    if (const auto c = std::string_view(incoming.hlc.wall_time).compare(stored.hlc_wall_time); c != 0) return c > 0;
    if (incoming.hlc.counter != stored.hlc_counter) return incoming.hlc.counter > stored.hlc_counter;
    if (const auto c = std::string_view(incoming.origin.device_id).compare(stored.origin_device_id); c != 0)
        return c > 0;
    // Equal ids do not count as greater, so a live event that arrives a second time loses to
    // itself.
    return std::string_view(incoming.event_id).compare(stored.event_id) > 0;
}

// Needs a decision whose rule is set, because the rule is dereferenced without a test.
ContinuityConflictReceipt build_receipt(const ContinuityEntityHead& stored, const ContinuityEventEnvelope& incoming,
                                        const ContinuityHeadDecision& decision) {
    // Sorting makes the candidate list independent of arrival order, while the conflict id is
    // built from the stored id followed by the incoming one. With "e2" stored and "e1" arriving,
    // the list is e1, e2 but the id is made from "entity:e2:e1".
    std::vector<std::string> candidates{stored.event_id, incoming.event_id};
    std::sort(candidates.begin(), candidates.end());
    return ContinuityConflictReceipt{
        .conflict_id = make_continuity_conflict_id(
            "projection", incoming.entity_id + ":" + stored.event_id + ":" + incoming.event_id),
        .kind = "projection",
        .entity_id = incoming.entity_id,
        .revision = std::max(stored.revision, incoming.revision),
        .candidate_event_ids = std::move(candidates),
        .winner_event_id = decision.incoming_wins ? incoming.event_id : stored.event_id,
        .rule = *decision.rule,
        .retained = true,
        .detail = nlohmann::json{{"incomingEventId", incoming.event_id},
                                 {"existingEventId", stored.event_id},
                                 {"incomingWins", decision.incoming_wins}},
    };
}

// Heads are kept per account and entity, so the same entity id under two accounts has two separate
// heads. An empty result means this is the entity's first event.
Result<std::optional<ContinuityEntityHead>> read_head(WorkspaceDatabase& db, std::string_view account,
                                                      std::string_view entity_id) {
    return db.query_optional(
        "SELECT event_id, revision, tombstone, hlc_wall_time, hlc_counter, origin_device_id FROM "
        "ombrel_continuity_entities WHERE owner_account_ref = ?1 AND entity_id = ?2",
        [](const db::Statement& row) {
            return ContinuityEntityHead{row.column_text(0), row.column_int64(1), row.column_int64(2) != 0,
                                        row.column_text(3), row.column_int64(4), row.column_text(5)};
        },
        account, entity_id);
}

// Replaces the head without comparing revisions, so it may be called only after the event has won.
// The payload is sealed before the statement runs, and a sealing error leaves the head untouched.
// The updated_at value is the event's own time, not the local clock.
Status upsert_head(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account,
                   const ContinuityEventEnvelope& envelope) {
    auto binding = entity_payload_binding(envelope.entity_id, envelope.payload.domain, envelope.revision,
                                          envelope.origin.device_id);
    // The binding is built without the account, which has to be filled in before sealing.
    binding.account_ref = std::string(account);
    const nlohmann::json payload = ContinuityDomainEvent_to_json_value(envelope.payload);
    const auto sealed = TRY(seal_protected_continuity_json(data_keys, db, binding, payload));
    return db.run(
        "INSERT INTO ombrel_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, tombstone, "
        "hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, ?10, ?11) ON CONFLICT (owner_account_ref, entity_id) DO UPDATE SET domain = excluded.domain, "
        "event_id = excluded.event_id, revision = excluded.revision, tombstone = excluded.tombstone, hlc_wall_time = "
        "excluded.hlc_wall_time, hlc_counter = excluded.hlc_counter, origin_device_id = excluded.origin_device_id, "
        "payload_json = excluded.payload_json, updated_at = excluded.updated_at",
        account, envelope.entity_id, envelope.payload.domain, envelope.event_id, envelope.revision,
        envelope.tombstone ? 1 : 0, envelope.hlc.wall_time, envelope.hlc.counter, envelope.origin.device_id, sealed,
        envelope.occurred_at);
}

// Domains are matched by their exact text. Projects and schedules get no key store.
Status dispatch(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityEventEnvelope& envelope) {
    const auto& domain = envelope.payload.domain;
    if (domain == "cards") return project_card_event(db, data_keys, envelope);
    if (domain == "receipts") return project_receipt_event(db, data_keys, envelope);
    if (domain == "attachments") return project_attachment_event(db, data_keys, envelope);
    if (domain == "contacts.agents") return project_contact_agent_event(db, data_keys, envelope);
    if (domain == "conversations.messages") return project_conversation_message_event(db, data_keys, envelope);
    if (domain == "projects") return apply_continuity_project_event(db, envelope);
    if (domain == "schedules") return apply_inbound_schedule_continuity_event(db, envelope);
    // A domain without a read model is still a success: its head is stored, so later events of
    // that entity are ranked against it.
    return {};
}

}  // namespace projection_gate

// The order of the tests matters, since each one relies on the cases the earlier ones have taken
// out.
ContinuityHeadDecision decide_continuity_head(const ContinuityEntityHead& stored,
                                              const ContinuityEventEnvelope& incoming) {
    using namespace projection_gate;
    // A deletion wins a tie in revision, even over another deletion: tombstone 4 arriving over
    // tombstone 4 replaces it without a tiebreak.
    if (incoming.tombstone && incoming.revision >= stored.revision)
        return {true, std::string(kTombstoneDominates)};
    // Stored tombstone 4 holds against a live event of revision 4 or lower. A live event of
    // revision 5 passes on to the next test and wins, which brings the entity back and yields a
    // receipt.
    if (stored.tombstone && stored.revision >= incoming.revision) return {false, std::string(kTombstoneDominates)};
    if (incoming.revision != stored.revision) {
        const bool wins = incoming.revision > stored.revision;
        // A live event over a lower live head is a plain supersession.
        if (wins && !stored.tombstone && !incoming.tombstone) return {true, std::nullopt};
        return {wins, std::string(kHigherRevision)};
    }
    // Reached only by two live events of equal revision, since ties with a tombstone have returned
    // above.
    return {tiebreak_incoming_wins(stored, incoming), std::string(kTiebreak)};
}

Result<std::optional<ContinuityConflictReceipt>> apply_continuity_event_projection(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityEventEnvelope& envelope) {
    using namespace projection_gate;
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    const auto& account = authority.active_account_ref;

    std::optional<ContinuityConflictReceipt> receipt;
    if (const auto stored = TRY(read_head(db, account, envelope.entity_id))) {
        const auto decision = decide_continuity_head(*stored, envelope);
        // Must be built before upsert_head replaces the row that the stored values describe.
        if (decision.rule) receipt = build_receipt(*stored, envelope, decision);
        // A losing decision always names a rule, so the receipt is filled here.
        if (!decision.incoming_wins) return receipt;
    }
    // The head goes first, so if dispatch fails it is already written, and the caller's rollback
    // is what keeps head and read model in step.
    TRY(upsert_head(db, data_keys, account, envelope));
    TRY(dispatch(db, data_keys, envelope));
    return receipt;
}

}  // namespace orvel
