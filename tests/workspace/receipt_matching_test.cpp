#include "workspace/receipt_matching.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

const Receipt kVaultReceipt{"receipt-abc123", "2025-06-07T08:09:10Z", "Sync Memory Vault", "ÉTÉ Notes",
                            "Synced 3 notes.", "mode=full\noutputs=3"};

struct MatchCase {
    std::vector<std::string> terms;
    bool matches;
};

TEST(ReceiptMatching, MatchesAnyTermInTheLowerCasedActionTargetResultAndProof) {
    const MatchCase cases[] = {
        {{}, true},                     // no terms: everything matches
        {{"vault"}, true},              // action is lower-cased before the test
        {{"zzz", "notes"}, true},       // one term is enough
        {{"été"}, true},                // Unicode lower-case mapping, not only ASCII
        {{"abc123"}, false},            // only in the id
        {{"2025"}, false},              // only in the timestamp
        {{"vault notes"}, false},       // joined with one blank: "vault été notes"
        {{"vault été"}, true},
        {{"full\noutputs"}, true},      // the proof as written
        {{"Vault"}, false},             // terms are used as given
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receipt_matches_search_terms(c.terms, kVaultReceipt), c.matches)
            << (c.terms.empty() ? "<none>" : c.terms.front());
    }
}

TEST(ReceiptMatching, SearchTermsAreCutLowerCasedDeduplicatedAndAtLeastTwoCharacters) {
    EXPECT_EQ(receipt_search_terms("  Sync the VAULT, vault; a b-c x_y! été  "),
              (std::vector<std::string>{"sync", "the", "vault", "b-c", "x_y"}));
    EXPECT_EQ(receipt_search_terms("ORVEL", receipt_search_terms("vault orvel")),
              (std::vector<std::string>{"vault", "orvel"}));
    EXPECT_TRUE(receipt_search_terms("a . !").empty());
}

TEST(ReceiptMatching, UnicodeLowercaseKeepsIllFormedBytes) {
    EXPECT_EQ(unicode_lowercase("ÀÉÎ ΑΒΓ Ж İ"), "àéî αβγ ж i\xCC\x87");
    EXPECT_EQ(unicode_lowercase(std::string("A\xFF" "B")), std::string("a\xFF" "b"));
}

}  // namespace
}  // namespace orvel
