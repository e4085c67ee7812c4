/*
 * Prepares a memory record for the field cipher and shapes the row that stands in for it
 * afterwards. The seal request pairs binding and canonical plaintext, both read from one record.
 * The protected form blanks the same eight fields, so name list, aggregate and clearing must
 * change together.
 */
#include "memory/cipher/memory_record_sealing.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"

namespace orvel {

MemoryFieldBinding build_memory_field_binding(const MemoryRecord& record) {
    return MemoryFieldBinding{
        .memory_id = record.memory_id,
        .event_id = record.event_id,
        .field_names = {"title", "markdown", "data", "tags", "links", "projectId", "threadId", "correctionOf"},
        .revision = record.revision};
}

Result<MemorySealRequest> build_memory_field_seal_request(const MemoryRecord& record) {
    if (record.field_classification != MemoryFieldClassification::sensitive)
        return fail("field cipher requests are only valid for sensitive memory");
    // Filled by position, so the order must follow the struct's declaration; the last three are
    // all optional strings, and swapping two would still compile.
    const MemorySensitiveFields fields{record.title,   record.markdown,   record.data,     record.tags,
                                       record.links,   record.project_id, record.thread_id, record.correction_of};
    auto plaintext = TRY(canonical_json_text(memory_sensitive_fields_to_json_value(fields)));
    return MemorySealRequest{build_memory_field_binding(record), std::move(plaintext)};
}

// Works on its own copy; ids, revision and classification pass through unchanged.
MemoryRecord build_protected_memory_record(MemoryRecord record, const MemoryCipherEnvelope& envelope) {
    record.title = "Protected memory";
    record.markdown.clear();
    record.data = nlohmann::json{{"algorithm", envelope.algorithm},
                                 {"ciphertextHash", envelope.ciphertext_hash},
                                 {"keyId", envelope.key_id},
                                 {"sealed", true}};
    record.tags.clear();
    record.links.clear();
    record.project_id.reset();
    record.thread_id.reset();
    record.correction_of.reset();
    return record;
}

}  // namespace orvel
