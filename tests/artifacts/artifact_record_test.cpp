/*
 * Pins down how artifact records, blocks, provenance and kinds are read from and written to JSON.
 * There are two readers, one for raw text and one for an already parsed json value; they accept
 * the same records but word several refusals differently, and the text reader adds a position.
 * Hand-written cases fix the defaults, error texts, nesting limit and member order. A seeded
 * generator then sends varied records through both routes and expects equal records back. Most
 * cases grow out of one minimal object, so a change to that text reaches many tests.
 */
#include "artifacts/artifact_record.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvel::artifacts {
namespace {

using nlohmann::json;

// Leaves out members such as projectId, tags and blocks so that the values filled in for them can
// be checked. It must stay a flat object ending in its closing brace, because with_member inserts
// just before the last character.
constexpr std::string_view kMinimal =
    R"({"artifactId":"a1","kind":"document","title":"T","provenance":{"sourceKind":"chat"},)"
    R"("contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u"})";

std::string with_member(std::string_view member) {
    std::string text(kMinimal);
    // The new member lands last, after the existing ones. Naming a member that kMinimal already
    // has therefore produces a duplicate, which the refusal cases use on purpose.
    text.insert(text.size() - 1, std::string(",") + std::string(member));
    return text;
}

// An error's text without the " at line L column C" suffix.
std::string without_position(const std::string& error) { return error.substr(0, error.find(" at line ")); }

TEST(ArtifactRecordCodec, MinimalObjectTakesTheObjectDefaults) {
    const auto record = ArtifactRecord_deserialize(kMinimal);
    ASSERT_TRUE(record.has_value()) << record.error();
    ArtifactRecord expected;
    expected.artifact_id = "a1";
    expected.kind = ArtifactKind::document;
    expected.title = "T";
    expected.provenance.source_kind = "chat";
    expected.content_hash = "h";
    expected.revision = 1;
    expected.created_at = "c";
    expected.updated_at = "u";
    // expected sets only what the JSON names, so equality shows that absent members end up with
    // the values of a default-constructed record. The next two checks fix what two of those values
    // are.
    EXPECT_EQ(*record, expected);
    EXPECT_EQ(record->conflict_state, "clean");
    EXPECT_TRUE(record->provenance.metadata.is_null());
    EXPECT_EQ(ArtifactRecord_deserialize_value(json::parse(kMinimal)).value(), expected);
}

TEST(ArtifactRecordCodec, TextReaderRefusals) {
    struct Case {
        std::string text;
        std::string error;  // without the position
    };
    std::string no_provenance(kMinimal);
    // The replaced length counts the comma after the provenance object, so the text left behind is
    // still valid JSON and only the member is missing.
    no_provenance.replace(no_provenance.find(R"("provenance")"), std::string_view(R"("provenance":{"sourceKind":"chat"},)").size(), "");
    // In the "invalid length" cases the number is the position of the first absent element that
    // has no default, not the count given. ["a"] gets past ownerAccountRef at 1 and stops at kind,
    // giving 2; five elements get past tags at 5 and stop at documentType, giving 6. A repeated
    // title is refused before its value is read, which is why null there still reports a
    // duplicate. A wrong type ends the read at once, so members missing further on are not
    // mentioned.
    const std::vector<Case> cases = {
        {no_provenance, "missing field `provenance`"},
        {R"({"artifactId":"a","kind":"file","provenance":{"sourceKind":"s"},"revision":1,"createdAt":"c","updatedAt":"u"})",
         "missing field `title`"},
        {with_member(R"("title":null)"), "duplicate field `title`"},
        {with_member(R"("title":"T")"), "duplicate field `title`"},
        {R"({"artifactId":"a","kind":"file","title":null})", "invalid type: null, expected a string"},
        {R"({"artifactId":"a","kind":"Document"})",
         "unknown variant `Document`, expected one of `file`, `document`, `attachment`, `generatedArtifact`, "
         "`projectFile`, `image`, `codeExport`, `receipt`, `taskOutput`"},
        {R"({"artifactId":"a","kind":5})", "expected value"},
        {R"({"artifactId":"a","revision":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"artifactId":"a","revision":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"(["a",null,"file","T",null])", "invalid length 6, expected struct ArtifactRecord with 18 elements"},
        {R"(["a"])", "invalid length 2, expected struct ArtifactRecord with 18 elements"},
        {R"(["a",null,"file","T",null,[],null,[],["s",null],null,null,null,"h",1,false,"clean","c","u",1])",
         "trailing characters"},
        {"\"x\"", "invalid type: string \"x\", expected struct ArtifactRecord"},
        {std::string(kMinimal) + " x", "trailing characters"},
        {with_member(R"("blocks":[["b","k"]])"), "invalid length 2, expected struct ArtifactBlock with 5 elements"},
        {with_member(R"("blocks":[{"blockId":"b","kind":"k","text":"t","attributes":{"a":1}}])"),
         "invalid type: integer `1`, expected a string"},
        {with_member(R"("blocks":[{"blockId":"b","kind":"k","text":"t","attributes":[]}])"),
         "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        const auto& text = c.text;
        const auto read = ArtifactRecord_deserialize(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(without_position(read.error()), c.error) << text;
        EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
    }
}

TEST(ArtifactRecordCodec, ValueReaderRefusals) {
    const auto base = json::parse(kMinimal);
    // Works on a copy of base and replaces or adds one member, so the cases cannot affect one
    // another.
    auto with = [&](std::string_view key, json value) {
        auto out = base;
        out[std::string(key)] = std::move(value);
        return out;
    };
    // The eighteen fields in declared order plus one surplus element. The provenance entry has
    // just two of its four elements, which is allowed because the last two have defaults.
    json nineteen = json::array({"a", nullptr, "file", "T", nullptr, json::array(), nullptr, json::array(),
                                 json::array({"s", nullptr}), nullptr, nullptr, nullptr, "h", 1, false, "clean", "c",
                                 "u", 1});
    // A braced list whose entries are pairs starting with a string becomes an object, so
    // json{{"document", 1}} is {"document":1}. 18446744073709551616 is 2^64, too large for the
    // library's integers, so it is parsed as a double and refused as floating point. With a parsed
    // array the total length is known, hence "invalid length 19" where the text reader says
    // "trailing characters". In ["a",null,7] the bad kind is reported before the short length.
    const std::vector<std::pair<json, std::string>> cases = {
        {with("kind", 5), "invalid type: integer `5`, expected string or map"},
        {with("kind", json{{"document", 1}}), "invalid type: integer `1`, expected unit"},
        {with("kind", json::object()), "invalid value: map, expected map with a single key"},
        {with("revision", 1.0), "invalid type: floating point `1.0`, expected i64"},
        {with("revision", json::parse("18446744073709551616")), "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        {with("title", nullptr), "invalid type: null, expected a string"},
        {with("provenance", "x"), "invalid type: string \"x\", expected struct ArtifactProvenance"},
        {with("blocks", json::array({"x"})), "invalid type: string \"x\", expected struct ArtifactBlock"},
        {nineteen, "invalid length 19, expected fewer elements in array"},
        {json::array({"a", nullptr, "file", "T"}), "invalid length 4, expected struct ArtifactRecord with 18 elements"},
        {json::array({"a", nullptr, 7}), "invalid type: integer `7`, expected string or map"},
    };
    for (const auto& [value, error] : cases) {
        const auto read = ArtifactRecord_deserialize_value(value);
        ASSERT_FALSE(read.has_value()) << value.dump();
        EXPECT_EQ(read.error(), error) << value.dump();
    }
}

TEST(ArtifactRecordCodec, DefaultsNullsAndIgnoredMembers) {
    // Unknown members are skipped whatever their value, and provenance2 shows that names must
    // match in full. The block is given as an array of three, so checked and attributes fall back
    // to their defaults.
    auto record = ArtifactRecord_deserialize(with_member(
        R"("projectId":null,"color":{"a":[1]},"blocks":[["b","k","t"]],)"
        R"("provenance2":1)"));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_FALSE(record->project_id.has_value());
    ASSERT_EQ(record->blocks.size(), 1u);
    EXPECT_FALSE(record->blocks[0].checked);
    EXPECT_TRUE(record->blocks[0].attributes.empty());

    // Arrays and objects can be mixed at different levels: the record is an array, its block an
    // object with an unknown member, and the kind an object with a null value. A revision of -1 is
    // accepted, as no lower bound is applied on reading.
    const auto positional = ArtifactRecord_deserialize(
        R"(["a",null,{"image":null},"T",null,["x"],null,[{"blockId":"b","kind":"k","text":"t","color":{}}],)"
        R"(["s",null],null,null,null,"h",-1,false,"clean","c","u"])");
    ASSERT_TRUE(positional.has_value()) << positional.error();
    EXPECT_EQ(positional->kind, ArtifactKind::image);
    EXPECT_EQ(positional->revision, -1);
    EXPECT_EQ(positional->tags, std::vector<std::string>{"x"});

    // Inside free-form metadata a repeated key is no error and the last value wins, so "a" ends as
    // 3. This differs from the record's own fields, where a repeat is refused.
    const auto provenance = ArtifactProvenance_deserialize(R"({"sourceKind":"s","x":{"y":2},"metadata":{"b":1,"a":2,"a":3}})");
    ASSERT_TRUE(provenance.has_value()) << provenance.error();
    EXPECT_EQ(provenance->metadata, json({{"a", 3}, {"b", 1}}));
    EXPECT_EQ(without_position(ArtifactProvenance_deserialize(R"(["s"])").error()),
              "invalid length 1, expected struct ArtifactProvenance with 4 elements");

    // Attributes follow the metadata rule: "b" ends as "3". They are written in key order, not
    // input order, and the defaulted checked is written out as false.
    const auto block = ArtifactBlock_deserialize_for_testing(
        R"({"blockId":"","kind":"k","text":"t","attributes":{"b":"1","a":"2","b":"3"}})");
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(ArtifactBlock_write_json(*block),
              R"({"blockId":"","kind":"k","text":"t","checked":false,"attributes":{"a":"2","b":"3"}})");
}

TEST(ArtifactRecordCodec, NestingStopsAtThe128thLevel) {
    const auto nested = [](int arrays) {
        return with_member(fmt::format(R"("provenance":{{"sourceKind":"s","metadata":{}{}}})", std::string(arrays, '['),
                                       std::string(arrays, ']')));
    };
    // The record, its provenance and 125 arrays: 127 levels.
    auto text = nested(125);
    // The original provenance has to go, or the read would fail on a duplicate field before
    // reaching the nesting limit. The search finds the right one because the added provenance has
    // "s" as its sourceKind, not "chat".
    text.replace(text.find(R"("provenance":{"sourceKind":"chat"},)"), std::string_view(R"("provenance":{"sourceKind":"chat"},)").size(), "");
    ASSERT_TRUE(ArtifactRecord_deserialize(text).has_value()) << ArtifactRecord_deserialize(text).error();
    // One more array makes 1 + 1 + 126 = 128 levels, the first depth that is refused.
    text = nested(126);
    text.replace(text.find(R"("provenance":{"sourceKind":"chat"},)"), std::string_view(R"("provenance":{"sourceKind":"chat"},)").size(), "");
    const auto deeper = ArtifactRecord_deserialize(text);
    ASSERT_FALSE(deeper.has_value());
    EXPECT_TRUE(deeper.error().starts_with("recursion limit exceeded at line 1 column ")) << deeper.error();
}

TEST(ArtifactRecordCodec, TextFormWritesDeclaredOrderAndValueFormSortedOrder) {
    ArtifactRecord record = ArtifactRecord_deserialize(kMinimal).value();
    record.title = "a\nb\"c é / \x1f";
    EXPECT_EQ(ArtifactRecord_write_json(record),
              R"({"artifactId":"a1","ownerAccountRef":null,"kind":"document","title":"a\nb\"c é / \u001f",)"
              R"("projectId":null,"tags":[],"documentType":null,"blocks":[],)"
              R"("provenance":{"sourceKind":"chat","sourceId":null,"sourceMessageIds":[],"metadata":null},)"
              R"("authoringAgentId":null,"localPath":null,"blobId":null,"contentHash":"h","revision":1,)"
              R"("tombstone":false,"conflictState":"clean","createdAt":"c","updatedAt":"u"})");
    std::vector<std::string> keys;
    const auto value = ArtifactRecord_to_json_value(record);
    // The json type keeps object members sorted by key, so the declared order survives only in the
    // text form. Anything that depends on exact bytes must not swap one form for the other.
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"artifactId", "authoringAgentId", "blobId", "blocks", "conflictState",
                                              "contentHash", "createdAt", "documentType", "kind", "localPath",
                                              "ownerAccountRef", "projectId", "provenance", "revision", "tags",
                                              "title", "tombstone", "updatedAt"}));
    EXPECT_EQ(ArtifactKind_write_json(ArtifactKind::document), "\"document\"");
    // Five letters and two quotes.
    EXPECT_EQ(ArtifactKind_write_json(ArtifactKind::image).size(), 7u);
    // Runs over the name table, so a kind added there is covered without touching the test.
    for (std::size_t i = 0; i < kArtifactKindNames.size(); ++i) {
        const auto kind = static_cast<ArtifactKind>(i);
        EXPECT_EQ(ArtifactKind_deserialize(ArtifactKind_write_json(kind)).value(), kind);
    }
    EXPECT_EQ(ArtifactKind_deserialize(" {\"document\":null} ").value(), ArtifactKind::document);
    EXPECT_FALSE(ArtifactKind_deserialize("document").has_value());
}

// Records with every field varied, from a fixed seed.
ArtifactRecord generated_record(std::mt19937& random) {
    // Gives 0 to n - 1 and advances the shared generator; n must be above zero. Adding, removing
    // or moving a call changes the values drawn after it.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto text = [&] {
        // Joins up to three pieces, chosen to hit escapes, control characters, multi-byte UTF-8
        // and empty strings.
        static const std::vector<std::string> pieces = {"", "a", "é", "\"", "\\", "\n", "\x01", "/", "long text ", "😀"};
        std::string out;
        for (int i = pick(4); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
        return out;
    };
    auto maybe = [&]() -> std::optional<std::string> {
        if (pick(2) == 0) return std::nullopt;
        return text();
    };
    ArtifactRecord record;
    record.artifact_id = text();
    record.owner_account_ref = maybe();
    // Yields 0 to 8 for the nine kinds named in the unknown-variant message; a tenth would need a
    // higher bound to be generated.
    record.kind = static_cast<ArtifactKind>(pick(9));
    record.title = text();
    record.project_id = maybe();
    for (int i = pick(3); i > 0; --i) record.tags.push_back(text());
    record.document_type = maybe();
    for (int i = pick(3); i > 0; --i) {
        ArtifactBlock block{text(), text(), text(), pick(2) == 0, {}};
        // Keys may be empty or repeat, in which case the later value replaces the earlier one and
        // the block has fewer attributes than draws.
        for (int j = pick(3); j > 0; --j) block.attributes[text()] = text();
        record.blocks.push_back(std::move(block));
    }
    record.provenance.source_kind = text();
    record.provenance.source_id = maybe();
    for (int i = pick(3); i > 0; --i) record.provenance.source_message_ids.push_back(text());
    // Seven values to match pick(7). 18446744073709551615 is 2^64 - 1, the largest number still
    // held as an unsigned integer, so it must come back without rounding.
    const json metadata[] = {nullptr, 5, -7, json::parse("18446744073709551615"), true, "x",
                             json{{"b", json::array({1, nullptr})}, {"a", {{"c", "d"}}}}};
    record.provenance.metadata = metadata[pick(7)];
    record.authoring_agent_id = maybe();
    record.local_path = maybe();
    record.blob_id = maybe();
    record.content_hash = text();
    // Both draws are at most 2^32 - 1, so the difference can take either sign and stays far inside
    // int64_t. Casting first keeps the subtraction signed.
    record.revision = static_cast<std::int64_t>(random()) - static_cast<std::int64_t>(random());
    record.tombstone = pick(2) == 0;
    record.conflict_state = pick(2) == 0 ? "clean" : "conflicted";
    record.created_at = text();
    record.updated_at = text();
    return record;
}

TEST(ArtifactRecordCodec, WrittenAndConvertedRecordsReadBackEqual) {
    std::mt19937 random(20240601);
    for (int i = 0; i < 200; ++i) {
        const auto record = generated_record(random);
        const auto text = ArtifactRecord_write_json(record);
        const auto from_text = ArtifactRecord_deserialize(text);
        ASSERT_TRUE(from_text.has_value()) << text << "\n" << from_text.error();
        EXPECT_EQ(*from_text, record) << text;
        // Goes through the json value without any text, so a fault in only one of the two routes
        // can be told apart.
        const auto from_value = ArtifactRecord_deserialize_value(ArtifactRecord_to_json_value(record));
        ASSERT_TRUE(from_value.has_value()) << from_value.error();
        EXPECT_EQ(*from_value, record) << text;
    }
}

}  // namespace
}  // namespace orvel::artifacts
