#pragma once
// The identifier rule of version 1 of the continuity contract: 3 to 128 bytes,
// a lower-case ASCII letter first, then lower-case ASCII letters, ASCII digits,
// '-', '.', ':' or '_'. Every continuity record, the memory store and the
// signed envelopes apply this one rule; only the wording of the refusal differs.
#include <string_view>

#include "core/result.h"

namespace orvel {

bool is_continuity_identifier(std::string_view value);

// "<label> is not a continuity contract identifier" (the memory store's records).
Status check_continuity_contract_identifier(std::string_view label, std::string_view value);

// "continuity <label> is not a valid v1 identifier" (continuity events and envelopes).
Status check_memory_continuity_identifier(std::string_view label, std::string_view value);

// "Continuity <label> is not a contract identifier" (the continuity ledger, its
// envelopes, cursors, sessions and receipts); label is the member's dotted path.
Status validate_contract_identifier(std::string_view value, std::string_view label);

}  // namespace orvel
