#include "ombrel/ledger/continuity_neighbour_validators.h"

#include "ombrel/bridges/agents_continuity_rules.h"
#include "ombrel/wire/json_secret_redaction.h"
#include "vault/vault_sync_events.h"

namespace orvel {

Status validate_agent_continuity_event(const ContinuityEventEnvelope& envelope) {
    return validate_continuity_agent_event(envelope);
}

Status check_vault_metadata_push_event(const ContinuityEventEnvelope& envelope, std::string_view push_account_ref,
                                       std::string_view device_id) {
    return validate_inbound_vault_event(envelope, push_account_ref, device_id);
}

Status reject_credential_shaped_keys(const nlohmann::json& data) {
    if (data.is_object()) {
        for (const auto& [name, value] : data.items()) {
            if (is_secret_member_name(name)) return fail("invalid_wire_payload: credential-shaped keys are forbidden");
            TRY(reject_credential_shaped_keys(value));
        }
    } else if (data.is_array()) {
        for (const auto& element : data) TRY(reject_credential_shaped_keys(element));
    }
    return {};
}

}  // namespace orvel
