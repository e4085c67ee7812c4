/*
 * Pins the JSON form of a Plan from both sides: the exact text written, and the records or error
 * messages that two decoders give back, one reading text and the other an already parsed
 * nlohmann::json value. The golden and escape tests end in a round trip that must yield an equal
 * record. The refusal cases spoil a valid record and compare the message or its start, so
 * rewording an error fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plans/plan_record.h"

namespace orvel {
namespace {

// Leaves out attachments, pickedUpBy and pickedUpAt and adds the unknown member extra. Decoding
// has to accept both, and writing then gives [] and null for the absent ones and drops extra.
const char* kMinimal =
    R"({"updatedAt":2,"status":"ready","sourceId":"c1","createdAt":1,"title":"T","sourceKind":"pellion-chat","body":"B","id":"x","extra":{"a":[1]}})";

TEST(PlanRecord, GoldenTextFromShuffledKeysWithOmissions) {
    auto plan = Plan_deserialize(kMinimal);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(Plan_serialize(*plan),
              R"({"id":"x","title":"T","body":"B","sourceKind":"pellion-chat","sourceId":"c1","attachments":[],"status":"ready","createdAt":1,"updatedAt":2,"pickedUpBy":null,"pickedUpAt":null})");
    EXPECT_EQ(Plan_deserialize(Plan_serialize(*plan)).value(), *plan);
}

TEST(PlanRecord, EscapesAndRoundTrip) {
    Plan plan;
    plan.id = "x";
    plan.title = "a\n\"\x1f/\xc3\xa9";
    plan.attachments.push_back({"a1", "file", "n", "text/plain", std::nullopt, "data", -5});
    plan.picked_up_by = "s";
    plan.picked_up_at = 9;
    const auto text = Plan_serialize(plan);
    EXPECT_NE(text.find(R"("title":"a\n\"\u001f/)" "\xc3\xa9" R"(")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("attachments":[{"id":"a1","kind":"file","name":"n","mimeType":"text/plain","bytesPath":null,"inlineData":"data","createdAt":-5}])"),
              std::string::npos)
        << text;
    EXPECT_EQ(Plan_deserialize(text).value(), plan);
}

TEST(PlanRecord, TextDecoderRefusals) {
    auto with = [](std::string member) {
        // createdAt is the one required member left out, so a case supplies it through `member`;
        // naming title there as well makes a duplicate key.
        return R"({"id":"x","title":"T","body":"B","sourceKind":"k","sourceId":"s","status":"ready","updatedAt":2,)" +
               member + "}";
    };
    struct Case {
        std::string text;
        std::string starts;
    };
    // Prefixes are compared because the rest of a message may hold a column. 9223372036854775808
    // is 2^63, one more than a signed 64-bit integer can hold, and 1.0 is refused although its
    // value is whole.
    const std::vector<Case> cases = {
        {R"({"id":"x","title":"T","body":"B","sourceKind":"k","status":"ready","createdAt":1,"updatedAt":2})",
         "missing field `sourceId` at line 1 column "},
        {with(R"("createdAt":1,"title":null)"), "duplicate field `title`"},
        {R"({"id":"x","title":null})", "invalid type: null, expected a string at line 1 column "},
        {with(R"("createdAt":1,"attachments":null)"), "invalid type: null, expected a sequence at line 1 column "},
        {R"({"id":"x","title":"T","body":"B","sourceKind":"k","sourceId":"s","updatedAt":2})", "missing field `status`"},
        {with(R"("createdAt":1.0)"), "invalid type: floating point `1.0`"},
        {with(R"("createdAt":1e3)"), "invalid type: floating point"},
        {with(R"("createdAt":"5")"), "invalid type: string \"5\""},
        {with(R"("createdAt":9223372036854775808)"), "invalid value: integer `9223372036854775808`"},
        {R"(["x","T","B","k","s",[],"ready",1,2,null])", "invalid length 10, expected struct Plan with 11 elements"},
        {"5", "invalid type: integer `5`, expected struct Plan"},
    };
    for (const auto& c : cases) {
        auto plan = Plan_deserialize(c.text);
        ASSERT_FALSE(plan) << c.text;
        EXPECT_TRUE(plan.error().starts_with(c.starts)) << c.text << "\n" << plan.error();
    }
    EXPECT_FALSE(Plan_deserialize(R"(["x","T","B","k","s",[],"ready",1,2,null,null,null])"));
    EXPECT_FALSE(Plan_deserialize(std::string(kMinimal) + "x"));
    EXPECT_EQ(Plan_deserialize(with(R"("createdAt":-5)")).value().created_at, -5);
    // A record may also come as an array in field order, and so may a nested attachment, provided
    // no element is left out or added.
    EXPECT_TRUE(Plan_deserialize(R"(["x","T","B","k","s",[["a","k","n","m",null,null,1]],"ready",1,2,null,null])"));
}

TEST(PlanRecord, ValueDecoderForTheSaveArgument) {
    auto value = nlohmann::json::parse(kMinimal);
    EXPECT_TRUE(Plan_deserialize_value(value));
    EXPECT_EQ(Plan_deserialize_value(nullptr).error(), "invalid type: null, expected struct Plan");
    auto wrong = value;
    wrong["title"] = 1;
    wrong["status"] = 2;
    // nlohmann::json keeps object keys sorted, so status is met before title and its 2 is
    // reported, not the 1 in title.
    EXPECT_EQ(Plan_deserialize_value(wrong).error(), "invalid type: integer `2`, expected a string");
    auto no_updated = value;
    no_updated.erase("updatedAt");
    EXPECT_EQ(Plan_deserialize_value(no_updated).error(), "missing field `updatedAt`");
    auto renamed = value;
    renamed["Title"] = "other";
    EXPECT_EQ(Plan_deserialize_value(renamed).value().title, "T");
    auto bytes = value;
    bytes["attachments"] = nlohmann::json::parse(R"([{"id":"a","kind":"k","name":"n","mimeType":"m","inlineData":[1,2],"createdAt":1}])");
    EXPECT_TRUE(Plan_deserialize_value(bytes).error().starts_with("invalid type: sequence")) << Plan_deserialize_value(bytes).error();
    auto long_array = nlohmann::json::parse(R"(["x","T","B","k","s",[],"ready",1,2,null,null,null])");
    EXPECT_EQ(Plan_deserialize_value(long_array).error(), "invalid length 12, expected fewer elements in array");
    auto fraction = value;
    // A parsed 1000.0 stays a floating point number, so the value decoder refuses it just as the
    // text decoder refuses 1.0.
    fraction["createdAt"] = 1000.0;
    EXPECT_TRUE(Plan_deserialize_value(fraction).error().starts_with("invalid type: floating point"));
}

}  // namespace
}  // namespace orvel
