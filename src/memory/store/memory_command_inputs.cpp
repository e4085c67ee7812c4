/*
 * Converts between JSON and the argument and result structs of the memory commands. Each
 * deserializer builds a table of ValueField entries bound to the members of a local struct, and
 * decode passes the table to read_value_record, which fills the struct through them. Records that
 * change or query memory, and cognition job requests, are decoded with refuse_unknown set; the
 * signing context, file save, vault and context requests are not. The writers go the other way and
 * assemble nested records from text that is already serialized.
 */
#include "memory/store/memory_command_inputs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

// Describes a required member read by the given enum decoder. The lambda keeps a reference to
// target, so the struct must outlive the field table; the empty last entry means there is no
// fallback value.
template <class Enum>
ValueField enum_field(std::string_view key, Enum& target, Result<Enum> (*decode)(const nlohmann::json&)) {
    return {key, FieldPresence::required,
            [&target, decode](const nlohmann::json& v) -> Status {
                target = TRY(decode(v));
                return {};
            },
            {}};
}

// Works through a side effect: the entries in fields write into out, so they must have been built
// from that same object. On failure the half-filled struct stays behind in the caller and only the
// error is returned.
template <class T>
Result<T> decode(const nlohmann::json& value, std::string_view name, std::span<ValueField> fields, bool refuse_unknown,
                 T& out) {
    TRY(read_value_record(value, name, fields, refuse_unknown, true));
    return std::move(out);
}

}  // namespace

Result<MemoryRecordMutation> MemoryRecordMutation_deserialize_value(const nlohmann::json& value) {
    // The entry order is also the positional order of the array form, so moving an entry changes
    // the meaning of arrays that callers already send. The tombstone entry passes false as its
    // fallback, while sharingEnabled in the policy request passes none.
    MemoryRecordMutation out;
    ValueField fields[] = {
        value_optional_text_field("memoryId", out.memory_id),
        enum_field("kind", out.kind, &MemoryKind_deserialize_value),
        value_text_field("title", out.title),
        value_text_field("markdown", out.markdown),
        value_json_field("data", out.data),
        enum_field("fieldClassification", out.field_classification, &MemoryFieldClassification_deserialize_value),
        value_text_list_field("tags", out.tags),
        value_text_list_field("links", out.links),
        value_optional_text_field("projectId", out.project_id),
        value_optional_text_field("threadId", out.thread_id),
        value_f64_field("confidence", out.confidence),
        value_optional_text_field("freshUntil", out.fresh_until),
        enum_field("assertionState", out.assertion_state, &MemoryAssertionState_deserialize_value),
        value_optional_text_field("correctionOf", out.correction_of),
        value_bool_field("tombstone", out.tombstone, false),
        value_i64_field("expectedRevision", out.expected_revision),
    };
    return decode(value, "MemoryRecordMutation", fields, true, out);
}

Result<MemoryRetrievalRequest> MemoryRetrievalRequest_deserialize_value(const nlohmann::json& value) {
    MemoryRetrievalRequest out;
    ValueField fields[] = {
        value_text_field("query", out.query),
        enum_field("scope", out.scope, &MemoryScope_deserialize_value),
        value_text_list_field("projectIds", out.project_ids),
        value_text_list_field("threadIds", out.thread_ids),
        {"kinds", FieldPresence::defaulted,
         [&](const nlohmann::json& v) -> Status {
             if (!v.is_array()) TRY(value_text_list(v));  // the wrong-type text of a list
             // Clearing first means the list holds only the elements of this value. One element
             // that does not decode fails the whole request and is not skipped.
             out.kinds.clear();
             for (const auto& element : v) out.kinds.push_back(TRY(MemoryKind_deserialize_value(element)));
             return {};
         },
         [&] { out.kinds.clear(); }},
        value_text_list_field("tags", out.tags),
        value_bool_field("includeContradicted", out.include_contradicted, false),
        {"limit", FieldPresence::defaulted,
         [&](const nlohmann::json& v) -> Status {
             // A missing limit becomes 0, and no upper bound is applied at this point;
             // retrieval_bundle_output clamps the number before it uses it.
             out.limit = TRY(value_u64(v));
             return {};
         },
         [&] { out.limit = 0; }},
    };
    return decode(value, "MemoryRetrievalRequest", fields, true, out);
}

Result<MemoryPolicyMutationRequest> MemoryPolicyMutationRequest_deserialize_value(const nlohmann::json& value) {
    MemoryPolicyMutationRequest out;
    ValueField fields[] = {
        value_bool_field("sharingEnabled", out.sharing_enabled),
        value_text_list_field("scopes", out.scopes),
        value_i64_field("expectedRevision", out.expected_revision),
    };
    return decode(value, "MemoryPolicyMutationRequest", fields, true, out);
}

// The payload is kept as raw JSON and is not checked against the kind. A build_retrieval_bundle
// job with an unsuitable payload can therefore be queued, and is closed as failed when it runs.
Result<CognitionJobRequest> CognitionJobRequest_deserialize_value(const nlohmann::json& value) {
    CognitionJobRequest out;
    ValueField fields[] = {
        value_text_field("jobId", out.job_id),
        enum_field("kind", out.kind, &CognitionKind_deserialize_value),
        value_json_field("payload", out.payload),
    };
    return decode(value, "CognitionJobRequest", fields, true, out);
}

Result<MemoryContinuitySigningContext> MemoryContinuitySigningContext_deserialize_value(const nlohmann::json& value) {
    MemoryContinuitySigningContext out;
    ValueField fields[] = {
        value_text_field("accountRef", out.account_ref),
        value_text_field("streamId", out.stream_id),
        value_i64_field("streamSequence", out.stream_sequence),
        value_text_field("runtimeId", out.runtime_id),
        value_text_field("correlationId", out.correlation_id),
        value_text_field("causationId", out.causation_id),
        value_optional_text_field("previousEventHash", out.previous_event_hash),
    };
    return decode(value, "MemoryContinuitySigningContext", fields, false, out);
}

Result<MemoryFileSaveInput> MemoryFileSaveInput_deserialize_value(const nlohmann::json& value) {
    MemoryFileSaveInput out;
    ValueField fields[] = {
        value_text_field("path", out.path),
        value_text_field("content", out.content),
        value_optional_text_field("previousHash", out.previous_hash),
    };
    return decode(value, "MemoryFileSaveInput", fields, false, out);
}

Result<MemoryVaultInput> MemoryVaultInput_deserialize_value(const nlohmann::json& value) {
    MemoryVaultInput out;
    ValueField fields[] = {
        value_optional_text_field("id", out.id),
        value_optional_text_field("name", out.name),
        value_optional_text_field("connectorKind", out.connector_kind),
        value_optional_text_field("machineId", out.machine_id),
        value_text_field("rootPath", out.root_path),
    };
    return decode(value, "MemoryVaultInput", fields, false, out);
}

Result<MemoryContextRequest> MemoryContextRequest_deserialize_value(const nlohmann::json& value) {
    MemoryContextRequest out;
    ValueField fields[] = {
        value_text_field("query", out.query),
        value_optional_text_field("agentId", out.agent_id),
        value_optional_text_field("project", out.project),
    };
    return decode(value, "MemoryContextRequest", fields, false, out);
}

// Writes the same three keys that MemoryPolicyMutationRequest_deserialize_value reads, so the two
// have to change together.
nlohmann::json memory_policy_mutation_request_to_json_value(const MemoryPolicyMutationRequest& request) {
    return nlohmann::json{{"sharingEnabled", request.sharing_enabled},
                          {"scopes", request.scopes},
                          {"expectedRevision", request.expected_revision}};
}

// A null pointer stands for an absent argument and is tested first, since the second test
// dereferences it. An explicit 0 is passed on unchanged and is not replaced by the default.
Result<std::uint64_t> decode_memory_cognition_limit(const nlohmann::json* value) {
    if (!value || value->is_null()) return 20;
    return value_u64(*value);
}

// Bounds the batch before it reaches the SQL LIMIT in run_cognition_jobs: 0 becomes 1, 20 stays 20
// and 5000 becomes 100.
std::uint64_t effective_memory_cognition_limit(std::uint64_t requested) {
    return std::clamp<std::uint64_t>(requested, 1, 100);
}

// The nested record and receipt arrive as finished JSON text, so they go in through raw and are
// not quoted as strings.
std::string MemoryWriteOutcome_write_json(const MemoryWriteOutcome& outcome) {
    return JsonRecordWriter()
        .boolean("applied", outcome.applied)
        .boolean("idempotent", outcome.idempotent)
        .optional_text("conflictId", outcome.conflict_id)
        .raw("record", MemoryRecord_write_json(outcome.record))
        .raw("receipt", MemoryReceipt_write_json(outcome.receipt))
        .finish();
}

// The three arrays do not line up by index. After one failed and one completed job, results has
// two entries but completed has one, so a reader has to match them by job id.
std::string CognitionRunOutcome_write_json(const CognitionRunOutcome& outcome) {
    std::vector<std::string> results, completed, receipts;
    for (const auto& result : outcome.results) results.push_back(CognitionJobOutcome_write_json(result));
    for (const auto& job : outcome.completed) completed.push_back(CognitionJob_write_json(job));
    for (const auto& receipt : outcome.receipts) receipts.push_back(MemoryReceipt_write_json(receipt));
    return JsonRecordWriter()
        .raw("results", json_array_text(results))
        .raw("completed", json_array_text(completed))
        .raw("receipts", json_array_text(receipts))
        .finish();
}

// Records are written in full and in the order the bundle holds them, whereas omitted ones appear
// as ids only.
std::string MemoryRetrievalBundle_write_json(const MemoryRetrievalBundle& bundle) {
    std::vector<std::string> records;
    for (const auto& record : bundle.records) records.push_back(MemoryRecord_write_json(record));
    return JsonRecordWriter()
        .text("query", bundle.query)
        .text("scope", memory_scope_to_string(bundle.scope))
        .text("agentId", bundle.agent_id)
        .raw("records", json_array_text(records))
        .text_list("omittedMemoryIds", bundle.omitted_memory_ids)
        .raw("receipt", MemoryReceipt_write_json(bundle.receipt))
        .text("generatedAt", bundle.generated_at)
        .finish();
}

}  // namespace orvel
