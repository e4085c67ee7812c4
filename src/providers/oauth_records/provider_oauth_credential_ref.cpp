/*
 * Builds and takes apart the colon-separated references that tie a secret to an account, a
 * provider and a login. One table links the kind's stored word, its reference segment and its
 * credential-store service, and both lookups read it. The builders do not validate their input,
 * while the parser does, so a reference from outside should pass through the parser before its
 * owner is relied on.
 */
#include "providers/oauth_records/provider_oauth_credential_ref.h"

#include <array>
#include <charconv>
#include <vector>

#include "core/text.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"

namespace orvel {

namespace {

// Each row is word, segment, service, in the field order of ProviderOAuthSecretKind. All three are
// string views, so a swapped pair would compile and break the lookups.
constexpr std::array<ProviderOAuthSecretKind, 3> kKinds = {{
    {"token", kOAuthTokenSegment, kProviderOAuthTokenService},
    {"pending", kOAuthPendingSegment, kLegacyOAuthPendingService},
    {"callback", kOAuthCallbackSegment, kLegacyOAuthCallbackService},
}};

// Keeps empty parts: "a::b" gives "a", "" and "b", and empty text gives one empty part. The views
// point into the caller's text, which must outlive them; the parser also uses their addresses to
// find offsets.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

}  // namespace

std::optional<ProviderOAuthSecretKind> provider_oauth_secret_kind_for_segment(std::string_view segment) {
    for (const auto& kind : kKinds)
        if (kind.segment == segment) return kind;
    return std::nullopt;
}

std::optional<ProviderOAuthSecretKind> provider_oauth_secret_kind_for_word(std::string_view word) {
    for (const auto& kind : kKinds)
        if (kind.word == word) return kind;
    return std::nullopt;
}

Result<ProviderOAuthCredentialRef> parse_provider_oauth_credential_ref(std::string_view reference,
                                                                       std::string_view expected_segment) {
    const auto parts = split_colons(reference);
    // The size test comes first because the later tests and the id lookup index up to parts[5].
    if (parts.size() < 6 || parts[0] != "account" || parts[2] != "provider" || parts[4] != expected_segment ||
        trim_unicode_whitespace(parts[3]).empty())
        return fail(std::string(kOAuthRefNotAccountBound));
    // The credential id may itself hold colons.
    const auto id_start = static_cast<std::size_t>(parts[5].data() - reference.data());
    // For "account:7:provider:acme:oauth-token:a:b" the split gives seven parts, and cutting from
    // the start of the sixth keeps "a:b" whole.
    const auto credential_id = reference.substr(id_start);
    if (trim_unicode_whitespace(credential_id).empty()) return fail(std::string(kOAuthRefNotAccountBound));
    std::int64_t owner = 0;
    const auto owner_text = parts[1];
    const auto [end, error] = std::from_chars(owner_text.data(), owner_text.data() + owner_text.size(), owner);
    // The number must use up the whole part: "7x" stops before the end, an empty part or "+7" does
    // not parse, and a value too large for 64 bits reports an error. Owners start at 1.
    if (error != std::errc() || end != owner_text.data() + owner_text.size() || owner < 1)
        return fail(std::string(kOAuthRefInvalidOwner));
    // The segment already equals the expected one, so this fails only when the caller asked for a
    // segment the table does not have.
    auto kind = provider_oauth_secret_kind_for_segment(parts[4]);
    if (!kind) return fail(std::string(kOAuthRefUnsupportedKind));
    return ProviderOAuthCredentialRef{std::string(parts[3]), std::string(kind->word), owner,
                                      std::string(credential_id)};
}

// Provider "acme", owner 7, segment "oauth-token" and state "abc" give
// "account:7:provider:acme:oauth-token:abc". Nothing is checked: an owner of 0 or a blank state
// still gives a string, which the parser then refuses.
std::string provider_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                          std::string_view segment, std::string_view oauth_state) {
    return "account:" + std::to_string(owner_account_id) + ":provider:" + slugify_credential_segment(provider) + ":" +
           std::string(segment) + ":" + std::string(oauth_state);
}

std::string oauth_token_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                       std::string_view oauth_state) {
    return provider_oauth_credential_ref(provider, owner_account_id, kOAuthTokenSegment, oauth_state);
}

std::string pending_oauth_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                         std::string_view oauth_state) {
    return provider_oauth_credential_ref(provider, owner_account_id, kOAuthPendingSegment, oauth_state);
}

std::string oauth_callback_credential_ref(std::string_view provider, std::int64_t owner_account_id,
                                          std::string_view oauth_state) {
    return provider_oauth_credential_ref(provider, owner_account_id, kOAuthCallbackSegment, oauth_state);
}

}  // namespace orvel
