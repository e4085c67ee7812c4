#pragma once
// Secrets pasted into what an older phone hands over (node-memory records,
// legacy messages and receipts) are replaced by "[redacted]" before anything
// is stored. Plain substring and prefix tests; nothing here fails.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

// The name with A-Z lowered, a-z and 0-9 kept and every other character one
// "_", holding a credential or prompt word ("apiKey", "x_access_token_y").
bool is_sensitive_field_name(std::string_view name);

// Three "."-separated parts of at least 12 bytes of [A-Za-z0-9_-], the shape of a signed web token.
bool looks_like_dotted_token(std::string_view text);

// "[redacted]" when the lower-cased text names a secret, starts with a known
// token prefix (exact case, nothing trimmed) or is a dotted token.
std::string redact_secret_text(std::string_view text);

// Strings through redact_secret_text; a member with a sensitive name becomes
// "[redacted]" whatever it held; other values are copied.
nlohmann::json redact_sensitive_json(const nlohmann::json& value);

// Line by line: a line naming a secret or prompt, starting (after indentation)
// with a token prefix, or trimmed to a dotted token becomes "[redacted]".
// Lines are joined with "\n"; a "\r\n" ending is not reproduced.
std::string redact_secret_lines(std::string_view text);

}  // namespace orvel
