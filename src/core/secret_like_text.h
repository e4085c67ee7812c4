#pragma once
// The one test whether a text looks as if it holds a credential: an
// authorization header, an API key, a password, a private key block or a long
// token. Callers hide what it flags (the overwatch redaction stores
// "[REDACTED]", notifications hide their preview).
#include <string_view>

namespace orvel {

// Pure; the text may be empty.
bool contains_secret_like_text(std::string_view text);

}  // namespace orvel
