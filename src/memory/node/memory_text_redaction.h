#pragma once
// The one redaction routine every memory text passes before it is stored,
// shown to a model or logged: credential shapes removed, JSON documents
// redacted member by member, white space collapsed, cut to a character budget.
// Characters are Unicode scalar values. Nothing here fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

// JSON nested deeper than this is redacted as plain text, so hostile input
// cannot exhaust the stack.
inline constexpr std::size_t max_redacted_json_depth = 128;

// Redacted, white space collapsed, at most max_chars characters (cut with "…").
std::string redact_memory_text(std::string_view text, std::size_t max_chars);
// The same, cut to the first max_chars characters without an ellipsis.
std::string redact_memory_text_prefix(std::string_view text, std::size_t max_chars);
// Trimmed; an object or array document redacted structurally and written
// compactly, anything else through the credential-shape rules.
std::string redact_text_or_json(std::string_view text);
// A member whose normalised name is sensitive becomes "[REDACTED]" whatever its
// value; strings get the credential-shape rules; the rest is kept.
nlohmann::json redact_json_value(const nlohmann::json& value, std::optional<std::string_view> name);
// The credential-shape replacements, in order, over plain text: the six named
// shapes, then whole credential-shaped tokens.
std::string redact_credential_shapes(std::string_view text);
// Only the six named shapes (assignments, phrases, URL parameters, bearer
// tokens, provider keys, JWTs); used for exempt members such as hashes.
std::string redact_named_credential_shapes(std::string_view text);
// The text when it has at most n characters; else at most n characters ending
// in "…", cut after the last sentence end or at the last white space.
std::string limit_card_characters(std::string_view text, std::size_t n);

}  // namespace orvel
