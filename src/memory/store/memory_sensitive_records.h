#pragma once
// Sensitive memory: its content is sealed with the account's field cipher before
// the write, the row keeps only the protected form, and only the owner reads
// the content back.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "memory/cipher/memory_field_cipher.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

Result<MemoryWriteOutcome> write_sensitive_memory_record(db::Connection& connection,
                                                         std::optional<std::int64_t> expected_revision,
                                                         MemoryRecord record, const MemoryFieldCipher& cipher);

Result<MemorySensitiveFields> read_sealed_memory_fields(db::Connection& connection,
                                                        const std::optional<MemoryPrincipal>& principal,
                                                        std::string_view memory_id, const MemoryFieldCipher& cipher);

}  // namespace orvel
