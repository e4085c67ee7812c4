/*
 * Checks the envelope rules and the JSON form of a backup without opening a store. Validation
 * cases each change a valid envelope and expect one exact text, while reader cases edit the
 * writer's text and expect only that it can or cannot be read. The writer runs the validation
 * itself, so text that breaks a rule has to be made by editing its output. Those edits search for
 * exact spacing, which ties them to the layout that the writer test fixes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/json.h"
#include "memory/backup/portable_backup_records.h"
#include "memory_backup_fixture.h"

namespace orvel {
namespace {

using testing::backup_test_edge;
using testing::valid_backup_envelope;

// The first broken rule decides the text, so a case must leave every earlier rule satisfied or it
// would test the wrong one. That is why some cases also adjust counts or drop the pinned identity.
TEST(MemoryBackupValidation, EachRuleInOrderWithItsText) {
    struct Case {
        std::string name;
        std::function<void(PortableBackupEnvelope&)> change;
        std::string error;
    };
    // Shared by node types, labels and edge payloads: the text does not reveal which part was
    // refused.
    const std::string secret = "The backup contains secret or sensitive memory and was not imported.";
    const std::string bad_node = "The backup contains an invalid or duplicate graph node.";
    const std::string bad_edge = "The backup contains an invalid, duplicate, or non-portable graph edge.";
    // Counts are compared with the payload before single nodes are checked. A duplicate node id
    // still leaves two nodes and one fact, so it gets past the counts and reaches the node rule;
    // "profilefact" leaves no fact against a count of 1 and stops there.
    const Case cases[] = {
        {"schema with a trailing space", [](auto& e) { e.schema += " "; },
         "This is not a supported, versioned ORVEL Node backup."},
        {"format version 2", [](auto& e) { e.format_version = 2; },
         "ORVEL Node backup version 2 is not supported by this app."},
        {"blank app version", [](auto& e) { e.app_version = "   "; }, "The backup is missing its app version."},
        {"export time 0", [](auto& e) { e.exported_at = 0; }, "The backup has an invalid export time."},
        {"one ProfileFact too many", [](auto& e) { e.counts.fact_count = 2; }, "The backup counts do not match its payload."},
        {"lower-case profilefact is no fact",
         [](auto& e) { e.payload.nodes[1].node_type = "profilefact"; e.payload.pinned_identity.reset(); },
         "The backup counts do not match its payload."},
        {"duplicate node id", [](auto& e) { e.payload.nodes[0].node_id = e.payload.nodes[1].node_id; }, bad_node},
        {"negative node time", [](auto& e) { e.payload.nodes[0].created_at = -1; }, bad_node},
        {"blank node type", [](auto& e) { e.payload.nodes[0].node_type = " "; }, bad_node},
        {"edge endpoint changed without its id", [](auto& e) { e.payload.edges[0].from_node_id = "agent:other"; },
         bad_edge},
        {"upper-case edge digest",
         [](auto& e) {
             // The digest keeps its value but not its spelling. Ids are compared as lower-case
             // text, so the upper-case form is refused.
             for (auto& c : e.payload.edges[0].edge_id) c = static_cast<char>(std::toupper(c));
         },
         bad_edge},
        {"duplicate edge",
         [](auto& e) {
             // push_back may take an element of its own vector, even when it reallocates. The
             // count goes to 2 so that the duplicate, not the counts, is what fails.
             e.payload.edges.push_back(e.payload.edges[0]);
             e.counts.edge_count = 2;
         },
         bad_edge},
        {"credential node", [](auto& e) { e.payload.nodes[0].node_type = "CredentialRef"; }, secret},
        {"label with an API key", [](auto& e) { e.payload.nodes[0].label = "key sk-proj-abcdefghijklmnopqrstuvwx"; },
         secret},
        {"edge payload with a password",
         [](auto& e) { e.payload.edges[0].payload = nlohmann::json{{"note", "password: hunter2hunter2"}}; }, secret},
        {"pinned node missing", [](auto& e) { e.payload.pinned_identity->node_id = "profile_fact:other"; },
         "Pinned identity does not match a graph node in the backup."},
        {"pinned time one millisecond off", [](auto& e) { e.payload.pinned_identity->updated_at += 1; },
         "Pinned identity metadata is inconsistent or sensitive."},
        {"pinned at a Preference node",
         [](auto& e) {
             // The pinned node exists, so the missing-node text does not apply. Turning the
             // Document into a Preference leaves the ProfileFact in place, and the fact count of 1
             // still holds.
             e.payload.nodes[0].node_type = "Preference";
             e.payload.pinned_identity->node_id = "doc:notes";
         },
         "Pinned identity metadata is inconsistent or sensitive."},
        {"two faults: the first rule wins",
         [](auto& e) {
             // A credential node alone gives the secret text. With an export time of 0 as well,
             // the time rule comes first and its text is expected.
             e.exported_at = 0;
             e.payload.nodes[0].node_type = "CredentialRef";
         },
         "The backup has an invalid export time."},
    };
    // The unchanged envelope must pass, otherwise the cases below could fail for a reason they
    // share.
    ASSERT_TRUE(validate_memory_node_backup(valid_backup_envelope()).has_value());
    for (const auto& test : cases) {
        // A fresh envelope for each case keeps one change from leaking into the next.
        auto envelope = valid_backup_envelope();
        test.change(envelope);
        const auto checked = validate_memory_node_backup(envelope);
        ASSERT_FALSE(checked.has_value()) << test.name;
        EXPECT_EQ(checked.error(), test.error) << test.name;
    }

    // Edges may name nodes that are not in the file; an empty backup is valid.
    auto loose = valid_backup_envelope();
    // One edge replaces one edge, so the counts still match, and the helper computes an id that
    // fits the new endpoints.
    loose.payload.edges = {backup_test_edge("related", "outside:a", "outside:b")};
    EXPECT_TRUE(validate_memory_node_backup(loose).has_value());
    PortableBackupEnvelope empty = valid_backup_envelope();
    // This clears nodes, edges and the pinned identity together; the counts must then be zero as
    // well. Schema, versions and export time stay and are still checked.
    empty.payload = {};
    empty.counts = {};
    EXPECT_TRUE(validate_memory_node_backup(empty).has_value());
}

// Compares the whole text, so any change in indentation, member order or number format shows up
// here.
TEST(MemoryBackupFile, WrittenPrettyWithSortedPayloadsAndReadBack) {
    auto envelope = valid_backup_envelope();
    // "b" is given before "a" because the output must list payload keys in sorted order. Envelope
    // members keep a fixed order instead: "schema" comes before "formatVersion". Empty containers
    // stay on one line.
    envelope.payload.nodes[0].payload = nlohmann::json{{"b", nlohmann::json::array()}, {"a", nlohmann::json::object()}};
    envelope.payload.edges.clear();
    envelope.counts.edge_count = 0;
    // A missing pinned identity is written as null, not left out; the reader accepts both forms.
    envelope.payload.pinned_identity.reset();
    const auto text = write_memory_node_backup_json(envelope).value();
    EXPECT_EQ(text, R"({
  "schema": "com.vaskerune.ombrel.orvel-node-backup/v1",
  "formatVersion": 1,
  "appVersion": "1.4.0",
  "exportedAt": 1700000000000,
  "counts": {
    "factCount": 1,
    "nodeCount": 2,
    "edgeCount": 0,
    "sensitiveSkippedCount": 0
  },
  "payload": {
    "nodes": [
      {
        "nodeId": "doc:notes",
        "nodeType": "Document",
        "label": "Garden notes",
        "payload": {
          "a": {},
          "b": []
        },
        "createdAt": 1600000000000,
        "updatedAt": 1700000000000,
        "schemaVersion": 2
      },
      {
        "nodeId": "profile_fact:preferred_name",
        "nodeType": "ProfileFact",
        "label": "Preferred name",
        "payload": {
          "key": "preferred_name",
          "type": "profile_fact",
          "value": "Sam"
        },
        "createdAt": 1600000000000,
        "updatedAt": 1700000000000,
        "schemaVersion": 2
      }
    ],
    "edges": [],
    "pinnedIdentity": null
  }
})");
    const auto read = parse_memory_node_backup(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Nodes are compared as whole values, so ids, labels, payloads, times and schema versions all
    // have to survive the trip.
    EXPECT_EQ(read->payload.nodes, envelope.payload.nodes);
    EXPECT_FALSE(read->payload.pinned_identity.has_value());

    // The writer validates first.
    envelope.app_version = "";
    // The empty version gives the validation's own text in place of any JSON.
    EXPECT_EQ(write_memory_node_backup_json(envelope).error(), "The backup is missing its app version.");
}

TEST(MemoryBackupFile, ReaderRules) {
    const auto text = write_memory_node_backup_json(valid_backup_envelope()).value();
    // Replaces the first match in a copy of the valid text. The expectation names a search text
    // that no longer occurs, for example after a layout change; replace would then throw on the
    // npos position.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        auto out = text;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        out.replace(at, from.size(), to);
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Four levels lie outside the node payload: envelope, payload object, node array and node.
    // With the 123 levels inside that makes 127, which is accepted; one more bracket makes 128,
    // which is refused.
    std::string deep = "0";
    // With the node payload object: 123 levels in the payload, 127 in all.
    for (int i = 0; i < 122; ++i) deep = "[" + deep + "]";
    // Renaming a key turns its value into an unknown member, which is ignored; so "unused" tests
    // an absent pinned identity, and "x" takes the old counts object while "counts" itself is
    // null. Counts may also be an array in the order facts, nodes, edges. Numbers are strict: 1.0
    // is no format version even though it equals 1.
    const Case cases[] = {
        {"as written", text, true},
        {"unknown member ignored", replaced("\"appVersion\"", "\"comment\": {\"x\": [1]},\n  \"appVersion\""), true},
        {"counts without sensitiveSkippedCount", replaced(",\n    \"sensitiveSkippedCount\": 0", ""), true},
        {"counts as a three-element array",
         replaced("{\n    \"factCount\": 1,\n    \"nodeCount\": 2,\n    \"edgeCount\": 1,\n    \"sensitiveSkippedCount\": 0\n  }",
                  "[1, 2, 1]"),
         true},
        {"pinned identity absent", replaced("\"pinnedIdentity\": {", "\"unused\": {"), true},
        {"payload nested to the 127th level", replaced("\"type\": \"document\"", "\"deep\": " + deep), true},
        {"payload nested one level deeper", replaced("\"type\": \"document\"", "\"deep\": [" + deep + "]"), false},
        {"repeated key", replaced("\"appVersion\"", "\"appVersion\": \"x\",\n  \"appVersion\""), false},
        {"format version 1.0", replaced("\"formatVersion\": 1", "\"formatVersion\": 1.0"), false},
        {"negative node count", replaced("\"nodeCount\": 2", "\"nodeCount\": -2"), false},
        {"text after the envelope", text + " {}", false},
        {"byte-order mark", "\xEF\xBB\xBF" + text, false},
        {"JSON array", "[]", false},
        {"null counts", replaced("\"counts\": {", "\"counts\": null, \"x\": {"), false},
        {"node without payload", replaced("\"payload\": {\n          \"type\": \"document\"\n        },", ""), false},
    };
    for (const auto& test : cases) {
        const auto read = parse_memory_node_backup(test.text);
        // The error text is shown when a case fails but is not itself compared.
        EXPECT_EQ(read.has_value(), test.readable) << test.name << ": " << (read ? "" : read.error());
    }
    const auto missing_counts = parse_memory_node_backup(replaced(",\n    \"sensitiveSkippedCount\": 0", ""));
    ASSERT_TRUE(missing_counts.has_value());
    // An absent count of skipped sensitive items reads as 0; the case table above only shows that
    // such a file can be read.
    EXPECT_EQ(missing_counts->counts.sensitive_skipped_count, 0);
    EXPECT_EQ(parse_memory_node_backup(replaced("\"pinnedIdentity\": {", "\"unused\": {"))->payload.pinned_identity,
              std::nullopt);
}

}  // namespace
}  // namespace orvel
