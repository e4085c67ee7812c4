/*
 * Pins the text of session clean-up references and reasons down to the exact character. Deriving
 * functions turn an account id and a token into a reference, and validating ones accept that text
 * or return a fixed error code. The tests feed derived references back into the validators, then
 * alter them slightly to show that near misses are refused.
 */
#include <gtest/gtest.h>

#include "account/session_cleanup/cleanup_references.h"
#include "core/base64url.h"
#include "core/sha256.h"

namespace orvel {
namespace {

TEST(CleanupReferences, BoundDerivationIsStableAndHashesTheTokenAsStored) {
    const std::string ref = derive_account_session_cleanup_ref(42, "token").value();
    EXPECT_EQ(ref, derive_account_session_cleanup_ref(42, "token").value());
    // The NUL bytes keep the fields apart. Without them, id 4 with token "2x" and id 42 with token
    // "x" would both hash "42x".
    const auto digest = sha256(std::string("vaskerune.orvel.account-session-revocation.v1") + '\0' + "42" + '\0' + "token");
    EXPECT_EQ(ref, "account:42:session:revocation:" + base64url_encode(std::span<const std::uint8_t>(digest)));
    // The token is hashed with its spaces, so trimming it before the call would give a reference
    // to a different row.
    EXPECT_NE(ref, derive_account_session_cleanup_ref(42, " token ").value());
    EXPECT_NE(ref, derive_account_session_cleanup_ref(43, "token").value());
    EXPECT_TRUE(validate_account_session_cleanup_ref(42, ref).has_value());
    EXPECT_FALSE(validate_account_session_cleanup_ref(43, ref).has_value());
}

TEST(CleanupReferences, BoundDerivationRefusesBadAuthority) {
    for (auto [id, token] : {std::pair<std::int64_t, const char*>{0, "t"}, {-1, "t"}, {1, ""}, {1, " \t\u3000"}})
        EXPECT_EQ(derive_account_session_cleanup_ref(id, token).error(), "account_session_cleanup_authority_invalid");
}

TEST(CleanupReferences, BoundCheckAcceptsOnlyTheCanonicalForm) {
    const std::string ref = derive_account_session_cleanup_ref(7, "token").value();
    // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters without
    // padding.
    const std::string digest = ref.substr(ref.size() - 43);
    // The last of 43 characters carries 2 spare bits: the next letter of the alphabet
    // decodes to the same bytes but is not the canonical text.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string non_canonical = ref;
    // With its two spare bits zero, the last character's index is a multiple of 4 and at most 60,
    // so index + 1 stays inside the alphabet.
    non_canonical.back() = alphabet[alphabet.find(digest.back()) + 1];
    const std::string cases[] = {ref.substr(0, ref.size() - 1), ref + "A", ref + "=", non_canonical,
                                 "account:07:session:revocation:" + digest, "account:7:session:revocation:" + digest + "=="};
    for (const auto& bad : cases)
        EXPECT_EQ(validate_account_session_cleanup_ref(7, bad).error(), "account_session_cleanup_authority_invalid")
            << bad;
    // The id in the text matches the argument here, so the refusal comes from the id 0 itself and
    // not from a mismatch.
    EXPECT_EQ(validate_account_session_cleanup_ref(0, "account:0:session:revocation:" + digest).error(),
              "account_session_cleanup_authority_invalid");
}

TEST(CleanupReferences, UnboundDerivationAndCheck) {
    const std::string ref = derive_unbound_cleanup_ref("token").value();
    // The prefix has 27 characters and the digest 43, which makes 70.
    EXPECT_EQ(ref.size(), 70u);
    EXPECT_TRUE(ref.starts_with("unbound:session:revocation:"));
    EXPECT_TRUE(validate_unbound_cleanup_ref(ref).has_value());
    EXPECT_EQ(derive_unbound_cleanup_ref("  ").error(), "unbound_account_session_cleanup_identity_invalid");
    for (const std::string& bad : {ref.substr(1), ref + "A", "unbound:session:revocation:" + std::string(43, '=')})
        EXPECT_EQ(validate_unbound_cleanup_ref(bad).error(), "unbound_account_session_cleanup_identity_invalid");
}

TEST(CleanupReferences, ReasonsAreExact) {
    for (auto reason : {"sign_out", "superseded_session", "post_login_abort", "reconnect_account"})
        EXPECT_TRUE(validate_account_session_cleanup_reason(reason).has_value());
    for (auto reason : {"", "Sign_out", "sign_out ", "logout"})
        EXPECT_EQ(validate_account_session_cleanup_reason(reason).error(), "account_session_cleanup_reason_invalid");
}

}  // namespace
}  // namespace orvel
