/*
 * Checks what goes into a node backup, what is held back and counted, and what reaches the disk.
 * Tests fill a store with records and edges, alter some rows by SQL to get states the write path
 * would refuse, then either build the envelope in memory or export it to a file. The envelope is
 * where filtering, ordering and counts show; the file tests look at the exact bytes, the reported
 * summary and what remains after a failure.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/resource.h>

#include "core/json.h"
#include "memory_backup_fixture.h"
#include "workspace/atomic_file.h"

namespace orvel {
namespace {

using testing::backup_test_edge;
using testing::backup_test_record;

// Binary mode keeps the bytes as they are, so the length can be compared with the size the export
// reports.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(MemoryBackupNodeType, FromDataTypeElseKind) {
    // A known type is matched whatever its case or underscores, so "WORK_ORDER" gives WorkOrder.
    // Other text keeps its words and gets one leading capital, so "MyKind" becomes "Mykind". An
    // empty type, a type that is no string, or data that is no object falls back to the record's
    // kind.
    const struct {
        nlohmann::json data;
        MemoryKind kind;
        std::string type;
    } cases[] = {
        {{{"type", "doc"}}, MemoryKind::fact, "Document"},
        {{{"type", "Document"}}, MemoryKind::fact, "Document"},
        {{{"type", "tool_run"}}, MemoryKind::fact, "ToolRun"},
        {{{"type", "WORK_ORDER"}}, MemoryKind::fact, "WorkOrder"},
        {{{"type", "profileFact"}}, MemoryKind::task, "ProfileFact"},
        {{{"type", "credential_ref"}}, MemoryKind::fact, "CredentialRef"},
        {{{"type", "Reference_Asset"}}, MemoryKind::fact, "ReferenceAsset"},
        {{{"type", "Meeting Note"}}, MemoryKind::fact, "Meeting note"},
        {{{"type", "MyKind"}}, MemoryKind::fact, "Mykind"},
        {{{"type", "9lives"}}, MemoryKind::fact, "9lives"},
        {{{"type", ""}}, MemoryKind::task, "Task"},
        {{{"type", 3}}, MemoryKind::task, "Task"},
        {"plain", MemoryKind::fact, "ProfileFact"},
        {nullptr, MemoryKind::preference, "Preference"},
        {nullptr, MemoryKind::entity, "ReferenceAsset"},
        {nullptr, MemoryKind::relationship, "Person"},
        {nullptr, MemoryKind::project, "Project"},
        {nullptr, MemoryKind::thread, "Conversation"},
        {nullptr, MemoryKind::journal, "Document"},
        {nullptr, MemoryKind::decision, "Decision"},
        {nullptr, MemoryKind::blocker, "Blocker"},
    };
    for (const auto& test : cases) {
        // Id and title stay the same throughout, so only the data and the kind can explain a
        // different type.
        const auto record = backup_test_record("memory.x", test.kind, "x", test.data);
        EXPECT_EQ(memory_node_backup_type(record), test.type) << test.data.dump();
    }
}

class MemoryBackupExport : public testing::MemoryBackupStoreTest {};

TEST_F(MemoryBackupExport, LeavesOutWhatIsNotPlainAndCountsIt) {
    auto store = open_store("a");
    // The padding around the key, value and scope is there to be trimmed: the pinned identity
    // expected at the end has "preferred_name", "Sam" and "user".
    put(store, backup_test_record("profile_fact:preferred_name", MemoryKind::fact, "Preferred name",
                                  {{"key", " preferred_name "}, {"type", "profile_fact"}, {"value", " Sam "},
                                   {"scope", " user "}, {"sourceAgent", "quarn"}, {"confidence", 7}}));
    put(store, backup_test_record("doc:b", MemoryKind::journal, "Garden", {{"type", "document"}}));
    put(store, backup_test_record("doc:a", MemoryKind::task, "Water", nlohmann::json::object()));
    // Stored first as an ordinary note, since the type it is to have could not be written this
    // way; the SQL below changes it in place.
    put(store, backup_test_record("key:vault", MemoryKind::entity, "Vault entry", {{"type", "note"}}));
    put(store, backup_test_record("memory.private", MemoryKind::fact, "Private", nlohmann::json::object()));
    // Rows the plain write path would refuse, as other paths leave them.
    ASSERT_TRUE(store.run("UPDATE memory_records SET data_json = '{\"type\":\"credential_ref\"}' WHERE memory_id = ?1",
                          "key:vault")
                    .has_value());
    ASSERT_TRUE(store.run("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = ?1",
                          "memory.private")
                    .has_value());
    // Both ends of this edge are exported and its payload is plain, so it is the one that must
    // survive.
    const auto kept = backup_test_edge("related", "doc:a", "doc:b");
    // Nothing is wrong with this edge itself. It drops out because one of its ends does, as an
    // edge in the backup may not point at a node that is absent from it.
    const auto touching = backup_test_edge("related", "doc:a", "memory.private");
    // Runs the other way, from doc:b to doc:a, which gives it an id of its own: the id is a digest
    // of type and endpoints and would otherwise equal that of the kept edge.
    auto secret = backup_test_edge("related", "doc:b", "doc:a");
    secret.payload = nlohmann::json{{"note", "password: hunter2hunter2"}};
    put_edge(store, kept, "2025-02-01T00:00:00.000Z");
    put_edge(store, touching, "2025-02-02T00:00:00.000Z");
    put_edge(store, secret, "2025-02-03T00:00:00.000Z");

    const auto envelope = build_memory_node_backup(store, "  1.4.0 ", 1'700'000'000'000);
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    std::vector<std::string> ids;
    for (const auto& node : envelope->payload.nodes) ids.push_back(node.node_id);
    // Nodes are ordered by id and not by insertion: doc:a was stored after doc:b and still comes
    // first.
    EXPECT_EQ(ids, (std::vector<std::string>{"doc:a", "doc:b", "profile_fact:preferred_name"}));
    EXPECT_EQ(envelope->app_version, "1.4.0");
    EXPECT_EQ(envelope->payload.nodes[0].node_type, "Task");
    EXPECT_EQ(envelope->payload.nodes[0].schema_version, 2);
    EXPECT_EQ(envelope->payload.nodes[0].updated_at, 1'740'823'200'000);  // 2025-03-01T10:00:00Z
    ASSERT_EQ(envelope->payload.edges.size(), 1u);
    EXPECT_EQ(envelope->payload.edges[0].edge_id, kept.edge_id);
    // Midnight UTC on 2025-02-01, the text given to put_edge, as milliseconds since 1970.
    EXPECT_EQ(envelope->payload.edges[0].updated_at, 1'738'368'000'000);
    // Counts exported nodes only. memory.private is of kind fact as well but was held back.
    EXPECT_EQ(envelope->counts.fact_count, 1);
    // These are key:vault, memory.private, the edge that touches the latter and the edge with a
    // password in its payload. The edge is counted in addition to the record that took it out.
    EXPECT_EQ(envelope->counts.sensitive_skipped_count, 4);  // two records, two edges
    ASSERT_TRUE(envelope->payload.pinned_identity.has_value());
    EXPECT_EQ(*envelope->payload.pinned_identity,
              (PortablePinnedIdentity{"profile_fact:preferred_name", "preferred_name", "Sam", "user", "quarn", "", "",
                                      1'740'823'200'000}));
}

TEST_F(MemoryBackupExport, RefusesBadTimesAndEdgesAndWritesNothing) {
    auto store = open_store("a");
    put(store, backup_test_record("doc:a", MemoryKind::task, "Water", nlohmann::json::object()));
    // All three refused exports aim at this one path, so the single check at the end covers each
    // of them.
    const auto destination = folder_.path() / "backup.json";
    // A clock before 1970 gives the export-time rule.
    EXPECT_EQ(export_memory_node_backup_file(store, destination.string(), "1.0", -5).error(),
              "The backup has an invalid export time.");
    // A stored edge whose id is not the digest of its type and endpoints.
    auto forged = backup_test_edge("related", "doc:a", "doc:b");
    // Still a well-formed digest, only of another text, so the refusal has to come from working
    // the id out again and not from its shape.
    forged.edge_id = sha256_hex_of_text("something else");
    put_edge(store, forged, "2025-02-01T00:00:00.000Z");
    EXPECT_EQ(export_memory_node_backup_file(store, destination.string(), "1.0", 1).error(),
              "The backup contains an invalid, duplicate, or non-portable graph edge.");
    // The forged edge has to go first, or its error could hide the one about the timestamp.
    ASSERT_TRUE(store.run("DELETE FROM memory_node_edges").has_value());
    ASSERT_TRUE(store.run("UPDATE memory_records SET updated_at = 'yesterday'").has_value());
    EXPECT_EQ(export_memory_node_backup_file(store, destination.string(), "1.0", 1).error(),
              "ORVEL Node contains an invalid timestamp.");
    // Each refusal came before any file was created, so a failed export leaves nothing that could
    // be taken for a backup.
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(MemoryBackupExport, ReportsTheFileAndNeverOverwritesInPlace) {
    auto store = open_store("a");
    put(store, backup_test_record("doc:a", MemoryKind::task, "Water the plants", nlohmann::json::object()));
    const auto destination = folder_.path() / "backup.json";
    const auto summary = export_memory_node_backup_file(store, destination.string(), "1.0", 1'700'000'000'000);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    const auto written = read_file(destination);
    EXPECT_EQ(summary->file_name, "backup.json");
    // The size is that of the file in bytes, checked against what was really written.
    EXPECT_EQ(summary->size_bytes, static_cast<std::int64_t>(written.size()));
    EXPECT_NE(written.back(), '\n');
    // Compared as text, which fixes the order of the fields too. The path is inserted without
    // escaping, so this relies on the temporary folder's name having no character that JSON would
    // escape.
    EXPECT_EQ(write_memory_node_backup_export_result_json(*summary),
              R"({"path":")" + destination.string() +
                  R"(","fileName":"backup.json","counts":{"factCount":0,"nodeCount":1,"edgeCount":0,)"
                  R"("sensitiveSkippedCount":0},"exportedAt":1700000000000,"sizeBytes":)" +
                  std::to_string(written.size()) + "}");

    // A write that fails half way (file size limit) leaves the earlier backup whole.
    put(store, backup_test_record("doc:b", MemoryKind::task, std::string(150, 'w'), nlohmann::json::object()));
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it turns into a failed write that the export can report. It must be ignored before the limit
    // drops and restored only after the limit is back.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered. A process may raise that again up to the hard limit without
    // privileges, so the old value can be put back.
    rlimit small = old_limit;
    // The limit holds for every file the process writes, the store's included, which is why doc:b
    // is stored beforehand. Its 150-character title helps push the backup past 200 bytes.
    small.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = export_memory_node_backup_file(store, destination.string(), "1.0", 1'700'000'000'001);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(file_holds_bytes(destination, written));
    // A third entry would be a partly written file that the failed export left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 2);  // a/ and backup.json

    // A last component that is no valid text reports the fixed name.
    const auto odd = export_memory_node_backup_file(store, (folder_.path() / "\xff.json").string(), "1.0", 1);
    // The byte 0xFF never occurs in UTF-8, yet the export itself succeeds; only the name it
    // reports is replaced.
    ASSERT_TRUE(odd.has_value()) << odd.error();
    EXPECT_EQ(odd->file_name, "orvel-node-backup.json");
}

}  // namespace
}  // namespace orvel
