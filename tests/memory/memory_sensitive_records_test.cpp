/*
 * Tests that a sensitive memory record keeps its content only in encrypted form, in
 * memory_sealed_fields, while the ordinary row holds a placeholder. Most tests write a record
 * through write_sensitive_memory_record with a fixed key, then look at the result through the
 * owner's sealed read, the ordinary readers, the raw file bytes or the table counts. The last two
 * tests need no database and check the seal request and the opaque value derived from a key. Many
 * error texts are compared whole, so rewording one in the store breaks a test here.
 */
#include "memory/store/memory_sensitive_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fixtures/run_program.h"
#include "memory/cipher/memory_record_sealing.h"
#include "memory/store/memory_record_validation.h"
#include "memory/store/memory_row_readers.h"
#include "memory_record_fixture.h"
#include "memory_store_test_support.h"

namespace orvel {
namespace {

// Every key byte gets the same value, so two ciphers can differ in their key bytes alone or in
// their key id alone. The refusal cases depend on telling the two apart.
MemoryFieldCipher test_cipher(std::uint8_t fill, std::string key_id = "key.memory.fields.000000000000000000000001") {
    MemoryFieldCipher cipher;
    cipher.key.fill(fill);
    cipher.key_id = std::move(key_id);
    return cipher;
}


// The title, markdown, note and tag each carry a distinctive string that the plaintext scans look
// for. Change one here without changing those lists and the scans still pass, but prove nothing
// about that field.
MemoryRecord sensitive_record() {
    auto record = testing::sample_memory_record();
    record.field_classification = MemoryFieldClassification::sensitive;
    record.title = "Diagnosis zebra-orchid";
    record.markdown = "Seen by doctor marigold-quartz";
    record.data = {{"note", "plaintext-lantern-7731"}};
    record.tags = {"health-heron"};
    return record;
}

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// check that they read something.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SensitiveMemory : public testing::MemoryDatabaseTest {
protected:
    MemoryFieldCipher cipher_ = test_cipher(7);
};

TEST_F(SensitiveMemory, OwnerReadsBackWhatWasSealedAndOthersSeeTheProtectedView) {
    const auto record = sensitive_record();
    auto outcome = write_sensitive_memory_record(db_, std::nullopt, record, cipher_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->applied);
    // The returned record is already the protected view, with two data fields. The stored row read
    // further down is a different form: four data fields, `sealed` among them.
    EXPECT_EQ(outcome->record.data, (nlohmann::json{{"classification", "sensitive"}, {"protected", true}}));
    // The write's own receipt reads back withheld: its candidate is not standard.
    EXPECT_EQ(outcome->receipt.proof, (nlohmann::json{{"reason", "unclassified_legacy_receipt"}, {"redacted", true}}));

    // The comparisons below are against the record as it was before the write, since the outcome's
    // own record no longer holds these values.
    auto fields = read_sealed_memory_fields(db_, testing::owner_memory_principal, record.memory_id, cipher_);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(fields->title, record.title);
    EXPECT_EQ(fields->markdown, record.markdown);
    EXPECT_EQ(fields->data, record.data);
    EXPECT_EQ(fields->tags, record.tags);
    EXPECT_EQ(fields->project_id, record.project_id);

    const auto stored = read_memory_record_by_id(db_, record.memory_id).value().value();
    EXPECT_EQ(stored.title, "Protected memory");
    EXPECT_TRUE(stored.markdown.empty() && stored.tags.empty() && stored.links.empty() && !stored.project_id);
    EXPECT_EQ(stored.data.size(), 4u);
    EXPECT_EQ(stored.data["sealed"], true);
    // The stored hash is that of the validated plaintext record, not of the placeholder columns
    // beside it, so it is computed here from the original.
    EXPECT_EQ(stored.content_hash,
              compute_memory_record_content_hash(validate_memory_record(record, true).value()).value());
    const auto listed = list_memory_records(db_, false).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].provenance.source_kind, "memory_protected");
    // Its event never reaches the continuity listing.
    EXPECT_TRUE(read_memory_continuity_event_json(db_).value().empty());
}

TEST_F(SensitiveMemory, NoPlaintextInTheDatabaseOrItsWal) {
    ASSERT_TRUE(write_sensitive_memory_record(db_, std::nullopt, sensitive_record(), cipher_));
    // In WAL mode a commit goes to the log first and may not be in the main file until a
    // checkpoint, so scanning the main file alone could miss a leak.
    auto bytes = file_bytes(path_) + file_bytes(path_.string() + "-wal") + file_bytes(path_.string() + "-shm");
    ASSERT_FALSE(bytes.empty());
    for (const char* secret : {"zebra-orchid", "marigold-quartz", "plaintext-lantern-7731", "health-heron"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Finding the placeholder shows that the scanned bytes really include the written row; without
    // this the absence checks could pass on files that never held it.
    EXPECT_NE(bytes.find("Protected memory"), std::string::npos);

    // The sqlite3 shell's own dump of the database, read while the WAL still holds the write.
    const auto dump_path = folder_.path() / "dump.sql";
    // `.output` has to come before `.dump`, or the dump would go to standard output instead of the
    // file read next. The test needs the sqlite3 program to be installed.
    ASSERT_EQ(testing::run_program({"sqlite3", path_.string(), ".output " + dump_path.string(), ".dump"}), 0);
    const auto dump = file_bytes(dump_path);
    EXPECT_NE(dump.find("Protected memory"), std::string::npos);
    for (const char* secret : {"zebra-orchid", "marigold-quartz", "plaintext-lantern-7731", "health-heron"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
}

TEST_F(SensitiveMemory, SealedReadRefusals) {
    ASSERT_TRUE(write_sensitive_memory_record(db_, std::nullopt, sensitive_record(), cipher_));
    // The standard record needs ids of its own to stand beside the sensitive one. It serves the
    // case where a record exists but is not classified as sensitive.
    ASSERT_TRUE(write_memory_record_to_store(db_, std::nullopt, [] {
        auto plain = testing::sample_memory_record();
        plain.memory_id = "memory.fact.plain";
        plain.event_id = "event.memory.plain";
        return plain;
    }()));
    const auto id = sensitive_record().memory_id;
    // Each copy departs from the accepted owner in a single field, so a refusal can be put down to
    // that field.
    auto agent = testing::owner_memory_principal;
    agent.authenticated_agent = true;
    auto other_agent = testing::owner_memory_principal;
    other_agent.agent_id = "agent.other";
    struct Case {
        std::optional<MemoryPrincipal> principal;
        std::string memory_id;
        MemoryFieldCipher cipher;
        const char* error;
    };
    // Each row changes one argument of a read that would otherwise succeed. The last two separate
    // the cipher checks: fill 7 under another id fails on the id, while fill 9 under the right id
    // passes that check and fails in decryption.
    const Case cases[] = {
        {std::nullopt, id, cipher_, "memory authorization denied: principal is absent"},
        {agent, id, cipher_, "memory authorization denied: owner principal is required"},
        {other_agent, id, cipher_, "memory authorization denied: owner principal must bind the canonical agent"},
        {testing::owner_memory_principal, "memory.fact.none", cipher_, "memory record was not found"},
        {testing::owner_memory_principal, "memory.fact.plain", cipher_, "memory record is not classified as sensitive"},
        {testing::owner_memory_principal, id, test_cipher(7, "key.memory.fields.000000000000000000000002"),
         "memory sealed fields do not match the active cipher key"},
        {testing::owner_memory_principal, id, test_cipher(9), "memory field decryption failed authentication"},
    };
    for (const auto& c : cases) {
        auto read = read_sealed_memory_fields(db_, c.principal, c.memory_id, c.cipher);
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error(), c.error);
    }
    // Only the letter case of the stored hash changes and the ciphertext stays intact, so this
    // shows that the hash is compared exactly. It must run before the delete below, which removes
    // the row.
    ASSERT_TRUE(db_.execute("UPDATE memory_sealed_fields SET ciphertext_hash = upper(ciphertext_hash)"));
    EXPECT_EQ(read_sealed_memory_fields(db_, testing::owner_memory_principal, id, cipher_).error(), "memory sealed ciphertext hash mismatch");
    // The record row remains and is still marked sensitive, so the missing sealed row is reported
    // as such and not as a record that was not found.
    ASSERT_TRUE(db_.execute("DELETE FROM memory_sealed_fields"));
    EXPECT_EQ(read_sealed_memory_fields(db_, testing::owner_memory_principal, id, cipher_).error(), "sensitive memory sealed fields are missing");
}

TEST_F(SensitiveMemory, WriteRefusalsAndASealedLoserKeepsItsSealedRow) {
    auto standard = testing::sample_memory_record();
    EXPECT_EQ(write_sensitive_memory_record(db_, std::nullopt, standard, cipher_).error(),
              "sealed persistence requires sensitive classification");
    // The source id is not one of the sealed fields and would be stored readable, so a
    // credential-like value there refuses the whole write. The message continues after "at", hence
    // the prefix match.
    auto outer = sensitive_record();
    outer.provenance.source_id = "sk-abcdefghijklmnopqrstuvwxyz";
    auto refused = write_sensitive_memory_record(db_, std::nullopt, outer, cipher_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("sensitive memory has credential material outside the sealed field set at"))
        << refused.error();

    ASSERT_TRUE(write_sensitive_memory_record(db_, std::nullopt, sensitive_record(), cipher_));
    // The new event id makes this a separate write to the same record rather than a replay, and
    // its clock puts it behind the stored one. Losing is a success with `applied` false, not an
    // error.
    auto loser = sensitive_record();
    loser.event_id = "event.memory.loser";
    loser.hlc.wall_time = "2024-05-01T09:00:00Z";
    auto lost = write_sensitive_memory_record(db_, std::nullopt, loser, cipher_);
    ASSERT_TRUE(lost) << lost.error();
    EXPECT_FALSE(lost->applied);
    // One sealed row for the winner and one for the loser: losing neither drops the new row nor
    // replaces the old one. The replay below adds none, so the count stays at 2.
    EXPECT_EQ(count("memory_sealed_fields"), 2);
    auto replay = write_sensitive_memory_record(db_, std::nullopt, loser, cipher_);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_TRUE(replay->idempotent);
    EXPECT_EQ(count("memory_sealed_fields"), 2);
}

TEST_F(SensitiveMemory, FaultAtTheSealedRowLeavesNoPartialWrite) {
    // ABORT undoes only the failing statement, so rows written earlier in the same transaction are
    // gone only if the write rolls them back itself.
    ASSERT_TRUE(db_.execute("CREATE TRIGGER inject_fault BEFORE INSERT ON memory_sealed_fields "
                            "BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
    auto outcome = write_sensitive_memory_record(db_, std::nullopt, sensitive_record(), cipher_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "injected fault");
    // Counts cannot be negative, so a sum of 0 means that each table is empty.
    EXPECT_EQ(count("memory_records") + count("memory_receipts") + count("memory_event_candidates") +
                  count("memory_events") + count("memory_record_versions"),
              0);
    // The same write has to succeed once the trigger is gone, which shows that the failed attempt
    // left no row or open transaction in its way.
    ASSERT_TRUE(db_.execute("DROP TRIGGER inject_fault"));
    EXPECT_TRUE(write_sensitive_memory_record(db_, std::nullopt, sensitive_record(), cipher_));
}

TEST(MemoryRecordSealing, SealRequestBindsTheRecordVersion) {
    auto record = sensitive_record();
    // The binding names one event, one memory id and one revision, and lists the sealed fields in
    // a fixed order. It is compared as exact text, so a reordered or renamed field fails here.
    const auto request = build_memory_field_seal_request(record).value();
    EXPECT_EQ(memory_field_binding_json(request.binding),
              R"({"eventId":"event.memory.one","fieldNames":["title","markdown","data","tags","links","projectId",)"
              R"("threadId","correctionOf"],"memoryId":"memory.fact.abc123","revision":1})");
    // The plaintext has its keys in alphabetical order, unlike the field list in the binding, and
    // an absent value is written as null rather than left out.
    EXPECT_TRUE(request.plaintext.starts_with(R"({"correctionOf":null,"data":{"note":)")) << request.plaintext;
    record.field_classification = MemoryFieldClassification::standard;
    EXPECT_EQ(build_memory_field_seal_request(record).error(),
              "field cipher requests are only valid for sensitive memory");
}

TEST(MemoryFieldCipherOpaqueValue, StablePerKeyAndPurpose) {
    const auto cipher = test_cipher(1);
    const auto a = derive_memory_opaque_value(cipher, "runtime memory import").value();
    EXPECT_EQ(a.size(), 64u);
    // The purpose is trimmed before use: the padded form derives the same value, and a single
    // space trims to nothing and is refused below.
    EXPECT_EQ(derive_memory_opaque_value(cipher, "  runtime memory import ").value(), a);
    EXPECT_NE(derive_memory_opaque_value(test_cipher(2), "runtime memory import").value(), a);
    EXPECT_NE(derive_memory_opaque_value(cipher, "other").value(), a);
    EXPECT_EQ(derive_memory_opaque_value(cipher, " ").error(), "memory field cipher binding purpose is required");
}

}  // namespace
}  // namespace orvel
