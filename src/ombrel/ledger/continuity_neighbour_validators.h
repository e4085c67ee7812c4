#pragma once
// Validators that belong to the subsystems owning these domains. Least forms
// until those are built: each refuses its domain, so nothing unchecked is
// appended; the artifact owner rule (the artifact store's own) and the Pellion
// bridge's contract and peer rule are the real ones.
#include <string_view>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_owner_account_ref.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_trust_checks.h"

namespace orvel {

// Overwatch bridge (ombrel/overwatch_continuity_payload.cpp).
Status validate_overwatch_continuity_event(const ContinuityEventEnvelope& envelope);
// Agents bridge (the rules are validate_continuity_agent_event).
Status validate_agent_continuity_event(const ContinuityEventEnvelope& envelope);
// API vault.
Status check_vault_metadata_push_event(const ContinuityEventEnvelope& envelope, std::string_view push_account_ref,
                                       std::string_view trusted_device_id);
// Device server: "invalid_wire_payload: credential-shaped keys are forbidden" when
// a member name at any depth looks like a credential.
Status reject_credential_shaped_keys(const nlohmann::json& data);

}  // namespace orvel
