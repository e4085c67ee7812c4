/*
 * Derives and checks the references that name a session by a hash of its access token. Deriving
 * joins a readable prefix to the base64url SHA-256 of a label and the fields. Validation checks
 * only the form, since the token is not at hand; matching a reference to a session means deriving
 * it again and comparing. The functions keep no state, and the same input gives the same
 * reference, which is what lets repeated clean-up work find the same row.
 */
#include "account/session_cleanup/cleanup_references.h"

#include "core/base64url.h"
#include "core/sha256.h"
#include "core/text.h"

namespace orvel {
namespace {

// The two labels differ so that one token hashes to unrelated digests in its bound and unbound
// references.
constexpr std::string_view kBoundLabel = "vaskerune.orvel.account-session-revocation.v1";
constexpr std::string_view kUnboundLabel = "vaskerune.orvel.unbound-session-revocation.v1";
constexpr std::string_view kUnboundPrefix = "unbound:session:revocation:";
// A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without padding.
constexpr std::size_t kDigestCharacters = 43;

std::string bound_prefix(std::int64_t owner_account_id) {
    return "account:" + std::to_string(owner_account_id) + ":session:revocation:";
}

// Exactly 43 characters that decode to 32 bytes and encode back to themselves.
bool is_canonical_digest(std::string_view text) {
    if (text.size() != kDigestCharacters) return false;
    auto bytes = base64url_decode(text);
    // 43 characters carry 258 bits, 2 more than the digest, so several last characters could
    // decode to the same bytes. Encoding again accepts just one spelling.
    return bytes && bytes->size() == 32 && base64url_encode(*bytes) == text;
}

std::string hashed_digest(std::string_view label, std::initializer_list<std::string_view> fields) {
    std::string material(label);
    for (auto field : fields) {
        // The zero byte marks where a field starts: without it, the fields "1", "23" and "12", "3"
        // would hash alike.
        material.push_back('\0');
        material.append(field);
    }
    const Sha256Digest digest = sha256(material);
    return base64url_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace

Result<std::string> derive_account_session_cleanup_ref(std::int64_t owner_account_id, std::string_view access_token) {
    if (owner_account_id <= 0 || trim_unicode_whitespace(access_token).empty())
        return fail(std::string(kCleanupAuthorityInvalid));
    // The token is hashed exactly as stored, untrimmed.
    return bound_prefix(owner_account_id) +
           hashed_digest(kBoundLabel, {std::to_string(owner_account_id), access_token});
}

Status validate_account_session_cleanup_ref(std::int64_t owner_account_id, std::string_view cleanup_ref) {
    if (owner_account_id <= 0) return fail(std::string(kCleanupAuthorityInvalid));
    const std::string prefix = bound_prefix(owner_account_id);
    // The prefix ends its number with a colon, so a reference for account 71 fails for account 7.
    // It is also tested before substr, which throws when the start lies past the end.
    if (!cleanup_ref.starts_with(prefix) || !is_canonical_digest(cleanup_ref.substr(prefix.size())))
        return fail(std::string(kCleanupAuthorityInvalid));
    return {};
}

bool session_derives_cleanup_ref(const AccountSessionSecret& session, std::string_view cleanup_ref) {
    auto derived = derive_account_session_cleanup_ref(session.account_id, session.access_token);
    return derived && *derived == cleanup_ref;
}

Status validate_account_session_cleanup_reason(std::string_view reason) {
    if (reason == kReasonSignOut || reason == kReasonSupersededSession || reason == kReasonPostLoginAbort ||
        reason == kReasonReconnectAccount)
        return {};
    return fail(std::string(kCleanupReasonInvalid));
}

Result<std::string> derive_unbound_cleanup_ref(std::string_view access_token) {
    if (trim_unicode_whitespace(access_token).empty()) return fail(std::string(kUnboundCleanupIdentityInvalid));
    return std::string(kUnboundPrefix) + hashed_digest(kUnboundLabel, {access_token});
}

Status validate_unbound_cleanup_ref(std::string_view cleanup_ref) {
    if (cleanup_ref.size() != kUnboundPrefix.size() + kDigestCharacters || !cleanup_ref.starts_with(kUnboundPrefix) ||
        !is_canonical_digest(cleanup_ref.substr(kUnboundPrefix.size())))
        return fail(std::string(kUnboundCleanupIdentityInvalid));
    return {};
}

}  // namespace orvel
