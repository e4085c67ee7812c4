/*
 * Extracts the credential from a stored secret, hands it to the provider's check and turns the
 * verdict into a probe result. The two holder types wipe in their destructors, which covers the
 * early returns; the parsed payload is gone before the check runs, while the credential outlives
 * it.
 */
#include "vault/vault_secret_live_check.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "vault/vault_secret_store.h"

namespace orvel {
namespace {

// A parsed OAuth secret holds the tokens in its strings: they go before the tree does.
void wipe_strings(nlohmann::json& value) {
    // get_ref gives the string inside the tree; a copy would leave the original bytes unwiped.
    if (value.is_string()) wipe_secret_text(value.get_ref<std::string&>());
    else if (value.is_structured())
        for (auto& element : value) wipe_strings(element);
}

struct WipedJson {
    nlohmann::json value;
    ~WipedJson() { wipe_strings(value); }
};

struct WipedText {
    std::string text;
    ~WipedText() { wipe_secret_text(text); }
};

}  // namespace

VaultVerificationProbeResult verify_vault_secret_live(std::string_view provider_id, std::string_view credential_kind,
                                                      std::string_view secret, const ProviderLiveCheck& check) {
    const VaultVerificationProbeResult undecided{false, "unknown"};
    WipedText credential;
    if (credential_kind == "oauth") {
        // With exceptions turned off, malformed JSON comes back as a discarded value.
        WipedJson payload{nlohmann::json::parse(secret, nullptr, false)};
        if (payload.value.is_discarded() || !payload.value.is_object()) return undecided;
        const auto token = payload.value.find("access_token");
        if (token == payload.value.end() || !token->is_string()) return undecided;
        credential.text = token->get<std::string>();
        // Trimming only tests for blankness; the token is passed on untrimmed.
        if (trim_unicode_whitespace(credential.text).empty()) return undecided;
    } else {
        credential.text = std::string(secret);
    }
    ProviderState state;
    state.configured = true;
    state.provider = std::string(provider_id);
    state.method = std::string(credential_kind);
    state.status = "stored_unverified";
    state.updated_at = now_rfc3339_utc_millis();
    // Calling an empty std::function would throw.
    if (!check) return undecided;
    const auto verdict = check(state, "vault-redacted", credential.text);
    if (!verdict) return undecided;
    return {verdict->verified, classify_provider_quota_state(verdict->verified, verdict->message)};
}

}  // namespace orvel
