/*
 * Checks the JSON form of staging records on its own, without slots or a database. The writer is
 * held to exact text, each kind is written and read back, and the reader is given both unusual but
 * allowed input and malformed input. References here are placeholders such as ref that derive from
 * nothing, because reading and writing do not check them; that happens when a record is staged or
 * a slot is read.
 */
#include <gtest/gtest.h>

#include "account/session_cleanup/staging_records.h"

namespace orvel {
namespace {

using Record = AccountSessionCleanupStagingRecord;

// Initialised by position, so the values must stay in the order of the struct's fields.
const AccountSessionSecret kSession{7, "access", "refresh", "Bearer", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"};
// The same session as kSession in written form, so the two must be changed together. Session keys
// are in camel case, while the keys of the records around them use underscores.
constexpr const char* kSessionJson =
    R"({"accountId":7,"accessToken":"access","refreshToken":"refresh","tokenType":"Bearer",)"
    R"("expiresAt":"2026-01-01T00:00:00Z","refreshExpiresAt":"2026-02-01T00:00:00Z"})";

// Compares whole strings, so a changed key order, added white space or an omitted null fails. An
// absent delegated_from or refresh_token is written as null rather than left out.
TEST(StagingRecords, WriterKeepsDeclaredOrderAndNulls) {
    Record full{Record::BoundFull{"ref", "sign_out", kSession, std::nullopt}};
    EXPECT_EQ(AccountSessionCleanupStagingRecord_write_json(full),
              std::string(R"({"kind":"bound_full","cleanup_ref":"ref","reason":"sign_out","session":)") + kSessionJson +
                  R"(,"delegated_from":null})");
    Record candidate{Record::SignInCandidate{"ref", kSession, AccountSessionCleanupPredecessor{3, "old"}}};
    EXPECT_EQ(AccountSessionCleanupStagingRecord_write_json(candidate),
              std::string(R"({"kind":"sign_in_candidate","cleanup_ref":"ref","session":)") + kSessionJson +
                  R"(,"predecessor":{"account_id":3,"cleanup_ref":"old"}})");
    Record token{Record::BoundToken{"ref", "post_login_abort", 9, "tok"}};
    EXPECT_EQ(AccountSessionCleanupStagingRecord_write_json(token),
              R"({"kind":"bound_token","cleanup_ref":"ref","reason":"post_login_abort","account_id":9,"access_token":"tok"})");
    Record unbound{Record::Unbound{"uref", {"tok", std::nullopt}}};
    EXPECT_EQ(AccountSessionCleanupStagingRecord_write_json(unbound),
              R"({"kind":"unbound","cleanup_ref":"uref","secret":{"access_token":"tok","refresh_token":null}})");
}

TEST(StagingRecords, EveryKindRoundTrips) {
    // Covers optional parts both absent and present, and both forms of delegation, since each
    // takes its own path through writer and reader.
    const Record records[] = {
        Record{Record::SignInCandidate{"ref", kSession, std::nullopt}},
        Record{Record::SignInCandidate{"ref", kSession, AccountSessionCleanupPredecessor{3, "old"}}},
        Record{Record::BoundFull{"ref", "sign_out", kSession, AccountSessionCleanupDelegation::bound(3, "old")}},
        Record{Record::BoundFull{"ref", "sign_out", kSession, AccountSessionCleanupDelegation::unbound("u")}},
        Record{Record::BoundToken{"ref", "post_login_abort", 9, "tok"}},
        Record{Record::Unbound{"uref", {"tok", "refresh"}}},
    };
    for (const auto& record : records) {
        auto text = AccountSessionCleanupStagingRecord_write_json(record);
        auto read = AccountSessionCleanupStagingRecord_deserialize(text);
        // Stops at the first unreadable record, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(*read, record) << text;
    }
}

TEST(StagingRecords, ReaderAcceptsWhatTheRulesAllow) {
    struct Case {
        std::string text;
        Record expected;
    };
    // In turn: kind may come last and a missing predecessor reads as none; unknown keys and
    // surrounding white space are ignored; a missing refresh_token reads as none; a record may be
    // an array with its values in declared order; and that array form also works for the nested
    // session and delegation.
    const Case cases[] = {
        {std::string(R"({"cleanup_ref":"ref","session":)") + kSessionJson + R"(,"kind":"sign_in_candidate"})",
         Record{Record::SignInCandidate{"ref", kSession, std::nullopt}}},
        {std::string(R"( {"kind":"bound_full","extra":[1],"cleanup_ref":"ref","reason":"sign_out","session":)") +
             kSessionJson + "} ",
         Record{Record::BoundFull{"ref", "sign_out", kSession, std::nullopt}}},
        {R"({"kind":"unbound","cleanup_ref":"u","secret":{"access_token":"tok"}})",
         Record{Record::Unbound{"u", {"tok", std::nullopt}}}},
        {R"(["bound_token","ref","sign_out",9,"tok"])", Record{Record::BoundToken{"ref", "sign_out", 9, "tok"}}},
        {R"(["bound_full","ref","sign_out",[7,"access","refresh","Bearer","2026-01-01T00:00:00Z","2026-02-01T00:00:00Z"],["unbound","u"]])",
         Record{Record::BoundFull{"ref", "sign_out", kSession, AccountSessionCleanupDelegation::unbound("u")}}},
    };
    for (const auto& c : cases) {
        auto read = AccountSessionCleanupStagingRecord_deserialize(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(StagingRecords, ReaderRefusesMalformedRecords) {
    // Held as a std::string because two string literals or char pointers cannot be joined with a
    // plus sign.
    const std::string session = kSessionJson;
    // Reading is strict where a guess could change the meaning. A repeated key is refused even
    // when both values are equal, the text "9" is not turned into a number, null does not stand
    // for a required string, and an array with six values for five fields is too long.
    const std::string refused[] = {
        R"({"cleanup_ref":"ref","reason":"sign_out","account_id":9,"access_token":"tok"})",       // no kind
        R"({"kind":"bound","account_id":9,"cleanup_ref":"ref"})",                                 // delegation kind at top
        R"({"kind":"bound_full","cleanup_ref":"ref","reason":"r","session":)" + session +
            R"(,"delegated_from":{"kind":"bound_full","cleanup_ref":"x"}})",                       // record kind as delegation
        R"({"kind":"bound_token","cleanup_ref":"a","cleanup_ref":"a","reason":"r","account_id":9,"access_token":"t"})",
        R"({"kind":"bound_token","kind":"bound_token","cleanup_ref":"a","reason":"r","account_id":9,"access_token":"t"})",
        R"({"kind":"bound_token","cleanup_ref":"a","reason":"r","access_token":"t"})",             // no account_id
        R"({"kind":"bound_token","cleanup_ref":"a","reason":"r","account_id":"9","access_token":"t"})",
        R"({"kind":"bound_token","cleanup_ref":null,"reason":"r","account_id":9,"access_token":"t"})",
        R"({"kind":"bound_full","cleanup_ref":"ref","reason":"r","session":{"accountId":7}})",     // short session
        R"({"kind":"unbound","cleanup_ref":"u","secret":{"access_token":"t"}} {"kind":"unbound"})", // second value
        R"("bound_token")",
        R"({"kind":"mystery","cleanup_ref":"a"})",
        R"(["bound_token","ref","sign_out",9,"tok","extra"])",
        "not json",
    };
    // Only the refusal is checked, not which error is given, so the wording of parse errors can
    // change freely.
    for (const auto& text : refused)
        EXPECT_FALSE(AccountSessionCleanupStagingRecord_deserialize(text).has_value()) << text;
}

}  // namespace
}  // namespace orvel
