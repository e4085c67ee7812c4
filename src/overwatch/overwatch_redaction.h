#pragma once
// Secrets are taken out of overwatch event texts and proofs before they are
// stored or fingerprinted; the counter tells how many redactions were made.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// A bearer credential, a provider secret key and a "name: value" secret become
// "[REDACTED]" (each match counted); a result that still looks secret-like is
// replaced whole by "[REDACTED]" (counted once).
std::string redact_overwatch_text(std::string_view text, std::uint64_t& counter);

// Strings redacted as text; a member whose name is sensitive gets "[REDACTED]"
// whatever it held (counted once); names kept, other values in place.
nlohmann::json redact_overwatch_json(const nlohmann::json& value, std::uint64_t& counter);

// The name's ASCII letters and digits, lower-cased, hold authorization, cookie,
// credential, password, passphrase, privatekey, secret, sessionkey, token or apikey.
bool is_sensitive_overwatch_key(std::string_view name);

}  // namespace orvel
