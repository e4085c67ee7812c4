#pragma once
// The validators of the subsystems owning these domains, reached from the
// ledger through one header: overwatch, agents, vault metadata, the device
// server's credential-name screen, the artifact owner rule and the Pellion
// bridge's contract and peer rule.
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
