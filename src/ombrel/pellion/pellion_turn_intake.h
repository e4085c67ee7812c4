#pragma once
// The phone's turn requests recorded as "queued" rows of pellion_remote_turns,
// admitted only under a current binding and a positively receipted activation
// of the same session, trust revision and account generation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionActivationForTurn {
    std::string conversation_id;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
    std::string status;
    std::optional<std::string> receipt_id;
};

struct PellionRemoteTurnReplay {
    std::string request_event_id;
    std::string request_content_hash;
    std::string state;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
};

Result<std::optional<PellionActivationForTurn>> read_pellion_activation_for_turn(WorkspaceDatabase& db,
                                                                                std::string_view account_ref,
                                                                                std::string_view activation_id);
Result<std::optional<PellionRemoteTurnReplay>> read_pellion_remote_turn_replay(WorkspaceDatabase& db,
                                                                              std::string_view account_ref,
                                                                              std::string_view request_id);

// Inside the batch transaction: 1 for a newly queued turn, 0 for an accepted
// replay. With an announcer (the coordinator is installed) the "queued" status
// and the "accepted" milestone are appended in the same transaction.
Result<int> record_pellion_remote_turn_request(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                               const AccountAuthority& authority,
                                               const TrustedPellionSession& session,
                                               const ContinuityEventEnvelope& envelope, const Clock& clock,
                                               const PellionEventAuthor* announcer);

}  // namespace orvel
