#include "ombrel/bridges/memory_continuity_export.h"

#include "core/database.h"
#include "memory/memory_continuity_commands.h"
#include "memory/session/captured_memory_services.h"
#include "ombrel/continuity_bridges.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/projection/continuity_projection_gate.h"
#include "platform/credential_store.h"

namespace orvel {

namespace memory_continuity_export {

struct StreamHead {
    std::int64_t sequence = 0;
    std::optional<std::string> content_hash;
};

Result<StreamHead> read_stream_head(WorkspaceDatabase& db, std::string_view account_ref, std::string_view stream_id) {
    StreamHead head;
    head.sequence = TRY(read_last_continuity_stream_sequence(db, stream_id));
    if (head.sequence > 0)
        head.content_hash = TRY(db.query_optional(
            "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 "
            "AND stream_sequence = ?3",
            [](const db::Statement& row) { return row.column_text(0); }, account_ref, stream_id, head.sequence));
    return head;
}

// The memory layer's envelope as the ledger reads it back from its written form.
Result<ContinuityEventEnvelope> ledger_form(const MemoryContinuityEnvelope& signed_envelope) {
    const auto text =
        TRY(ContinuityEventEnvelope_to_json_string(memory_continuity_envelope_to_continuity_event(signed_envelope)));
    auto envelope = ContinuityEventEnvelope_deserialize_from_str(text);
    if (!envelope) return fail("unable to project canonical memory event: " + envelope.error());
    return std::move(*envelope);
}

Result<std::int64_t> append_pending_events(WorkspaceDatabase& db, MemoryCommandState& bridge,
                                           OsKeyringKeyStore& data_keys, const OmbrelInstallationIdentity& identity,
                                           const InstallationSigningKey& key,
                                           const std::vector<MemoryContinuityEvent>& pending,
                                           std::string_view account_ref, std::string_view stream_id,
                                           const Clock& clock) {
    auto head = TRY(read_stream_head(db, account_ref, stream_id));
    std::int64_t appended = 0;
    for (const auto& event : pending) {
        if (event.source_device_id != identity.device_id) continue;
        if (TRY(read_continuity_event_content_hash(db, event.event_id))) continue;
        MemoryContinuitySigningContext context{.account_ref = std::string(account_ref),
                                               .stream_id = std::string(stream_id),
                                               .stream_sequence = head.sequence + 1,
                                               .runtime_id = identity.runtime_id,
                                               .correlation_id = event.entity_id,
                                               .causation_id = event.event_id,
                                               .previous_event_hash = head.content_hash};
        // The ledger keeps one event per stream position, so the bridge needs none of
        // the memory command's own guard against signing a position twice.
        const auto signed_envelope =
            TRY(with_captured_memory_account(bridge, account_ref, [&](ActiveMemorySession& session) {
                return sign_stored_memory_continuity_event(session.store, event.event_id, context, session.account_ref,
                                                           identity.public_key.key_id, key.seed());
            }));
        const auto envelope = TRY(ledger_form(signed_envelope));
        if (TRY(compute_continuity_event_content_hash(envelope)) != envelope.integrity.content_hash)
            return fail("canonical memory event hash is not continuity-compatible");
        const auto now = now_rfc3339_utc(clock);
        TRY(insert_continuity_ledger_event(db, data_keys, envelope, now));
        if (const auto conflict = TRY(apply_continuity_event_projection(db, data_keys, envelope)))
            TRY(upsert_continuity_conflict(db, data_keys, *conflict, now));
        head = StreamHead{envelope.stream_sequence, envelope.integrity.content_hash};
        ++appended;
    }
    return appended;
}

}  // namespace memory_continuity_export

Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, MemoryCommandState* bridge,
                                                          LocalContinuityAppendKeys keys,
                                                          const AccountAuthority& authority, const Clock& clock) {
    TRY(require_unchanged_account_authority(db, authority));
    if (!bridge) return 0;
    const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
    const auto key = TRY(with_installation_signing_key(identity, keys.signing_keys));
    TRY(require_unchanged_account_authority(db, authority));
    const auto& account_ref = authority.active_account_ref;
    auto pending = read_memory_continuity_events_for_account(*bridge, account_ref);
    if (!pending) {
        // Nobody's memory is open: nothing can be pending for the phone.
        if (pending.error().find("no active authenticated Vaskerune account") != std::string::npos) return 0;
        return fail(pending.error());
    }
    if (pending->empty()) return 0;
    const auto stream_id = TRY(derive_memory_continuity_stream_id(account_ref, identity.device_id));

    auto transaction = db::Transaction::immediate(db);
    if (!transaction) return fail("Unable to begin memory continuity materialization: " + transaction.error());
    // Any failure below drops the transaction, which rolls the whole run back.
    const auto appended = TRY(memory_continuity_export::append_pending_events(
        db, *bridge, keys.data_keys, identity, key, *pending, account_ref, stream_id, clock));
    TRY(require_unchanged_account_authority(db, authority));
    if (auto committed = transaction->commit(); !committed) {
        (void)transaction->rollback();
        return fail("Unable to commit memory continuity materialization: " + committed.error());
    }
    return appended;
}

Result<std::int64_t> materialize_memory_continuity_events(WorkspaceDatabase& db, const AccountAuthority& authority) {
    const auto bridge = installed_memory_continuity_bridge();
    const auto credentials = platform::credential_store();
    ContinuityDataKeyStore data_keys(credentials);
    InstallationSigningKeyStore signing_keys(*credentials);
    return materialize_memory_continuity_events(db, bridge.get(), {data_keys, signing_keys}, authority);
}

ContinuityMaterialiser memory_continuity_materialiser() {
    return [](WorkspaceDatabase& db, const AccountAuthority& authority) -> Status {
        TRY(materialize_memory_continuity_events(db, authority));
        return {};
    };
}

}  // namespace orvel
