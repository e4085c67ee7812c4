#pragma once
// The one check every SSH target passes before it reaches ssh, so a stored or
// pasted value can never become an option of the local client.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Trimmed, leading "ssh " words removed; blank, option-like, multi-word and
// control-character targets refused with a sentence for the user.
Result<std::string> validate_ssh_target(std::string_view target);

}  // namespace orvel
