/*
 * Copies a JSON value recursively and replaces members by name, whatever type their value has.
 * Names are normalised before comparison, so case and separators make no difference.
 */
#include "ombrel/device_server/json_secret_redaction.h"

#include <array>
#include <string>

namespace orvel {

namespace {

// Entries must be lower-case letters and digits only, as they are compared with normalised names;
// "api_key" here would never match.
constexpr std::array<std::string_view, 15> secret_member_names = {
    "token",        "nonce",         "bearer",      "apikey",       "secret",
    "password",     "setupcode",     "signature",   "privatekey",   "credential",
    "accesstoken",  "bearertoken",   "refreshtoken", "authorization", "credentialvalue",
};

}  // namespace

// "Access-Token" becomes "accesstoken" and matches. The whole name has to be equal, so
// "tokenCount" does not.
bool is_secret_member_name(std::string_view name) {
    std::string normalised;
    normalised.reserve(name.size());
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') normalised.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normalised.push_back(c);
    }
    for (const auto secret : secret_member_names)
        if (normalised == secret) return true;
    return false;
}

nlohmann::json redact_json_secrets(const nlohmann::json& value) {
    if (value.is_array()) {
        nlohmann::json copy = nlohmann::json::array();
        for (const auto& element : value) copy.push_back(redact_json_secrets(element));
        return copy;
    }
    if (value.is_object()) {
        nlohmann::json copy = nlohmann::json::object();
        // A matching member is replaced as a whole, so an object or array beneath it is not
        // descended into.
        for (const auto& [name, member] : value.items())
            copy[name] = is_secret_member_name(name) ? nlohmann::json("[REDACTED]") : redact_json_secrets(member);
        return copy;
    }
    return value;
}

}  // namespace orvel
