#include "quarn/tools/quarn_canonical_memory_reader.h"

#include "memory/store/memory_record_orderings.h"
#include "memory/store/memory_retrieval.h"

namespace orvel {

Result<CanonicalMemoryReadResult> read_canonical_memory_through_store(db::Connection& memory_connection,
                                                                      const MemoryPrincipal& principal,
                                                                      const CanonicalMemoryReadRequest& request,
                                                                      std::string_view generated_at) {
    if (request.scope != "agent" || request.agent_id != "quarn")
        return fail("Canonical memory request has the wrong principal scope");
    MemoryRetrievalRequest retrieval;
    retrieval.query = request.query;
    retrieval.scope = MemoryScope::agent;
    retrieval.limit = request.max_results;
    auto bundle = retrieve_canonical_memory_bundle(memory_connection, principal, std::move(retrieval), generated_at);
    if (!bundle) return fail("Canonical ORVEL Node memory denied or failed: " + bundle.error());

    CanonicalMemoryReadResult result;
    result.query = bundle->query;
    result.scope = std::string(memory_scope_to_string(bundle->scope));
    result.agent_id = bundle->agent_id;
    for (auto& record : project_canonical_memory_read_records(bundle->records))
        result.records.push_back({std::move(record.memory_id), std::move(record.kind), std::move(record.title),
                                  std::move(record.excerpt), std::move(record.tags), std::move(record.project_id),
                                  record.revision, std::move(record.content_hash), std::move(record.updated_at)});
    result.omitted_memory_ids = std::move(bundle->omitted_memory_ids);
    const MemoryReceipt& receipt = bundle->receipt;
    result.receipt = {receipt.receipt_id,  receipt.action,
                      receipt.status,      receipt.input_hash,
                      receipt.output_hash, receipt.proof.is_null() ? nlohmann::json::object() : receipt.proof,
                      receipt.created_at};
    result.generated_at = std::move(bundle->generated_at);
    return result;
}

}  // namespace orvel
