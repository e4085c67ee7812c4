/*
 * Carries memory events authored on this installation into the account's continuity ledger as
 * signed, hash-chained envelopes. A run checks the account, loads identity and key, reads the
 * stored mark and asks the memory store which positions after it are pending. These go through in
 * batches, each with its own memory session and immediate transaction, in which events are signed,
 * inserted and projected. The mark moves only when the last batch is complete, so an interrupted
 * run is repeated from the older position and the ledger lookup skips what already went in.
 */
#include "ombrel/bridges/memory_continuity_export.h"

#include <algorithm>
#include <span>

#include "core/database.h"
#include "memory/memory_continuity_commands.h"
#include "memory/session/captured_memory_services.h"
#include "ombrel/bridges/continuity_export_mark.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/projection/continuity_projection_gate.h"
#include "platform/credential_store.h"

namespace orvel {

namespace memory_continuity_export {

// The memory layer's envelope as the ledger reads it back from its written form.
Result<ContinuityEventEnvelope> ledger_form(const MemoryContinuityEnvelope& signed_envelope) {
    // Converted, written as JSON and parsed again, so that the hash check and the insert in
    // append_batch work on what a later reader would decode, not on the in-memory original.
    const auto text =
        TRY(ContinuityEventEnvelope_to_json_string(memory_continuity_envelope_to_continuity_event(signed_envelope)));
    auto envelope = ContinuityEventEnvelope_deserialize_from_str(text);
    if (!envelope) return fail("unable to project canonical memory event: " + envelope.error());
    return std::move(*envelope);
}

// Holds references only, so it must not outlive the call that built it;
// materialize_memory_continuity_events keeps everything it points to alive across all batches.
struct ExportRun {
    WorkspaceDatabase& db;
    MemoryCommandState& bridge;
    OsKeyringKeyStore& data_keys;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& key;
    const AccountAuthority& authority;
    const std::string& stream_id;
    const Clock& clock;
};

// Recognises the case by a piece of the error's wording. If that message is reworded, a run
// without an open memory session fails instead of answering 0.
bool is_no_session(const std::string& error) {
    return error.find("no active authenticated Vaskerune account") != std::string::npos;
}

struct BatchDone {
    std::int64_t appended = 0;
    // Counts skipped positions too, so it can exceed appended; the caller advances by this number.
    std::size_t handled = 0;  // positions looked at, from the first
};

// The events at the positions, in their order, appended in one immediate
// transaction, all of them or fewer where the batch ended sooner
// (should_end_continuity_batch); the mark goes with the batch that handles the
// last position of a run. The transaction begins once the memory account is
// entered: its authorization asks the credential store, and a writer kept out
// for that round trip, once a batch, would wait out most of every batch.
Result<BatchDone> append_batch(const ExportRun& run, std::span<const std::int64_t> positions,
                               const std::optional<std::pair<std::int64_t, std::string>>& mark_at) {
    auto& db = run.db;
    const auto& account_ref = run.authority.active_account_ref;
    BatchDone done;
    TRY(with_captured_memory_account(run.bridge, account_ref, [&](ActiveMemorySession& session) -> Status {
        auto transaction = db::Transaction::immediate(db);
        if (!transaction) return fail("Unable to begin memory continuity materialization: " + transaction.error());
        mark_continuity_batch_holding();
        // Any failure below drops the transaction, which rolls the batch back.
        auto head = TRY(read_continuity_stream_head(db, account_ref, run.stream_id));
        for (const auto position : positions) {
            // The first position is handled whatever the pause logic says. A batch that handled
            // none would leave the caller's loop at the same place for ever.
            if (done.handled > 0 && should_end_continuity_batch()) break;
            ++done.handled;
            const auto event = TRY(read_memory_continuity_event_at(session.store, position));
            // Events from another device are passed over but count as handled, because this stream
            // carries only what this device authored.
            if (event.source_device_id != run.identity.device_id) continue;
            // The positions were collected before this transaction began, and a repeated run may
            // offer old ones again. An event whose id the ledger already holds is skipped here,
            // under the write lock, so it cannot be appended twice.
            if (TRY(read_continuity_event_content_hash(db, event.event_id))) continue;
            // Chains the event to the one before it: with the head at sequence 7, this one is
            // signed as 8 and carries the hash of 7.
            MemoryContinuitySigningContext context{.account_ref = account_ref,
                                                   .stream_id = run.stream_id,
                                                   .stream_sequence = head.sequence + 1,
                                                   .runtime_id = run.identity.runtime_id,
                                                   .correlation_id = event.entity_id,
                                                   .causation_id = event.event_id,
                                                   .previous_event_hash = head.content_hash};
            // Signed as the memory command signs: one content per stream position.
            const auto signed_envelope = TRY(sign_memory_record_continuity_event(
                run.bridge, session, event, context, run.identity.public_key.key_id, run.key.seed()));
            const auto envelope = TRY(ledger_form(signed_envelope));
            // The hash signed by the memory layer must equal the one the ledger computes from its
            // own form. A mismatch fails before the insert and rolls back the whole batch,
            // including events already appended in it.
            if (TRY(compute_continuity_event_content_hash(envelope)) != envelope.integrity.content_hash)
                return fail("canonical memory event hash is not continuity-compatible");
            const auto now = now_rfc3339_utc(run.clock);
            TRY(insert_continuity_ledger_event(db, run.data_keys, envelope, now));
            if (const auto conflict = TRY(apply_continuity_event_projection(db, run.data_keys, envelope)))
                TRY(upsert_continuity_conflict(db, run.data_keys, *conflict, now));
            // Advanced in memory so the next event of the batch links to this one without another
            // read of the stream head.
            head = ContinuityStreamHead{envelope.stream_sequence, envelope.integrity.content_hash};
            ++done.appended;
        }
        // A batch that ended early writes no mark. If the last batch has 10 positions and stops
        // after 6, the caller sends the remaining 4 as a new last batch, and that one writes it.
        if (mark_at && done.handled == positions.size())
            TRY(write_continuity_export_mark(db, account_ref, run.stream_id, mark_at->first, mark_at->second,
                                             run.clock));
        // Last step before the commit: an account that changed while the batch ran makes it fail,
        // and nothing of the batch stays.
        TRY(require_unchanged_account_authority(db, run.authority));
        if (auto committed = transaction->commit(); !committed) {
            (void)transaction->rollback();
            // The rollback's own result is dropped so that the commit's error is the one reported.
            return fail("Unable to commit memory continuity materialization: " + committed.error());
        }
        return {};
    }));
    return done;
}

}  // namespace memory_continuity_export

Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, MemoryCommandState* bridge,
                                                          LocalContinuityAppendKeys keys,
                                                          const AccountAuthority& authority, const Clock& clock,
                                                          std::size_t batch_size) {
    using namespace memory_continuity_export;
    TRY(require_unchanged_account_authority(db, authority));
    // Without a memory bridge there is nothing to export. The account check above still comes
    // first, so a changed account is an error even then.
    if (!bridge) return 0;
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    const auto key = TRY(with_installation_signing_key(identity, keys.signing_keys));
    // Asked again because the account may have changed while the identity and signing key were
    // being loaded.
    TRY(require_unchanged_account_authority(db, authority));
    const auto& account_ref = authority.active_account_ref;
    // A stream id the contract refuses matters only once something is pending.
    const auto stream_id = derive_memory_continuity_stream_id(account_ref, identity.device_id);
    std::optional<ContinuityExportMark> mark;
    if (stream_id) mark = TRY(read_continuity_export_mark(db, account_ref, *stream_id));

    // What the store holds after the mark, and whether the mark still names its event.
    struct Window {
        MemoryContinuityWindow events;
        std::int64_t looked_at = 0;
    };
    auto window = with_captured_memory_account(*bridge, account_ref, [&](ActiveMemorySession& session)
                                                                         -> Result<Window> {
        std::int64_t looked_at = 0;
        // The position alone is not enough: a store that was reset may hold another event there.
        // Without a match looked_at stays 0 and the window covers the store from its start.
        if (mark && TRY(read_memory_event_id_at(session.store, mark->source_position)) == mark->source_event_id)
            looked_at = mark->source_position;
        return Window{TRY(read_memory_continuity_window(session.store, looked_at)), looked_at};
    });
    if (!window) {
        // Nobody's memory is open: nothing can be pending for the phone.
        if (is_no_session(window.error())) return 0;
        return fail(window.error());
    }
    // Nothing was stored since the mark. Returning here also means newest_event_id is read below
    // only when the window reports a newer event.
    if (window->events.newest_position <= window->looked_at) return 0;
    const std::pair<std::int64_t, std::string> newest{window->events.newest_position,
                                                      *window->events.newest_event_id};
    const auto& positions = window->events.pending_positions;
    if (positions.empty()) {
        // Newer events exist but none is pending, so the mark moves past them and the next run
        // need not look at them again.
        if (stream_id) TRY(commit_continuity_export_mark(db, authority, *stream_id, newest.first, newest.second, clock));
        return 0;
    }
    // The stream id error held back since its derivation is reported here, now that events are
    // waiting for that stream.
    if (!stream_id) return fail(stream_id.error());
    const ExportRun run{db, *bridge, keys.data_keys, identity, key, authority, *stream_id, clock};
    std::int64_t appended = 0;
    for (std::size_t begin = 0; begin < positions.size();) {
        if (begin > 0) TRY(pause_between_continuity_batches());
        // A batch size of 0 is taken as 1, and the final batch is cut to what is left: 25
        // positions in batches of 10 go as 10, 10 and 5, if none ends early.
        const auto count = std::min(std::max<std::size_t>(1, batch_size), positions.size() - begin);
        const bool last = begin + count == positions.size();
        const auto done = TRY(append_batch(run, std::span(positions).subspan(begin, count),
                                           last ? std::optional(newest) : std::nullopt));
        appended += done.appended;
        // Moves on by what was handled, not by count, so positions left over from a shortened
        // batch open the next one.
        begin += done.handled;
    }
    return appended;
}

Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, const AccountAuthority& authority) {
    const auto bridge = installed_memory_continuity_bridge();
    // Declared before the two key stores built on it, and therefore destroyed after them.
    const auto credentials = platform::credential_store();
    ContinuityDataKeyStore data_keys(credentials, true);
    InstallationSigningKeyStore signing_keys(*credentials);
    return materialize_memory_continuity_events(db, bridge.get(), {data_keys, signing_keys}, authority);
}

ContinuityMaterialiser memory_continuity_materialiser() {
    return [](WorkspaceDatabase& db, const AccountAuthority& authority) -> Status {
        // The number of appended events is dropped, since a materialiser reports only success or
        // failure.
        TRY(materialize_memory_continuity_events(db, authority));
        return {};
    };
}

}  // namespace orvel
