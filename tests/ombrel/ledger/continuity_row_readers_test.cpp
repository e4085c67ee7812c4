/*
 * Runs eight row readers through one table of cases, each with the SQL rows to insert, the
 * expected JSON and an UPDATE that spoils a column. A shared template turns a typed reader into a
 * plain function that returns a JSON list and, on the way, checks that the rows survive their
 * value form. The first test inserts, reads, compares, tries an account with no rows, then damages
 * and reads again; the damage comes last because it stays in the table. A second test checks the
 * limit of the node and edge lists.
 */
#include "ombrel/ledger/continuity_row_readers.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "continuity_ledger_fixture.h"
#include "core/json.h"

namespace orvel {
namespace {

using ContinuityRowReaders = testing::ContinuityLedgerWorkspace;

using RowReader = Result<nlohmann::ordered_json> (*)(WorkspaceDatabase&, std::string_view);

// The rows in declared order; a row written on its own has a compact text that
// says the same as its value (the rest are written only inside the sync state,
// from their values), and its value form reads back as an equal row.
constexpr auto kNoOwnText = nullptr;

// The five functions are template arguments, so each instantiation has the same signature and fits
// a RowReader pointer. It returns a Result, and gtest's ASSERT macros need a void function, so
// failures inside are recorded with EXPECT and the list is still returned.
template <auto read, auto to_json, auto write_json, auto serialize, auto deserialize>
Result<nlohmann::ordered_json> as_json(WorkspaceDatabase& db, std::string_view account_ref) {
    const auto rows = TRY(read(db, account_ref));
    for (const auto& row : rows) {
        // This must be decided at compile time: with a null write_json the call below wouldn't
        // compile, and in a template if constexpr drops it.
        if constexpr (!std::is_null_pointer_v<decltype(write_json)>) {
            EXPECT_EQ(write_json(row), to_compact_json(to_json(row)));
        }
        // The way back is checked here, on the typed row, because the expected text of a case
        // covers only the writing direction.
        const auto back = deserialize(serialize(row));
        EXPECT_TRUE(back && *back == row) << (back ? to_compact_json(to_json(*back)) : back.error());
    }
    return json_list(rows, to_json);
}

// One reader with its whole scenario. A row added for account.42 needs its place in expected as
// well. The damage must hit a row of account.42 that the reader returns, otherwise the second read
// would still succeed.
struct ReaderCase {
    const char* name;
    RowReader read;
    // Rows of account.42 (inserted in this order) and one of another account.
    std::vector<const char*> rows;
    // The records expected, in the reader's order.
    const char* expected;
    // Makes one stored column the wrong SQL type.
    const char* damage;
};

// Text that isn't valid JSON becomes {} ('x', 'plain words', '{'), or [] for an agent's receipts;
// receipts of [1] also give [], since the entry isn't a string. Valid JSON of another shape can
// stay: a cursor's [1,2] is kept. Values aren't tidied: ' REVOKED ' keeps its blanks and a file
// count of -1 passes. Device d.3 goes in last but was seen latest, so it comes out first. The
// damage works because SQLite leaves a blob, the word many or 1.5 unconverted in these columns.
const ReaderCase kReaders[] = {
    {"devices",
     as_json<read_ombrel_device_rows, OmbrelDevice_to_json, kNoOwnText,
             OmbrelDevice_serialize_for_testing, OmbrelDevice_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_devices VALUES ('account.42', 'd.1', 'Beta', 'android', NULL, 'paired', NULL, "
      "'2026-03-01T08:00:00Z', 'x')",
      "INSERT INTO ombrel_devices VALUES ('account.42', 'd.2', 'Alpha', 'ios', 'f', ' REVOKED ', "
      "'2026-02-01T00:00:00Z', '2026-03-01T08:00:00Z', '{\"a\":[1]}')",
      "INSERT INTO ombrel_devices VALUES ('account.42', 'd.3', 'Gamma', 'android', NULL, 'paired', NULL, "
      "'2026-03-02T00:00:00Z', '{}')",
      "INSERT INTO ombrel_devices VALUES ('account.7', 'd.4', 'Other', 'android', NULL, 'paired', NULL, NULL, '{}')"},
     R"([{"ownerAccountRef":"account.42","id":"d.3","label":"Gamma","platform":"android","deviceFingerprintHash":null,
          "status":"paired","pairedAt":null,"lastSeenAt":"2026-03-02T00:00:00Z","metadata":{}},
         {"ownerAccountRef":"account.42","id":"d.2","label":"Alpha","platform":"ios","deviceFingerprintHash":"f",
          "status":" REVOKED ","pairedAt":"2026-02-01T00:00:00Z","lastSeenAt":"2026-03-01T08:00:00Z",
          "metadata":{"a":[1]}},
         {"ownerAccountRef":"account.42","id":"d.1","label":"Beta","platform":"android","deviceFingerprintHash":null,
          "status":"paired","pairedAt":null,"lastSeenAt":"2026-03-01T08:00:00Z","metadata":{}}])",
     "UPDATE ombrel_devices SET label = X'00' WHERE id = 'd.1'"},
    {"domains",
     as_json<read_ombrel_sync_domain_rows, OmbrelSyncDomain_to_json, kNoOwnText,
             OmbrelSyncDomain_serialize_for_testing, OmbrelSyncDomain_deserialize_value>,
     {"INSERT INTO ombrel_sync_domains VALUES ('account.42', 'memory', 'Memory', 'two_way', 'pull_ready', 'm')",
      "INSERT INTO ombrel_sync_domains VALUES ('account.42', 'agents', 'Agents', 'android_to_desktop', 'planned', "
      "'a')",
      "INSERT INTO ombrel_sync_domains VALUES ('account.7', 'x', 'X', 'two_way', 'pull_ready', 'x')"},
     R"([{"id":"agents","label":"Agents","direction":"android_to_desktop","status":"planned","description":"a"},
         {"id":"memory","label":"Memory","direction":"two_way","status":"pull_ready","description":"m"}])",
     "UPDATE ombrel_sync_domains SET description = X'00' WHERE id = 'memory'"},
    {"cursors",
     as_json<read_ombrel_sync_cursor_rows, OmbrelSyncCursor_to_json, kNoOwnText,
             OmbrelSyncCursor_serialize, OmbrelSyncCursor_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_sync_cursors VALUES ('account.42', 'messages', NULL, 3, '[1,2]', 't2')",
      "INSERT INTO ombrel_sync_cursors VALUES ('account.42', 'agents', 'c.1', 9223372036854775807, '{\"a\":', 't1')"},
     R"([{"ownerAccountRef":"account.42","domainId":"agents","cursor":"c.1","itemCount":9223372036854775807,
          "metadata":{},"updatedAt":"t1"},
         {"ownerAccountRef":"account.42","domainId":"messages","cursor":null,"itemCount":3,"metadata":[1,2],
          "updatedAt":"t2"}])",
     "UPDATE ombrel_sync_cursors SET item_count = 'many' WHERE domain_id = 'agents'"},
    {"nodes",
     as_json<read_orvel_node_node_rows, OmbrelOrvelNodeNode_to_json, OmbrelOrvelNodeNode_write_json,
             OmbrelOrvelNodeNode_serialize_for_testing, OmbrelOrvelNodeNode_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_orvel_node_nodes VALUES ('account.42', 'n.2', 'b', 'memory', 'plain words', 't')",
      "INSERT INTO ombrel_orvel_node_nodes VALUES ('account.42', 'n.1', 'a', 'person', '{\"k\":1}', 't')"},
     R"([{"id":"n.1","label":"a","kind":"person","metadata":{"k":1},"updatedAt":"t"},
         {"id":"n.2","label":"b","kind":"memory","metadata":{},"updatedAt":"t"}])",
     "UPDATE ombrel_orvel_node_nodes SET kind = X'00' WHERE id = 'n.2'"},
    {"edges",
     as_json<read_orvel_node_edge_rows, OmbrelOrvelNodeEdge_to_json, OmbrelOrvelNodeEdge_write_json,
             OmbrelOrvelNodeEdge_serialize_for_testing, OmbrelOrvelNodeEdge_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_orvel_node_edges VALUES ('account.42', 'e.2', 'a', 'b', 'related', '{}', 't')",
      "INSERT INTO ombrel_orvel_node_edges VALUES ('account.42', 'e.1', 'a', 'c', 'related', '{}', 't')",
      "INSERT INTO ombrel_orvel_node_edges VALUES ('account.42', 'e.0', 'c', 'd', 'owns', '', 't')"},
     R"([{"id":"e.0","sourceId":"c","targetId":"d","relation":"owns","metadata":{},"updatedAt":"t"},
         {"id":"e.1","sourceId":"a","targetId":"c","relation":"related","metadata":{},"updatedAt":"t"},
         {"id":"e.2","sourceId":"a","targetId":"b","relation":"related","metadata":{},"updatedAt":"t"}])",
     "UPDATE ombrel_orvel_node_edges SET target_id = X'00' WHERE id = 'e.1'"},
    {"events",
     as_json<read_orvel_node_event_rows, OmbrelOrvelNodeEvent_to_json, OmbrelOrvelNodeEvent_write_json,
             OmbrelOrvelNodeEvent_serialize, OmbrelOrvelNodeEvent_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_orvel_node_events VALUES ('account.42', 'v.2', '2026-01-01T00:00:00Z', 't', 'T', 'b', "
      "'{}')",
      "INSERT INTO ombrel_orvel_node_events VALUES ('account.42', 'v.1', '2026-02-01T00:00:00Z', 't', 'T', '', "
      "'{\"x\":null}')"},
     R"([{"id":"v.1","occurredAt":"2026-02-01T00:00:00Z","eventType":"t","title":"T","bodyMd":"","metadata":{"x":null}},
         {"id":"v.2","occurredAt":"2026-01-01T00:00:00Z","eventType":"t","title":"T","bodyMd":"b","metadata":{}}])",
     "UPDATE ombrel_orvel_node_events SET body_md = X'00' WHERE id = 'v.2'"},
    {"export receipts",
     as_json<read_ombrel_export_receipt_rows, OmbrelExportReceipt_to_json, OmbrelExportReceipt_write_json,
             OmbrelExportReceipt_serialize, OmbrelExportReceipt_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_export_receipts VALUES ('account.42', 'x.1', '/r', -1, 0, 5, 'strict', '{', "
      "'2026-01-01T00:00:00Z')"},
     R"([{"id":"x.1","exportRoot":"/r","fileCount":-1,"agentCount":0,"memoryEventCount":5,"redactionPolicy":"strict",
          "manifest":{},"createdAt":"2026-01-01T00:00:00Z"}])",
     "UPDATE ombrel_export_receipts SET agent_count = 1.5"},
    {"imported agents",
     as_json<read_ombrel_imported_agent_rows, OmbrelImportedAgent_to_json, kNoOwnText,
             OmbrelImportedAgent_serialize_for_testing, OmbrelImportedAgent_deserialize_value_for_testing>,
     {"INSERT INTO ombrel_imported_agents VALUES ('account.42', 'a.2', 's2', 'Zed', 'r', 'role', 'x', 'c', 'p', "
      "'{\"k\":2}', 'x', 'd.1', 't')",
      "INSERT INTO ombrel_imported_agents VALUES ('account.42', 'a.1', 's1', 'Ann', 'r', 'role', '{}', '', '', "
      "'{}', '[\"r.1\",\"r.2\"]', NULL, 't')",
      "INSERT INTO ombrel_imported_agents VALUES ('account.42', 'a.3', 's3', 'Zoe', 'r', 'role', '{}', '', '', "
      "'{}', '[1]', NULL, 't')"},
     R"([{"id":"a.1","slug":"s1","name":"Ann","runtime":"r","role":"role","profile":{},"contextMd":"",
          "personalityMd":"","runtimeState":{},"receipts":["r.1","r.2"],"sourceDeviceId":null,"updatedAt":"t"},
         {"id":"a.2","slug":"s2","name":"Zed","runtime":"r","role":"role","profile":{},"contextMd":"c",
          "personalityMd":"p","runtimeState":{"k":2},"receipts":[],"sourceDeviceId":"d.1","updatedAt":"t"},
         {"id":"a.3","slug":"s3","name":"Zoe","runtime":"r","role":"role","profile":{},"contextMd":"",
          "personalityMd":"","runtimeState":{},"receipts":[],"sourceDeviceId":null,"updatedAt":"t"}])",
     "UPDATE ombrel_imported_agents SET source_device_id = X'07' WHERE id = 'a.3'"},
};

// The cases share one database, which works since each reader has a table of its own; the damage
// of one case can't reach the next.
TEST_F(ContinuityRowReaders, EachReadsItsColumnsInOrderForTheAccountOnly) {
    for (const auto& c : kReaders) {
        for (const auto* row : c.rows) ASSERT_TRUE(db().execute(row)) << c.name << ": " << row;
        const auto read = c.read(db(), "account.42");
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        // ordered_json compares objects member by member in sequence, so this checks the order of
        // the keys as well as that of the rows; plain nlohmann::json would ignore the former.
        EXPECT_EQ(*read, nlohmann::ordered_json::parse(c.expected)) << c.name;
        // An account without rows is no error: the read succeeds with an empty list.
        EXPECT_EQ(c.read(db(), "account.8").value(), nlohmann::ordered_json::array()) << c.name;

        // One damaged column ends the whole read; no partial list.
        ASSERT_TRUE(db().execute(c.damage)) << c.name;
        // For the devices the bad label is in d.1, which sorts last, so two good rows come before
        // it and are still not returned.
        const auto damaged = c.read(db(), "account.42");
        ASSERT_FALSE(damaged) << c.name;
        EXPECT_TRUE(damaged.error().starts_with("Invalid column type")) << c.name << ": " << damaged.error();
    }
}

// Both tables get 1001 rows, one more than a list returns, with values arranged to show that
// sorting comes before the cut.
TEST_F(ContinuityRowReaders, NodeListsStopAtAThousand) {
    // i runs from 0 to 1000. Node ids rise with i while labels fall, from n.0000 with label 1000
    // to n.1000 with label 0000; edges go in from e.1000 down to e.0000. Padding to four digits
    // keeps text order equal to number order.
    ASSERT_TRUE(db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO "
        "ombrel_orvel_node_nodes (owner_account_ref, id, label, kind, updated_at) SELECT 'account.42', "
        "printf('n.%04d', i), printf('%04d', 1000 - i), 'memory', 't' FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO "
        "ombrel_orvel_node_edges (owner_account_ref, id, source_id, target_id, relation, updated_at) SELECT "
        "'account.42', printf('e.%04d', 1000 - i), 'a', 'b', 'related', 't' FROM n"));
    const auto nodes = read_orvel_node_node_rows(db(), "account.42").value();
    ASSERT_EQ(nodes.size(), 1000u);
    // Label 0000 belongs to n.1000, the highest id and the last row inserted. Finding it first
    // means the list is sorted by label and then cut; a cut in id order would have dropped it.
    EXPECT_EQ(nodes[0].label, "0000");
    const auto edges = read_orvel_node_edge_rows(db(), "account.42").value();
    ASSERT_EQ(edges.size(), 1000u);
    // The edges share one relation, so the id decides: e.0000 to e.0999 stay and e.1000, the first
    // one inserted, is left out.
    EXPECT_EQ(edges[999].id, "e.0999");
}

}  // namespace
}  // namespace orvel
