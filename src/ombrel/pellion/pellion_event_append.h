#pragma once
// The one path by which the bridge appends an event the desktop authored: signed,
// hash-chained onto its stream, and idempotent per deterministic event id.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Who signs the desktop's Pellion events and what seals the ledger row. The
// identity and key are loaded by the caller before its transaction begins, so
// a keyring prompt never holds the database's write lock.
struct PellionEventAuthor {
    const AccountAuthority& authority;
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& signing_key;
    OsKeyringKeyStore& data_keys;
    const Clock& clock;
};

struct PellionEventAppend {
    std::string stream_id;
    std::string event_id;
    std::string entity_id;
    std::string correlation_id;
    std::string causation_id;
    std::string event_type;
    std::int64_t revision = 1;
    nlohmann::json data;
};

inline constexpr std::string_view kPellionIdentityChanged =
    "Deterministic Pellion event identity already has different content";

// Inside the caller's write transaction; returns the event id, also when the
// same event was already stored. Never begins, commits or rolls back.
Result<std::string> append_pellion_continuity_event(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                    const PellionEventAppend& event);

}  // namespace orvel
