#pragma once
// The phone's activation requests recorded as "requested" rows of
// pellion_activations, bound to the trust and account generation of the moment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct PellionActivationReplay {
    std::string request_event_id;
    std::string source_event_content_hash;
};

Result<std::optional<PellionActivationReplay>> read_pellion_activation_replay(WorkspaceDatabase& db,
                                                                             std::string_view account_ref,
                                                                             std::string_view activation_id);

// name: "native" or "overwatch".
Result<std::int64_t> read_pellion_watermark_sequence(const nlohmann::json& data, std::string_view name);

// Inside the batch transaction. A replay of the same content writes nothing.
Status record_pellion_activation_request(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const AccountAuthority& authority, const TrustedPellionSession& session,
                                         const ContinuityEventEnvelope& envelope, const Clock& clock);

}  // namespace orvel
