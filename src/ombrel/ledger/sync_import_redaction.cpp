/*
 * Replaces text that looks like a credential with a fixed marker, in single strings, in JSON trees
 * and in multi-line text. Three kinds of test are shared by the string and line forms: marker
 * words in the lower-cased text, token prefixes in their exact case, and the three-part dotted
 * shape. The JSON form walks the tree, judging members by name first and strings by content. The
 * line form uses the longer marker list, so prompt words count there but not in a single string.
 */
#include "ombrel/ledger/sync_import_redaction.h"

#include <array>
#include <span>

#include "core/text.h"
#include "providers/provider_login_helpers.h"

namespace orvel {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Matched as substrings of the normalized name, so "tokenCount" becomes "tokencount" and is caught
// by "token".
constexpr std::array<std::string_view, 16> kSensitiveNameMarkers = {
    "secret",        "token",         "bearer",        "password",      "api_key",       "apikey",
    "setup_code",    "setupcode",     "client_secret", "code_verifier", "refresh_token", "access_token",
    "hidden_prompt", "system_prompt", "developer_prompt", "prompt"};

// The order matters: the first seven entries also serve redact_secret_text, so a new entry placed
// among them shifts that cut.
constexpr std::array<std::string_view, 10> kSecretLineMarkers = {
    "bearer ",       "api key",      "setup code",    "password:",     "client_secret",
    "refresh_token", "access_token", "hidden prompt", "system prompt", "developer prompt"};
// A text is held to the first seven; the prompt words only mark a line.
constexpr std::size_t kSecretTextMarkerCount = 7;

// OpenAI secret keys, GitHub personal access tokens, Slack tokens.
constexpr std::array<std::string_view, 3> kSecretPrefixes = {"sk-", "ghp_", "xox"};

bool contains_any(std::string_view text, auto markers) {
    for (std::string_view marker : markers)
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

bool starts_with_secret_prefix(std::string_view text) {
    for (auto prefix : kSecretPrefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

bool is_token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Finds the start by pointer distance, which holds because the trimmed view points into the same
// line. Trailing white space stays.
std::string_view trim_leading_white_space(std::string_view line) {
    const auto trimmed = trim_unicode_whitespace(line);
    return trimmed.empty() ? trimmed : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

}  // namespace

bool is_sensitive_field_name(std::string_view name) {
    std::string normalized;
    normalized.reserve(name.size());
    append_snake_key_chars(name, normalized);
    return contains_any(normalized, kSensitiveNameMarkers);
}

// With three parts the last one is reached when parts is 2, and 2 + 1 == 3 succeeds. A trailing
// dot leaves an empty last part, which fails the length test.
bool looks_like_dotted_token(std::string_view text) {
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() < 12) return false;
        for (char c : part)
            if (!is_token_byte(c)) return false;
        if (dot == std::string_view::npos) return parts + 1 == 3;
        start = dot + 1;
    }
}

std::string redact_secret_text(std::string_view text) {
    const auto lowered = unicode_lowercase(text);
    if (contains_any(lowered, std::span(kSecretLineMarkers).first(kSecretTextMarkerCount)) ||
        starts_with_secret_prefix(text) || looks_like_dotted_token(text))
        return std::string(kRedacted);
    return std::string(text);
}

nlohmann::json redact_sensitive_json(const nlohmann::json& value) {
    if (value.is_string()) return redact_secret_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        auto copy = nlohmann::json::array();
        for (const auto& element : value) copy.push_back(redact_sensitive_json(element));
        return copy;
    }
    if (value.is_object()) {
        auto copy = nlohmann::json::object();
        // A sensitive name replaces its whole value, nested objects and arrays included, without
        // looking inside.
        for (const auto& [name, member] : value.items())
            copy[name] = is_sensitive_field_name(name) ? nlohmann::json(kRedacted) : redact_sensitive_json(member);
        return copy;
    }
    return value;
}

// A final newline adds no empty line, so "a\nb\n" comes back as "a\nb"; blank lines in between are
// kept.
std::string redact_secret_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // A flag is needed because out is still empty after a leading blank line, and testing out
        // instead would lose that line.
        if (!first) out += '\n';
        first = false;
        if (contains_any(unicode_lowercase(line), kSecretLineMarkers) ||
            starts_with_secret_prefix(trim_leading_white_space(line)) ||
            looks_like_dotted_token(trim_unicode_whitespace(line)))
            out += kRedacted;
        else
            out += line;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace orvel
