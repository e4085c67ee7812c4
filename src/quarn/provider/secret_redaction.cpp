#include "quarn/provider/secret_redaction.h"

#include <array>

#include "core/text.h"
#include "core/utf8.h"

namespace orvel::quarn {

namespace {

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

bool is_lead_in(char c) { return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ':' || c == '='; }

// Byte length of the value starting at `at`: the longest run of non-separators.
std::size_t value_length_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size()) {
        auto decoded = utf8::decode_at(text, end);
        if (decoded.valid && is_secret_value_boundary(decoded.scalar)) break;
        end += decoded.length;
    }
    return end - at;
}

std::string replace_known_values(std::string text, const std::vector<std::string>& known) {
    for (const auto& value : known) {
        if (trim_unicode_whitespace(value).empty()) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t at = 0;
        while (true) {
            auto hit = text.find(value, at);
            if (hit == std::string::npos) break;
            out.append(text, at, hit - at);
            out.append(kRedactionMarker);
            at = hit + value.size();
        }
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    return text;
}

// Replaces the value that follows each occurrence of the word (ASCII case
// ignored). `value_start` gives where the value begins after the word, or npos
// when this occurrence has none; the search then goes on right after the word.
template <class ValueStart>
std::string replace_values_after(const std::string& text, std::string_view word, ValueStart value_start) {
    const std::string folded = lower_ascii(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while (true) {
        auto hit = folded.find(word, at);
        if (hit == std::string::npos) break;
        at = hit + word.size();
        std::size_t v = value_start(at);
        if (v >= text.size()) continue;
        std::size_t length = value_length_at(text, v);
        if (length == 0) continue;
        out.append(text, copied, v - copied);
        out.append(kRedactionMarker);
        copied = at = v + length;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// "bearer" needs ASCII white space before its value.
std::string replace_bearer_values(const std::string& text) {
    return replace_values_after(text, "bearer", [&](std::size_t e) {
        if (e >= text.size() || !is_ascii_white_space(text[e])) return std::string::npos;
        while (e < text.size() && is_ascii_white_space(text[e])) ++e;
        return e;
    });
}

// A key word's value may follow directly or after lead-in characters.
std::string replace_key_word_values(const std::string& text, std::string_view key_word) {
    return replace_values_after(text, key_word, [&](std::size_t e) {
        while (e < text.size() && is_lead_in(text[e])) ++e;
        return e;
    });
}

struct TokenRule {
    std::string_view prefix;  // lower case
    std::size_t min_length;
};

// Vendor-documented prefixes of credentials, compared with the lower-cased token.
constexpr std::array<TokenRule, 8> kTokenRules{{
    {"sk-", 11},          // OpenAI-style secret keys
    {"xai-", 12},         // xAI API keys
    {"gsk_", 12},         // Groq API keys
    {"ghp_", 12},         // GitHub classic personal access tokens
    {"github_pat_", 19},  // GitHub fine-grained personal access tokens
    {"akia", 12},         // AWS access key ids
    {"ya29.", 13},        // Google OAuth access tokens
    {"aiza", 30},         // Google API keys (the Gemini credential)
}};

bool is_jwt_part_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool looks_like_jwt(std::string_view token) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = token.find('.', start);
        auto part = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() < 8) return false;
        for (char c : part)
            if (!is_jwt_part_byte(c)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

bool is_credential_token(std::string_view token) {
    const std::string folded = lower_ascii(token);
    for (const auto& rule : kTokenRules)
        if (folded.size() >= rule.min_length && folded.starts_with(rule.prefix)) return true;
    return looks_like_jwt(token);
}

std::string replace_credential_tokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = utf8::decode_at(text, at);
        if (decoded.valid && is_secret_value_boundary(decoded.scalar)) {
            out.append(text, at, decoded.length);
            at += decoded.length;
            continue;
        }
        std::size_t length = value_length_at(text, at);
        std::string_view token(text.data() + at, length);
        if (is_credential_token(token))
            out.append(kRedactionMarker);
        else
            out.append(token);
        at += length;
    }
    return out;
}

}  // namespace

bool is_secret_value_boundary(char32_t scalar) {
    switch (scalar) {
        case '"': case '\'': case '(': case ')': case ',': case ':': case ';':
        case '<': case '=': case '>': case '[': case ']': case '{': case '}':
            return true;
        default:
            return is_unicode_white_space(scalar);
    }
}

std::string redact_secret_values(std::string_view text, const std::vector<std::string>& known_secret_values) {
    std::string result = replace_known_values(std::string(text), known_secret_values);
    result = replace_bearer_values(result);
    // Besides the usual words, the hyphenated header forms ("x-api-key",
    // "x-goog-api-key") and "apikey" carry keys that no prefix rule recognises.
    static constexpr std::array<std::string_view, 8> kKeyWords{
        "access_token", "refresh_token", "api_key", "api key", "password", "authorization", "api-key", "apikey"};
    for (auto key_word : kKeyWords) result = replace_key_word_values(result, key_word);
    result = replace_credential_tokens(result);
    return std::string(utf8_prefix_scalars(result, kRedactedTextMaxScalars));
}

}  // namespace orvel::quarn
