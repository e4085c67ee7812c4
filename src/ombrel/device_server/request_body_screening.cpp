/*
 * Turns the bytes of a request body into a JSON value in three steps: a scan of the bracket depth,
 * the parse, then a walk over the member names. The scan is a plain loop, so it can bound the
 * depth before the recursive walk runs. The walk ends at the first refused name, and it hands a
 * vault object over whole instead of looking inside it. A caller of parse_json_body_value gets the
 * first two steps without the walk.
 */
#include "ombrel/device_server/request_body_screening.h"
#include "vault/vault_sync_events.h"

#include <array>

#include "core/text.h"

namespace orvel {
namespace request_body_screening {

constexpr std::size_t kMaxBodyDepth = 127;

bool ends_with(std::string_view text, std::string_view end) { return text.size() >= end.size() && text.ends_with(end); }

// Nesting of arrays and objects outside strings; the parser itself has no limit.
std::size_t nesting_depth(std::string_view text) {
    // For {"a":[1,"]"]} the deepest level is 2: the bracket inside the string is not counted.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over whatever it is, so \" does not end
            // the string, while in \\" the quote does.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        // A closing bracket without an opening one is ignored, which keeps the unsigned depth from
        // wrapping below zero; judging malformed text is left to the parser.
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

// A vault payload is judged by the vault's own payload check alone.
Status check_vault_metadata_wire_payload(const nlohmann::json& value) { return validate_vault_event_payload(value); }

}  // namespace request_body_screening

bool is_credential_shaped_member_name(std::string_view name) {
    // "Api-Key" and "api_key" both become "apikey". The words match anywhere, so "tokenCount" is
    // refused too.
    const auto normalized = ascii_alnum_lowercase(name);
    static constexpr std::array<std::string_view, 13> words = {
        "token", "password", "passphrase", "secret", "credential", "bearer", "authorization",
        "cookie", "privatekey", "apikey", "setupcode", "onetimecode", "vaultvalue"};
    for (auto word : words)
        if (normalized.find(word) != std::string::npos) return true;
    using request_body_screening::ends_with;
    // These short endings count only at the end of a name: "devicePin" is refused, while
    // "shipping", with "pin" in its middle, passes.
    return ends_with(normalized, "nonce") || ends_with(normalized, "otp") || ends_with(normalized, "pin");
}

Status screen_wire_payload_keys(const nlohmann::json& value) {
    if (value.is_array()) {
        for (const auto& element : value) TRY(screen_wire_payload_keys(element));
        return {};
    }
    if (!value.is_object()) return {};
    // Tested before the loop and again at each nested object, so the name rule is not applied to
    // the members of a vault object at any depth.
    if (const auto domain = value.find("domain"); domain != value.end() && *domain == "vault.metadata")
        return request_body_screening::check_vault_metadata_wire_payload(value);
    // nlohmann::json keeps members in ascending key order.
    for (const auto& [name, member] : value.items()) {
        if (is_credential_shaped_member_name(name)) return fail("invalid_wire_payload: credential-shaped keys are forbidden");
        TRY(screen_wire_payload_keys(member));
    }
    return {};
}

std::optional<nlohmann::json> parse_json_body_value(std::string_view body) {
    if (request_body_screening::nesting_depth(body) > request_body_screening::kMaxBodyDepth) return std::nullopt;
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // which becomes nullopt below.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Result<nlohmann::json> parse_json_request_body(std::string_view body) {
    // Only a body of zero bytes counts as empty; a single space goes to the parser and is refused
    // as invalid JSON.
    if (body.empty()) return nlohmann::json::object();
    auto value = parse_json_body_value(body);
    if (!value) return fail("invalid_json: request body is not valid JSON");
    TRY(screen_wire_payload_keys(*value));
    return std::move(*value);
}

}  // namespace orvel
