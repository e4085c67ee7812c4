/*
 * Keeps three tables in step with profile facts: an append-only event log, edges from agents to
 * facts, and one embedding per fact, provider and version. A stored fact record passes through
 * upsert_memory_profile_fact, which writes the edge, then the embedding, then the event, all
 * stamped with the record's own update time. Suppression lives in the event log alone: the current
 * set is folded from the logged events on each read, and a new event is planned against that same
 * history. Errors from the database go back to the caller through TRY.
 */
#include "memory/node/memory_node_store.h"

#include "core/column_types.h"
#include "core/time.h"
#include "memory/node/local_lexical_vector.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_text.h"

namespace orvel {

namespace {

// The first of the data member, the first evidence reference, or nothing.
std::optional<std::string> node_store_source_message_id(const MemoryRecord& record) {
    if (auto id = memory_data_text(record.data, "sourceMessageId")) return id;
    if (!record.provenance.evidence_refs.empty()) return record.provenance.evidence_refs.front();
    return std::nullopt;
}

}  // namespace

Status append_memory_node_event(db::Connection& connection, std::string_view event_type, std::string_view agent_id,
                                const std::optional<std::string>& conversation_id,
                                const std::optional<std::string>& message_id, const nlohmann::json& payload,
                                std::string_view redaction_level, std::string_view event_id,
                                std::string_view created_at) {
    // A repeated event id is no error: the insert is skipped and the call still succeeds, so a
    // caller can't tell a new event from a known one.
    return connection.run(
        "INSERT OR IGNORE INTO memory_node_events (event_id, event_type, agent_id, conversation_id, message_id, "
        "payload_json, redaction_level, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        event_id, event_type, agent_id, conversation_id, message_id, payload.dump(), redaction_level, created_at);
}

Result<std::string> upsert_profile_fact_edge(db::Connection& connection, std::string_view from_node_id,
                                             std::string_view to_node_id, const nlohmann::json& payload,
                                             std::string_view timestamp) {
    auto edge_id = profile_fact_edge_id(from_node_id, to_node_id);
    // Both time columns take ?6 on the first insert. On a conflict created_at is left out of the
    // update, so it keeps the time when the edge was first seen.
    TRY(connection.run(
        "INSERT INTO memory_node_edges (edge_id, edge_type, from_node_id, to_node_id, payload_json, created_at, "
        "updated_at, schema_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1) "
        "ON CONFLICT(edge_id) DO UPDATE SET payload_json = excluded.payload_json, updated_at = excluded.updated_at",
        edge_id, agent_recorded_profile_fact_edge, from_node_id, to_node_id, payload.dump(), timestamp));
    return edge_id;
}

Status upsert_profile_fact_embedding(db::Connection& connection, std::string_view source_node_id,
                                     std::string_view source_event_id, std::string_view source_key,
                                     std::string_view text, std::string_view timestamp) {
    const auto vector = build_local_lexical_vector(text);
    if (!vector) return {};
    const auto text_hash = sha256_hex_of_text(text);
    // Runs before the upsert and marks each row of this node that differs in provider, version or
    // text hash. When only the text changed, the current row is marked here and made valid again
    // below; a row from another provider or version stays stale, since the upsert doesn't reach
    // it.
    TRY(connection.run(
        "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2 "
        "WHERE source_node_id = ?1 AND (embedding_provider <> ?3 OR embedding_version <> ?4 OR text_hash <> ?5)",
        source_node_id, timestamp, local_lexical_vector_provider, local_lexical_vector_version, text_hash));
    // Covers the key as well as the text, so for key "city" and text "Oslo" it is the digest of
    // "city: Oslo", while text_hash covers "Oslo" alone.
    const auto label_hash = sha256_hex_of_text(std::string(source_key) + ": " + std::string(text));
    // The conflict target names the same three values that embedding_id is hashed from, so the id
    // needs no update. Clearing is_stale and invalidated_at here undoes the mark set by the
    // statement above.
    return connection.run(
        "INSERT INTO memory_node_embeddings (embedding_id, source_node_id, source_event_id, source_type, source_key, "
        "source_label_hash, text_hash, vector_json, dimension, embedding_provider, embedding_version, created_at, "
        "updated_at, redaction_level, is_stale, invalidated_at) "
        "VALUES (?1, ?2, ?3, 'ProfileFact', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, 'standard', 0, NULL) "
        "ON CONFLICT(source_node_id, embedding_provider, embedding_version) DO UPDATE SET "
        "source_event_id = excluded.source_event_id, source_key = excluded.source_key, "
        "source_label_hash = excluded.source_label_hash, text_hash = excluded.text_hash, "
        "vector_json = excluded.vector_json, dimension = excluded.dimension, updated_at = excluded.updated_at, "
        "redaction_level = 'standard', is_stale = 0, invalidated_at = NULL",
        profile_fact_embedding_id(source_node_id), source_node_id, source_event_id, source_key, label_hash, text_hash,
        lexical_vector_json(*vector), static_cast<std::int64_t>(vector->size()), local_lexical_vector_provider,
        local_lexical_vector_version, timestamp);
}

// A failed write ends the call before the next one. Running it again for the same record is
// harmless to the log: the edge and embedding are written over with equal content, and the event
// is ignored because it carries the record's own event id.
Status upsert_memory_profile_fact(db::Connection& connection, const MemoryRecord& record) {
    const auto key = TRY(parse_profile_fact_stable_id(record.memory_id));
    if (!key) return {};
    // A deleted fact only has its embeddings retired; its edge and events stay as they are and no
    // event is added. The is_stale = 0 condition keeps the first invalidation time when the
    // tombstone is handled again.
    if (record.tombstone)
        return connection.run(
            "UPDATE memory_node_embeddings SET is_stale = 1, invalidated_at = ?2, updated_at = ?2 "
            "WHERE source_node_id = ?1 AND is_stale = 0",
            record.memory_id, record.updated_at);

    // The structured value wins over the markdown. An empty string counts as a value, so the
    // markdown is used only when the member is absent or not a string.
    const auto fact_text = memory_data_text(record.data, "value").value_or(record.markdown);
    // Taken from the data member first, then from the provenance, then from the fixed default, so
    // the edge and the event have an agent to name in each case.
    std::string source_agent = memory_data_text(record.data, "sourceAgent")
                                   .value_or(record.provenance.origin_agent_id.value_or("quarn"));
    const auto message_id = node_store_source_message_id(record);
    // Absent project and message ids are written as JSON null, so the payload has the same members
    // for each record.
    const nlohmann::json edge_payload = {
        {"importedFromDeviceId", record.origin_device_id},
        {"projectId", record.project_id ? nlohmann::json(*record.project_id) : nlohmann::json(nullptr)},
        {"sourceMessageId", message_id ? nlohmann::json(*message_id) : nlohmann::json(nullptr)}};
    TRY(upsert_profile_fact_edge(connection, agent_node_id(source_agent), record.memory_id, edge_payload,
                                 record.updated_at));
    TRY(upsert_profile_fact_embedding(connection, record.memory_id, record.event_id, *key, fact_text,
                                      record.updated_at));
    const nlohmann::json event_payload = {{"classification", "standard"},
                                          {"importedFromDeviceId", record.origin_device_id},
                                          {"key", *key},
                                          {"memoryId", record.memory_id},
                                          {"sourceKind", record.provenance.source_kind}};
    return append_memory_node_event(connection, "profile.fact.updated", source_agent, record.thread_id, message_id,
                                    event_payload, "standard", record.event_id, record.updated_at);
}

Result<std::vector<ProfileFactSuppressionRow>> read_profile_fact_suppression_rows(db::Connection& connection) {
    // The sequence order matters: a suppress followed by a restore of one key must be folded in
    // the order in which they were logged. The column numbers below follow the SELECT list.
    return connection.query_all(
        "SELECT event_type, event_id, payload_json FROM memory_node_events "
        "WHERE event_type IN (?1, ?2) ORDER BY sequence",
        [](const db::Statement& row) -> Result<ProfileFactSuppressionRow> {
            using namespace account_columns;
            return ProfileFactSuppressionRow{TRY(text(row, 0)), TRY(text(row, 1)), TRY(text(row, 2))};
        },
        profile_fact_suppressed_event, profile_fact_unsuppressed_event);
}

Result<std::set<std::string, std::less<>>> read_profile_fact_suppressions(db::Connection& connection) {
    return fold_profile_fact_suppressions(TRY(read_profile_fact_suppression_rows(connection)));
}

Status append_profile_fact_suppression_event(db::Connection& connection,
                                             const ProfileFactSuppressionRequest& request) {
    // The plan depends on the whole history, so the read has to come before the append, with no
    // other suppression write in between.
    const auto history = TRY(read_profile_fact_suppression_rows(connection));
    const auto event = TRY(plan_profile_fact_suppression_event(request, history, system_clock()));
    // No planned event means that there is nothing to record, and the call succeeds without a
    // write.
    if (!event) return {};
    return append_memory_node_event(connection, event->event_type, event->agent_id, event->conversation_id,
                                    std::optional<std::string>(), event->payload, "metadata_only", event->event_id,
                                    event->created_at);
}

}  // namespace orvel
