/*
 * Pins how JSON command input becomes an ArtifactWriteRequest or an
 * ArtifactConflictResolutionInput, and the exact text given when it does not. Both readers take an
 * object with named members or an array with the fields in order, and return either the value or
 * an error string. Accepted spellings are compared as parsed values, so two forms count as equal
 * only if the whole request matches. Refusals are tables pairing one input with its complete
 * message, which also fixes which check wins when an input breaks two rules.
 */
#include "artifacts/artifact_command_inputs.h"

#include <gtest/gtest.h>

namespace orvel::artifacts {
namespace {

using nlohmann::json;

// Leaves out optional members such as tags, blocks and the owner, so parsing it depends on the
// reader's defaults.
const json kRecord = json::parse(
    R"({"artifactId":"a1","kind":"document","title":"T","provenance":{"sourceKind":"chat"},)"
    R"("contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u"})");

// The same record as kRecord in positional form, with the defaults written out: null, an empty
// array, false or "clean". Position alone picks the field, so a change to the record's field order
// has to be repeated here. The nested provenance is positional too and gives just its first two
// fields.
json record_array() {
    return json::array({"a1", nullptr, "document", "T", nullptr, json::array(), nullptr, json::array(),
                        json::array({"chat", nullptr}), nullptr, nullptr, nullptr, "h", 1, false, "clean", "c", "u"});
}

// Success maps to an empty string, so a table row that is wrongly accepted fails against its
// non-empty message.
std::string error_of(const json& value) {
    auto read = ArtifactWriteRequest_deserialize_value(value);
    return read ? "" : read.error();
}

TEST(ArtifactCommandInputs, WriteRequestForms) {
    const auto only_record = ArtifactWriteRequest_deserialize_value(json{{"record", kRecord}}).value();
    EXPECT_FALSE(only_record.expected_revision.has_value());
    EXPECT_FALSE(only_record.expected_content_hash.has_value());
    // An explicit null equals an absent member, and the unknown member x is skipped.
    EXPECT_EQ(ArtifactWriteRequest_deserialize_value(
                  json{{"record", kRecord}, {"expectedRevision", nullptr}, {"expectedContentHash", nullptr}, {"x", {1}}})
                  .value(),
              only_record);
    EXPECT_EQ(ArtifactWriteRequest_deserialize_value(json::array({kRecord, nullptr, nullptr})).value(), only_record);
    // Both levels are positional here, so the array form also works for a record nested in an
    // array.
    EXPECT_EQ(ArtifactWriteRequest_deserialize_value(json::array({record_array(), nullptr, nullptr})).value(), only_record);
    // The reader checks types, not meaning: -1 and an empty hash are kept as present values,
    // distinct from absent ones.
    const auto full =
        ArtifactWriteRequest_deserialize_value(json{{"record", kRecord}, {"expectedRevision", -1}, {"expectedContentHash", ""}})
            .value();
    EXPECT_EQ(full.expected_revision, -1);
    EXPECT_EQ(full.expected_content_hash, "");
    // The largest signed 64-bit value still fits. nlohmann::json parses a non-negative integer as
    // unsigned, so the limit has to be checked on conversion; one more is refused in the next
    // test.
    EXPECT_EQ(ArtifactWriteRequest_deserialize_value(
                  json{{"record", kRecord}, {"expectedRevision", json::parse("9223372036854775807")}})
                  .value()
                  .expected_revision,
              9223372036854775807);
}

TEST(ArtifactCommandInputs, WriteRequestRefusals) {
    // Order matters in several rows. A wrongly typed expectedRevision is reported before the
    // missing record, and a bad second element before the surplus fourth. A one-element array is
    // refused although the object form may omit the same two fields, and 2.0 is refused although
    // it is whole.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "missing field `record`"},
        {json{{"expectedRevision", "x"}}, R"(invalid type: string "x", expected i64)"},
        {json{{"record", kRecord}, {"expectedRevision", json::parse("9223372036854775808")}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {json{{"record", kRecord}, {"expectedRevision", 2.0}}, "invalid type: floating point `2.0`, expected i64"},
        {json{{"record", kRecord}, {"expectedRevision", true}}, "invalid type: boolean `true`, expected i64"},
        {json{{"record", kRecord}, {"expectedContentHash", 5}}, "invalid type: integer `5`, expected a string"},
        {json{{"record", 5}}, "invalid type: integer `5`, expected struct ArtifactRecord"},
        {json{{"record", nullptr}}, "invalid type: null, expected struct ArtifactRecord"},
        {json{{"record", json{{"artifactId", "a"}}}}, "missing field `kind`"},
        {json::array({kRecord}), "invalid length 1, expected struct ArtifactWriteRequest with 3 elements"},
        {json::array({kRecord, nullptr, nullptr, nullptr}), "invalid length 4, expected fewer elements in array"},
        {json::array({kRecord, "x", nullptr, nullptr}), R"(invalid type: string "x", expected i64)"},
        {json::array(), "invalid length 0, expected struct ArtifactWriteRequest with 3 elements"},
        {nullptr, "invalid type: null, expected struct ArtifactWriteRequest"},
        {"x", R"(invalid type: string "x", expected struct ArtifactWriteRequest)"},
    };
    for (const auto& [value, error] : cases) EXPECT_EQ(error_of(value), error) << value.dump();
}

TEST(ArtifactCommandInputs, ConflictResolutionInput) {
    // Plays the part of error_of for the other input type.
    const auto read = [](const json& value) -> std::string {
        auto input = ArtifactConflictResolutionInput_deserialize_value(value);
        return input ? "" : input.error();
    };
    // A conflict id of blanks passes unchanged; the reader neither trims nor rejects it.
    EXPECT_EQ(ArtifactConflictResolutionInput_deserialize_value(json::array({"   ", "keepCurrent"})).value(),
              (ArtifactConflictResolutionInput{"   ", ArtifactConflictResolution::keep_current}));
    // A resolution may also be an object whose single key names the variant and whose value is
    // null.
    EXPECT_EQ(ArtifactConflictResolutionInput_deserialize_value(
                  json{{"conflictId", "c"}, {"resolution", {{"applyIncomingAsNewRevision", nullptr}}}})
                  .value()
                  .resolution,
              ArtifactConflictResolution::apply_incoming_as_new_revision);
    // Variant names are case-sensitive. In the object form, an empty map and a payload other than
    // null, here 1, fail with different messages.
    const std::pair<json, std::string> cases[] = {
        {json{{"conflictId", "c"}, {"resolution", "KeepCurrent"}},
         "unknown variant `KeepCurrent`, expected `keepCurrent` or `applyIncomingAsNewRevision`"},
        {json{{"conflictId", "c"}, {"resolution", json::object()}}, "invalid value: map, expected map with a single key"},
        {json{{"conflictId", "c"}, {"resolution", {{"keepCurrent", 1}}}}, "invalid type: integer `1`, expected unit"},
        {json{{"conflictId", "c"}, {"resolution", 0}}, "invalid type: integer `0`, expected string or map"},
        {json{{"conflictId", nullptr}, {"resolution", "keepCurrent"}}, "invalid type: null, expected a string"},
        {json{{"resolution", "keepCurrent"}}, "missing field `conflictId`"},
        {json{{"conflictId", "c"}}, "missing field `resolution`"},
        {json::array({"c"}), "invalid length 1, expected struct ArtifactConflictResolutionInput with 2 elements"},
        {json::array({"c", "keepCurrent", 1}), "invalid length 3, expected fewer elements in array"},
        {5, "invalid type: integer `5`, expected struct ArtifactConflictResolutionInput"},
    };
    for (const auto& [value, error] : cases) EXPECT_EQ(read(value), error) << value.dump();
    // The text form is hyphenated while the input is camel case: keepCurrent is read, keep-current
    // is written.
    EXPECT_EQ(artifact_conflict_resolution_text(ArtifactConflictResolution::keep_current), "keep-current");
    EXPECT_EQ(artifact_conflict_resolution_text(ArtifactConflictResolution::apply_incoming_as_new_revision),
              "apply-incoming-as-new-revision");
}

}  // namespace
}  // namespace orvel::artifacts
