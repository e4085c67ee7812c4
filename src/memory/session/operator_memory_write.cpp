/*
 * Turns a user's edit into a complete memory record and hands it to the plain or the sealing store
 * write. The two write functions expect a session already obtained from a gate, while retrieval
 * and the legacy claim enter a gate themselves. Identity, device and cipher come from that session
 * and not from the mutation.
 */
#include "memory/session/operator_memory_write.h"

#include <fmt/format.h>

#include "core/ids.h"
#include "core/time.h"
#include "memory/store/memory_legacy_claim.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_record_view.h"
#include "memory/store/memory_retrieval.h"
#include "memory/store/memory_sensitive_records.h"

namespace orvel {

Result<MemoryWriteOutcome> apply_memory_record_mutation(ActiveMemorySession& session, MemoryRecordMutation mutation,
                                                        std::string_view now) {
    if (mutation.expected_revision < 0) return fail("memory expectedRevision cannot be negative");
    // Without an id a fresh one is made below, so no stored revision could match anything but 0.
    if (!mutation.memory_id && mutation.expected_revision != 0) return fail("new memory must use expectedRevision 0");
    const std::string memory_id = mutation.memory_id ? *mutation.memory_id
                                                     : fmt::format("memory.{}.{}", memory_kind_to_string(mutation.kind),
                                                                   new_uuid_v4_hex());
    std::string created_at(now);
    // An edit keeps the creation time of the stored record; only a record not found gets `now`. A
    // failed read ends the write instead of passing for a new record. The revision is not compared
    // here: expected_revision goes on to the store write.
    if (auto stored = TRY(read_memory_record_by_id(session.store, memory_id)))
        created_at = project_memory_record_view(std::move(*stored)).created_at;

    // An expected revision of 0 gives revision 1, and 4 gives 5.
    const std::int64_t revision = mutation.expected_revision + 1;
    MemoryRecord record;
    record.memory_id = memory_id;
    record.kind = mutation.kind;
    record.title = std::move(mutation.title);
    record.markdown = std::move(mutation.markdown);
    record.data = std::move(mutation.data);
    record.field_classification = mutation.field_classification;
    record.tags = std::move(mutation.tags);
    record.links = std::move(mutation.links);
    record.project_id = std::move(mutation.project_id);
    record.thread_id = std::move(mutation.thread_id);
    record.provenance = MemoryProvenance{std::string(operator_memory_source_kind), session.account_ref,
                                         std::string(canonical_memory_agent_id), session.owner.device_id,
                                         std::string(now), {}};
    record.confidence = mutation.confidence;
    record.fresh_until = std::move(mutation.fresh_until);
    record.assertion_state = mutation.assertion_state;
    record.correction_of = std::move(mutation.correction_of);
    record.revision = revision;
    record.tombstone = mutation.tombstone;
    // The revision is part of the clock, so two successive edits of one record in the same
    // millisecond still get different values.
    record.hlc = HybridLogicalClock{std::string(now), revision, session.owner.device_id};
    record.origin_device_id = session.owner.device_id;
    // New for each write, so repeating the same mutation gives another event id even when
    // memory_id stays the same.
    record.event_id = "event.memory." + new_uuid_v4_hex();
    record.created_at = std::move(created_at);
    record.updated_at = std::string(now);

    // The classification alone chooses the path; a sensitive record must not reach the plain write
    // below, which gets no cipher.
    if (record.field_classification == MemoryFieldClassification::sensitive)
        return write_sensitive_memory_record(session.store, mutation.expected_revision, std::move(record),
                                             *session.field_cipher);
    return write_memory_record_to_store(session.store, mutation.expected_revision, std::move(record));
}

Result<MemoryWriteOutcome> write_session_memory_record(ActiveMemorySession& session, MemoryRecordMutation mutation) {
    // The time is taken inside the gate here, unlike in write_memory_record.
    return apply_memory_record_mutation(session, std::move(mutation), now_rfc3339_utc_millis());
}

Result<MemoryRetrievalBundle> retrieve_memory_bundle(MemoryCommandState& state, MemoryRetrievalRequest request) {
    const auto now = now_rfc3339_utc_millis();
    return with_active_memory_session(state, [&](ActiveMemorySession& session) {
        return retrieve_canonical_memory_bundle(session.store, session.agent, std::move(request), now);
    });
}

Status claim_legacy_memory_for_account(MemoryCommandState& state, std::string_view account_ref) {
    std::error_code error;
    // No path or no regular file means there is nothing to claim, which is a success. With the
    // error_code overload a failed file check does not throw and also counts as no file.
    if (state.database_path.empty() || !std::filesystem::is_regular_file(state.database_path, error)) return {};
    return with_captured_memory_account(state, account_ref, [&](ActiveMemorySession& session) -> Status {
        // The old database is open only while this body runs, beside the session's own store.
        auto legacy = TRY(open_memory_database(state.database_path));
        return claim_legacy_memory_into_store(legacy, session.store, account_ref);
    });
}

}  // namespace orvel
