#include "ombrel/ledger/continuity_neighbour_validators.h"

#include "ombrel/bridges/agents_continuity_rules.h"
#include "ombrel/device_server/request_body_screening.h"
#include "vault/vault_sync_events.h"

namespace orvel {

Status validate_agent_continuity_event(const ContinuityEventEnvelope& envelope) {
    return validate_continuity_agent_event(envelope);
}

Status check_vault_metadata_push_event(const ContinuityEventEnvelope& envelope, std::string_view push_account_ref,
                                       std::string_view device_id) {
    return validate_inbound_vault_event(envelope, push_account_ref, device_id);
}

// The same screen the device server gives every request body, so an event's
// data is held to one rule whichever way it arrives.
Status reject_credential_shaped_keys(const nlohmann::json& data) { return screen_wire_payload_keys(data); }

}  // namespace orvel
