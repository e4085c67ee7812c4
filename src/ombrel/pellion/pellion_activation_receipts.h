#pragma once
// The desktop's answer to a phone's activation request: a signed
// "pellion.activation.receipted" event on the request's stream, status
// "accepted" or "rejected", and the activation row moved to that status.
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kPellionStaleActivationReason =
    "Activation rejected because its account generation, binding, or trusted session is no longer current";
inline constexpr std::string_view kPellionRevokedActivationReason =
    "Activation rejected because its trusted Ombrel device was revoked";

// Inside the caller's write transaction. The receipt id when the activation
// carries a receipt after the call; nothing when it was rejected without one (a
// legacy row, or one rejected before).
Result<std::optional<std::string>> receipt_pellion_activation(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                              std::string_view activation_id, std::string_view status,
                                                              const std::optional<std::string>& reason);

// The receipt event's id: the same for both statuses.
std::string pellion_activation_receipt_event_id(std::string_view account_ref, std::string_view activation_id);

}  // namespace orvel
