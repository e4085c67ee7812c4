/*
 * Checks how work event bodies are read from JSON and written back, by turning each input into one
 * string and comparing it with the expected one. There are two reading paths: one takes the JSON
 * text itself, the other parses the text into a JSON value first and reads that. Inputs on which
 * both must agree go through both paths, while errors tied to text positions or to the key order
 * of a parsed value are tested on one path alone.
 */
#include "overwatch/work_event_body.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

using nlohmann::json;

// Folds success and failure into one string, so a table row needs a single expected value. A
// written body starts with a brace, which keeps it apart from the error prefix.
std::string written_from_text(std::string_view text) {
    auto body = WorkEventBody_deserialize(text);
    if (!body) return "error: " + body.error();
    return WorkEventBody_write_json(*body);
}

// json::parse runs before the reader and throws on malformed text, so inputs for this path must be
// well-formed JSON. It also drops text positions and sorts object members by key, so errors here
// have no line or column.
std::string written_from_value(std::string_view text) {
    auto body = WorkEventBody_deserialize_value(json::parse(text));
    if (!body) return "error: " + body.error();
    return WorkEventBody_write_json(*body);
}

TEST(WorkEventBody, WrittenFormsOfEveryVariantReadBackEqual) {
    // The order of the rows matters: row i must hold the variant alternative with index i and the
    // kind name at index i, so evidence_claimed sits at 5. Each row is also spelled exactly as the
    // writer puts it out, with type first, no blanks and empty optional fields as null, because it
    // is compared as a string.
    const std::string forms[] = {
        R"({"type":"lifecycle_observed","state":"active","detail":null})",
        R"({"type":"observation_lost","detail":"x"})",
        R"({"type":"observation_restored","detail":null})",
        R"({"type":"interrupt_requested","reason":"r"})",
        R"({"type":"interrupt_acknowledged","cancelled":true,"detail":null})",
        R"({"type":"evidence_claimed","summary":"s","proof":{"code":0}})",
        R"({"type":"evidence_verdict","verdict":"rejected","claim_event_id":"e1","summary":"s","proof":null})",
        R"({"type":"terminal_reported","outcome":"succeeded","summary":"s","proof":null})",
    };
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        EXPECT_EQ(written_from_text(forms[i]), forms[i]);
        EXPECT_EQ(written_from_value(forms[i]), forms[i]);
        // The index, the kind name and the equality below need the typed body, not its string.
        // ASSERT_TRUE leaves the test on a failed read, before the body is dereferenced.
        const auto body = WorkEventBody_deserialize(forms[i]);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->variant.index(), i);
        EXPECT_EQ(work_event_kind_name(*body), kWorkEventKindNames[i]);
        EXPECT_EQ(WorkEventBody_deserialize(WorkEventBody_write_json(*body)), body);
    }
}

struct Case {
    std::string input;
    std::string expected;  // the written body, or "error: " and the text
};

// Both readers, the JSON text without a position for these (all field-level).
TEST(WorkEventBody, ReadsOptionalFieldsDefaultsAndSkipsForeignMembers) {
    // Members that the variant does not have are passed over whatever their type, as with
    // cancelled on observation_lost. Names must match exactly: claimEventId counts as foreign, so
    // claim_event_id is reported missing. An optional field may be absent or null with the same
    // result, but an empty string is a value and stays. When verdict and claim_event_id are both
    // absent, verdict is the one named. Proof objects come back with sorted keys, and 1.0 stays a
    // float.
    const Case cases[] = {
        {R"({"type":"observation_lost"})", R"({"type":"observation_lost","detail":null})"},
        {R"({"detail":"x","type":"observation_restored"})", R"({"type":"observation_restored","detail":"x"})"},
        {R"({"type":"interrupt_requested","reason":null})", R"({"type":"interrupt_requested","reason":null})"},
        {R"({"type":"interrupt_requested"})", R"({"type":"interrupt_requested","reason":null})"},
        {R"({"type":"evidence_claimed","summary":"s"})", R"({"type":"evidence_claimed","summary":"s","proof":null})"},
        {R"({"type":"evidence_claimed","summary":"s","proofHash":"x","note":{"a":[1]}})",
         R"({"type":"evidence_claimed","summary":"s","proof":null})"},
        {R"({"type":"observation_lost","cancelled":"yes"})", R"({"type":"observation_lost","detail":null})"},
        {R"({"type":"evidence_claimed","summary":""})", R"({"type":"evidence_claimed","summary":"","proof":null})"},
        {R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":"","summary":"s"})",
         R"({"type":"evidence_verdict","verdict":"verified","claim_event_id":"","summary":"s","proof":null})"},
        {R"({"type":"lifecycle_observed","state":"never_started"})",
         R"({"type":"lifecycle_observed","state":"never_started","detail":null})"},
        {R"({"type":"evidence_claimed","summary":"s","proof":{"b":1,"a":[1.0,2]}})",
         R"({"type":"evidence_claimed","summary":"s","proof":{"a":[1.0,2],"b":1}})"},
        {R"({"type":"observation_lost","detail":"q\"\\\n\u0001/é"})",
         R"({"type":"observation_lost","detail":"q\"\\\n\u0001/é"})"},
        {R"({"type":"evidence_verdict","verdict":"verified","claimEventId":"e","summary":"s"})",
         "error: missing field `claim_event_id`"},
        {R"({"type":"evidence_verdict","summary":"s"})", "error: missing field `verdict`"},
        {R"({"type":"interrupt_acknowledged","detail":"x"})", "error: missing field `cancelled`"},
        {R"({"type":"interrupt_acknowledged","cancelled":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {R"({"type":"lifecycle_observed","state":"Active"})",
         "error: unknown variant `Active`, expected one of `never_started`, `active`, `waiting`, `blocked`, "
         "`succeeded`, `failed`, `cancelled`"},
        {R"({"type":"lifecycle_observed","state":5})", "error: invalid type: integer `5`, expected string or map"},
        {R"({"type":"lifecycle_observed","state":null})", "error: invalid type: null, expected string or map"},
        {R"({"type":"evidence_verdict","verdict":"Verified","claim_event_id":"e","summary":"s"})",
         "error: unknown variant `Verified`, expected `verified` or `rejected`"},
        {R"({"type":"terminal_reported","outcome":"done","summary":"s"})",
         "error: unknown variant `done`, expected one of `succeeded`, `failed`, `cancelled`"},
        {R"({"type":"evidence_claimed","summary":null})", "error: invalid type: null, expected a string"},
        {R"({"type":"observation_lost","detail":7})", "error: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_from_text(c.input), c.expected) << c.input;
        EXPECT_EQ(written_from_value(c.input), c.expected) << c.input;
    }
}

TEST(WorkEventBody, TextErrorsAboutTheTagAndSyntaxCarryAPositionFieldErrorsDoNot) {
    // Columns count from 1: in the first row the closing brace is character 27, in the second the
    // tag's closing quote is character 26. A wrong field gives way to an error in the text behind
    // it, so detail 7 followed by a stray x is reported as trailing characters. A repeated type
    // has a position, a repeated summary has none. Blanks and line breaks around the object are
    // accepted.
    const Case cases[] = {
        {R"({"Type":"observation_lost"})", "error: missing field `type` at line 1 column 27"},
        {R"({"type":"Observation_lost"})",
         "error: unknown variant `Observation_lost`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported` at line 1 column 26"},
        {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":"observation_lost","type":"observation_lost"})",
         "error: duplicate field `type` at line 1 column 34"},
        {"5", "error: invalid type: integer `5`, expected internally tagged enum WorkEventBody at line 1 column 1"},
        {R"({"type":"terminal_reported","outcome":"failed","summary":"a","summary":"b"})",
         "error: duplicate field `summary`"},
        {R"({"type":"observation_lost"} x)", "error: trailing characters at line 1 column 28"},
        {R"({"type":"observation_lost","detail":7} x)", "error: trailing characters at line 1 column 39"},
        {"{\"type\":\"observation_lost\",\n\"detail\":7}", "error: invalid type: integer `7`, expected a string"},
        {"{\"type\":\"observation_lost\",\"detail\":tru}", "error: expected ident at line 1 column 39"},
        {"  {\"type\":\"observation_lost\"}\n  \n", R"({"type":"observation_lost","detail":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_from_text(c.input), c.expected) << c.input;
    // The body's object is the first level: 127 levels read, a 128th is refused.
    const auto nested = [](std::size_t arrays) {
        return R"({"type":"evidence_claimed","summary":"s","proof":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}";
    };
    EXPECT_FALSE(written_from_text(nested(126)).starts_with("error"));
    EXPECT_TRUE(written_from_text(nested(127)).find("recursion limit exceeded at line 1") != std::string::npos);
}

TEST(WorkEventBody, ValueErrorsFollowTheObjectsKeyOrderAndTagFirst) {
    // The second row shows the tag being settled before the fields: state holds 5 and sorts before
    // type, yet the unknown tag is what gets reported. A bare string is refused even when it
    // spells a valid kind.
    const Case cases[] = {
        // Members of a parsed value come in ascending key order: "detail" before "state".
        {R"({"type":"lifecycle_observed","state":5,"detail":7})",
         "error: invalid type: integer `7`, expected a string"},
        {R"({"state":5,"type":"Lifecycle_observed"})",
         "error: unknown variant `Lifecycle_observed`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported`"},
        {R"({"state":"active"})", "error: missing field `type`"},
        {R"({"type":true})", "error: invalid type: boolean `true`, expected variant identifier"},
        {R"("lifecycle_observed")",
         "error: invalid type: string \"lifecycle_observed\", expected internally tagged enum WorkEventBody"},
        {"null", "error: invalid type: null, expected internally tagged enum WorkEventBody"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_from_value(c.input), c.expected) << c.input;
}

TEST(WorkEventBody, ArrayFormHasTheTagFirstThenTheFieldsByPosition) {
    // Lengths in the errors leave out the tag: after lifecycle_observed one element remains where
    // two are wanted, hence invalid length 1. Absent fields are not filled in here, so a detail
    // that an object may omit has to be written as null. Surplus elements are refused too: null
    // and 1 give length 2 for a variant with one field.
    const Case cases[] = {
        {R"(["lifecycle_observed","blocked",null])", R"({"type":"lifecycle_observed","state":"blocked","detail":null})"},
        {R"(["terminal_reported","failed","s",{"b":[],"a":1}])",
         R"({"type":"terminal_reported","outcome":"failed","summary":"s","proof":{"a":1,"b":[]}})"},
        {"[]", "error: missing field `type`"},
        {"[5]", "error: invalid type: integer `5`, expected variant identifier"},
        {R"(["Terminal_reported"])",
         "error: unknown variant `Terminal_reported`, expected one of `lifecycle_observed`, `observation_lost`, "
         "`observation_restored`, `interrupt_requested`, `interrupt_acknowledged`, `evidence_claimed`, "
         "`evidence_verdict`, `terminal_reported`"},
        {R"(["lifecycle_observed","active"])",
         "error: invalid length 1, expected struct variant WorkEventBody::LifecycleObserved with 2 elements"},
        {R"(["observation_lost"])",
         "error: invalid length 0, expected struct variant WorkEventBody::ObservationLost with 1 element"},
        {R"(["observation_lost",null,1])", "error: invalid length 2, expected fewer elements in array"},
        {R"(["interrupt_acknowledged","yes",null])", "error: invalid type: string \"yes\", expected a boolean"},
    };
    // Both paths must give the same string, so these errors carry no position even when read from
    // text, unlike tag errors in an object.
    for (const auto& c : cases) {
        EXPECT_EQ(written_from_value(c.input), c.expected) << c.input;
        EXPECT_EQ(written_from_text(c.input), c.expected) << c.input;
    }
    // Tests the splitting step alone: the tag becomes the index of its variant, 5 as in the first
    // table, and the elements behind it come back in their order.
    const std::vector<json> elements = {"evidence_claimed", "s", nullptr};
    const auto split = WorkEventBody_deserialize_value_array(elements, "type");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, 5u);
    EXPECT_EQ(split->second, (std::vector<json>{"s", nullptr}));
}

}  // namespace
}  // namespace orvel
