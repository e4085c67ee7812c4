#pragma once
// application/x-www-form-urlencoded, as query strings and form bodies carry it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// Percent escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Ill-formed UTF-8 sequences replaced by U+FFFD, one per byte that starts none.
std::string replace_ill_formed_utf8(std::string_view bytes);

// The pairs in order: "+" is a space, percent escapes decoded, ill-formed
// UTF-8 replaced by U+FFFD, empty sequences between "&" skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The value of the last pair of that name, or nothing.
std::optional<std::string> last_form_value(std::string_view query, std::string_view name);

// One key or value serialised (a space becomes "+", the rest outside
// [A-Za-z0-9*-._] as upper-case percent escapes).
std::string form_urlencode(std::string_view text);

}  // namespace orvel
