#pragma once
// The checks every memory record passes before the store writes it, in their
// fixed order; the first failure is the result and nothing is written.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

// The list rule: entries trimmed, blanks dropped, at most max_bytes each
// ("<label> exceeds its continuity v1 limit"), continuity identifiers when asked,
// no repeats ("<label> values must be unique"), then sorted by bytes.
Result<std::vector<std::string>> apply_memory_list_rule(std::string_view label, const std::vector<std::string>& items,
                                                        std::size_t max_bytes, bool identifiers);

// The record trimmed and normalised (lists sorted, data canonical), or the first
// rule it breaks. sealed_persistence says the caller seals a sensitive record's
// content with the authenticated field cipher; only then may it pass.
Result<MemoryRecord> validate_memory_record(MemoryRecord record, bool sealed_persistence);

}  // namespace orvel
