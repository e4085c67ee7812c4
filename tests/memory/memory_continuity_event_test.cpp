/*
 * Builds continuity events from a sample memory record, then checks how they are validated,
 * written and read back. The cases start from one known-good event or its JSON text and change a
 * small part of it, so an expected error can be tied to that change. Building fixes the event's
 * mapping from the record, the validator applies numbered rules, and the reader decides separately
 * which JSON shapes can become a data record. Expected errors are compared as text, so a reworded
 * message or reordered check shows up here.
 */
#include "memory/store/memory_continuity_event.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

// A whole text read as one data record, by the reader a payload's data member goes through.
Result<MemoryContinuityData> parse_memory_continuity_data_json(std::string_view text) {
    // The callback fills this local, because read_whole_text reports only a Status. The record is
    // returned only after the whole text has been accepted, so text left over after a complete
    // value fails the call even though out is already filled.
    MemoryContinuityData out;
    TRY(read_whole_text(text, [&](JsonTextReader& r) -> Status {
        out = TRY(MemoryContinuityData_deserialize(r));
        return {};
    }));
    return out;
}

using testing::sample_memory_record;

// Each call builds a new event, so a test may change the result freely without touching what
// another case sees.
MemoryContinuityEvent sample_event() { return build_memory_continuity_event(sample_memory_record(), "memory.upserted").value(); }

// Pins the fields that building derives instead of copying under the same name: occurredAt equals
// the HLC wall time, and one memory kind yields two values, kind and canonicalKind.
TEST(MemoryContinuityEvent, BuildsFromARecord) {
    const auto event = sample_event();
    EXPECT_EQ(event.protocol_id, "vaskerune.continuity.sync.v1");
    EXPECT_EQ(event.version, 1);
    EXPECT_EQ(event.source_device_id, "device.desk");
    EXPECT_EQ(event.entity_id, "memory.fact.abc123");
    EXPECT_EQ(event.occurred_at, event.hlc.wall_time);
    // The v1 kind is coarser than the record's own kind. A fact is sent as "context", and
    // canonicalKind keeps "fact" so the distinction survives.
    EXPECT_EQ(event.payload.data.kind, "context");
    EXPECT_EQ(event.payload.data.canonical_kind, "fact");
    // The record's agent travels in data.sourceAgent; the provenance names the desktop agent.
    EXPECT_EQ(event.payload.data.provenance.origin_agent_id, std::optional<std::string>("quarn"));
    // The record's own members a and b stay beside the added sourceAgent. Comparing JSON objects
    // ignores member order, so this line checks content only.
    EXPECT_EQ(event.payload.data.data, (nlohmann::json{{"a", "x"}, {"b", 1}, {"sourceAgent", "agent.helper"}}));
    // The event carries the same hash as the record, although its data has gained sourceAgent. The
    // hash therefore describes the record, not the payload as sent.
    EXPECT_EQ(event.content_hash, sample_memory_record().content_hash);
}

// The operation name and the tombstone flag state the same fact twice, and building refuses a pair
// that disagrees. An unknown name such as "memory.deleted" gets the same error as a mismatch.
TEST(MemoryContinuityEvent, OperationMustMatchTheTombstone) {
    auto record = sample_memory_record();
    for (auto [tombstone, operation] : std::initializer_list<std::pair<bool, std::string_view>>{
             {true, "memory.upserted"}, {false, "memory.tombstoned"}, {false, "memory.deleted"}}) {
        // Only the flag changes between passes. The record is otherwise the valid sample, so the
        // refusal comes from the pairing with the operation.
        record.tombstone = tombstone;
        EXPECT_EQ(build_memory_continuity_event(record, operation).error(),
                  "memory continuity event operation and tombstone state are inconsistent");
    }
    record.tombstone = true;
    EXPECT_EQ(build_memory_continuity_event(record, "memory.tombstoned")->operation, "memory.tombstoned");
}

// Covers when sourceAgent is added to data and when data is left alone, then the table from memory
// kinds to v1 kinds.
TEST(MemoryContinuityEvent, SourceAgentAndKindMap) {
    auto record = sample_memory_record();
    // A sourceAgent already present in data wins: the record has its own agent here, but "own" is
    // kept and not overwritten.
    record.data = nlohmann::json{{"sourceAgent", "own"}};
    EXPECT_EQ(build_memory_continuity_event(record, "memory.upserted")->payload.data.data["sourceAgent"], "own");
    // An array, a string and null have no place for a named member, so they must pass through
    // unchanged even though the record still names an agent.
    for (const auto& data : {nlohmann::json::array({1}), nlohmann::json("s"), nlohmann::json()}) {
        record.data = data;
        EXPECT_EQ(build_memory_continuity_event(record, "memory.upserted")->payload.data.data, data);
    }
    // With an empty object and no agent on the record, nothing is added, not even a null
    // sourceAgent. The provenance still names "quarn", which shows that its agent does not come
    // from the record.
    record.data = nlohmann::json::object();
    record.provenance.origin_agent_id.reset();
    const auto event = build_memory_continuity_event(record, "memory.upserted");
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(event->payload.data.data, nlohmann::json::object());
    EXPECT_EQ(event->payload.data.provenance.origin_agent_id, std::optional<std::string>("quarn"));

    // Six of these ten kinds fall together into "context", so the mapping cannot be reversed from
    // the v1 kind alone. A new MemoryKind needs a row here, as the table is written out by hand
    // and does not follow the enum.
    const std::pair<MemoryKind, std::string_view> kinds[] = {
        {MemoryKind::fact, "context"},         {MemoryKind::preference, "preference"}, {MemoryKind::entity, "context"},
        {MemoryKind::relationship, "context"}, {MemoryKind::project, "project"},       {MemoryKind::thread, "context"},
        {MemoryKind::journal, "note"},         {MemoryKind::task, "task"},             {MemoryKind::decision, "context"},
        {MemoryKind::blocker, "context"}};
    for (auto [kind, v1] : kinds) EXPECT_EQ(memory_kind_to_v1_kind(kind), v1);
}

struct RuleCase {
    // The leading number is the rule's place in the validation order; the rest says which field or
    // limit the case touches. The name is printed on failure, since all cases share one loop.
    std::string_view name;
    // Edits a valid event in place. It should break just the rule under test, unless the case is
    // about which of two rules is reported first.
    std::function<void(MemoryContinuityEvent&)> change;
    std::string_view error;  // empty: passes
};

// Rules are applied in order and the first broken one is reported. In "1 wins over 2" both the
// version and eventId are bad, and the protocol error is expected. The order also holds inside
// rule 3: "Account.1" fails as an identifier before its account form is looked at, while
// "account.01" is a proper identifier and fails only as an account id.
TEST(MemoryContinuityEvent, ValidationRulesInOrder) {
    using E = MemoryContinuityEvent;
    // Limits are tested on both sides: 128 bytes of identifier pass and 129 fail, a title of 160
    // passes and 161 fails. Time rules differ in what they compare. Rule 7 wants occurredAt and
    // wallTime to be the same text, so "10:00:00.000Z" against "10:00:00Z" fails, while rule 17
    // compares instants and accepts that pair. freshUntil must be well formed but may lie in the
    // past. The last case shows that validation does not recompute the content hash.
    const RuleCase cases[] = {
        {"1 protocol", [](E& e) { e.protocol_id = "x"; }, "memory continuity candidate is not protocol v1"},
        {"1 version", [](E& e) { e.version = 2; }, "memory continuity candidate is not protocol v1"},
        {"1 wins over 2", [](E& e) { e.version = 0; e.event_id = "X"; }, "memory continuity candidate is not protocol v1"},
        {"2 eventId", [](E& e) { e.event_id = "ev"; }, "continuity eventId is not a valid v1 identifier"},
        {"2 sourceDeviceId", [](E& e) { e.source_device_id = "Device"; }, "continuity sourceDeviceId is not a valid v1 identifier"},
        {"2 entityId", [](E& e) { e.entity_id = "a b"; }, "continuity entityId is not a valid v1 identifier"},
        {"2 hlc.nodeId", [](E& e) { e.hlc.node_id = "1ab"; }, "continuity hlc.nodeId is not a valid v1 identifier"},
        {"2 payload.entityId", [](E& e) { e.payload.entity_id = "é.a"; }, "continuity payload.entityId is not a valid v1 identifier"},
        {"2 memoryId", [](E& e) { e.payload.data.memory_id = "m"; }, "continuity payload.data.memoryId is not a valid v1 identifier"},
        {"2 projectId", [](E& e) { e.payload.data.project_id = "P"; }, "continuity payload.data.projectId is not a valid v1 identifier"},
        {"2 threadId", [](E& e) { e.payload.data.thread_id = "t"; }, "continuity payload.data.threadId is not a valid v1 identifier"},
        {"2 correctionOf", [](E& e) { e.payload.data.correction_of = "c c"; }, "continuity payload.data.correctionOf is not a valid v1 identifier"},
        {"2 128 bytes", [](E& e) { e.event_id = std::string(128, 'e'); }, ""},
        {"2 129 bytes", [](E& e) { e.event_id = std::string(129, 'e'); }, "continuity eventId is not a valid v1 identifier"},
        {"3 absent", [](E& e) { e.payload.data.provenance.source_id.reset(); }, "memory continuity provenance sourceId must be an account id"},
        {"3 identifier", [](E& e) { e.payload.data.provenance.source_id = "Account.1"; }, "continuity payload.data.provenance.sourceId is not a valid v1 identifier"},
        {"3 bare", [](E& e) { e.payload.data.provenance.source_id = "account."; }, "memory continuity provenance sourceId must be an account id"},
        {"3 zero", [](E& e) { e.payload.data.provenance.source_id = "account.0"; }, "memory continuity provenance sourceId must be an account id"},
        {"3 leading zero", [](E& e) { e.payload.data.provenance.source_id = "account.01"; }, "memory continuity provenance sourceId must be an account id"},
        {"3 letter", [](E& e) { e.payload.data.provenance.source_id = "account.12a"; }, "memory continuity provenance sourceId must be an account id"},
        {"3 one", [](E& e) { e.payload.data.provenance.source_id = "account.1"; }, ""},
        {"3 ninety", [](E& e) { e.payload.data.provenance.source_id = "account.90"; }, ""},
        {"4 absent", [](E& e) { e.payload.data.provenance.origin_agent_id.reset(); }, "memory continuity provenance must bind an origin agent"},
        {"4 identifier", [](E& e) { e.payload.data.provenance.origin_agent_id = "Q"; }, "continuity payload.data.provenance.originAgentId is not a valid v1 identifier"},
        {"5 device", [](E& e) { e.payload.data.provenance.origin_device_id = "device.other"; }, "memory continuity provenance must bind the source device"},
        {"6 link", [](E& e) { e.payload.data.links = {"Link"}; }, "continuity payload.data.link is not a valid v1 identifier"},
        {"6 link unique", [](E& e) { e.payload.data.links = {"link.a", "link.a"}; }, "memory continuity payload.data.link values must be unique"},
        {"6 evidence", [](E& e) { e.payload.data.provenance.evidence_refs = {"ev.a", "ev.a"}; }, "memory continuity payload.data.provenance.evidenceRef values must be unique"},
        {"7 wallTime shape", [](E& e) { e.hlc.wall_time = "2024-05-01T10:00:00+00:00"; }, "continuity hlc.wallTime must be a strict UTC RFC3339 timestamp"},
        {"7 occurredAt shape", [](E& e) { e.occurred_at = "2024-05-01t10:00:00Z"; }, "continuity occurredAt must be a strict UTC RFC3339 timestamp"},
        {"7 equal", [](E& e) { e.occurred_at = "2024-05-01T10:00:00.000Z"; }, "continuity HLC wallTime must equal occurredAt"},
        {"8 nodeId", [](E& e) { e.hlc.node_id = "device.other"; }, "continuity HLC nodeId must equal sourceDeviceId"},
        {"9 entity", [](E& e) { e.payload.entity_id = "memory.other"; }, "continuity entity identifiers must match"},
        {"10 revision", [](E& e) { e.revision = 0; }, "continuity revision must be positive and HLC counter must be non-negative"},
        {"10 counter", [](E& e) { e.hlc.counter = -1; }, "continuity revision must be positive and HLC counter must be non-negative"},
        {"11 domain", [](E& e) { e.payload.domain = "notes"; }, "memory continuity operation does not match its payload"},
        {"11 tombstone", [](E& e) { e.tombstone = true; }, "memory continuity operation does not match its payload"},
        {"12 kind", [](E& e) { e.payload.data.kind = "fact"; }, "memory continuity kind is not supported by v1"},
        {"12 profile", [](E& e) { e.payload.data.kind = "profile"; }, ""},
        {"13 canonical", [](E& e) { e.payload.data.canonical_kind = "note"; }, "memory continuity canonical kind is not supported by v1"},
        {"14 empty title", [](E& e) { e.payload.data.title = ""; }, "memory continuity title is outside the v1 limits"},
        {"14 160", [](E& e) { e.payload.data.title = std::string(160, 't'); }, ""},
        {"14 161", [](E& e) { e.payload.data.title = std::string(161, 't'); }, "memory continuity title is outside the v1 limits"},
        {"15 20000", [](E& e) { e.payload.data.markdown = std::string(20000, 'm'); }, ""},
        {"15 20001", [](E& e) { e.payload.data.markdown = std::string(20001, 'm'); }, "memory continuity markdown is outside the v1 limits"},
        {"15 empty", [](E& e) { e.payload.data.markdown = ""; }, ""},
        {"16 above", [](E& e) { e.payload.data.confidence = 1.0000001; }, "memory continuity confidence is outside the v1 limits"},
        {"16 negative", [](E& e) { e.payload.data.confidence = -0.1; }, "memory continuity confidence is outside the v1 limits"},
        {"16 nan", [](E& e) { e.payload.data.confidence = std::nan(""); }, "memory continuity confidence is outside the v1 limits"},
        {"16 inf", [](E& e) { e.payload.data.confidence = INFINITY; }, "memory continuity confidence is outside the v1 limits"},
        {"16 bounds", [](E& e) { e.payload.data.confidence = 1.0; }, ""},
        {"17 createdAt", [](E& e) { e.payload.data.created_at = "2024-02-30T00:00:00Z"; }, "continuity createdAt is invalid: input is out of range"},
        {"17 updatedAt", [](E& e) { e.payload.data.updated_at = "x"; }, "continuity updatedAt must be a strict UTC RFC3339 timestamp"},
        {"17 capturedAt", [](E& e) { e.payload.data.provenance.captured_at = "2024-05-01T10:00:00.1234567890Z"; }, "continuity provenance.capturedAt must be a strict UTC RFC3339 timestamp"},
        {"17 order", [](E& e) { e.payload.data.created_at = "2024-05-01T10:00:00.001Z"; }, "memory continuity timestamps are out of order"},
        {"17 captured order", [](E& e) { e.payload.data.provenance.captured_at = "2024-05-01T10:00:01Z"; }, "memory continuity timestamps are out of order"},
        {"17 equal instants", [](E& e) { e.payload.data.updated_at = "2024-05-01T10:00:00.000Z"; }, ""},
        {"18 freshUntil", [](E& e) { e.payload.data.fresh_until = "soon"; }, "continuity freshUntil must be a strict UTC RFC3339 timestamp"},
        {"18 earlier freshUntil", [](E& e) { e.payload.data.fresh_until = "2000-01-01T00:00:00Z"; }, ""},
        {"19 corrected", [](E& e) { e.payload.data.assertion_state = MemoryAssertionState::corrected; }, "corrected continuity memory requires correctionOf"},
        {"20 long tag", [](E& e) { e.payload.data.tags = {std::string(61, 't')}; }, "memory continuity tags violate the v1 contract"},
        {"20 repeated tag", [](E& e) { e.payload.data.tags = {"a", "a"}; }, "memory continuity tags violate the v1 contract"},
        {"20 empty tag", [](E& e) { e.payload.data.tags = {""}; }, ""},
        {"hash not checked", [](E& e) { e.content_hash = "anything"; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh event for each case keeps one change from leaking into the next, so the rows can
        // be reordered or removed independently.
        auto event = sample_event();
        c.change(event);
        const auto status = validate_memory_continuity_event(event);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a successful status.
            EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error();
        } else {
            // ASSERT rather than EXPECT, because the next line reads error(), which exists only on
            // a failed status. An unexpected success therefore ends the whole test and the later
            // rows do not run.
            ASSERT_FALSE(status.has_value()) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
}

// Writing, reading and writing again must give an equal event and identical text. Absent optionals
// are left out as members instead of being written as null.
TEST(MemoryContinuityEvent, TextFormRoundTripsAndLeavesAbsentOptionalsOut) {
    auto record = sample_memory_record();
    // Clearing projectId gives the writer an absent optional to skip, which the searches for
    // "projectId" and "null" below rely on.
    record.project_id.reset();
    // A whole number is the telling value for a floating-point field: it must be written as 1.0,
    // not 1, to keep its type visible in the text.
    record.confidence = 1.0;
    const auto event = build_memory_continuity_event(record, "memory.upserted").value();
    const auto text = MemoryContinuityEvent_write_json(event);
    EXPECT_TRUE(text.starts_with(R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"eventId":"event.memory.one",)"));
    EXPECT_EQ(text.find("projectId"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    // The neighbouring members are part of the match, so it also fixes their order and shows that
    // an absent freshUntil leaves no gap between assertionState and createdAt.
    EXPECT_NE(text.find(R"("confidence":1.0,"assertionState":"active","createdAt")"), std::string::npos);
    const auto decoded = MemoryContinuityEvent_deserialize(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, event);
    // Equal events alone would not reveal a change in member order or number format, so the text
    // is compared as well.
    EXPECT_EQ(MemoryContinuityEvent_write_json(*decoded), text);
    // The conversion to a JSON value is a separate path from the text writer and must drop absent
    // optionals too.
    EXPECT_FALSE(memory_continuity_data_to_json_value(event.payload.data).contains("projectId"));
}

// Produces the sample record's text minus the named members, as raw material for the reader cases.
// Naming a member the text does not have is harmless, since erasing a missing key does nothing.
std::string data_text_without(std::initializer_list<std::string_view> keys) {
    // ordered_json keeps the members in the order they were written; plain json would sort them,
    // and the array built from this text further down depends on that order.
    auto value = nlohmann::ordered_json::parse(MemoryContinuityData_write_json(sample_event().payload.data));
    for (auto key : keys) value.erase(std::string(key));
    return value.dump();
}

// Covers what the reader accepts, apart from the validator's rules: a kind of "anything" reads
// without error, although validation would refuse it. Both the object form and the positional
// array form are exercised.
TEST(MemoryContinuityData, ReaderTexts) {
    struct Case {
        std::string text;
        std::string_view error;  // without the position; empty: reads
    };
    const std::string full = data_text_without({});
    // Dropping the closing brace lets a case append members and close the object itself. To put a
    // member first, a case inserts at index 1, just after the opening brace.
    const std::string all = full.substr(0, full.size() - 1);
    // Optional members, data and links may be missing, but a null for links is an error. Missing
    // fields are reported in declaration order, so kind is named before updatedAt. A repeated
    // known field fails before its value is read: a second title of null is a duplicate, not a
    // wrong type. Unknown keys are skipped even when repeated, and names are case-sensitive, so
    // "Title" does not supply title. In array form the omissions allowed for objects no longer
    // apply, and five elements are reported as length 6.
    const Case cases[] = {
        {"{}", "missing field `memoryId`"},
        {data_text_without({"data", "links", "projectId", "threadId", "freshUntil", "correctionOf"}), ""},
        {data_text_without({"tags"}), "missing field `tags`"},
        {data_text_without({"links"}), ""},
        {data_text_without({"updatedAt", "kind"}), "missing field `kind`"},
        {all + R"(,"projectId":null,"projectId":"p.a"})", "duplicate field `projectId`"},
        {all + R"(,"extra":1,"extra":{"deep":[[{"x":[]}]]}})", ""},
        {data_text_without({"title"}) .insert(1, R"("Title":"x",)"), "missing field `title`"},
        {all + R"(,"title":null})", "duplicate field `title`"},
        {data_text_without({"title"}).insert(1, R"("title":null,)"), "invalid type: null, expected a string"},
        {data_text_without({"links"}).insert(1, R"("links":null,)"), "invalid type: null, expected a sequence"},
        {data_text_without({"confidence"}).insert(1, R"("confidence":1e400,)"), "number out of range"},
        {data_text_without({"confidence"}).insert(1, R"("confidence":"1",)"), "invalid type: string \"1\", expected f64"},
        {data_text_without({"assertionState"}).insert(1, R"("assertionState":"Active",)"),
         "unknown variant `Active`, expected one of `active`, `corrected`, `contradicted`, `suppressed`"},
        {data_text_without({"assertionState"}).insert(1, R"("assertionState":{"active":null},)"), ""},
        {data_text_without({"kind"}).insert(1, R"("kind":"anything",)"), ""},
        {R"(["m","k","c","t","md"])", "invalid length 6, expected struct MemoryContinuityData with 17 elements"},
        {R"(["m","k","c","t","md",null,[]])", "invalid length 8, expected struct MemoryContinuityData with 17 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct MemoryContinuityData"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        const auto data = parse_memory_continuity_data_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(data.has_value()) << c.text << ": " << data.error();
            // Accepted texts have no error to compare, so the checks below are skipped.
            continue;
        }
        ASSERT_FALSE(data.has_value()) << c.text;
        EXPECT_TRUE(data.error().starts_with(std::string(c.error) + " at line 1 column ")) << data.error();
    }
    // Inside data, keys are sorted and a repeated key keeps its last value.
    const auto data = parse_memory_continuity_data_json(all + R"(,"data":{"b":1,"a":2,"a":3}})");
    ASSERT_FALSE(data.has_value());  // data was already given: a record key repeats
    // The original data member is removed first, so the repeated key now lies inside data, where
    // it is allowed, and not among the record's own members.
    const auto inner = parse_memory_continuity_data_json(
        data_text_without({"data"}).insert(1, R"("data":{"b":1,"a":2,"a":3},)"));
    ASSERT_TRUE(inner.has_value()) << inner.error();
    // From b=1, a=2, a=3 the later a replaces the earlier one, and the dump lists a before b.
    EXPECT_EQ(inner->data.dump(), R"({"a":3,"b":1})");
    // A full array, and one element too many.
    nlohmann::json array = nlohmann::json::array();
    // The array form has no names, so each value must stand at its field's declared position; the
    // ordered parse supplies the values in that sequence.
    const auto ordered = nlohmann::ordered_json::parse(data_text_without({"projectId"}));
    // The value goes through text because it belongs to the ordered JSON type and the array holds
    // the plain one.
    for (const auto& [key, value] : ordered.items()) array.push_back(nlohmann::json::parse(value.dump()));
    // The four optionals have no member in the text, yet each needs a slot in the array. The
    // inserts run from low to high index, so every index is already the final position; in another
    // order, later inserts would shift earlier ones.
    array.insert(array.begin() + 8, nullptr);  // projectId
    array.insert(array.begin() + 9, nullptr);  // threadId
    array.insert(array.begin() + 12, nullptr);  // freshUntil
    array.insert(array.begin() + 14, nullptr);  // correctionOf
    EXPECT_TRUE(parse_memory_continuity_data_json(array.dump()).has_value()) << array.dump();
    // With all 17 places filled, one more element is reported as trailing characters, not as a
    // wrong length.
    array.push_back(1);
    EXPECT_TRUE(parse_memory_continuity_data_json(array.dump()).error().starts_with("trailing characters"));
}

}  // namespace
}  // namespace orvel
