#pragma once
// What an accepted acknowledgement tells the artifact outbox: the events it
// names have reached the phone. Least form until the artifact outbox is built:
// nothing is queued there yet, so nothing is marked. The message outbox marks
// its own items (ombrel/messages/message_outbox.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The account of "stream.orvel.artifacts.<account>"; none for any other stream.
Result<std::optional<std::string>> parse_artifact_continuity_stream_account(std::string_view stream_id);

Status mark_artifact_outbox_receipts_delivered(WorkspaceDatabase& db, const AccountAuthority& captured,
                                               std::string_view stream_id, std::span<const std::string> event_ids,
                                               std::string_view ack_id);

}  // namespace orvel
