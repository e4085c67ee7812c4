#pragma once
// The account's default Quarn identity, sealed as the seeding writes it, and
// the resume of a default row an opening of an earlier build left plain.
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

inline constexpr std::string_view kQuarnDefaultDisplayName = "Quarn";
inline constexpr std::string_view kQuarnDefaultPersonality = "Direct, proof-first, local-control oriented.";

// The default presentation of `owner`'s identity, sealed.
Result<std::string> seal_quarn_default_identity(const QuarnFieldCipher& cipher, std::string_view owner);

// The owners whose default identity row such an opening left.
Result<std::vector<std::string>> leftover_identity_owners(db::Connection& connection);

// Seals each leftover row of every account, as the stopped open would have,
// before a protection check would refuse it: every opening does, and so does
// every start before it checks the store.
Status resume_leftover_identity_seals(db::Connection& connection, const QuarnFieldCipher& cipher);

}  // namespace orvel
