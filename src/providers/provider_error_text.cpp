/*
 * Finds the message inside a provider's JSON answer and cleans outside text before it is stored or
 * shown. Cleaning runs in a fixed order: known secrets, patterns, control characters, UTF-8 check,
 * length cut. The compiled patterns are the only shared state.
 */
#include "providers/provider_error_text.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace orvel {

std::optional<std::string> extract_provider_error_message(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const nlohmann::json* found = nullptr;
    // Presence ends the search, not usefulness: a null at /error/message gives no result even when
    // /detail holds text. If "error" is a plain string, the first pointer is absent and the search
    // goes on.
    for (const char* pointer : {"/error/message", "/response/error/message", "/message", "/detail"}) {
        nlohmann::json::json_pointer at(pointer);
        if (value.contains(at)) {
            found = &value.at(at);
            break;
        }
    }
    if (!found || !found->is_string()) return std::nullopt;
    auto trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

constexpr std::size_t kMaxRedactedBytes = 600;

// RE2 objects can be neither copied nor moved, so the list holds them through pointers. The
// replacement is not owned and must outlive the pattern, as a string literal does.
struct Pattern {
    Pattern(const char* regex, const char* replacement_text) : regex(regex), replacement(replacement_text) {}
    RE2 regex;
    const char* replacement;
};

const std::vector<std::unique_ptr<Pattern>>& patterns() {
    // Compiled once, on first use, and then shared; the order of the list is the order of
    // replacement.
    static const auto list = [] {
        std::vector<std::unique_ptr<Pattern>> out;
        auto add = [&](const char* regex, const char* replacement) {
            out.push_back(std::make_unique<Pattern>(regex, replacement));
        };
        // Must stay ahead of the next pattern. "Authorization: Bearer abc" first becomes
        // "Authorization: Bearer [redacted]"; the other way round, the key pattern would take
        // "Bearer" as the value and leave "abc" standing.
        add(R"((?i)(bearer|basic)\s+[A-Za-z0-9._~+/=*-]+)", R"(\1 [redacted])");
        // Group 1 keeps the key, separator and opening quote, so "api_key":"abc" becomes
        // "api_key":"[redacted]".
        add(R"((?i)((?:api[_-]?key|x-api-key|x-goog-api-key|access[_-]?token|refresh[_-]?token|id[_-]?token|client[_-]?secret|password|passwd|secret|authorization|token)["']?\s*[:=]\s*["']?)[^\s"',;&]+)",
            R"(\1[redacted])");
        add(R"(\b(?:sk|pk|rk)-[A-Za-z0-9._*-]{6,})", "[redacted]");
        add(R"(\b(?:xai|gsk|ghp|gho|glpat|hf)[-_][A-Za-z0-9._*-]{6,})", "[redacted]");
        add(R"(\bAIza[A-Za-z0-9_*-]{10,})", "[redacted]");
        add(R"(\bya29\.[A-Za-z0-9._*-]+)", "[redacted]");
        add(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9._-]+)", "[redacted]");
        // Catches long tokens without a known prefix: a run of 40 such characters is replaced, one
        // of 39 is not.
        add(R"([A-Za-z0-9_*+/=-]{40,})", "[redacted]");
        return out;
    }();
    return list;
}

void replace_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.replace(at, needle.size(), "[redacted]");
        // Ten is the length of "[redacted]". Skipping it keeps a needle such as "red" from
        // matching inside the marker again and looping forever.
        at += 10;
    }
}

}  // namespace

std::string remove_known_secrets(std::string text, const std::vector<std::string>& known_secrets) {
    for (const auto& secret : known_secrets) {
        replace_all(text, secret);
        auto trimmed = trim_unicode_whitespace(secret);
        // A trimmed form under four bytes is skipped, as it could match ordinary text; the secret
        // as given is replaced at any non-zero length.
        if (trimmed.size() >= 4) replace_all(text, trimmed);
    }
    return text;
}

std::string redact_secret_values(std::string_view text, const std::vector<std::string>& known_secrets) {
    // The exact secret first, so no pattern can leave a fragment of it behind.
    std::string out = remove_known_secrets(std::string(text), known_secrets);
    for (const auto& pattern : patterns()) RE2::GlobalReplace(&out, pattern->regex, pattern->replacement);
    std::string clean;
    clean.reserve(out.size());
    for (char c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // A run of control characters becomes one space, and leading ones vanish: "a\r\nb"
            // gives "a b".
            if (!clean.empty() && clean.back() != ' ') clean.push_back(' ');
            continue;
        }
        clean.push_back(c);
    }
    if (!is_valid_utf8(clean)) return "[unreadable provider text]";
    // Cutting comes last, so a secret lying across byte 600 has already been matched whole.
    return std::string(utf8_prefix_within_bytes(clean, kMaxRedactedBytes));
}

}  // namespace orvel
