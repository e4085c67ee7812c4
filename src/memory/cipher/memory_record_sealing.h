#pragma once
// A memory record around the field cipher: the binding of one record version,
// the seal request of a sensitive record's content, and the public form its row
// keeps in plain text.
#include <string>

#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/store/memory_record.h"

namespace orvel {

struct MemorySealRequest {
    MemoryFieldBinding binding;
    std::string plaintext;
};

// Memory id, event id and revision of the record, and the eight sealed field names.
MemoryFieldBinding build_memory_field_binding(const MemoryRecord& record);
// The canonical text of the record's sensitive fields, bound to the record.
Result<MemorySealRequest> build_memory_field_seal_request(const MemoryRecord& record);
// "Protected memory" with no content; data names the envelope's key and hash.
MemoryRecord build_protected_memory_record(MemoryRecord record, const MemoryCipherEnvelope& envelope);

}  // namespace orvel
