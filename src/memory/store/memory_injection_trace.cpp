/*
 * Writes, reads and stores injection traces, the records of which memory facts were selected or
 * rejected for a request. A single field list drives everything: a template walks the trace and
 * calls a visitor for each field, and the three visitors produce JSON text, a JSON value or a
 * table of readers. Storing a trace goes through the value form and canonical text into a database
 * row. Reading the latest one takes that text back through the reader table. Key names and their
 * order are therefore decided in one place.
 */
#include "memory/store/memory_injection_trace.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

// Calls the visitor once per field, in declared order.
template <class Trace, class Visitor>
void visit_injection_trace_fields(Trace& t, Visitor& v) {
    // The trace is deduced as const for the two writers and as mutable for the reader table, so
    // this one list serves both directions. A visitor needs a method for each shape used here:
    // text, optional_text, flag, list, count, score and score_map. A list or map added here is
    // required on reading, so payloads stored without it would no longer parse. Renaming a key has
    // a similar effect on rows already written.
    v.text("traceId", t.trace_id);
    v.text("eventId", t.event_id);
    v.text("selectorVersion", t.selector_version);
    v.text("agentId", t.agent_id);
    v.text("agentName", t.agent_name);
    v.text("runtimeKind", t.runtime_kind);
    v.text("conversationId", t.conversation_id);
    // The only field that may be absent, hence its own visitor method.
    v.optional_text("sourceMessageId", t.source_message_id);
    v.text("projectId", t.project_id);
    v.text("currentRequestHash", t.current_request_hash);
    v.text("currentRequestLabel", t.current_request_label);
    v.flag("orvelNodeEnabled", t.orvel_node_enabled);
    v.text("providerSource", t.provider_source);
    v.flag("localOrvelEnabled", t.local_orvel_enabled);
    v.flag("honchoEnabled", t.honcho_enabled);
    v.text("honchoStatus", t.honcho_status);
    v.text("repositoryStatus", t.repository_status);
    v.flag("contextBoundaryActive", t.context_boundary_active);
    v.text("resetEpochId", t.reset_epoch_id);
    v.list("selectedFactIds", t.selected_fact_ids);
    v.list("rejectedCandidateIds", t.rejected_candidate_ids);
    v.list("selectedFactKeys", t.selected_fact_keys);
    v.list("selectedReasons", t.selected_reasons);
    v.list("selectedSourceAgents", t.selected_source_agents);
    v.list("rejectionReasons", t.rejection_reasons);
    v.count("selectedLocalFactsCount", t.selected_local_facts_count);
    v.count("selectedHonchoFactsCount", t.selected_honcho_facts_count);
    v.count("rejectedLocalCandidatesCount", t.rejected_local_candidates_count);
    v.count("rejectedHonchoCandidatesCount", t.rejected_honcho_candidates_count);
    v.count("resetSuppressedCandidatesCount", t.reset_suppressed_candidates_count);
    v.flag("vectorSearchUsed", t.vector_search_used);
    v.text("embeddingProvider", t.embedding_provider);
    v.text("embeddingVersion", t.embedding_version);
    v.flag("trueEmbeddingAvailable", t.true_embedding_available);
    v.text("activeProviderKind", t.active_provider_kind);
    v.text("fallbackProviderKind", t.fallback_provider_kind);
    v.text("embeddingModelLabel", t.embedding_model_label);
    v.count("embeddingDimension", t.embedding_dimension);
    v.count("staleEmbeddingCount", t.stale_embedding_count);
    v.text("rebuildStatus", t.rebuild_status);
    v.text("vectorIndexStatus", t.vector_index_status);
    v.text("queryTextHash", t.query_text_hash);
    v.list("selectedVectorCandidateIds", t.selected_vector_candidate_ids);
    v.list("rejectedVectorCandidateIds", t.rejected_vector_candidate_ids);
    v.score("topSimilarityScore", t.top_similarity_score);
    // One score per provider name; the keys are data, so they cannot be listed here like the other
    // members.
    v.score_map("topScoreByProvider", t.top_score_by_provider);
    v.count("selectedTrueEmbeddingHitsCount", t.selected_true_embedding_hits_count);
    v.count("selectedLexicalHitsCount", t.selected_lexical_hits_count);
    v.score("vectorThresholdUsed", t.vector_threshold_used);
    v.text("vectorFallbackReason", t.vector_fallback_reason);
    v.count("resetBoundaryVectorFilteredCount", t.reset_boundary_vector_filtered_count);
    v.count("suppressedVectorFilteredCount", t.suppressed_vector_filtered_count);
    v.text("cardHash", t.card_hash);
    v.count("finalCardCharCount", t.final_card_char_count);
    v.flag("providerComputeUsed", t.provider_compute_used);
    v.flag("providerComputeAttempted", t.provider_compute_attempted);
    v.text("providerComputeStatus", t.provider_compute_status);
    v.text("providerComputeModel", t.provider_compute_model);
    v.text("providerComputeFallbackReason", t.provider_compute_fallback_reason);
    v.list("selectedProviderComputeCandidateIds", t.selected_provider_compute_candidate_ids);
    v.list("rejectedProviderComputeCandidateIds", t.rejected_provider_compute_candidate_ids);
    v.flag("honchoUsed", t.honcho_used);
    v.flag("injectedIntoNativePrompt", t.injected_into_native_prompt);
    v.flag("injectedIntoExternalBridgeContext", t.injected_into_external_bridge_context);
}

// Reads an object whose values are all numbers. An empty object gives an empty map, and the first
// value of another type fails the whole read.
Result<std::map<std::string, double>> read_trace_score_map(JsonTextReader& reader) {
    // Checked before the value is read, because the loop below calls key(), which nlohmann::json
    // supports only for objects and which would throw on an array.
    if (reader.peek() != '{') return reader.type_error("a map");
    const auto value = TRY(reader.read_value());
    std::map<std::string, double> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Integers count as numbers too: {"local": 1} is stored as 1.0. A null or a quoted number
        // is refused.
        if (!it.value().is_number())
            return reader.failure(fmt::format("invalid type: {}, expected f64", describe_json_found(it.value())));
        out[it.key()] = it.value().get<double>();
    }
    return out;
}

// Reads nothing itself: each call only adds an entry bound to a member of the trace. The trace
// must therefore stay in place until read_text_record has used the table.
struct TraceFieldTable {
    std::vector<TextField> fields;
    void text(std::string_view key, std::string& target) { fields.push_back(text_field(key, target)); }
    void optional_text(std::string_view key, std::optional<std::string>& target) {
        fields.push_back(optional_text_field(key, target));
    }
    void flag(std::string_view key, bool& target) { fields.push_back(bool_field(key, target)); }
    void score(std::string_view key, double& target) { fields.push_back(f64_field(key, target)); }
    void list(std::string_view key, std::vector<std::string>& target) {
        // Capturing target by reference binds to the trace's member and not to the parameter, so
        // the entry still works after this method has returned.
        fields.push_back({key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                              target = TRY(r.read_text_list());
                              return {};
                          },
                          {}});
    }
    void count(std::string_view key, std::uint64_t& target) { fields.push_back(u64_field(key, target)); }
    void score_map(std::string_view key, std::map<std::string, double>& target) {
        fields.push_back({key, FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                              // Assigns only after the whole map has been read, so a bad score
                              // leaves the target as it was.
                              target = TRY(read_trace_score_map(r));
                              return {};
                          },
                          {}});
    }
};

// Members come out in the order of the visits, so the text follows the field list above.
struct TraceTextWriter {
    JsonRecordWriter out;
    void text(std::string_view key, const std::string& value) { out.text(key, value); }
    void optional_text(std::string_view key, const std::optional<std::string>& value) { out.optional_text(key, value); }
    void flag(std::string_view key, bool value) { out.boolean(key, value); }
    // The digits are written unquoted from the unsigned value, so counts above the signed 64-bit
    // maximum keep their value.
    void count(std::string_view key, std::uint64_t value) { out.raw(key, std::to_string(value)); }
    void score(std::string_view key, double value) { out.number(key, value); }
    void list(std::string_view key, const std::vector<std::string>& value) { out.text_list(key, value); }
    void score_map(std::string_view key, const std::map<std::string, double>& value) {
        // Builds the inner object with a writer of its own and inserts the finished text. std::map
        // iterates by key, so equal maps give equal text whatever the insertion order.
        JsonRecordWriter members;
        for (const auto& [name, score] : value) members.number(name, score);
        out.raw(key, members.finish());
    }
};

// Builds an object whose keys nlohmann::json keeps sorted by default, so the visiting order does
// not show in the result.
struct TraceValueWriter {
    nlohmann::json out = nlohmann::json::object();
    // JSON has no number for NaN or infinity, so such a score becomes 0.0 here, while 0.83 passes
    // unchanged. Without this, nlohmann::json would write null, which read_trace_score_map
    // refuses.
    static double storable(double score) { return std::isfinite(score) ? score : 0.0; }
    void text(std::string_view key, const std::string& value) { out[std::string(key)] = value; }
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        // An absent value is stored as an explicit null, so the key is present in every trace
        // value.
        out[std::string(key)] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    }
    void flag(std::string_view key, bool value) { out[std::string(key)] = value; }
    void count(std::string_view key, std::uint64_t value) { out[std::string(key)] = value; }
    void score(std::string_view key, double value) { out[std::string(key)] = storable(value); }
    void list(std::string_view key, const std::vector<std::string>& value) { out[std::string(key)] = value; }
    void score_map(std::string_view key, const std::map<std::string, double>& value) {
        nlohmann::json members = nlohmann::json::object();
        for (const auto& [name, score] : value) members[name] = storable(score);
        out[std::string(key)] = std::move(members);
    }
};

}  // namespace

std::string MemoryInjectionTrace_write_json(const MemoryInjectionTrace& trace) {
    TraceTextWriter writer;
    visit_injection_trace_fields(trace, writer);
    return writer.out.finish();
}

nlohmann::json MemoryInjectionTrace_to_json_value(const MemoryInjectionTrace& trace) {
    TraceValueWriter writer;
    visit_injection_trace_fields(trace, writer);
    // The move is needed because out is a member of a local object; returning it plainly would
    // copy the whole JSON tree.
    return std::move(writer.out);
}

// Fills a local trace through the table's references and returns it only if the whole record was
// read. The table has to be built from this same trace object, not from a copy.
Result<MemoryInjectionTrace> MemoryInjectionTrace_deserialize(JsonTextReader& reader) {
    MemoryInjectionTrace trace;
    TraceFieldTable table;
    visit_injection_trace_fields(trace, table);
    TRY(read_text_record(reader, "MemoryInjectionTrace", table.fields));
    return trace;
}

// For text that holds a trace as its outermost value. The callback can only report a status, so
// the result leaves it through the captured trace.
Result<MemoryInjectionTrace> parse_memory_injection_trace_text(std::string_view text) {
    MemoryInjectionTrace trace;
    TRY(read_whole_text(text, [&](JsonTextReader& reader) -> Status {
        trace = TRY(MemoryInjectionTrace_deserialize(reader));
        return {};
    }));
    return trace;
}

// Rows are keyed by the trace's event id. Inserting a second trace with the same event id leaves
// the first row untouched, even if its trace id or contents differ, so repeating an insert adds no
// duplicate. The event type and redaction level are fixed in the statement.
Status insert_memory_injection_trace_event(db::Connection& connection, const MemoryInjectionTrace& trace,
                                           std::string_view created_at) {
    // The payload is turned into text while the arguments are evaluated, so a trace that cannot be
    // written returns its error before the statement runs.
    return connection.run(
        "INSERT INTO memory_node_events (event_id, event_type, agent_id, conversation_id, message_id, payload_json, "
        "redaction_level, created_at) VALUES (?1, 'memory.injection.trace', ?2, ?3, ?4, ?5, 'metadata_only', ?6) "
        "ON CONFLICT(event_id) DO NOTHING",
        trace.event_id, trace.agent_id, trace.conversation_id, trace.source_message_id,
        TRY(canonical_json_text(MemoryInjectionTrace_to_json_value(trace))), created_at);
}

// No stored trace is a normal outcome and gives an empty optional. A database error or a payload
// that does not parse is a failure; the search does not go on to an older row.
Result<std::optional<MemoryInjectionTrace>> read_latest_memory_injection_trace(db::Connection& connection) {
    // "Latest" means the highest sequence, not the greatest created_at, which is supplied by the
    // caller of the insert and may be out of order.
    const auto payload = TRY(connection.query_optional(
        "SELECT payload_json FROM memory_node_events WHERE event_type = 'memory.injection.trace' "
        "ORDER BY sequence DESC LIMIT 1",
        [](const db::Statement& row) { return row.column_text(0); }));
    if (!payload) return std::optional<MemoryInjectionTrace>();
    return std::optional<MemoryInjectionTrace>(TRY(parse_memory_injection_trace_text(*payload)));
}

}  // namespace orvel
