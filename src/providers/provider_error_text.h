#pragma once
// Provider error texts: finding the provider's own message in an answer, and
// making any outside text safe to store and show.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// The first present of "/error/message", "/response/error/message", "message" and
// "detail" decides: its trimmed text when it is a non-blank string, else none.
std::optional<std::string> extract_provider_error_message(const nlohmann::json& value);

// Replaces secret-looking values (bearer tokens, API keys, access and refresh
// tokens, passwords, authorization values, known provider key prefixes) and every
// occurrence of the given known secrets by "[redacted]"; drops control characters
// and keeps at most 600 bytes.
std::string redact_secret_values(std::string_view text, const std::vector<std::string>& known_secrets = {});

}  // namespace orvel

namespace orvel {

// Every occurrence of each known secret (as given and trimmed) replaced by
// "[redacted]"; nothing else changes. For texts the system builds itself.
std::string remove_known_secrets(std::string text, const std::vector<std::string>& known_secrets);

}  // namespace orvel
