/*
 * Turns free-form provider text into a ProviderRoute and derives from that route what a call
 * needs: its labels, the prepared model id and the endpoint URL. The ChatGPT backend gets its
 * request headers here too. Base URLs and the site origin are asked for again on each call, and
 * this code keeps no state of its own. A Gemini model id or account id with forbidden characters
 * comes back as a failed Result before it reaches a URL or header. Error bodies run the other way
 * and are reduced to one message, with a fixed text when none is usable.
 */
#include "quarn/provider/provider_routes.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "providers/provider_endpoints.h"
#include "providers/xai/xai_oauth_settings.h"
#include "quarn/provider/json_member.h"

namespace orvel::quarn {

std::string_view provider_route_canonical_id(ProviderRoute route) {
    switch (route) {
        case ProviderRoute::openai: return "openai";
        case ProviderRoute::openrouter: return "openrouter";
        case ProviderRoute::xai: return "grok";
        case ProviderRoute::anthropic: return "anthropic";
        case ProviderRoute::gemini: return "gemini";
    }
    // Reached only by a value outside the enumerators; with no default in the switch, a compiler
    // can warn when a new route is left out.
    return "openai";
}

std::string_view provider_route_label(ProviderRoute route) {
    switch (route) {
        case ProviderRoute::openai: return "OpenAI";
        case ProviderRoute::openrouter: return "OpenRouter";
        case ProviderRoute::xai: return "Grok";
        case ProviderRoute::anthropic: return "Anthropic";
        case ProviderRoute::gemini: return "Gemini";
    }
    return "OpenAI";
}

// Both conditions must hold: an OAuth call on the xai route is still labelled "Grok".
std::string_view provider_call_label(const ProviderClientSettings& settings) {
    if (settings.route == ProviderRoute::openai && settings.uses_oauth) return kChatGptCodexLabel;
    return provider_route_label(settings.route);
}

// The order of the tests decides when several words occur: "OpenRouter/Claude" is lowered to
// "openrouter/claude" and yields openrouter, though "claude" would match on the next test.
Result<ProviderRoute> parse_provider_route(std::string_view provider) {
    const std::string lowered = lower_ascii(provider);
    // An empty part is refused because find("") succeeds at position 0 of every string; an empty
    // xai_oauth_domain() would otherwise send all remaining text to xai and leave the "openai"
    // test unreachable.
    auto has = [&](std::string_view part) { return !part.empty() && lowered.find(part) != std::string::npos; };
    if (has("openrouter")) return ProviderRoute::openrouter;
    if (has("anthropic") || has("claude")) return ProviderRoute::anthropic;
    if (has("gemini") || has("google")) return ProviderRoute::gemini;
    if (has("grok") || has("xai") || has(xai_oauth_domain())) return ProviderRoute::xai;
    if (has("openai")) return ProviderRoute::openai;
    return fail("ORVEL Core provider route is unsupported");
}

std::string normalize_provider_model_id(ProviderRoute route, std::string_view model) {
    std::string_view trimmed = trim_unicode_whitespace(model);
    // The first matching prefix is cut and the rest returned at once, so "x-ai/xai/m" becomes
    // "xai/m". The match is case-sensitive, and text without a listed prefix is only trimmed.
    auto strip_first = [&](std::initializer_list<std::string_view> prefixes) {
        for (auto prefix : prefixes)
            if (trimmed.starts_with(prefix)) return std::string(trimmed.substr(prefix.size()));
        return std::string(trimmed);
    };
    switch (route) {
        case ProviderRoute::openai: return strip_first({"openai/"});
        // OpenRouter ids carry the vendor as part of the id, so "openai/m" stays whole here but
        // becomes "m" on the openai route.
        case ProviderRoute::openrouter: return std::string(trimmed);
        case ProviderRoute::xai: return strip_first({"x-ai/", "xai/"});
        case ProviderRoute::anthropic: return strip_first({"anthropic/"});
        case ProviderRoute::gemini: return strip_first({"google/", "models/"});
    }
    return std::string(trimmed);
}

Result<std::vector<platform::HttpHeader>> build_chatgpt_backend_headers(
    const std::optional<std::string>& chatgpt_account_id) {
    // Held once so that Origin and Referer are built from the same value.
    const std::string origin = chatgpt_site_origin();
    std::vector<platform::HttpHeader> headers{
        {"Content-Type", "application/json"},
        {"Accept", "text/event-stream"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Origin", origin},
        {"Referer", origin + "/"},
        {"User-Agent",
         "Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/135.0.0.0 Mobile Safari/537.36 OmbrelSummit/1.0"},
        {"originator", "ombrel-summit"},
    };
    // A blank account id means no header rather than an error; one that is sent goes out
    // untrimmed.
    if (chatgpt_account_id && !trim_unicode_whitespace(*chatgpt_account_id).empty()) {
        // Control characters other than tab are refused, since a CR or LF would end the header
        // line. The unsigned type matters: as a negative char, a byte from 0x80 up would pass for
        // a value below 0x1F and be refused.
        for (unsigned char c : *chatgpt_account_id)
            if ((c <= 0x1F && c != 0x09) || c == 0x7F) return fail("OpenAI OAuth account id is invalid");
        headers.push_back({"chatgpt-account-id", *chatgpt_account_id});
    }
    return headers;
}

std::string extract_provider_error_message(std::string_view body) {
    // A failed read is replaced by a discarded value, so it ends in the same fallback text as a
    // body that is not JSON.
    return extract_provider_error_message_of(read_provider_json(body).value_or(nlohmann::json(nlohmann::json::value_t::discarded)));
}

std::string extract_provider_error_message_of(const nlohmann::json& parsed) {
    if (parsed.is_discarded()) return std::string(kProviderRequestFailed);
    const nlohmann::json* chosen = nullptr;
    // The first path that exists wins, whatever its type: with
    // {"error":{"message":42},"message":"x"} the search stops at 42, which is not a string, and
    // the fallback text is returned.
    for (auto pointer : {"/error/message", "/response/error/message", "/message"}) {
        nlohmann::json::json_pointer at(pointer);
        if (parsed.contains(at)) {
            chosen = &parsed.at(at);
            break;
        }
    }
    if (!chosen || !chosen->is_string()) return std::string(kProviderRequestFailed);
    const auto& text = chosen->get_ref<const std::string&>();
    if (trim_unicode_whitespace(text).empty()) return std::string(kProviderRequestFailed);
    return text;
}

std::string chat_completions_url(ProviderRoute route) {
    switch (route) {
        case ProviderRoute::openrouter: return openrouter_api_base_url() + "/api/v1/chat/completions";
        case ProviderRoute::xai: return xai_api_base_url() + "/v1/chat/completions";
        // Also taken by anthropic and gemini, whose endpoints come from the functions below, so
        // the caller has to choose by route first.
        default: return openai_api_base_url() + "/v1/chat/completions";
    }
}

std::string anthropic_messages_url() { return anthropic_api_base_url() + "/v1/messages"; }

std::string chatgpt_codex_responses_url() { return chatgpt_backend_base_url() + "/backend-api/codex/responses"; }

Result<std::string> gemini_generate_content_url(std::string_view model) {
    // The prefix goes before the character check, because its slash would be refused: "models/m"
    // passes as "m", while "google/models/m" leaves "models/m" and fails.
    const std::string prepared = normalize_provider_model_id(ProviderRoute::gemini, model);
    // The model id is the user's text; "/", "?", "#" or ".." would change the
    // request target, and the API key travels with it.
    for (char c : prepared) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return fail("Gemini model id is invalid");
    }
    // Dots pass the loop, so these two names, which have a special meaning as path segments, need
    // their own test.
    if (prepared == "." || prepared == "..") return fail("Gemini model id is invalid");
    return google_api_base_url() + "/v1beta/models/" + prepared + ":generateContent";
}

std::string chatgpt_site_origin() { return base_url_setting_or("ORVEL_CHATGPT_SITE_URL", "https://chatgpt.com"); }

}  // namespace orvel::quarn
