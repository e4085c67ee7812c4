#pragma once
// How the browser shell shows a page that it is this app before the page sends it anything
// of the user's. The page sends a fresh random challenge and no token; the shell answers
// HMAC-SHA256 keyed by its token over the label, the address it listens on and the
// challenge. Only the token's holder can make it, and the address in it keeps another
// program from passing on this shell's answer as its own from another port.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

inline constexpr std::string_view kBrowserProofPath = "/__orvel/prove";
// Bound into every proof, so it can stand for nothing else keyed by the token.
inline constexpr std::string_view kBrowserProofLabel = "ORVEL OS browser shell proof 1";

// The proof, in lowercase hex, for a challenge of 32 to 128 lowercase hex digits made by the
// page that reached `host` ("127.0.0.1:<port>"); an error for any other challenge.
Result<std::string> browser_shell_proof(std::string_view token, std::string_view host, std::string_view challenge);

}  // namespace orvel::platform
