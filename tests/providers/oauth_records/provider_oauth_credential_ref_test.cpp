/*
 * Pins the text format that ties an OAuth secret to an account, a provider and a login: parsing
 * with its three kinds of error, and building references from their parts. A table drives the
 * parser; the formatter is compared with literal strings.
 */
#include <gtest/gtest.h>

#include "providers/oauth_records/provider_oauth_credential_ref.h"

namespace orvel {
namespace {

// The views point at string literals, which live for the whole program, so the table can be
// constexpr.
struct Case {
    std::string_view reference;
    std::string_view segment;
    std::string_view error;  // empty: parses
};

constexpr std::string_view kNotBound = "OAuth credential reference is not a valid account-bound provider secret.";
constexpr std::string_view kOwner = "OAuth credential reference does not contain a valid account owner.";

// Each failing row spoils one part of a good reference. The owner must be a positive number that
// fits: 99999999999999999999 exceeds a 64-bit integer. In the last row the segment does match the
// reference, so it fails for its kind alone.
constexpr Case cases[] = {
    {"account:12:provider:openai:oauth-token:abc:def", "oauth-token", ""},
    {"account:1:provider:x:oauth-pending:s", "oauth-pending", ""},
    {"account:0:provider:openai:oauth-token:s", "oauth-token", kOwner},
    {"account:abc:provider:openai:oauth-token:s", "oauth-token", kOwner},
    {"account:-3:provider:openai:oauth-token:s", "oauth-token", kOwner},
    {"account:99999999999999999999:provider:openai:oauth-token:s", "oauth-token", kOwner},
    {"account:12:provider:openai:oauth-token: ", "oauth-token", kNotBound},
    {"account:12:provider: :oauth-token:s", "oauth-token", kNotBound},
    {"account:12:provider:openai:oauth-token:s", "oauth-pending", kNotBound},
    {"account:12:provider:openai:oauth-token", "oauth-token", kNotBound},
    {"acct:12:provider:openai:oauth-token:s", "oauth-token", kNotBound},
    {"account:12:prov:openai:oauth-token:s", "oauth-token", kNotBound},
    {"account:12:provider:openai:oauth-other:s", "oauth-other", "Unsupported OAuth sealed-secret kind."},
};

TEST(ProviderOAuthCredentialRef, ParsesOnlyAccountBoundReferences) {
    for (const auto& c : cases) {
        auto parsed = parse_provider_oauth_credential_ref(c.reference, c.segment);
        // GoogleTest evaluates the streamed text only when the expectation fails, so error() is
        // not called on a successful parse.
        if (c.error.empty())
            EXPECT_TRUE(parsed.has_value()) << c.reference << ": " << parsed.error();
        else
            EXPECT_EQ(parsed.error(), c.error) << c.reference;
    }
    // Whatever follows the segment belongs to the id, so "abc:def" keeps its colon, while the
    // sealed kind drops the prefix and turns "oauth-token" into "token".
    auto parsed = parse_provider_oauth_credential_ref(cases[0].reference, "oauth-token").value();
    EXPECT_EQ(parsed.owner_account_id, 12);
    EXPECT_EQ(parsed.sealed_kind, "token");
    EXPECT_EQ(parsed.provider_slug, "openai");
    EXPECT_EQ(parsed.credential_id, "abc:def");
}

TEST(ProviderOAuthCredentialRef, FormatsTheThreeReferencesOfALoginWithTheSlug) {
    // The display name is reduced to a slug, "My OpenAI" to "my-openai", so different spellings
    // reach the same secret.
    EXPECT_EQ(oauth_token_credential_ref("My OpenAI", 4, "st"), "account:4:provider:my-openai:oauth-token:st");
    EXPECT_EQ(pending_oauth_credential_ref("My OpenAI", 4, "st"), "account:4:provider:my-openai:oauth-pending:st");
    EXPECT_EQ(oauth_callback_credential_ref("My OpenAI", 4, "st"), "account:4:provider:my-openai:oauth-callback:st");
}

}  // namespace
}  // namespace orvel
