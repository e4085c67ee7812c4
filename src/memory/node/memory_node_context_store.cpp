/*
 * Selects the stored facts that go with one conversation turn and records what was chosen and why.
 * select_memory_node_context drives the rest: it reads suppressions, the active boundary, the
 * newest fact records and then the vectors of just those records, and hands them all to
 * select_memory_context. Only when that yields a non-empty card is a trace built from the run and
 * stored as an event. All reads and the write go through the caller's connection, and the first
 * failure ends the call.
 */
#include "memory/node/memory_node_context_store.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/column_types.h"
#include "core/time.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

namespace {

// A similarity equal to the threshold is a hit; NaN is not.
bool is_lexical_hit(double similarity) {
    return !std::isnan(similarity) && similarity >= lexical_vector_hit_threshold;
}

// A linear search by memory id, run once per candidate by the trace builder, so its cost grows
// with candidates times selected facts.
bool is_selected_candidate(const MemoryContextSelection& selection, const ContextFactCandidate& candidate) {
    return std::ranges::find(selection.selected, candidate.record.memory_id, &ContextFactDecision::memory_id) !=
           selection.selected.end();
}

}  // namespace

// Works in two steps: find the cutoff row of the index and its size, then look up each given node
// and keep its vector only if it is at or above the cutoff. Nodes without a live vector inside the
// index are simply missing from the entries.
Result<LexicalEmbeddingIndexSlice> load_lexical_embedding_index_slice(db::Connection& connection,
                                                                      const std::vector<std::string>& source_node_ids) {
    using namespace account_columns;
    const auto capacity = static_cast<std::int64_t>(lexical_embedding_index_capacity);
    // The oldest row the index still holds; a row is in it when its
    // (updated_at, embedding_id) is not below that one's. Both walks stop
    // after the index's own size, however many rows the table has.
    using Key = std::pair<std::string, std::string>;
    // With a capacity of 1000 the offset is 999, which lands on the 1000th newest live row. No row
    // there means fewer than 1000 exist, so all of them belong to the index and no cutoff applies.
    const auto oldest_kept = TRY(connection.query_optional(
        "SELECT updated_at, embedding_id FROM memory_node_embeddings "
        "WHERE is_stale = 0 AND embedding_provider = ?1 AND embedding_version = ?2 "
        "ORDER BY updated_at DESC, embedding_id DESC LIMIT 1 OFFSET ?3",
        [](const db::Statement& row) -> Result<Key> { return Key{TRY(text(row, 0)), TRY(text(row, 1))}; },
        local_lexical_vector_provider, local_lexical_vector_version, capacity - 1));
    LexicalEmbeddingIndexSlice slice;
    // A cutoff row proves the index is full, so counting is needed only without one, where the
    // count is between 0 and 999.
    slice.index_size = oldest_kept ? lexical_embedding_index_capacity
                                   : static_cast<std::size_t>(TRY(connection.query_scalar<std::int64_t>(
                                         "SELECT COUNT(*) FROM (SELECT 1 FROM memory_node_embeddings "
                                         "WHERE is_stale = 0 AND embedding_provider = ?1 AND embedding_version = ?2 "
                                         "LIMIT ?3)",
                                         local_lexical_vector_provider, local_lexical_vector_version, capacity)));
    // With no live vector at all, the lookups below could find nothing.
    if (slice.index_size == 0) return slice;

    using Row = std::tuple<std::string, std::string>;
    // A null ?4 switches the cutoff off. Otherwise time is compared first and the id settles ties:
    // with a cutoff of (T, "m"), a row (T, "k") is out, while (T, "m") and any later time are in.
    // This must keep matching the order of the cutoff query, or the entries would no longer fit
    // index_size.
    for (const auto& source_node_id : source_node_ids) {
        // The row values compare as the ORDER BY above does.
        const auto row = TRY(connection.query_optional(
            "SELECT embedding_id, vector_json FROM memory_node_embeddings "
            "WHERE source_node_id = ?1 AND embedding_provider = ?2 AND embedding_version = ?3 AND is_stale = 0 "
            "AND (?4 IS NULL OR (updated_at, embedding_id) >= (?4, ?5))",
            [](const db::Statement& found) -> Result<Row> { return Row{TRY(text(found, 0)), TRY(text(found, 1))}; },
            source_node_id, local_lexical_vector_provider, local_lexical_vector_version,
            oldest_kept ? std::optional<std::string>(oldest_kept->first) : std::nullopt,
            oldest_kept ? std::optional<std::string>(oldest_kept->second) : std::nullopt));
        if (row)
            slice.entries[source_node_id] =
                LexicalEmbeddingEntry{std::get<0>(*row), parse_lexical_vector_json(std::get<1>(*row))};
    }
    return slice;
}

Result<std::optional<ContextBoundary>> read_active_context_boundary(db::Connection& connection,
                                                                    std::string_view conversation_id) {
    // The sort uses created_at as stored, so the first row is the newest only while the stored
    // values sort in time order.
    return connection.query_optional(
        "SELECT boundary_id, created_at FROM memory_node_context_boundaries "
        "WHERE conversation_id = ?1 AND is_active = 1 ORDER BY created_at DESC LIMIT 1",
        [](const db::Statement& row) -> Result<ContextBoundary> {
            using namespace account_columns;
            return ContextBoundary{TRY(text(row, 0)), TRY(text(row, 1))};
        },
        conversation_id);
}

Result<MemoryInjectionTrace> build_memory_injection_trace(db::Connection& connection,
                                                          const MemoryNodeContextRequest& request,
                                                          const MemoryContextSelectionRun& run,
                                                          const std::optional<ContextBoundary>& boundary,
                                                          std::size_t embedding_index_size) {
    const auto& selection = run.selection;
    // The request enters the trace as this digest and as the short label set below.
    const auto request_digest = sha256_hex_of_text(request.current_request);
    // The ids derive from conversation, source message and request text, so repeating the same
    // turn gives the same event id. For conversation "c1" and message "m7" the seed is "c1:m7:"
    // plus the digest; without a message id it is "c1::" plus the digest, and equal requests in
    // that conversation then share one id.
    const auto seed = request.conversation_id + ":" + request.source_message_id.value_or("") + ":" + request_digest;

    MemoryInjectionTrace trace;
    trace.event_id = "memory-injection:" + sha256_hex_of_text(seed);
    // Hashes the finished event id and keeps 24 hex digits, so event_id must be set first.
    trace.trace_id = "trace:" + sha256_hex_of_text(trace.event_id).substr(0, 24);
    trace.selector_version = "orvel_core_01.local_selector.v1";
    trace.agent_id = request.agent_id;
    trace.agent_name = request.agent_name;
    trace.runtime_kind = request.runtime_kind;
    trace.conversation_id = request.conversation_id;
    trace.source_message_id = request.source_message_id;
    trace.project_id = request.project_id.value_or("");
    trace.current_request_hash = request_digest;
    trace.query_text_hash = request_digest;
    // A request classified as sensitive leaves only a fixed placeholder; any other is redacted,
    // with 120 as the length argument.
    trace.current_request_label = classify_sensitive_memory_text(request.current_request)
                                      ? std::string("[sensitive request omitted]")
                                      : redact_memory_text(request.current_request, 120);
    trace.provider_source = request.provider_source;
    // The values from here to repository_status are constants, not results of a check. The caller
    // in this file gets here only with a non-empty card.
    trace.orvel_node_enabled = true;
    trace.local_orvel_enabled = true;
    trace.injected_into_native_prompt = true;
    trace.honcho_status = "disabled";
    trace.repository_status = "available";
    trace.context_boundary_active = boundary.has_value();
    trace.reset_epoch_id = boundary ? boundary->boundary_id : "";

    // The three lists grow together, so the same position in each describes the same decision.
    for (const auto& decision : selection.selected) {
        trace.selected_fact_ids.push_back(decision.memory_id);
        trace.selected_fact_keys.push_back(decision.key);
        trace.selected_reasons.push_back(decision.reason);
    }
    trace.selected_local_facts_count = selection.selected.size();
    // The two counters depend on the exact reason texts of the selector. If one is reworded there,
    // its counter stays at zero without any error.
    for (const auto& decision : selection.rejected) {
        trace.rejected_candidate_ids.push_back(decision.memory_id);
        trace.rejection_reasons.push_back(decision.rejection_reason);
        if (decision.rejection_reason == "rejected_reset_suppressed") ++trace.reset_suppressed_candidates_count;
        if (decision.rejection_reason == "suppressed") ++trace.suppressed_vector_filtered_count;
    }
    trace.rejected_local_candidates_count = selection.rejected.size();
    // Copies the counter, so it has to follow the loop that fills it.
    trace.reset_boundary_vector_filtered_count = trace.reset_suppressed_candidates_count;

    trace.vector_search_used = run.request_vector_present;
    trace.embedding_provider = std::string(local_lexical_vector_provider);
    trace.active_provider_kind = std::string(local_lexical_vector_provider);
    trace.fallback_provider_kind = std::string(local_lexical_vector_provider);
    trace.embedding_version = std::string(local_lexical_vector_version);
    trace.embedding_model_label = "ORVEL local lexical vector fallback";
    trace.embedding_dimension = local_lexical_vector_dimension;
    // Counts stale rows of every provider and version, unlike the index, which is limited to the
    // local provider and its current version.
    trace.stale_embedding_count = static_cast<std::uint64_t>(TRY(
        connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM memory_node_embeddings WHERE is_stale=1")));
    trace.rebuild_status = "not_queued";
    // The size is that of the whole index, not of the entries found for this turn, so the status
    // can be "available" even when no candidate has a vector.
    trace.vector_index_status = embedding_index_size > 0 ? "available" : "vector_index_empty";
    trace.vector_fallback_reason = embedding_index_size > 0 ? "" : "vector_index_empty";

    // The top score covers rejected candidates too and starts at zero, so negative scores never
    // show. Similarities of -0.2, NaN and 0.4 give 0.4; -0.2 alone gives 0.
    double top_similarity = 0.0;
    for (const auto& candidate : run.candidates) {
        if (!std::isnan(candidate.similarity)) top_similarity = std::max(top_similarity, candidate.similarity);
        if (!is_selected_candidate(selection, candidate)) continue;
        // Source agents are added in candidate order, while the fact ids above follow the order of
        // the selection.
        trace.selected_source_agents.push_back(candidate.source_agent);
        if (is_lexical_hit(candidate.similarity)) {
            // A hit is counted even without an embedding id, so the count can exceed the number of
            // ids listed.
            ++trace.selected_lexical_hits_count;
            if (candidate.embedding_id) trace.selected_vector_candidate_ids.push_back(*candidate.embedding_id);
        }
    }
    trace.top_similarity_score = top_similarity;
    trace.top_score_by_provider = {{std::string(local_lexical_vector_provider), top_similarity}};
    trace.vector_threshold_used = lexical_vector_hit_threshold;
    trace.card_hash = sha256_hex_of_text(selection.card);
    // Counts Unicode scalars rather than bytes: "é" as one code point counts once although UTF-8
    // stores it in two bytes.
    trace.final_card_char_count = count_unicode_scalars(selection.card);

    const auto& compute = request.provider_compute_candidates;
    trace.provider_compute_used = compute && !compute->empty();
    trace.provider_compute_attempted = request.provider_compute_requested;
    trace.provider_compute_status = request.provider_compute_status;
    trace.provider_compute_model = request.provider_compute_model;
    trace.provider_compute_fallback_reason =
        request.provider_compute_requested ? "provider_compute_not_run" : "local_only";
    // Lists what the provider proposed, whether or not the selection took it.
    if (compute)
        for (const auto& candidate : *compute)
            trace.selected_provider_compute_candidate_ids.push_back(candidate.memory_id);
    // With candidates a, b and c and a proposal of b alone, a and c are listed. If compute holds
    // no value, every candidate is listed; testing it first also keeps the search from reading an
    // empty optional.
    if (request.provider_compute_requested) {
        for (const auto& candidate : run.candidates) {
            const bool proposed =
                compute && std::ranges::find(*compute, candidate.record.memory_id,
                                             &ProviderComputeCandidate::memory_id) != compute->end();
            if (!proposed) trace.rejected_provider_compute_candidate_ids.push_back(candidate.record.memory_id);
        }
    }
    return trace;
}

Result<MemoryNodeContextResult> select_memory_node_context(db::Connection& connection,
                                                           const MemoryNodeContextRequest& request) {
    const auto suppressed = TRY(read_profile_fact_suppressions(connection));
    const auto boundary = TRY(read_active_context_boundary(connection, request.conversation_id));
    // The pool is the first profile facts of the listing, so only those are
    // read, and only their vectors are looked up.
    const auto records =
        TRY(list_newest_profile_fact_records(connection, context_candidate_pool_size(request.max_facts)));
    // A record's memory id is the source_node_id under which its vector is stored.
    std::vector<std::string> memory_ids;
    memory_ids.reserve(records.size());
    for (const auto& record : records) memory_ids.push_back(record.memory_id);
    const auto index = TRY(load_lexical_embedding_index_slice(connection, memory_ids));

    // The inputs point at the local records, suppressions and index entries, so these must stay
    // alive and unchanged until the selection returns.
    MemoryContextSelectionInputs inputs;
    inputs.records = &records;
    inputs.suppressed = &suppressed;
    inputs.boundary = boundary;
    inputs.embedding_index = &index.entries;
    auto run = select_memory_context(request, inputs, system_clock());
    // The selection is copied, not moved, because the trace below still reads it from the run.
    MemoryNodeContextResult result{run.selection, std::nullopt};
    // An empty card returns its decisions without a trace, and no event is written.
    if (run.selection.card.empty()) return result;

    auto trace = TRY(build_memory_injection_trace(connection, request, run, boundary, index.index_size));
    // The event is stored before the trace joins the result, so a failed insert fails the whole
    // call and no card is returned without its stored trace. The move must come after the insert,
    // which still reads the trace.
    TRY(insert_memory_injection_trace_event(connection, trace,
                                            normalize_turn_timestamp(request.turn_created_at, system_clock())));
    result.trace = std::move(trace);
    return result;
}

}  // namespace orvel
