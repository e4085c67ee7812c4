#include "ombrel/pellion/pellion_bridge_ids.h"

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/sha256.h"

namespace orvel {

std::string derive_pellion_bridge_id(std::string_view prefix, std::string_view a, std::string_view b,
                                     std::string_view c) {
    // The protocol id leads the hashed bytes; the caller's prefix only names the id.
    const auto digest_id = derive_digest_id(kPellionProtocolId, {a, b, c});
    return fmt::format("{}.{}", prefix, std::string_view(digest_id).substr(kPellionProtocolId.size() + 1));
}

std::string derive_pellion_lifecycle_id(std::string_view account_ref, std::string_view request_id) {
    return "lifecycle.pellion." + sha256_hex(fmt::format("{}:{}", account_ref, request_id)).substr(0, 24);
}

}  // namespace orvel
