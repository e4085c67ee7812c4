#pragma once
// Live verification of the stored provider credential: one request to the
// provider's model list, the verdict recorded in the provider state with a receipt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/provider_model_option.h"
#include "providers/provider_state.h"

namespace orvel {

struct ProviderVerificationResult {
    std::string provider;
    bool ok = false;
    std::string status = "stored_unverified";
    std::vector<ProviderModelOption> models;
    std::string message;
    std::string checked_at;
    std::string credential_ref;
};

enum class ProviderVerificationKind { response_audience, api_platform, model_catalog };

struct ProviderVerificationTarget {
    std::string url;
    std::string label;
    ProviderVerificationKind kind = ProviderVerificationKind::model_catalog;
};

// By the first family the lower-cased provider id contains: openrouter, anthropic,
// gemini/google, openai/codex, xai/grok; none for any other provider.
std::optional<ProviderVerificationTarget> select_provider_verification_target(const ProviderState& state);

// A model-list item: id from "id", "slug" or "name" (a leading "models/" dropped),
// label from "display_name", "displayName" or "name"; none without a usable id.
std::optional<ProviderModelOption> discovered_provider_model_from_json(const nlohmann::json& item,
                                                                       const ProviderState& state);

// The verdict, message and models of one answer. Never fails. `secret` is removed
// from any provider text that reaches the message.
ProviderVerificationResult evaluate_provider_verification_response(const ProviderState& state,
                                                                   const std::string& credential_ref,
                                                                   const ProviderVerificationTarget& target,
                                                                   std::uint16_t status, const std::string& body,
                                                                   const std::string& secret = {});

// One request with the credential; an error when the check could not complete
// (the error text never holds the secret).
Result<ProviderVerificationResult> verify_provider_credential_live(const ProviderState& state,
                                                                   const std::string& credential_ref,
                                                                   const std::string& secret);

// The IPC command body: check, commit the verdict with its receipt, refresh the snapshot.
Result<ProviderVerificationResult> verify_quarn_provider();

nlohmann::ordered_json provider_verification_result_to_json(const ProviderVerificationResult& result);

}  // namespace orvel
