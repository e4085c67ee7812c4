#pragma once
// The account reference: "account." followed by the durable account id, the value of
// every owner_account_ref column and of the authority's active_account_ref.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kAccountReferencePrefix = "account.";

// Accepts only the canonical form: no sign, no leading zero, 1 to 19 digits, in range.
Result<std::int64_t> parse_account_authority_ref(std::string_view reference);

// "account." and the id in decimal; ids below 1 are refused.
Result<std::string> format_account_authority_ref(std::int64_t account_id);

}  // namespace orvel
