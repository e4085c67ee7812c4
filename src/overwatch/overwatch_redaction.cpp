/*
 * Replaces secret-looking parts of text and JSON by a fixed mark and adds each replacement to a
 * counter the caller owns. Text goes through the patterns one after another, then through a check
 * of the whole result; JSON is walked in depth, its strings taking the text path. The counter is
 * not reset here, so one can sum several calls.
 */
#include "overwatch/overwatch_redaction.h"

#include <re2/re2.h>

#include "core/secret_like_text.h"
#include "core/text.h"

namespace orvel {

namespace overwatch_redaction {

constexpr std::string_view kRedacted = "[REDACTED]";

// In this order, each applied to the output of the one before.
const RE2* const* patterns() {
    // The bearer pattern has to run first. In "token: Bearer abc" it leaves "token: [REDACTED]",
    // which named_secret then replaces as a whole, two matches in all; the other way round
    // named_secret would stop at the space and leave "abc".
    static const RE2 bearer(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)");
    static const RE2 provider_key(R"((?i)\bsk-[A-Za-z0-9_-]{8,}\b)");
    static const RE2 named_secret(R"((?i)\b(api[_-]?key|token|password|secret)\s*[:=]\s*[^\s,;]+)");
    // The null pointer ends the loop in redact_overwatch_text; new patterns go before it.
    static const RE2* const all[] = {&bearer, &provider_key, &named_secret, nullptr};
    return all;
}

}  // namespace overwatch_redaction

std::string redact_overwatch_text(std::string_view text, std::uint64_t& counter) {
    std::string out(text);
    for (auto pattern = overwatch_redaction::patterns(); *pattern; ++pattern) {
        const int replaced = RE2::GlobalReplace(&out, **pattern, overwatch_redaction::kRedacted);
        if (replaced > 0) counter += static_cast<std::uint64_t>(replaced);
    }
    if (contains_secret_like_text(out)) {
        counter += 1;
        return std::string(overwatch_redaction::kRedacted);
    }
    return out;
}

nlohmann::json redact_overwatch_json(const nlohmann::json& value, std::uint64_t& counter) {
    if (value.is_string()) return redact_overwatch_text(value.get_ref<const std::string&>(), counter);
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(redact_overwatch_json(element, counter));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_sensitive_overwatch_key(it.key())) {
                counter += 1;
                out[it.key()] = overwatch_redaction::kRedacted;
            } else {
                out[it.key()] = redact_overwatch_json(it.value(), counter);
            }
        }
        return out;
    }
    return value;
}

bool is_sensitive_overwatch_key(std::string_view name) {
    // A word anywhere in the name is enough: "API-Key" folds to apikey, and "tokenCount" matches
    // too, so its number is replaced as well.
    const auto folded = ascii_alnum_lowercase(name);
    static constexpr std::string_view kSensitive[] = {"authorization", "cookie",  "credential", "password", "passphrase",
                                                      "privatekey",    "secret",  "sessionkey", "token",    "apikey"};
    for (auto word : kSensitive)
        if (folded.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace orvel
