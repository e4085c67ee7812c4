#pragma once
// Scrubbing credentials out of any text the Quarn agent stores, logs, shows or
// passes on (provider error bodies, tool output, run events, MCP messages).
// Pure and total: never fails, always returns a new text of at most 2000
// Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quarn {

inline constexpr std::string_view kRedactionMarker = "[redacted]";
inline constexpr std::size_t kRedactedTextMaxScalars = 2000;

// Known secret values are replaced verbatim first (case significant; values that
// are empty or only white space are skipped), then bearer tokens, values after
// credential key words, and tokens shaped like well-known credentials.
std::string redact_secret_values(std::string_view text, const std::vector<std::string>& known_secret_values = {});

// White space (Unicode) and " ' ( ) , : ; < = > [ ] { }.
bool is_secret_value_boundary(char32_t scalar);

}  // namespace orvel::quarn
