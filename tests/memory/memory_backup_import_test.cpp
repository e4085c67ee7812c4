/*
 * Runs backup files and envelopes through the import into real stores and checks what is stored
 * afterwards. One path goes from a filled store through an exported file into a second store; the
 * others start from a damaged file or a changed envelope. The summaries list nodes added, updated
 * and skipped, then the same for edges, then skipped sensitive items. Row counts taken before and
 * after show whether a refused or repeated import added rows. Nodes are written before edges,
 * which the merge and the failure tests rely on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <unistd.h>

#include "core/json.h"
#include "memory_backup_fixture.h"

namespace orvel {
namespace {

using testing::backup_test_edge;
using testing::backup_test_record;
using testing::valid_backup_envelope;

class MemoryBackupImport : public testing::MemoryBackupStoreTest {
protected:
    // Binary mode keeps line feeds and invalid bytes exactly as given. The temporary stream closes
    // at the end of its statement, so the content is on disk before the path is returned.
    std::filesystem::path write_text(const std::string& name, const std::string& text) {
        const auto path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Keys the records by memory id for direct lookup. If listing fails, the expectation is
    // recorded and the map comes back empty, so a later at() throws instead of reading a wrong
    // record.
    std::map<std::string, MemoryRecord> records_of(db::Connection& store) {
        std::map<std::string, MemoryRecord> out;
        const auto records = list_memory_records(store, false);
        EXPECT_TRUE(records.has_value());
        for (const auto& record : records.value_or(std::vector<MemoryRecord>{})) out.emplace(record.memory_id, record);
        return out;
    }

    // Joins row counts into one string, such as "memory_records=2;memory_record_versions=2;", so
    // one comparison covers seven tables and a mismatch shows which one changed. It sees added and
    // removed rows, not changed contents.
    std::string table_dump(db::Connection& store) {
        std::string out;
        for (const char* table : {"memory_records", "memory_record_versions", "memory_events", "memory_event_candidates",
                                  "memory_receipts", "memory_node_edges", "memory_node_embeddings"})
            out += std::string(table) + "=" + std::to_string(rows(store, table)) + ";";
        return out;
    }
};

TEST_F(MemoryBackupImport, FileChecksBeforeAnyWrite) {
    auto store = open_store("b");
    // Truncating an empty file up to a size makes it read as zeros without writing 50 MB of data.
    // The limit is 50 * 1024 * 1024 = 52,428,800 bytes: that size still gets read and fails as
    // JSON, one byte more gives the size error.
    const auto sparse = [&](const std::string& name, off_t size) {
        const auto path = folder_.path() / name;
        std::ofstream(path, std::ios::binary).close();
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path.string();
    };
    auto invalid_utf8 = write_memory_node_backup_json(valid_backup_envelope()).value();
    // Byte C3 opens a two-byte UTF-8 sequence, and "(" cannot continue it, so the text stops being
    // valid UTF-8 while the JSON around it stays intact.
    invalid_utf8.replace(invalid_utf8.find("Garden"), 1, "\xC3(");
    auto wrong_version = write_memory_node_backup_json(valid_backup_envelope()).value();
    // The finished text is edited because the writer validates first and would refuse version 2.
    // The 18 is the length of the searched text, quotes and space included.
    wrong_version.replace(wrong_version.find("\"formatVersion\": 1"), 18, "\"formatVersion\": 2");
    auto secret_text = write_memory_node_backup_json(valid_backup_envelope()).value();
    // The label is swapped in the text for the same reason; counts and ids do not depend on it, so
    // the secret check is what refuses the file.
    secret_text.replace(secret_text.find("Garden notes"), 12, "sk-proj-abcdefghijklmnopqrstuvwx");

    const struct {
        std::string name;
        std::string path;
        std::string error;
    } cases[] = {
        // Zeros are no JSON: reaching the parser would give the JSON text.
        {"one byte over the limit", sparse("big.json", 52'428'801), "ORVEL Node backups cannot exceed 50 MB."},
        {"exactly the limit is read", sparse("limit.json", 52'428'800),
         "The selected file is not valid ORVEL Node backup JSON."},
        {"spaces and line feeds", write_text("blank.json", "  \n\n \t").string(), "The selected backup file is empty."},
        {"a JSON array", write_text("array.json", "[]").string(),
         "The selected file is not valid ORVEL Node backup JSON."},
        {"invalid UTF-8", write_text("latin.json", invalid_utf8).string(),
         "Unable to read the ORVEL Node backup: stream did not contain valid UTF-8"},
        {"format version 2", write_text("v2.json", wrong_version).string(),
         "ORVEL Node backup version 2 is not supported by this app."},
        {"a label with an API key", write_text("secret.json", secret_text).string(),
         "The backup contains secret or sensitive memory and was not imported."},
    };
    // One snapshot serves all cases, because none of them may leave a row behind.
    const auto before = table_dump(store);
    for (const auto& test : cases) {
        const auto imported = import_memory_node_backup_file(store, test.path, scope_);
        ASSERT_FALSE(imported.has_value()) << test.name;
        EXPECT_EQ(imported.error(), test.error) << test.name;
    }
    // For a missing file only the failure is checked, not its text.
    EXPECT_FALSE(import_memory_node_backup_file(store, (folder_.path() / "missing.json").string(), scope_).has_value());
    EXPECT_EQ(table_dump(store), before);
}

// Ten records cover ten kinds, one is a profile fact with every optional field used here, and one
// has low confidence: twelve nodes in all. The same file is then imported again into the target
// and into its own source.
TEST_F(MemoryBackupImport, RoundTripIntoAFreshAccountThenNothingTwice) {
    auto source = open_store("a");
    const std::pair<std::string, MemoryKind> kinds[] = {
        {"memory.fact", MemoryKind::fact},         {"memory.preference", MemoryKind::preference},
        {"memory.entity", MemoryKind::entity},     {"memory.relationship", MemoryKind::relationship},
        {"memory.project", MemoryKind::project},   {"memory.thread", MemoryKind::thread},
        {"memory.journal", MemoryKind::journal},   {"memory.task", MemoryKind::task},
        {"memory.decision", MemoryKind::decision}, {"memory.blocker", MemoryKind::blocker}};
    for (const auto& [id, kind] : kinds) put(source, backup_test_record(id, kind, "About " + id, nlohmann::json::object()));
    // The value's capital in "High" and the spaces around the conversation id are deliberate
    // input: they arrive as confidence 0.9 and the trimmed thread id "conversation.9".
    put(source, backup_test_record("profile_fact:preferred_drink", MemoryKind::fact, "Preferred drink",
                                   {{"key", "preferred_drink"}, {"type", "profile_fact"}, {"value", "Green tea"},
                                    {"confidence", "High"}, {"provenance", "phone"},
                                    {"sourceConversationId", " conversation.9 "}, {"sourceMessageId", "message.3"}}));
    put(source, backup_test_record("memory.low", MemoryKind::task, "Low one", {{"confidence", "low"}, {"projectId", "project.home"}}));
    // Both endpoints are records stored above, and the import keeps their ids, so the edge arrives
    // with its own id unchanged.
    const auto edge = backup_test_edge("related", "memory.task", "memory.project");
    put_edge(source, edge, "2025-02-01T00:00:00.000Z");
    const auto file = folder_.path() / "backup.json";
    ASSERT_TRUE(export_memory_node_backup_file(source, file.string(), "1.4.0", 1'750'000'000'000).has_value());

    auto target = open_store("b");
    const auto first = import_memory_node_backup_file(target, file.string(), scope_);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Twelve nodes and one edge are new to the empty target; nothing is updated or skipped.
    EXPECT_EQ(*first, (NodeBackupImportSummary{12, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(NodeBackupImportSummary_write_json(*first),
              R"({"nodesAdded":12,"nodesUpdated":0,"nodesSkipped":0,"edgesAdded":1,"edgesUpdated":0,)"
              R"("edgesSkipped":0,"sensitiveSkippedCount":0})");

    const auto imported = records_of(target);
    // Kinds do not all survive the trip: an entity comes back as a journal and a relationship as
    // an entity. The drink fact becomes a preference because of its "preferred_" key, while
    // memory.fact, which has no key, stays a fact.
    const std::map<std::string, MemoryKind> expected_kinds = {
        {"memory.fact", MemoryKind::fact},           {"memory.preference", MemoryKind::preference},
        {"memory.entity", MemoryKind::journal},      {"memory.relationship", MemoryKind::entity},
        {"memory.project", MemoryKind::project},     {"memory.thread", MemoryKind::thread},
        {"memory.journal", MemoryKind::journal},     {"memory.task", MemoryKind::task},
        {"memory.decision", MemoryKind::decision},   {"memory.blocker", MemoryKind::blocker},
        {"profile_fact:preferred_drink", MemoryKind::preference}, {"memory.low", MemoryKind::task}};
    // Equal sizes, together with finding every expected id below, rule out extra records.
    ASSERT_EQ(imported.size(), expected_kinds.size());
    for (const auto& [id, kind] : expected_kinds) EXPECT_EQ(imported.at(id).kind, kind) << id;

    // A plain node's record.
    const auto& task = imported.at("memory.task");
    EXPECT_EQ(task.title, "About memory.task");
    EXPECT_EQ(task.markdown, "About memory.task");  // no "value": the label
    EXPECT_EQ(task.data, (nlohmann::json{{"importProvenance", "import"}}));
    EXPECT_EQ(task.tags, (std::vector<std::string>{"orvel-node", "portable-backup-import"}));
    // Account and device are the importer's, not the account.42 and device.desk the record was
    // written with. The time is the record's own update time, not the time of the import.
    EXPECT_EQ(task.provenance,
              (MemoryProvenance{"portable_backup_import", "account.7", "quarn", "device.phone", task.updated_at, {}}));
    EXPECT_EQ(task.updated_at, "2025-03-01T10:00:00.000Z");
    EXPECT_EQ(task.created_at, "2019-01-01T00:00:00.000Z");
    // Without a "confidence" in the data the import uses 0.65; "low" gives 0.35 and "High" 0.9.
    EXPECT_DOUBLE_EQ(task.confidence, 0.65);
    EXPECT_EQ(task.revision, 1);
    EXPECT_EQ(task.hlc, (HybridLogicalClock{task.updated_at, 1, "device.phone"}));
    EXPECT_EQ(task.origin_device_id, "device.phone");
    // 1740823200000 is 2025-03-01T10:00:00Z in milliseconds, the record's update time. With the
    // id's digest this makes the event id the same on every import of that state.
    EXPECT_EQ(task.event_id, "backup-import:" + sha256_hex_of_text("memory.task") + ":1740823200000");
    EXPECT_FALSE(task.correction_of.has_value());
    EXPECT_EQ(imported.at("memory.low").project_id, "project.home");
    EXPECT_DOUBLE_EQ(imported.at("memory.low").confidence, 0.35);

    // A profile fact: kind by key, provenance kept aside, event id from key and value.
    const auto& drink = imported.at("profile_fact:preferred_drink");
    EXPECT_EQ(drink.markdown, "Green tea");
    EXPECT_DOUBLE_EQ(drink.confidence, 0.9);
    EXPECT_EQ(drink.data["provenance"], "import");
    EXPECT_EQ(drink.data["originalProvenance"], "phone");
    EXPECT_EQ(drink.thread_id, "conversation.9");
    EXPECT_EQ(drink.provenance.evidence_refs, (std::vector<std::string>{"message.3"}));
    // Unlike a plain node's event id, this one holds no time: the same key and value give the same
    // id.
    EXPECT_EQ(drink.event_id, "profile-fact:preferred_drink:" + sha256_hex_of_text("Green tea"));
    // Twelve imported records leave a single embedding row, so the import does not embed each
    // record.
    EXPECT_EQ(rows(target, "memory_node_embeddings"), 1);

    // A second import writes nothing.
    const auto before = table_dump(target);
    const auto second = import_memory_node_backup_file(target, file.string(), scope_);
    ASSERT_TRUE(second.has_value()) << second.error();
    // The same twelve nodes and one edge now count as skipped, since the stored ones are just as
    // new.
    EXPECT_EQ(*second, (NodeBackupImportSummary{0, 0, 12, 0, 0, 1, 0}));
    EXPECT_EQ(table_dump(target), before);
    // Nor does the file in the account it came from.
    const auto same = import_memory_node_backup_file(source, file.string(), scope_);
    ASSERT_TRUE(same.has_value()) << same.error();
    // Only additions and updates are summed, so the test leaves the number of skipped items open.
    EXPECT_EQ(same->nodes_added + same->nodes_updated + same->edges_added + same->edges_updated, 0);
}

// A stored fact and a backup fact with the same key but different ids must end up as one record.
// The stored update time of 2020 is older than the backup's 1'700'000'000'000 (November 2023), so
// the backup's value "Sam" replaces "Sammy".
TEST_F(MemoryBackupImport, FactKeyMergesIntoTheStoredRecordAndEdgesFollow) {
    auto store = open_store("b");
    put(store, backup_test_record("memory.name", MemoryKind::fact, "Name",
                                  {{"key", "preferred_name"}, {"value", "Sammy"}}, "2020-01-01T00:00:00.000Z"));
    // Taken before the import, because the merged record gets a new revision and refers back to
    // this event through correction_of.
    const auto stored_event = records_of(store).at("memory.name").event_id;

    auto envelope = valid_backup_envelope();
    // "Preferred Name" has to match the stored "preferred_name", so keys are compared in a
    // normalized form. The pinned identity changes along with its node to keep the two in
    // agreement.
    envelope.payload.nodes[1].payload["key"] = "Preferred Name";
    envelope.payload.pinned_identity->key = "Preferred Name";
    // A document whose payload is a plain text.
    envelope.payload.nodes[0].payload = "hi there";
    const auto applied = apply_memory_node_backup(store, envelope, scope_);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    // The document is added, the name updates the stored record, and the edge is added.
    EXPECT_EQ(*applied, (NodeBackupImportSummary{1, 1, 0, 1, 0, 0, 0}));

    const auto records = records_of(store);
    // The stored id wins: the backup's node id does not become a second record.
    EXPECT_FALSE(records.contains("profile_fact:preferred_name"));
    const auto& merged = records.at("memory.name");
    EXPECT_EQ(merged.revision, 2);
    EXPECT_EQ(merged.correction_of, stored_event);
    EXPECT_EQ(merged.markdown, "Sam");
    // The stored creation time stays, although the backup node has one of its own from 2020.
    EXPECT_EQ(merged.created_at, "2019-01-01T00:00:00.000Z");
    EXPECT_EQ(merged.kind, MemoryKind::preference);  // "preferred_" key

    const auto& document = records.at("doc:notes");
    EXPECT_EQ(document.kind, MemoryKind::journal);
    // A payload that is not an object is wrapped under "value", which leaves room for the import
    // mark and also supplies the markdown.
    EXPECT_EQ(document.data, (nlohmann::json{{"importProvenance", "import"}, {"value", "hi there"}}));
    EXPECT_EQ(document.markdown, "hi there");

    const auto edges = list_memory_node_edges(store, 500).value();
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].to_node_id, "memory.name");
    // The edge pointed at the backup's node id. Its end moves to the merged record, and its id is
    // hashed again from type and new endpoints; keeping the old id would break the link between
    // the two.
    EXPECT_EQ(edges[0].edge_id, sha256_hex_of_text("agent_recorded_profile_fact:agent:quarn:memory.name"));
    EXPECT_EQ(edges[0].payload, (nlohmann::json{{"importProvenance", "import"}, {"projectId", nullptr}}));

    // An older file changes nothing; a newer edge updates the row but keeps its creation time.
    auto newer = envelope;
    // One second newer is enough for an update. The edge id needs no change, as it depends on type
    // and endpoints only, while both nodes keep their times and are skipped.
    newer.payload.edges[0].updated_at += 1000;
    newer.payload.edges[0].created_at = 5;
    const auto again = apply_memory_node_backup(store, newer, scope_);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, (NodeBackupImportSummary{0, 0, 2, 0, 1, 0, 0}));
    EXPECT_EQ(list_memory_node_edges(store, 500).value()[0].created_at, edges[0].created_at);
}

// The import is not one transaction: nodes stored before a failure stay. A rerun is safe to repeat
// because those nodes are then skipped as already present.
TEST_F(MemoryBackupImport, AFailureKeepsWhatWasWrittenAndARerunFinishes) {
    auto store = open_store("b");
    auto envelope = valid_backup_envelope();
    envelope.payload.pinned_identity.reset();
    envelope.payload.nodes.push_back(PortableBackupNode{"task:third", "Task", "", nlohmann::json::object(),
                                                        1'600'000'000'000, 1'700'000'000'000, 2});
    // The count must follow the added node or validation would stop the import before any write.
    // The fact count stays 1, as a Task is no ProfileFact.
    envelope.counts.node_count = 3;
    // The store refuses a record without a title: the third node stops the import.
    const auto failed = apply_memory_node_backup(store, envelope, scope_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "title is required");
    // The two nodes ahead of the failing one are stored. No edge is, because edges come after all
    // nodes.
    EXPECT_EQ(records_of(store).size(), 2u);
    EXPECT_EQ(rows(store, "memory_node_edges"), 0);

    envelope.payload.nodes[2].label = "Third task";
    const auto rerun = apply_memory_node_backup(store, envelope, scope_);
    ASSERT_TRUE(rerun.has_value()) << rerun.error();
    // Only the third node and the edge are still new; the two nodes from the failed run are
    // skipped.
    EXPECT_EQ(*rerun, (NodeBackupImportSummary{1, 0, 2, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace orvel
