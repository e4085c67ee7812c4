#include "provider_setup/provider_verification.h"

#include <algorithm>

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/settings.h"
#include "platform/http_client.h"
#include "provider_setup/provider_snapshot.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "providers/provider_api_secret.h"
#include "providers/provider_endpoints.h"
#include "providers/provider_error_text.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/provider/provider_request_bodies.h"
#include "quarn/provider/provider_routes.h"

namespace orvel {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool is_openrouter(const ProviderState& state) { return contains(lower_ascii(state.provider), "openrouter"); }

constexpr std::string_view kElevenLabsCatalogLabel = "ElevenLabs API model catalog";

std::string elevenlabs_api_base_url() {
    return base_url_setting_or("ORVEL_ELEVENLABS_BASE_URL", "https://api.elevenlabs.io");
}

// The provider's built-in models tagged with the given auth mode. They stay the
// built-in list ("static", with its default): only a catalog the provider answered
// is "network".
std::vector<ProviderModelOption> builtin_models_tagged(const ProviderState& state, const std::string& mode) {
    auto models = quarn::list_builtin_provider_models(state.provider);
    for (auto& model : models) model.supported_auth_modes = {mode};
    return models;
}

// The key check of the speech service answers a bare array of models, each named
// by "model_id" with a display "name".
std::vector<ProviderModelOption> elevenlabs_models_of(const nlohmann::json& list, const ProviderState& state) {
    std::vector<ProviderModelOption> models;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("model_id") || !item.at("model_id").is_string()) continue;
        const std::string id(trim_unicode_whitespace(item.at("model_id").get_ref<const std::string&>()));
        if (id.empty()) continue;
        std::string label = id;
        if (item.contains("name") && item.at("name").is_string()) {
            auto text = trim_unicode_whitespace(item.at("name").get_ref<const std::string&>());
            if (!text.empty()) label = std::string(text);
        }
        models.push_back(quarn::build_model_option_from_strings(id, label, state.method));
    }
    return models;
}

std::optional<std::string> error_text_of_body(const std::string& body) {
    if (auto parsed = parse_json_strict(body)) {
        if (auto text = extract_provider_error_message(*parsed)) return text;
    }
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        auto line = trim_unicode_whitespace(std::string_view(body).substr(start, end - start));
        if (line.starts_with("data:")) {
            auto rest = trim_unicode_whitespace(line.substr(5));
            if (auto parsed = parse_json_strict(rest)) {
                if (auto text = extract_provider_error_message(*parsed)) return text;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

ProviderVerificationResult unavailable_result(const ProviderState& state, const std::string& credential_ref,
                                              std::string message) {
    ProviderVerificationResult result;
    result.provider = state.provider;
    result.message = std::move(message);
    result.checked_at = now_rfc3339_utc();
    result.credential_ref = credential_ref;
    return result;
}

}  // namespace

std::optional<ProviderVerificationTarget> select_provider_verification_target(const ProviderState& state) {
    const auto id = lower_ascii(state.provider);
    using Kind = ProviderVerificationKind;
    if (contains(id, "openrouter"))
        return ProviderVerificationTarget{openrouter_api_base_url() + "/api/v1/models", "OpenRouter API model catalog",
                                          Kind::model_catalog};
    if (contains(id, "anthropic"))
        return ProviderVerificationTarget{anthropic_api_base_url() + "/v1/models?limit=1",
                                          "Anthropic API model catalog", Kind::model_catalog};
    if (contains(id, "gemini") || contains(id, "google"))
        return ProviderVerificationTarget{google_api_base_url() + "/v1beta/models", "Gemini API model catalog",
                                          Kind::model_catalog};
    if (contains(id, "openai") || contains(id, "codex")) {
        if (state.method == "oauth")
            return ProviderVerificationTarget{chatgpt_backend_base_url() + "/backend-api/codex/responses",
                                              "OpenAI ChatGPT/Codex response audience", Kind::response_audience};
        return ProviderVerificationTarget{openai_api_base_url() + "/v1/models", "OpenAI API platform model catalog",
                                          Kind::api_platform};
    }
    if (contains(id, "xai") || contains(id, "grok"))
        return ProviderVerificationTarget{xai_api_base_url() + "/v1/models", "xAI API model catalog",
                                          Kind::model_catalog};
    // Premium voice needs a verified speech-service key; its own key check is the model list.
    if (contains(id, "elevenlabs"))
        return ProviderVerificationTarget{elevenlabs_api_base_url() + "/v1/models",
                                          std::string(kElevenLabsCatalogLabel), Kind::model_catalog};
    return std::nullopt;
}

std::optional<ProviderModelOption> discovered_provider_model_from_json(const nlohmann::json& item,
                                                                       const ProviderState& state) {
    if (!item.is_object()) return std::nullopt;
    const nlohmann::json* id_member = nullptr;
    for (const char* key : {"id", "slug", "name"})
        if (item.contains(key)) {
            id_member = &item.at(key);
            break;
        }
    if (!id_member || !id_member->is_string()) return std::nullopt;
    const std::string raw(trim_unicode_whitespace(id_member->get_ref<const std::string&>()));
    std::string_view id = raw;
    if (id.size() >= 7 && id.starts_with("models/")) id = trim_unicode_whitespace(id.substr(7));
    if (id.empty()) return std::nullopt;
    std::string label(id);
    for (const char* key : {"display_name", "displayName", "name"})
        if (item.contains(key)) {
            const auto& member = item.at(key);
            if (member.is_string()) {
                auto text = trim_unicode_whitespace(member.get_ref<const std::string&>());
                if (!text.empty() && text != raw) label = std::string(text);
            }
            break;
        }
    return ProviderModelOption{std::string(id), label, {state.method}, false, true, "network"};
}

ProviderVerificationResult evaluate_provider_verification_response(const ProviderState& state,
                                                                   const std::string& credential_ref,
                                                                   const ProviderVerificationTarget& target,
                                                                   std::uint16_t status, const std::string& body,
                                                                   const std::string& secret) {
    using Kind = ProviderVerificationKind;
    ProviderVerificationResult result = unavailable_result(state, credential_ref, {});
    if (target.kind == Kind::response_audience) {
        result.models = builtin_models_tagged(state, "oauth");
    } else if (target.label == kElevenLabsCatalogLabel) {
        if (auto parsed = parse_json_strict(body); parsed && parsed->is_array())
            result.models = elevenlabs_models_of(*parsed, state);
    } else if (auto parsed = parse_json_strict(body); parsed && parsed->is_object()) {
        const nlohmann::json* list = nullptr;
        if (parsed->contains("data")) list = &parsed->at("data");
        else if (parsed->contains("models")) list = &parsed->at("models");
        if (list && list->is_array())
            for (const auto& item : *list)
                if (auto model = discovered_provider_model_from_json(item, state)) result.models.push_back(*model);
    }
    result.ok = !result.models.empty() && status >= 200 && status <= 299;
    result.status = result.ok ? "verified" : "stored_unverified";
    if (result.ok) {
        result.message = fmt::format(
            "Provider live verification succeeded against {} with {} usable models. ORVEL Core is ready.",
            target.label, result.models.size());
        return result;
    }

    std::string detail;
    if (auto text = error_text_of_body(body)) {
        // The provider's own words may echo the credential; they are redacted before
        // they are stored in the state, the receipt or shown.
        auto redacted = redact_secret_values(*text, {secret});
        auto trimmed = trim_unicode_whitespace(redacted);
        if (!trimmed.empty()) detail = fmt::format(" Provider detail: {}.", trimmed);
    }
    const auto id = lower_ascii(state.provider);
    const bool is_openai = contains(id, "openai") || contains(id, "codex");
    const bool is_auth_refusal = status == 401 || status == 403;
    if (is_openai && state.method == "oauth" && target.kind == Kind::api_platform && is_auth_refusal) {
        auto host = openai_api_base_url();
        if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
        result.message = fmt::format(
            "Audience mismatch: the OpenAI API platform ({}) rejected a ChatGPT-subscription OAuth credential with "
            "HTTP {}.{} Reconnecting OAuth cannot fix this structural mismatch. OAuth must use the ChatGPT/Codex "
            "response audience; {} requires an explicitly added API key. No automatic OAuth-to-API-key fallback was "
            "attempted. ORVEL Core remains unavailable.",
            target.url, status, detail, host);
    } else if (is_openai && target.kind == Kind::response_audience) {
        result.message = fmt::format(
            "OpenAI OAuth verification failed against the ChatGPT/Codex response audience ({}) with HTTP {}.{} This "
            "audience requires a ChatGPT subscription OAuth credential; no API-platform or API-key fallback was "
            "attempted. ORVEL Core remains unavailable.",
            target.url, status, detail);
    } else if (is_openai && target.kind == Kind::api_platform) {
        result.message = fmt::format(
            "OpenAI API-key verification failed against the API platform model catalog ({}) with HTTP {}.{} This "
            "endpoint requires an API key; no ChatGPT OAuth fallback was attempted. ORVEL Core remains unavailable.",
            target.url, status, detail);
    } else if (state.method == "oauth" && (contains(id, "xai") || contains(id, "grok")) && is_auth_refusal) {
        result.message = fmt::format(
            "xAI is connected for sign-in, but not authorised for model execution (HTTP {}).{} Grant API execution "
            "access for this xAI account or connect an xAI API key. ORVEL Core remains unavailable.",
            status, detail);
    } else {
        result.message = fmt::format(
            "Provider live verification failed against {} ({}) with HTTP {}.{} ORVEL Core remains unavailable.",
            target.label, target.url, status, detail);
    }
    result.message = remove_known_secrets(result.message, {secret});
    return result;
}

Result<ProviderVerificationResult> verify_provider_credential_live(const ProviderState& state,
                                                                   const std::string& credential_ref,
                                                                   const std::string& secret) {
    auto target = select_provider_verification_target(state);
    if (!target)
        return unavailable_result(state, credential_ref,
                                  "Credential is stored, but this provider has no safe live verification endpoint "
                                  "configured. ORVEL Core remains unavailable.");
    const bool openrouter = is_openrouter(state);
    platform::HttpRequest request;
    request.method = "GET";
    request.url = target->url;
    request.user_agent = "ORVEL-OS/0.1";
    request.total_timeout = std::chrono::seconds(20);
    // The secret travels in a header only, never in the URL.
    if (target->kind == ProviderVerificationKind::response_audience) {
        // One streamed turn with storage off: the backend lists no models, so
        // answering a turn is the proof. Its headers carry their own user agent.
        auto backend = quarn::build_chatgpt_backend_headers(quarn::extract_chatgpt_account_id(secret));
        if (!backend) return fail(backend.error());
        request.method = "POST";
        request.user_agent.clear();
        request.headers = {{"authorization", "Bearer " + secret}};
        for (auto& header : *backend) request.headers.push_back(std::move(header));
        request.body = quarn::build_chatgpt_live_probe_body().dump();
    } else if (target->label == "Anthropic API model catalog") {
        request.headers = {{"x-api-key", secret}, {"anthropic-version", "2023-06-01"}};
    } else if (target->label == "Gemini API model catalog") {
        request.headers = {{"x-goog-api-key", secret}};
    } else if (target->label == kElevenLabsCatalogLabel) {
        request.headers = {{"xi-api-key", secret}};
    } else {
        request.headers = {{"authorization", "Bearer " + secret}};
        if (openrouter) {
            request.headers.push_back({"HTTP-Referer", product_web_page_url()});
            request.headers.push_back({"X-Title", "ORVEL OS"});
        }
    }
    // A failure once the answer's head is in is a failed read, not an unreachable provider.
    bool head_seen = false;
    request.on_head = [&head_seen](int) { head_seen = true; };
    auto response = platform::send(request);
    if (!response) {
        auto cause = redact_secret_values(response.error(), {secret});
        if (head_seen) {
            if (openrouter) return fail("Unable to read OpenRouter response: " + cause);
            return fail("Unable to read provider verification response: " + cause);
        }
        if (openrouter) return fail("Unable to reach OpenRouter: " + cause);
        return fail(fmt::format("Unable to reach {} at {}: {}", target->label, target->url, cause));
    }
    const auto status = static_cast<std::uint16_t>(std::clamp(response->status, 0, 65535));
    return evaluate_provider_verification_response(state, credential_ref, *target, status, response->body, secret);
}

Result<ProviderVerificationResult> verify_quarn_provider() {
    auto root = TRY(prepare_provider_workspace());
    auto expected = TRY(read_authorized_provider_state_at(root));
    ProviderState next = expected.state;
    if (!next.credential_ref || trim_unicode_whitespace(*next.credential_ref).empty())
        return fail("Connect ORVEL Core with a provider before running a provider check.");
    const auto credential_ref = *next.credential_ref;
    const bool is_oauth = next.method == "oauth";

    auto secret = is_oauth ? [&]() -> Result<std::string> {
        auto payload = TRY(load_provider_oauth_token_payload(root, credential_ref));
        return extract_oauth_access_token(payload);
    }()
                           : load_provider_secret(credential_ref);
    ProviderVerificationResult result;
    if (!secret) {
        result = unavailable_result(next, credential_ref,
                                    "Stored provider credential is unavailable or unreadable: " + secret.error() +
                                        " Start a new ORVEL Core login.");
        result.status = is_oauth ? "oauth_error" : "stored_unverified";
        result.models = quarn::list_static_quarn_models(next.provider, next.method);
    } else if (auto live = verify_provider_credential_live(next, credential_ref, *secret)) {
        result = std::move(*live);
    } else {
        result = unavailable_result(next, credential_ref,
                                    remove_known_secrets("Live provider verification could not complete: " +
                                                             live.error() + " ORVEL Core remains unavailable.",
                                                         {*secret}));
        result.models = builtin_models_tagged(next, next.method);
    }

    next.configured = true;
    next.assistant_available = result.ok;
    if (result.ok) next.status = is_oauth ? "oauth_connected" : "verified";
    else next.status = is_oauth && result.status == "oauth_error" ? "oauth_error" : "stored_unverified";
    next.oauth_error = result.ok ? std::nullopt : std::optional<std::string>(result.message);
    next.updated_at = now_rfc3339_utc();
    const Receipt receipt{new_prefixed_id("receipt"), now_rfc3339_utc(), "Verify ORVEL Core Provider", next.provider,
                          next.status,
                          fmt::format("account_ref={}\nlive_check=true\nmodel_count={}\nraw_secrets_logged=false",
                                      expected.authority.active_account_ref, result.models.size())};
    auto committed = TRY([&]() -> Result<ProviderState> {
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        auto stored = TRY(commit_provider_state_with_receipt(db, expected, next, receipt));
        // What the provider reported replaces the account's model cache; a failure
        // here leaves the committed verdict in place.
        if (result.ok)
            TRY(quarn::replace_cached_quarn_models(db, expected.authority.active_account_ref, next.provider,
                                                   next.method, result.models));
        return stored;
    }());
    TRY(refresh_provider_workspace_snapshot(root, AccountBoundProviderState{committed, expected.authority}));
    return result;
}

nlohmann::ordered_json provider_verification_result_to_json(const ProviderVerificationResult& result) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& model : result.models) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["modelId"] = model.model_id;
        entry["label"] = model.label;
        entry["supportedAuthModes"] = model.supported_auth_modes;
        entry["isDefault"] = model.is_default;
        entry["executionReady"] = model.execution_ready;
        entry["source"] = model.source;
        models.push_back(std::move(entry));
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["provider"] = result.provider;
    json["ok"] = result.ok;
    json["status"] = result.status;
    json["modelCount"] = result.models.size();
    json["models"] = std::move(models);
    json["message"] = result.message;
    json["checkedAt"] = result.checked_at;
    json["credentialRef"] = result.credential_ref;
    return json;
}

}  // namespace orvel
