#pragma once
// The moment a phone becomes a trusted device of the signed-in account.
#include <nlohmann/json.hpp>

#include "app/workspace_db.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/continuity_transport_state.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/consume_request.h"

namespace orvel {

// Validates the body, then in one immediate transaction trusts the phone, issues
// its 90-day session, consumes the bootstrap and answers the signed response.
Result<nlohmann::ordered_json> consume_pairing_request(WorkspaceDatabase& db, const ContinuityTransportState& transport,
                                                       const QueryParameters& query, const nlohmann::json& body,
                                                       OsKeyringKeyStore& key_store,
                                                       const Clock& clock = system_clock());

// The device server's consume route: records a failure as the phone's last peer
// error, clears it on success and refreshes the snapshot files.
Result<nlohmann::ordered_json> handle_pairing_consume_request(const ContinuityTransportState& transport,
                                                              const QueryParameters& query,
                                                              const nlohmann::json& body);

}  // namespace orvel
