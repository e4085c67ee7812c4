#pragma once
// The last failure of a phone's request, kept in the account's sync state with
// anything that looks like a secret taken out.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

bool is_valid_peer_error_code(std::string_view code);
// The word itself, or "[REDACTED]" when its core looks like a setup code, a long
// hexadecimal digest or a long token.
std::string redact_peer_error_word(std::string_view word);

// Callers ignore the outcome: a phone's request never fails because of it.
Status record_ombrel_peer_error(WorkspaceDatabase& db, std::string_view error,
                                const std::optional<std::string>& device_id, const Clock& clock = system_clock());
Status clear_sync_state_peer_error(WorkspaceDatabase& db, const Clock& clock = system_clock());

}  // namespace orvel
