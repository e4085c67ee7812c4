/*
 * Turns memory read results, receipts and runtime memory discoveries into JSON. The memory writers
 * are templates over the JSON type, so one list of keys serves both the ordered form, which keeps
 * keys as written, and plain nlohmann::json, which sorts them. A read result goes through the
 * record writer once per record and through the receipt writer once. The serialize functions turn
 * standard exceptions into failed results, while the ordered functions let them reach the caller.
 */
#include "quarn/store/quarn_command_result_forms.h"

#include "core/json.h"

namespace orvel {

namespace {

template <class Json>
Json quarn_memory_record_summary_value(const CanonicalMemoryRecordSummary& record) {
    Json out = Json::object();
    out["memoryId"] = record.memory_id;
    out["kind"] = record.kind;
    out["title"] = record.title;
    out["excerpt"] = record.excerpt;
    out["tags"] = record.tags;
    // Both arms are wrapped in Json because the conditional needs one common type. Without a
    // project the key stays, holding null.
    out["projectId"] = record.project_id ? Json(*record.project_id) : Json(nullptr);
    out["revision"] = record.revision;
    out["contentHash"] = record.content_hash;
    out["updatedAt"] = record.updated_at;
    return out;
}

template <class Json>
Json quarn_memory_receipt_value(const CanonicalMemoryReceipt& receipt) {
    Json out = Json::object();
    out["receiptId"] = receipt.receipt_id;
    out["action"] = receipt.action;
    out["status"] = receipt.status;
    out["inputHash"] = receipt.input_hash ? Json(*receipt.input_hash) : Json(nullptr);
    out["outputHash"] = receipt.output_hash ? Json(*receipt.output_hash) : Json(nullptr);
    // proof is already a plain nlohmann::json, so its own keys stay in ascending order even inside
    // the ordered form.
    out["proof"] = receipt.proof;
    out["createdAt"] = receipt.created_at;
    return out;
}

template <class Json>
Json quarn_memory_read_result_value(const QuarnMemoryReadResult& result) {
    Json out = Json::object();
    out["query"] = result.query;
    out["scope"] = result.scope;
    out["agentId"] = result.agent_id;
    // Set before the loop so that a result without records gives [] instead of lacking the key.
    out["records"] = Json::array();
    for (const auto& record : result.records) out["records"].push_back(quarn_memory_record_summary_value<Json>(record));
    out["omittedMemoryIds"] = result.omitted_memory_ids;
    out["receipt"] = quarn_memory_receipt_value<Json>(result.receipt);
    out["generatedAt"] = result.generated_at;
    return out;
}

}  // namespace

nlohmann::ordered_json quarn_memory_read_result_json(const QuarnMemoryReadResult& result) {
    return quarn_memory_read_result_value<nlohmann::ordered_json>(result);
}

// Building a value does not check strings for UTF-8. nlohmann does that in dump, so such an error
// appears there and not in this catch.
Result<nlohmann::json> serialize_quarn_tool_receipt(const CanonicalMemoryReceipt& receipt) {
    try {
        return quarn_memory_receipt_value<nlohmann::json>(receipt);
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

Result<nlohmann::json> serialize_quarn_memory_read_result(const QuarnMemoryReadResult& result) {
    try {
        return quarn_memory_read_result_value<nlohmann::json>(result);
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

nlohmann::ordered_json runtime_memory_discovery_json(const RuntimeMemoryDiscovery& discovery) {
    nlohmann::ordered_json out;
    out["candidates"] = nlohmann::ordered_json::array();
    for (const auto& candidate : discovery.candidates) {
        nlohmann::ordered_json item;
        item["candidateId"] = candidate.candidate_id;
        item["runtime"] = candidate.runtime;
        item["sourceLabel"] = candidate.source_label;
        item["title"] = candidate.title;
        item["preview"] = candidate.preview;
        item["sizeBucket"] = candidate.size_bucket;
        // The array is looked up by key on each push. ordered_json stores members in a vector, so
        // a reference kept from here could dangle once later keys are added.
        out["candidates"].push_back(std::move(item));
    }
    out["scannedSourceCount"] = discovery.scanned_source_count;
    out["skippedSources"] = nlohmann::ordered_json::array();
    for (const auto& skipped : discovery.skipped_sources) {
        nlohmann::ordered_json item;
        item["sourceLabel"] = skipped.source_label;
        item["reason"] = skipped.reason;
        out["skippedSources"].push_back(std::move(item));
    }
    out["privacyNotice"] = discovery.privacy_notice;
    return out;
}

}  // namespace orvel
