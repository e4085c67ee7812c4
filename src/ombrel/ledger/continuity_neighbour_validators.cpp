#include "ombrel/ledger/continuity_neighbour_validators.h"

#include <algorithm>

#include "ombrel/agents_continuity_rules.h"
#include "ombrel/json_secret_redaction.h"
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

Status validate_artifact_owner_account_ref(std::string_view owner) {
    constexpr std::string_view prefix = "account.";
    const auto digits = owner.starts_with(prefix) ? owner.substr(prefix.size()) : std::string_view();
    const bool valid = !digits.empty() && digits.size() <= 19 && digits.front() != '0' &&
                       std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (!valid) return fail("artifact owner account ref is invalid");
    return {};
}

}  // namespace orvel
