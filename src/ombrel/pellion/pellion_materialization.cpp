/*
 * Applies Pellion events pushed by a phone to the bridge tables, either straight from a push or
 * later from the ledger. A push is applied as one batch in a single transaction, with the account
 * authority checked before it begins and again before it commits. The catch-up reads the ledger
 * rows of each trusted session, opens and decodes them, and sends them one by one through the same
 * push path, so both ways obey the same rules. Refusals are told apart by their text, which
 * decides whether the catch-up goes on or stops.
 */
#include "ombrel/pellion/pellion_materialization.h"

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_reference.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_activation_intake.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_thread_binding_projection.h"
#include "ombrel/pellion/pellion_turn_intake.h"

namespace orvel {

namespace {

// Refusals a later event may cure (a bind, an activation receipt, a new upsert):
// the catch-up leaves such an event for its next run.
constexpr std::array<std::string_view, 5> kCurableFragments{
    "has no ORVEL-owned session",
    "missing a current thread binding",
    "missing its activation",
    "activation is stale or rejected",
    "binding is stale for the current account or trust",
};

// Replays that later changes made stale. A push still answers them with the
// refusal, but the catch-up, which runs at start-up and after every push, must
// not stop on them for ever.
constexpr std::array<std::string_view, 2> kStaleReplayFragments{
    "Pellion request replay is already terminal with state",
    "Pellion activation does not match the current account generation and trust",
};

// Not contains_any: the unity batch holds another of that name, which took the calls.
bool contains_any_fragment(std::string_view text, std::span<const std::string_view> fragments) {
    // A plain, case-sensitive substring search: rewording one of these refusals where it is raised
    // changes how the catch-up treats it.
    for (auto fragment : fragments)
        if (text.find(fragment) != std::string_view::npos) return true;
    return false;
}

// Returns how many turns were queued. Thread and activation events add 0; only a turn request can
// add to the count.
Result<int> apply_envelope(WorkspaceDatabase& db, const PellionMaterialization& context,
                           const AccountAuthority& authority, const TrustedPellionSession& session,
                           const ContinuityEventEnvelope& envelope, const PellionEventAuthor* announcer) {
    // The contract comes first, so the steps below can rely on the fields it has checked.
    TRY(validate_pellion_continuity_payload(envelope));
    TRY(authorize_peer_pellion_event(envelope));
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    // The event must belong to the account that is active now and come from the very device whose
    // session was verified; being well formed is not enough.
    if (envelope.origin.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    if (envelope.origin.device_id != session.device_id)
        return fail("Pellion continuity event does not match the trusted device");
    const auto& type = envelope.payload.event_type;
    if (type == "pellion.thread.upserted" || type == "pellion.thread.tombstoned") {
        // Upsert and tombstone share one projection, told apart by the flag.
        TRY(project_pellion_thread_binding(db, envelope, authority, session, type == "pellion.thread.tombstoned",
                                           context.clock));
        return 0;
    }
    if (type == "pellion.activation.requested") {
        TRY(record_pellion_activation_request(db, context.data_keys, authority, session, envelope, context.clock));
        return 0;
    }
    // The announcer may be null and is handed on as it is.
    if (type == "pellion.turn.requested")
        return record_pellion_remote_turn_request(db, context.data_keys, authority, session, envelope, context.clock,
                                                  announcer);
    // The peer rule admits no other type; nothing else is ever applied.
    return fail("Continuity peer push cannot author ORVEL-owned Pellion receipts or lifecycle status");
}

}  // namespace

Result<int> materialize_pellion_continuity_event(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                 const AccountAuthority& authority,
                                                 const VerifiedPeerSession& verified,
                                                 std::span<const ContinuityEventEnvelope> envelopes) {
    // Checked here to refuse early, and again before the commit, because the authority could
    // change while the events are applied.
    TRY(require_unchanged_account_authority(db, authority));
    const auto session = TRY(require_trusted_pellion_session(db, authority, verified, context.clock));
    // The author holds references to the authority and to parts of the context, so it is built per
    // call and must not outlive it.
    std::optional<PellionEventAuthor> announcer;
    if (context.announcer)
        announcer.emplace(PellionEventAuthor{authority, context.announcer->identity, context.announcer->signing_key,
                                             context.data_keys, context.clock});

    // Immediate: a deferred batch that read first would fail at its first write
    // whenever another connection committed in between.
    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin Pellion continuity projection: " + transaction.error());
    // Counts turns over the whole batch; it is returned only after the commit has succeeded.
    int queued = 0;
    for (const auto& envelope : envelopes) {
        // A push may mix domains, and events of the others are passed over without an error.
        if (envelope.payload.domain != "pellion") continue;
        // The first refusal leaves the function before the commit, so a batch is applied as a
        // whole or not at all.
        queued += TRY(apply_envelope(db, context, authority, session, envelope, announcer ? &*announcer : nullptr));
    }
    // Still inside the transaction: if the authority has changed since the first check, the commit
    // is never reached.
    TRY(require_unchanged_account_authority(db, authority));
    // The result of the rollback is dropped on purpose, so the caller sees the commit error that
    // caused it.
    if (auto committed = transaction->commit(); !committed) {
        (void)transaction->rollback();
        return fail("Unable to commit Pellion continuity projection: " + committed.error());
    }
    return queued;
}

Result<int> materialize_pending_pellion_ledger_events(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                      const AccountAuthority& authority,
                                                      const VerifiedPeerSession& verified) {
    // Views the one session as a span of length 1, so both forms share the same code.
    return materialize_pending_pellion_ledger_events(db, context, authority,
                                                     std::span<const VerifiedPeerSession>(&verified, 1));
}

Result<int> materialize_pending_pellion_ledger_events(WorkspaceDatabase& db, const PellionMaterialization& context,
                                                      const AccountAuthority& authority,
                                                      std::span<const VerifiedPeerSession> sessions) {
    // Needed for the branch below as well: with no sessions, trusted would be 0 while no refusal
    // had been recorded to return.
    if (sessions.empty()) return 0;
    // A session refused ends the catch-up with its refusal, after the sessions before it.
    std::size_t trusted = 0;
    // Kept until the end, so the sessions before the refused one still get their events applied.
    std::optional<std::string> refused;
    nlohmann::json wanted = nlohmann::json::array();
    for (; trusted < sessions.size(); ++trusted) {
        // Sessions are tested in order and the first refusal ends the loop, so trusted is both a
        // count and the end of the usable prefix.
        auto session = require_trusted_pellion_session(db, authority, sessions[trusted], context.clock);
        if (!session) {
            refused = std::move(session).error();
            break;
        }
        // Each entry is a pair of device id and issue time. Its place in the array equals the
        // session's index, which the query returns as the key.
        wanted.push_back(nlohmann::json::array({session->device_id, session->issued_at}));
    }
    // Refused at the first session, so there is nothing to read.
    if (trusted == 0) return std::unexpected(std::move(*refused));
    struct Row {
        std::size_t session = 0;
        std::string event_id;
        std::int64_t revision = 0;
        std::string source_device_id, envelope_json;
    };
    // Each session's rows through the index of the phone's Pellion events, in the
    // sessions' order: the ledger's other rows, however many, are never read.
    // Received times and the issue times are compared as instants.
    const auto rows = TRY(db.query_all(
        "SELECT s.key, l.event_id, l.revision, l.source_device_id, l.envelope_json FROM json_each(?2) AS s "
        "CROSS JOIN ombrel_continuity_ledger AS l WHERE l.owner_account_ref=?1 AND l.entity_type='pellion' "
        "AND l.origin_product='ombrel' AND l.source_device_id=s.value->>0 "
        "AND julianday(l.received_at)>=julianday(s.value->>1) "
        "ORDER BY s.key ASC, l.received_at ASC, l.stream_sequence ASC, l.event_id ASC",
        [](const db::Statement& row) {
            // Filled by position, in the column order of the SELECT. The key of the JSON array
            // becomes the index into sessions.
            return Row{static_cast<std::size_t>(row.column_int64(0)), row.column_text(1), row.column_int64(2),
                       row.column_text(3), row.column_text(4)};
        },
        authority.active_account_ref, wanted.dump()));

    // Counts queued turns, not rows, so a run that applies only thread events returns 0.
    int total = 0;
    std::size_t next = 0;
    for (std::size_t index = 0; index < trusted; ++index) {
        // The rows are sorted by session, so one cursor serves all sessions. With rows for
        // sessions 0, 0 and 2, index 0 takes two, index 1 takes none and index 2 takes the last.
        for (; next < rows.size() && rows[next].session == index; ++next) {
            const auto& row = rows[next];
            // Names the envelope column, with the revision and device of the same row, because
            // that is the sealed field being opened.
            auto binding = ledger_field_binding(row.event_id, "pellion", row.revision, row.source_device_id, "envelope");
            binding.account_ref = authority.active_account_ref;
            const auto text = TRY(open_protected_continuity_field(context.data_keys, db, binding, row.envelope_json));
            auto envelope = ContinuityEventEnvelope_deserialize_from_str(text);
            // A row that cannot be opened or decoded stops the whole catch-up; only refusals from
            // applying an event can be passed over.
            if (!envelope) return fail("Unable to decode Pellion continuity ledger event: " + envelope.error());
            // One event per call means one transaction per event: a refusal undoes nothing that
            // was applied before it, and the session is verified anew each time.
            auto applied = materialize_pellion_continuity_event(db, context, authority, sessions[index],
                                                                std::span<const ContinuityEventEnvelope>(&*envelope, 1));
            if (applied) {
                total += *applied;
                continue;
            }
            // Both kinds are passed over. Nothing here marks a row as done, so the next run offers
            // it again, along with those already applied.
            if (contains_any_fragment(applied.error(), kCurableFragments) ||
                contains_any_fragment(applied.error(), kStaleReplayFragments))
                continue;
            // Any other refusal ends the run. Events committed earlier stay applied, but their
            // count is not returned.
            return std::unexpected(std::move(applied).error());
        }
    }
    // Reported only after the earlier sessions have been worked through, and in place of their
    // total.
    if (refused) return std::unexpected(std::move(*refused));
    return total;
}

}  // namespace orvel
