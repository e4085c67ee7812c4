#pragma once
// What an accepted acknowledgement tells the desktop's outboxes: the events it
// names have reached the phone. Least form until the message and artifact
// outboxes are built: nothing is queued there yet, so nothing is marked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The number of outbox messages marked delivered.
Result<std::int64_t> mark_ombrel_outbox_messages_delivered(WorkspaceDatabase& db, const AccountAuthority& captured,
                                                           std::string_view stream_id,
                                                           std::span<const std::string> event_ids,
                                                           std::string_view ack_id);

// The account of "stream.orvel.artifacts.<account>"; none for any other stream.
Result<std::optional<std::string>> parse_artifact_continuity_stream_account(std::string_view stream_id);

Status mark_artifact_outbox_receipts_delivered(WorkspaceDatabase& db, const AccountAuthority& captured,
                                               std::string_view stream_id, std::span<const std::string> event_ids,
                                               std::string_view ack_id);

}  // namespace orvel
