#pragma once
// The process-wide map from pending bootstrap id to its plaintext setup code: the
// only place the code lives after creation. Every code that leaves the map is
// overwritten with zeros first. A restart empties it, which ends every pending pairing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

// Drops every code, then keeps this one alone.
Status replace_pairing_setup_codes(std::string_view bootstrap_id, std::string_view setup_code);
// A copy of the code held for the bootstrap.
Result<std::optional<std::string>> copy_pairing_setup_code(std::string_view bootstrap_id);
// Drops the codes for which `drop(bootstrap id, code)` holds.
Status drop_pairing_setup_codes(const std::function<bool(const std::string&, const std::string&)>& drop);
Status clear_pairing_setup_code_cache();

}  // namespace orvel
