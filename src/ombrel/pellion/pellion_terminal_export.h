#pragma once
// Telling the phone how a phone-requested turn ended: from its stored terminal
// outcome, the milestone, status and (for a completed turn) the final answer as a
// message in the phone conversation; the turn row leaves "running".
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/messages/message_outbox.h"
#include "ombrel/messages/outbound_message_queue.h"
#include "ombrel/pellion/pellion_bridge_steps.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_remote_terminal.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Outside any transaction. Success also when the turn is no longer running with a
// stored terminal (an earlier export, or another way out, already ended it).
Status export_pellion_remote_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                      const PersistedPellionTerminal& terminal,
                                      const PellionDoorbell& ring = pellion_outbox_doorbell());

// "cancelled" for a cancelled or interrupted outcome, "failed" for any other.
std::string_view pellion_failure_terminal_state(std::string_view outcome);

// The ledger stream that carried the event, or nothing.
Result<std::optional<std::string>> find_pellion_request_stream_id(WorkspaceDatabase& db, std::string_view account_ref,
                                                                  std::string_view event_id);

// The row fields the export reads.
struct PellionExportTurn {
    std::string conversation_id;
    std::string message_id;
    std::string lifecycle_id;
    std::string request_event_id;
    std::optional<std::string> runtime_id;
    std::optional<std::string> model_id;
};

struct PellionFinalMessageIds {
    std::string final_message_id;
    std::string idempotency_key;
    std::string completed_receipt_id;
};
PellionFinalMessageIds derive_pellion_final_message_ids(std::string_view account_ref, std::string_view request_id);

// The completed path, inside the export transaction; never commits or rolls back.
Result<OmbrelMessagesOutboxItem> export_completed_pellion_final_message(
    WorkspaceDatabase& db, const PellionEventAuthor& author, const PersistedPellionTerminal& terminal,
    const PellionExportTurn& turn, const PellionFinalMessageIds& ids,
    std::string_view now, const OmbrelOutboundMessageInput& input);

}  // namespace orvel
