/*
 * Checks how the six sync routes are turned into JSON text and read back. The default routes are
 * compared with one exact text, then a table of inputs goes through the reader, and each must give
 * the same six values or an error holding the stated words. An object may list its members in any
 * order and carry unknown ones, while an array goes by position and needs exactly six strings.
 */
#include "ombrel/pairing/sync_routes.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(OmbrelSyncRoutes, ReadsObjectsAndSixStringArraysStrictly) {
    const std::string defaults =
        R"({"contract":"/android/sync-contract","pair":"/v1/continuity/pairing/consume","syncImport":"/android/sync/upsert",)"
        R"("syncState":"/android/sync/state","events":"/android/sync/events","upsert":"/android/sync/upsert"})";
    // Compared as text, so the order of the members and the lack of blanks are fixed too.
    EXPECT_EQ(OmbrelSyncRoutes_write_json(default_ombrel_sync_routes()), defaults);
    // Six different values, so two routes read into each other's place would fail the comparison.
    const OmbrelSyncRoutes routes{"/c", "/p", "/i", "/s", "/e", "/u"};
    struct Case {
        const char* text;
        std::string outcome;  // "ok" or a part of the error text
    };
    // A null member is a wrong type, not a missing one, and a repeated member is refused even when
    // both values agree.
    const Case cases[] = {
        {R"( { "upsert":"/u", "events":"/e", "syncState":"/s", "syncImport":"/i", "pair":"/p", "contract":"/c" } )", "ok"},
        {R"({"contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u","extra":{"a":[1]}})",
         "ok"},
        {R"(["/c","/p","/i","/s","/e","/u"])", "ok"},
        {"{}", "missing field `contract`"},
        {R"({"contract":"/c","pair":null,"syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u"})", "invalid type"},
        {R"({"contract":"/c","pair":"/p","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u"})",
         "duplicate field `pair`"},
        {R"(["/c","/p","/i","/s","/e"])", "struct OmbrelSyncRoutes with 6 elements"},
        {R"(["/c","/p","/i","/s","/e","/u","/x"])", "trailing characters"},
        {R"({"contract":"/c","pair":"/p","syncImport":"/i","syncState":"/s","events":"/e","upsert":"/u"} x)",
         "trailing characters"},
        {"42", "expected struct OmbrelSyncRoutes"},
    };
    for (const auto& c : cases) {
        const auto read = OmbrelSyncRoutes_deserialize(c.text);
        if (c.outcome == "ok") {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, routes) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_NE(read.error().find(c.outcome), std::string::npos) << c.text << ": " << read.error();
        }
    }
}

}  // namespace
}  // namespace orvel
