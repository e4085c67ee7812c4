#pragma once
// The account's default Quarn identity, sealed as the seeding writes it, and
// the resume of a default row an opening of an earlier build left plain.
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

constexpr std::string_view kDefaultDisplayName = "Quarn";
constexpr std::string_view kDefaultPersonality = "Direct, proof-first, local-control oriented.";

Result<std::string> seal_default_identity(const QuarnStore& store, std::string_view owner);

// The owners whose default identity row such an opening left.
Result<std::vector<std::string>> leftover_identity_owners(db::Connection& connection);

// Seals each leftover row, as the stopped open would have, before the
// protection check would refuse it.
Status resume_leftover_identity_seals(QuarnStore& store);

}  // namespace orvel
