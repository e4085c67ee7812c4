/*
 * Searches memory content for keys and text that look like secrets and refuses records that hold
 * one in plain form. The two record checks build a JSON view of chosen fields and hand it to one
 * recursive walk, which tests object keys by name and string values by pattern. Strings go through
 * the markers, the token prefixes and the three-part dotted shape in turn, and the first hit ends
 * the walk. A hit comes back as a path, which the checks put into their error text.
 */
#include "memory/credential_material.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/utf8.h"
#include "memory/store/memory_record.h"

namespace orvel {

namespace {

// Searched as substrings of lower-cased text, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 14> kCredentialMarkers = {
    "-----begin private key-----", "-----begin encrypted private key-----",
    "authorization: bearer ",      "bearer ",
    "password=",                   "password:",
    "passphrase=",                 "client_secret=",
    "client secret:",              "api_key=",
    "api-key:",                    "refresh_token=",
    "access_token=",               "set-cookie:",
};

// OpenAI secret and project keys, GitHub classic and fine-grained tokens, Slack
// bot, user and app tokens, AWS access key ids.
constexpr std::array<std::string_view, 8> kTokenPrefixes = {"sk-",   "sk-proj-", "ghp_",  "github_pat_",
                                                            "xoxb-", "xoxp-",    "xapp-", "akia"};
// Added to the prefix's own length: an "sk-" token needs 15 characters in all, a "ghp_" token 16.
constexpr std::size_t kTokenLengthBeyondPrefix = 12;

constexpr std::array<std::string_view, 19> kCredentialKeyNames = {
    "token",      "secret",     "apikey",     "cookie",      "seed",        "password",     "mnemonic",
    "setcookie",  "passphrase", "privatekey", "credential",  "sessionkey",  "seedphrase",   "bearertoken",
    "accesstoken", "clientsecret", "refreshtoken", "encryptionkey", "authorization"};

// Compares the whole normalised name, so "Api_Key" becomes "apikey" and hits, while "tokenCount"
// becomes "tokencount" and does not.
bool is_credential_key_name(std::string_view key) {
    const auto normalised = ascii_alnum_lowercase(key);
    return std::ranges::find(kCredentialKeyNames, normalised) != kCredentialKeyNames.end();
}

// Sets length to the separator's size in bytes, which the caller skips; it counts only when the
// result is true. The position must lie inside the text.
bool is_token_separator_at(std::string_view text, std::size_t at, std::size_t& length) {
    const char c = text[at];
    if (std::string_view("\"',;()[]{}").find(c) != std::string_view::npos) {
        length = 1;
        return true;
    }
    const auto decoded = utf8::decode_at(text, at);
    length = decoded.length;
    return decoded.valid && is_unicode_white_space(decoded.scalar);
}

// The tokens are views into the text, which must outlive them. Neighbouring separators make no
// empty tokens: "a, b" gives "a" and "b".
std::vector<std::string_view> split_credential_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        if (is_token_separator_at(text, at, length)) {
            if (at > start) tokens.push_back(text.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

// Judges the whole text, not its tokens: exactly three dot-separated pieces, each at least 10
// characters of letters, digits, '-' or '_'. Two good pieces get through the loop but fail the
// final count.
bool has_json_web_token_shape(std::string_view text) {
    std::size_t pieces = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ++pieces;
        if (pieces > 3 || piece.size() < 10) return false;
        const bool allowed = std::ranges::all_of(piece, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (!allowed) return false;
        if (dot == std::string_view::npos) break;
        // After a trailing dot, start equals the text's size; substr then gives an empty piece,
        // which the length test refuses.
        start = dot + 1;
    }
    return pieces == 3;
}

// The order of the tests decides the kind: "bearer " followed by a long "ghp_" token is reported
// as a marker, not a token. The returned views point at literals, so they outlive the local
// lower-cased text.
std::optional<std::string_view> credential_kind_of_text(std::string_view raw) {
    const auto text = lower_ascii(trim_unicode_whitespace(raw));
    for (auto marker : kCredentialMarkers)
        if (text.find(marker) != std::string::npos) return "credential-marker";
    const auto tokens = split_credential_tokens(text);
    for (auto prefix : kTokenPrefixes)
        for (auto token : tokens)
            if (token.starts_with(prefix) && token.size() >= prefix.size() + kTokenLengthBeyondPrefix)
                return "credential-token";
    if (has_json_web_token_shape(text)) return "jwt";
    return std::nullopt;
}

// A null is neither string, array nor object, so an absent field goes through the walk without a
// hit.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

std::optional<std::string> locate_credential_material(const nlohmann::json& value, std::string_view path) {
    if (value.is_string()) {
        if (auto kind = credential_kind_of_text(value.get_ref<const std::string&>()))
            return fmt::format("{}:{}", path, *kind);
        return std::nullopt;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto found = locate_credential_material(value[i], fmt::format("{}[{}]", path, i))) return found;
        return std::nullopt;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto member = fmt::format("{}.{}", path, it.key());
            // The name is tested before the value, so a key such as "password" hits even when its
            // value is null or empty.
            if (is_credential_key_name(it.key())) return member;
            if (auto found = locate_credential_material(it.value(), member)) return found;
        }
    }
    return std::nullopt;
}

Status check_memory_record_classification(const MemoryRecord& record) {
    constexpr std::string_view sealed_only =
        "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled";
    switch (record.field_classification) {
        case MemoryFieldClassification::restricted:
            return fail("restricted memory must be reviewed and explicitly reclassified before use");
        case MemoryFieldClassification::sensitive: return fail(std::string(sealed_only));
        case MemoryFieldClassification::standard: break;
    }
    // The view's own keys go through the name test too: one that normalises to a listed credential
    // name would make every standard record fail.
    const nlohmann::json view{{"title", record.title},
                              {"markdown", record.markdown},
                              {"data", record.data},
                              {"tags", record.tags},
                              {"links", record.links},
                              {"projectId", text_or_null(record.project_id)},
                              {"threadId", text_or_null(record.thread_id)},
                              {"correctionOf", text_or_null(record.correction_of)},
                              {"provenanceSourceId", text_or_null(record.provenance.source_id)},
                              {"provenanceEvidenceRefs", record.provenance.evidence_refs}};
    if (auto location = locate_credential_material(view))
        return fail(fmt::format("memory contains protected credential material at {}; {}", *location, sealed_only));
    return {};
}

// Sealing leaves these fields as they are, so a secret in one would stay readable in the protected
// record. The record's classification is not looked at here.
Status check_sensitive_memory_unsealed_fields(const MemoryRecord& record) {
    const nlohmann::json view{{"memoryId", record.memory_id},
                              {"eventId", record.event_id},
                              {"originDeviceId", record.origin_device_id},
                              {"sourceKind", record.provenance.source_kind},
                              {"sourceId", text_or_null(record.provenance.source_id)},
                              {"originAgentId", text_or_null(record.provenance.origin_agent_id)},
                              {"evidenceRefs", record.provenance.evidence_refs},
                              {"capturedAt", record.provenance.captured_at},
                              {"createdAt", record.created_at},
                              {"updatedAt", record.updated_at}};
    if (auto location = locate_credential_material(view))
        return fail(fmt::format("sensitive memory has credential material outside the sealed field set at {}", *location));
    return {};
}

}  // namespace orvel
