/*
 * Builds the records, edges and envelope that the backup tests start from, and opens their stores
 * below one temporary folder. A test fills a store with put and put_edge, or takes the ready
 * envelope and changes parts of it, then runs the backup code and compares the outcome. Times, ids
 * and devices are fixed, so expected results can be written as literals. The envelope's parts
 * depend on each other: counts, edge ids and the pinned identity must agree with the nodes and
 * edges.
 */
#pragma once
// Memory stores in a temporary folder for the backup tests: records written
// through the store's plain write path, edges inserted as the node writes them,
// and a small valid backup envelope to vary.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "memory/backup/memory_node_backup.h"
#include "memory/backup/memory_node_graph_rows.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/store/memory_record_store.h"

namespace orvel::testing {

// A standard record as the operator path would store it.
inline MemoryRecord backup_test_record(std::string memory_id, MemoryKind kind, std::string title, nlohmann::json data,
                                       std::string updated_at = "2025-03-01T10:00:00.000Z") {
    MemoryRecord record;
    record.memory_id = std::move(memory_id);
    record.kind = kind;
    record.title = std::move(title);
    record.markdown = "Kept for the backup tests.";
    record.data = std::move(data);
    record.field_classification = MemoryFieldClassification::standard;
    // Account and device differ from those in scope_, so a test can tell the source's provenance
    // from the importer's.
    record.provenance = MemoryProvenance{"orvel_desktop_operator", "account.42", "quarn", "device.desk",
                                         "2019-01-01T00:00:00.000Z", {}};
    record.confidence = 0.8;
    record.revision = 1;
    record.hlc = HybridLogicalClock{"2019-01-01T00:00:00.000Z", 1, "device.desk"};
    record.origin_device_id = "device.desk";
    // Reads record.memory_id because the parameter has already been moved from. Equal memory ids
    // give equal event ids.
    record.event_id = "event.memory." + sha256_hex_of_text(record.memory_id).substr(0, 32);
    record.created_at = "2019-01-01T00:00:00.000Z";
    record.updated_at = std::move(updated_at);
    return record;
}

inline PortableBackupEdge backup_test_edge(std::string type, std::string from, std::string to,
                                           std::int64_t updated_at = 1'700'000'000'000) {
    PortableBackupEdge edge;
    // Hashes "type:from:to", and must run before the moves below. Validation refuses an edge whose
    // endpoints no longer match its id, so new endpoints need a new id.
    edge.edge_id = sha256_hex_of_text(fmt::format("{}:{}:{}", type, from, to));
    edge.edge_type = std::move(type);
    edge.from_node_id = std::move(from);
    edge.to_node_id = std::move(to);
    edge.payload = nlohmann::json{{"projectId", nullptr}};
    edge.created_at = 1'600'000'000'000;
    edge.updated_at = updated_at;
    edge.schema_version = 1;
    return edge;
}

// One ProfileFact node pinned as the preferred name, one document node, one edge.
inline PortableBackupEnvelope valid_backup_envelope() {
    PortableBackupEnvelope envelope;
    envelope.schema = std::string(portable_backup_schema);
    envelope.format_version = 1;
    envelope.app_version = "1.4.0";
    envelope.exported_at = 1'700'000'000'000;
    envelope.payload.nodes = {
        PortableBackupNode{"doc:notes", "Document", "Garden notes", nlohmann::json{{"type", "document"}},
                           1'600'000'000'000, 1'700'000'000'000, 2},
        PortableBackupNode{"profile_fact:preferred_name", "ProfileFact", "Preferred name",
                           nlohmann::json{{"key", "preferred_name"}, {"type", "profile_fact"}, {"value", "Sam"}},
                           1'600'000'000'000, 1'700'000'000'000, 2}};
    envelope.payload.edges = {backup_test_edge("agent_recorded_profile_fact", "agent:quarn", "profile_fact:preferred_name")};
    // Key, value and time repeat those of the ProfileFact node; a time one millisecond off already
    // makes the envelope invalid.
    envelope.payload.pinned_identity =
        PortablePinnedIdentity{"profile_fact:preferred_name", "preferred_name", "Sam", "", "", "", "", 1'700'000'000'000};
    // Facts, nodes, edges, skipped sensitive items: one ProfileFact among two nodes, and one edge.
    // A test that changes these numbers in the payload has to change them here too.
    envelope.counts = PortableBackupCounts{1, 2, 1, 0};
    return envelope;
}

class MemoryBackupStoreTest : public ::testing::Test {
protected:
    // Each name gets its own subfolder, so "a" and "b" are separate databases. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    db::Connection open_store(const std::string& name) {
        auto opened = open_memory_database(folder_.path() / name / "orvel.db");
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return std::move(*opened);
    }

    static void put(db::Connection& store, MemoryRecord record) {
        auto written = write_memory_record_to_store(store, 0, std::move(record));
        ASSERT_TRUE(written.has_value()) << written.error();
        // A write can succeed without being applied; that also counts as failed setup.
        ASSERT_TRUE(written->applied);
    }

    static void put_edge(db::Connection& store, const PortableBackupEdge& edge, std::string updated_at) {
        // Only ids, type and payload come from the edge. Its millisecond times are ignored in
        // favour of text times.
        MemoryNodeEdge row{edge.edge_id, edge.edge_type, edge.from_node_id, edge.to_node_id, edge.payload,
                           "2025-01-01T00:00:00.000Z", std::move(updated_at), 1};
        ASSERT_TRUE(upsert_imported_memory_node_edge(store, row).has_value());
    }

    // The table name is joined into the SQL because a name cannot be a bound parameter; callers
    // pass literals.
    static std::int64_t rows(db::Connection& store, const std::string& table) {
        return store.query_scalar<std::int64_t>("SELECT count(*) FROM " + table).value();
    }

    BackupImportScope scope_{"account.7", "device.phone", "runtime.core", "quarn"};
    TempFolder folder_{"orvel-backup"};
};

}  // namespace orvel::testing
