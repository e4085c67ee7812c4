#pragma once
// The one path by which the desktop sends a message to the paired phone: a
// checked input becomes a signed "message.created" continuity event, appended
// to the ledger, projected and recorded as an outbox item, all in one
// immediate transaction.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/messages/message_outbox.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kTransferConversationId = "transfer.self";

struct OmbrelOutboundMessageInput {
    std::string conversation_id;
    std::string stream_id;
    std::string text;
    std::string idempotency_key;
    std::vector<std::string> attachment_ids;
    std::optional<std::string> format;
    std::optional<std::string> message_id;
    std::optional<std::string> request_id;
    std::optional<std::string> reply_to_message_id;
    std::optional<std::string> sender_agent_id;
    std::optional<std::string> correlation_id;
    std::optional<std::string> causation_id;
};

// 1 to 256 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
bool is_outbound_contract_identifier(std::string_view value);

// SHA-256 of the canonical JSON of the input as given (no defaults, no key) and the status.
Result<std::string> outbound_message_fingerprint(const OmbrelOutboundMessageInput& input, std::string_view status);

// The live conversation of the account, its stream and its reply target.
Status check_outbound_message_conversation(WorkspaceDatabase& db, const AccountAuthority& authority,
                                           const OmbrelOutboundMessageInput& input);

struct OutboundMessageSigner {
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& key;
};

// status: "queued" or "complete". Without an own transaction it runs inside the
// caller's, which must be immediate, and neither commits nor rolls back.
Result<OmbrelMessagesOutboxItem> queue_ombrel_outbound_message(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                               const OmbrelOutboundMessageInput& input,
                                                               OutboundMessageSigner signer,
                                                               const AccountAuthority& authority,
                                                               std::string_view status, bool own_transaction,
                                                               const Clock& clock);

}  // namespace orvel
