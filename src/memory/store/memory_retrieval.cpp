/*
 * Answers an agent's query with a ranked, limited list of the records shared with it, and records
 * a receipt for the answer. Control runs in one line: checks first, then filtering, ranking and
 * cutting in memory, then two hashes and the receipt that carries them. The first step that fails
 * ends the call with its error, so a bundle is returned only together with its receipt.
 */
#include "memory/store/memory_retrieval.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/strict_utc_timestamp.h"
#include "memory/store/memory_agent_shares.h"
#include "memory/store/memory_record_orderings.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_store_rows.h"

namespace orvel {

Status validate_memory_retrieval_filters(const MemoryRetrievalRequest& request) {
    for (const auto& id : request.project_ids) TRY(check_continuity_contract_identifier("retrieval.projectId", id));
    for (const auto& id : request.thread_ids) TRY(check_continuity_contract_identifier("retrieval.threadId", id));
    for (const auto& tag : request.tags)
        if (tag.empty() || tag.size() > 60) return fail("retrieval tags violate continuity v1 limits");
    return {};
}

// A request for 0 records gets 1 and a request for 500 gets 100; an out-of-range limit is
// adjusted, not refused.
std::uint64_t clamp_memory_retrieval_limit(std::uint64_t requested) {
    return std::clamp<std::uint64_t>(requested, 1, 100);
}

Result<MemoryRetrievalBundle> retrieve_canonical_memory_bundle(db::Connection& connection,
                                                               const std::optional<MemoryPrincipal>& principal,
                                                               MemoryRetrievalRequest request,
                                                               std::string_view generated_at) {
    // The time, the agent, its share and the filters are all checked before the records are
    // listed, so a refused request reaches neither the ranking nor the receipt.
    TRY(parse_strict_utc_timestamp("retrieval.generatedAt", generated_at));
    const auto agent = TRY(require_authenticated_memory_agent(principal));
    const auto share = TRY(require_enabled_agent_share(connection, agent));
    TRY(validate_memory_retrieval_filters(request));
    const auto terms = collect_memory_query_terms(request.query);

    // The records are listed without a limit and narrowed in memory; cutting earlier could drop a
    // record that ranks high for these terms.
    const auto listed = TRY(list_memory_records(connection, false));
    auto selected = filter_retrievable_memory_records(listed, request, terms, share);
    rank_memory_records(selected, terms);
    const auto limit = clamp_memory_retrieval_limit(request.limit);
    // This has to run before the resize, which discards the tail of the ranking along with the ids
    // in it.
    auto omitted = collect_omitted_memory_ids(selected, limit);
    if (selected.size() > limit) selected.resize(limit);

    std::vector<std::string> kinds;
    for (auto kind : request.kinds) kinds.emplace_back(memory_kind_to_string(kind));
    std::vector<std::string> returned_ids;
    for (const auto& record : selected) returned_ids.push_back(record.memory_id);
    const std::string scope(memory_scope_to_string(request.scope));
    // The limit and the time are not part of this hash: the same query asked with limit 5 and with
    // limit 10 has one input hash, while the output hashes differ if more than 5 records match.
    const auto input_hash = TRY(canonical_json_sha256_hex(nlohmann::json{{"query", request.query},
                                                                         {"scope", scope},
                                                                         {"agentId", agent.agent_id},
                                                                         {"projectIds", request.project_ids},
                                                                         {"threadIds", request.thread_ids},
                                                                         {"kinds", kinds},
                                                                         {"tags", request.tags}}));
    // Only the ids left after the cut are hashed, in ranked order, so the same records ranked
    // differently give another hash. Record content is not covered.
    const auto output_hash = TRY(canonical_json_sha256_hex(nlohmann::json{{"memoryIds", returned_ids}}));
    // Two identical retrievals within one millisecond derive one receipt id;
    // the second answers with the stored receipt instead of failing on the key.
    auto receipt = TRY(record_or_reuse_memory_receipt(
        connection, MemoryReceiptInput{.action = "memory.retrieve",
                                       .status = "completed",
                                       .target_id = agent.agent_id,
                                       .input_hash = input_hash,
                                       .output_hash = output_hash,
                                       .proof = nlohmann::json{{"recordCount", selected.size()},
                                                               {"omittedCount", omitted.size()},
                                                               {"scope", scope}},
                                       .created_at = generated_at}));
    // The moves come last because the hashes and the receipt's counts above still read the query,
    // the records and the omitted ids.
    return MemoryRetrievalBundle{.query = std::move(request.query),
                                 .scope = request.scope,
                                 .agent_id = agent.agent_id,
                                 .records = std::move(selected),
                                 .omitted_memory_ids = std::move(omitted),
                                 .receipt = std::move(receipt),
                                 .generated_at = std::string(generated_at)};
}

}  // namespace orvel
