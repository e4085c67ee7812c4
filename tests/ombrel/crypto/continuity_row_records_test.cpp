/*
 * Holds the SQL of the continuity row records to exact texts and checks what reading rows through
 * them gives. The statement tests compare fixed and built SQL with literals, then prepare all of
 * it against the companion store's tables, which catches a name that is spelt alike in the code
 * and in the literal but does not exist. The last test reads damaged rows, once into a list and
 * once through a callback, since the two differ in what the caller has seen when the read fails.
 */
#include "ombrel/crypto/continuity_row_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/legacy_companion_store/legacy_companion_store.h"

namespace orvel {
namespace {

// Each call opens a new, empty database that lives as long as its connection. EXPECT is used
// because the fatal ASSERT macros return nothing and so cannot stand in a function that returns a
// value.
db::Connection open_memory() {
    auto opened = db::Connection::open(":memory:");
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
}

TEST(ContinuityRowRecords, FixedStatementsReadTheirColumnsInOrder) {
    struct Case {
        std::string_view sql;
        std::string_view expected;
    };
    // The order of the selected columns is part of what is compared, so swapping two of them fails
    // although SQLite would accept the statement. LedgerReplayRow alone asks for an order: by
    // stream, then by sequence within it, with the event id settling ties. PlainParticipantRow
    // alone filters, taking the rows that have no protected_json yet.
    const Case cases[] = {
        {ProtectedLedgerRow::sql,
         "SELECT rowid, event_id, entity_type, revision, source_device_id, payload_json, envelope_json "
         "FROM ombrel_continuity_ledger"},
        {LedgerReplayRow::sql,
         "SELECT event_id, entity_id, entity_type, operation, revision, source_device_id, occurred_at, payload_json "
         "FROM ombrel_continuity_ledger ORDER BY stream_id, stream_sequence, event_id"},
        {ProtectedEntityRow::sql,
         "SELECT rowid, entity_id, domain, revision, origin_device_id, payload_json FROM ombrel_continuity_entities"},
        {ProtectedReceiptRow::sql, "SELECT rowid, receipt_id, device_id, kind, receipt_json FROM ombrel_continuity_receipts"},
        {ProtectedIdempotencyRow::sql,
         "SELECT rowid, trusted_device_id, idempotency_key, receipt_json FROM ombrel_continuity_idempotency"},
        {ProtectedConflictRow::sql, "SELECT rowid, conflict_id, revision, detail_json FROM ombrel_continuity_conflicts"},
        {BlobManifestCheckRow::sql, "SELECT blob_id, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests"},
        {BlobManifestProtectRow::sql,
         "SELECT rowid, blob_id, file_name, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests"},
        {PlainParticipantRow::sql,
         "SELECT rowid, conversation_id, participant_id, participant_json, revision, origin_device_id "
         "FROM ombrel_continuity_conversation_participants WHERE protected_json IS NULL"},
        {ParticipantCheckRow::sql,
         "SELECT conversation_id, participant_id, revision, source_entity_id, origin_device_id, protected_json "
         "FROM ombrel_continuity_conversation_participants"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sql, c.expected);
}

// For each table the plain statement takes only rows whose protected_json is NULL, while the check
// statement takes every row and selects protected_json itself. A row that has been protected
// therefore leaves the first result and stays in the second.
TEST(ContinuityRowRecords, ProjectionStatementsNameOnlyTheFixedTablesAndColumns) {
    struct Case {
        ContinuityProjectionTable table;
        std::string_view plain, check;
    };
    using enum ContinuityProjectionTable;
    // The id and JSON columns differ from table to table and cannot be derived from the table's
    // name: rich_message_blocks, tool_cards and active_thinking_cards all use card_id, but the
    // first keeps its JSON in block_json and the other two in card_json.
    const Case cases[] = {
        {contacts_agents,
         "SELECT rowid, entity_id, revision, profile_json, origin_device_id FROM ombrel_continuity_contacts_agents "
         "WHERE protected_json IS NULL",
         "SELECT entity_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_contacts_agents"},
        {conversations,
         "SELECT rowid, conversation_id, revision, metadata_json, origin_device_id FROM "
         "ombrel_continuity_conversations WHERE protected_json IS NULL",
         "SELECT conversation_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_conversations"},
        {messages,
         "SELECT rowid, message_id, revision, metadata_json, origin_device_id FROM ombrel_continuity_messages "
         "WHERE protected_json IS NULL",
         "SELECT message_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_messages"},
        {rich_message_blocks,
         "SELECT rowid, card_id, revision, block_json, origin_device_id FROM ombrel_continuity_rich_message_blocks "
         "WHERE protected_json IS NULL",
         "SELECT card_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_rich_message_blocks"},
        {tool_cards,
         "SELECT rowid, card_id, revision, card_json, origin_device_id FROM ombrel_continuity_tool_cards "
         "WHERE protected_json IS NULL",
         "SELECT card_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_tool_cards"},
        {active_thinking_cards,
         "SELECT rowid, card_id, revision, card_json, origin_device_id FROM ombrel_continuity_active_thinking_cards "
         "WHERE protected_json IS NULL",
         "SELECT card_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_active_thinking_cards"},
        {attachments,
         "SELECT rowid, attachment_id, revision, metadata_json, origin_device_id FROM ombrel_continuity_attachments "
         "WHERE protected_json IS NULL",
         "SELECT attachment_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_attachments"},
        {receipt_projection,
         "SELECT rowid, receipt_id, revision, metadata_json, origin_device_id FROM "
         "ombrel_continuity_receipt_projection WHERE protected_json IS NULL",
         "SELECT receipt_id, revision, source_entity_id, origin_device_id, protected_json FROM "
         "ombrel_continuity_receipt_projection"},
    };
    // A table added to kContinuityProjectionTables without a case here stops the test, so its two
    // statements cannot go uncompared.
    ASSERT_EQ(std::size(cases), kContinuityProjectionTables.size());
    for (const auto& c : cases) {
        // The enumerator is first turned into its table entry and the SQL is built from that, so a
        // lookup that returns a neighbour's entry shows up as a wrong table or column name.
        EXPECT_EQ(PlainProjectionRow::sql(continuity_projection_table(c.table)), c.plain);
        EXPECT_EQ(ProjectionCheckRow::sql(continuity_projection_table(c.table)), c.check);
    }
}

// The lengths in the SQL must equal those of the prefixes: "orvel-continuity:v1:" has 20
// characters and "orvel-field:v3:" has 15. With a wrong length the comparison would match no row
// and the statement would quietly return nothing. Comparing substr keeps case significant, which
// LIKE by default does not for ASCII letters. A plain "{}" matches neither side and is left out,
// as is a NULL.
TEST(ContinuityRowRecords, AccountBindingStatementsWalkTheProtectedColumnsByBytePrefix) {
    // Table and column names become part of the SQL text, since SQLite can bind values but not
    // identifiers.
    const ProtectedColumn receipts{"ombrel_continuity_receipts", "receipt_json"};
    EXPECT_EQ(AccountBindingResealRow::sql(receipts),
              "SELECT rowid, owner_account_ref, receipt_json FROM ombrel_continuity_receipts WHERE "
              "substr(receipt_json, 1, 20) = 'orvel-continuity:v1:' OR substr(receipt_json, 1, 15) IN "
              "('orvel-field:v2:', 'orvel-field:v3:')");

    // Every statement prepares against the store's own tables.
    auto connection = open_memory();
    // The tables must exist before the loop below, because SQLite resolves table and column names
    // while preparing a statement.
    ASSERT_TRUE(ensure_companion_store_tables(connection));
    std::vector<std::string> statements{std::string(ProtectedLedgerRow::sql),      std::string(LedgerReplayRow::sql),
                                        std::string(ProtectedEntityRow::sql),      std::string(ProtectedReceiptRow::sql),
                                        std::string(ProtectedIdempotencyRow::sql), std::string(ProtectedConflictRow::sql),
                                        std::string(BlobManifestCheckRow::sql),    std::string(BlobManifestProtectRow::sql),
                                        std::string(PlainParticipantRow::sql),     std::string(ParticipantCheckRow::sql)};
    // Adds two statements for each projection table, and the next loop one for each protected
    // column, so new entries in either list are covered without a change here.
    for (const auto& info : kContinuityProjectionTables) {
        statements.push_back(PlainProjectionRow::sql(info));
        statements.push_back(ProjectionCheckRow::sql(info));
    }
    for (const auto& column : kProtectedContinuityColumns) statements.push_back(AccountBindingResealRow::sql(column));
    for (const auto& sql : statements) {
        auto prepared = connection.prepare(sql);
        EXPECT_TRUE(prepared) << sql << ": " << prepared.error();
    }
}

// Loose tables without the store's constraints, so damaged rows can be written.
TEST(ContinuityRowRecords, ADamagedColumnEndsTheReadWithNoRows) {
    auto connection = open_memory();
    // The columns have no declared type, so SQLite stores each value as given: 7 stays an integer
    // and x'00' a blob. A TEXT column would turn the 7 into the string '7' and the damage would be
    // gone.
    ASSERT_TRUE(connection.execute(
        "CREATE TABLE ombrel_continuity_blob_manifests (blob_id, file_name, manifest_json, encryption_json);"
        "CREATE TABLE ombrel_continuity_receipts (receipt_id, device_id, kind, receipt_json);"));

    // A table without rows is a successful read of an empty list, not an error.
    auto empty = read_continuity_rows<BlobManifestCheckRow>(connection, BlobManifestCheckRow::sql);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // This row takes rowid 1 and stays for the rest of the test. Its NULL encryption_json is
    // allowed and reads as no value.
    ASSERT_TRUE(connection.execute("INSERT INTO ombrel_continuity_blob_manifests VALUES ('blob.1', NULL, '{}', NULL)"));
    auto read = read_continuity_rows<BlobManifestCheckRow>(connection, BlobManifestCheckRow::sql);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].blob_id, "blob.1");
    EXPECT_EQ((*read)[0].manifest_json, "{}");
    EXPECT_FALSE((*read)[0].encryption_json);

    struct Damage {
        std::string_view insert;
        std::string_view why;
    };
    // Each row damages one column. The last shows that an optional column still has a type:
    // encryption_json may be NULL, as in the row above, but not a blob.
    constexpr Damage damages[] = {
        {"INSERT INTO ombrel_continuity_blob_manifests VALUES ('blob.2', NULL, NULL, NULL)", "NULL manifest"},
        {"INSERT INTO ombrel_continuity_blob_manifests VALUES ('blob.2', NULL, 7, NULL)", "integer manifest"},
        {"INSERT INTO ombrel_continuity_blob_manifests VALUES (NULL, NULL, '{}', NULL)", "NULL blob id"},
        {"INSERT INTO ombrel_continuity_blob_manifests VALUES ('blob.2', NULL, '{}', x'00')", "blob encryption"},
    };
    for (const auto& damage : damages) {
        // Removes the damaged row of the pass before, which had rowid 2, and keeps the sound one.
        // Every pass thus reads one good row followed by one bad row, and the good one must not
        // come back as a partial result.
        ASSERT_TRUE(connection.execute("DELETE FROM ombrel_continuity_blob_manifests WHERE rowid > 1"));
        ASSERT_TRUE(connection.execute(damage.insert));
        auto checked = read_continuity_rows<BlobManifestCheckRow>(connection, BlobManifestCheckRow::sql);
        auto protect = read_continuity_rows<BlobManifestProtectRow>(connection, BlobManifestProtectRow::sql);
        // A read that wrongly succeeds gives the word "read", so the comparison fails and names
        // the damage, and error() is not called on a success.
        EXPECT_EQ(checked ? "read" : checked.error(), kContinuityStorageUnavailable) << damage.why;
        EXPECT_EQ(protect ? "read" : protect.error(), kContinuityStorageUnavailable) << damage.why;
    }

    // A streamed read stops at the damaged row with the same error, after the rows before it.
    ASSERT_TRUE(connection.execute("INSERT INTO ombrel_continuity_receipts VALUES ('r.1', 'device.a', 'push', '{}'),"
                                   "('r.2', 'device.a', NULL, '{}'), ('r.3', 'device.a', 'push', '{}')"));
    std::vector<std::string> visited;
    // Unlike the list read, the callback has already run for the rows ahead of the damage when the
    // error appears. Code that acts inside such a callback must be ready for the read to fail
    // after part of its work is done.
    auto streamed = for_each_continuity_record<ProtectedReceiptRow>(
        connection, ProtectedReceiptRow::sql, [&](const ProtectedReceiptRow& row) -> Status {
            visited.push_back(row.receipt_id);
            return {};
        });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), kContinuityStorageUnavailable);
    // r.2 has a NULL kind and ends the read. r.3 is sound but lies behind it, so it is not
    // visited.
    EXPECT_EQ(visited, std::vector<std::string>{"r.1"});
}

}  // namespace
}  // namespace orvel
