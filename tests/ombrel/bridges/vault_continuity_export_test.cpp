/*
 * Puts vault entries and tombstones into a ledger workspace by plain SQL, runs the metadata export
 * over them and reads back the events it appended. The fixture joins these steps: rows refer to
 * the device opened in SetUp, the export runs under an authority captured just before it, and the
 * events come back in stream order. The tests then check the hash chain, the derived ids, the
 * receipts and the signatures, that an unchanged vault adds nothing, and that two connections
 * exporting at once still build one unbroken chain.
 */
#include "ombrel/bridges/vault_continuity_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/base64url.h"
#include "core/sha256.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_identifiers.h"
#include "vault/vault_sync_events.h"

namespace orvel {
namespace {

// The database, key stores, clock and identity() come from the base workspace; this class adds the
// vault rows and the way to read their stream.
class VaultContinuityExport : public testing::ContinuityLedgerWorkspace {
protected:
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        // Opening the vault device makes no installation identity, which
        // NothingToExportTouchesNoIdentity depends on.
        vault_device_ = open_vault_command_context_device(db(), "account.42").value();
    }

    // The hex names both the entry and its secret reference, so two calls need different values. A
    // failed ASSERT leaves this helper only; the calling test carries on.
    void entry(const std::string& hex, int revision, WorkspaceDatabase* on = nullptr) {
        auto& connection = on ? *on : db();
        ASSERT_TRUE(connection
                        .run("INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, "
                             "friendly_label, credential_kind, secret_service, secret_ref, priority, is_default, "
                             "health_state, capabilities_json, quota_state, quota_detail, device_id, "
                             "device_availability, sync_policy, secret_sync_state, status, revision, last_verified_at, "
                             "created_at, updated_at) VALUES ('account.42', ?1, 'openai', 'OpenAI', 'Work key', "
                             "'api_key', 'ORVEL_OS_PROVIDER_SECRET', ?2, 0, 0, 'verified', '[\"chat\"]', 'available', "
                             "NULL, ?3, 'local', 'desktop-only', 'local-only', 'active', ?4, NULL, "
                             "'2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z')",
                             "vault.entry." + hex, "vault.secret." + hex, vault_device_, revision)
                        .has_value());
    }

    // The authority is captured on the connection that exports, anew for each call. The value
    // returned is the number of events appended, 0 when nothing changed.
    Result<std::int64_t> run_export(WorkspaceDatabase* on = nullptr) {
        auto& connection = on ? *on : db();
        const auto authority = capture_account_authority(connection).value();
        return export_vault_sync_metadata(connection, data_keys_, signing_keys_, authority, clock_);
    }

    // Collects the ids first and then opens each envelope with data_keys_. Sorting by
    // stream_sequence lets the tests expect sequence i + 1 at index i.
    std::vector<ContinuityEventEnvelope> stream_events() {
        const auto ids = db().query_all(
                                 "SELECT event_id FROM ombrel_continuity_ledger WHERE stream_id LIKE "
                                 "'stream.vault.metadata.%' ORDER BY stream_sequence",
                                 [](const db::Statement& r) { return r.column_text(0); })
                             .value();
        std::vector<ContinuityEventEnvelope> events;
        for (const auto& id : ids)
            events.push_back(read_continuity_ledger_envelope(db(), data_keys_, id).value().value());
        return events;
    }

    // Stored as device_id in the vault rows; the exported events carry the installation identity's
    // device id instead.
    std::string vault_device_;
};

TEST_F(VaultContinuityExport, NothingToExportTouchesNoIdentity) {
    EXPECT_EQ(run_export().value(), 0);
    EXPECT_FALSE(read_installation_identity(db()).value().has_value());
}

TEST_F(VaultContinuityExport, SignedHashChainedEventsThatEveryCheckAccepts) {
    const std::string a(32, 'a'), b(32, 'b');
    entry(a, 2);
    entry(b, 1);
    // A tombstone of a's id at the same revision: both travel, the upsert first.
    ASSERT_TRUE(db().run("INSERT INTO vault_tombstones VALUES ('account.42', ?1, 'openai', ?2, 2, "
                         "'2026-01-03T00:00:00.000Z')",
                         "vault.entry." + a, vault_device_)
                    .has_value());
    // Two upserts and one tombstone. b is expected first although it was inserted second and sorts
    // after a: its revision is 1, a's is 2.
    ASSERT_EQ(run_export().value(), 3);
    const auto id = identity();
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].entity_id, "vault.entry." + b);
    EXPECT_EQ(events[1].payload.event_type, "vault.metadata.upserted");
    EXPECT_EQ(events[2].payload.event_type, "vault.metadata.tombstoned");
    // The id is derived from account, device, entry, revision and operation, cut to 32 of the 64
    // hex digits. As the revision is part of the hashed text, revision 3 of b gets another id
    // below.
    EXPECT_EQ(events[0].event_id,
              "event.vault.metadata." +
                  sha256_hex("account.42:" + id.device_id + ":vault.entry." + b + ":1:upsert").substr(0, 32));
    EXPECT_EQ(events[0].stream_id, "stream.vault.metadata.account.42." + id.device_id);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].stream_sequence, static_cast<std::int64_t>(i + 1));
        // The first event has no predecessor and must say so with an absent hash; each later one
        // names the content hash of the event before it.
        EXPECT_EQ(events[i].integrity.previous_event_hash,
                  i == 0 ? std::nullopt : std::optional(events[i - 1].integrity.content_hash));
        EXPECT_EQ(events[i].payload.data["ownerDeviceId"], id.device_id);
        EXPECT_FALSE(events[i].payload.data.contains("revision"));
        // What a paired device's checks make of it.
        const nlohmann::json payload = {{"domain", events[i].payload.domain},
                                        {"eventType", events[i].payload.event_type},
                                        {"entityId", events[i].payload.entity_id},
                                        {"data", events[i].payload.data}};
        EXPECT_TRUE(validate_vault_event_payload(payload).has_value()) << i;
        // Two layers to unwrap: the outer one holds an error, the inner one may hold no batch.
        // Both are checked before the double dereference below.
        const auto batch = build_vault_event_batch(events[i], "account.42", id.device_id);
        ASSERT_TRUE(batch.has_value() && batch->has_value()) << (batch ? "none" : batch.error());
        EXPECT_TRUE(validate_vault_sync_projection(**batch, "account.42").has_value());
    }
    // The request id follows from the event id and the receipt id from the request id, so the
    // receipt can be found without reading any id from the export.
    const auto request_id = vault_continuity_request_id("export", events[0].event_id);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT receipt_id || ' ' || result || ' ' || detail_code FROM "
                                             "vault_operation_receipts WHERE request_id = ?1",
                                             request_id)
                  .value(),
              "vault.receipt." + sha256_hex(request_id).substr(0, 32) +
                  " queued vault_redacted_metadata_queued_for_authenticated_pull");

    // Each signature verifies with openssl over the signing payload, with the published key alone.
    testing::TempFolder folder;
    const auto path = [&](std::string_view name) { return (folder.path() / name).string(); };
    auto key = base64url_decode(id.public_key.value).value();
    // openssl is told to read the key as DER, so this fixed header goes in front of the raw key
    // bytes.
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), key.begin(), key.end());
    std::ofstream(path("key.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    for (const auto& event : events) {
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // openssl opens the file. Each pass overwrites the previous event's input.
        std::ofstream(path("input.json"), std::ios::binary) << build_continuity_event_signing_payload(event).value();
        const auto signature = base64url_decode(event.signature.value).value();
        std::ofstream(path("signature.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
        EXPECT_EQ(testing::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                        path("key.der"), "-rawin", "-in", path("input.json"), "-sigfile",
                                        path("signature.bin")}),
                  0)
            << event.event_id;
    }

    // Unchanged: nothing more. One revision later: one event on the chain.
    const auto receipts = count("SELECT COUNT(*) FROM vault_operation_receipts");
    EXPECT_EQ(run_export().value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts"), receipts);
    // b jumps from revision 1 to 3, yet one event is expected, since the export sees the present
    // row and not the steps between.
    ASSERT_TRUE(db().run("UPDATE vault_entries SET revision = 3 WHERE entry_id = ?1", "vault.entry." + b).has_value());
    EXPECT_EQ(run_export().value(), 1);
    const auto after = stream_events();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].stream_sequence, 4);
    EXPECT_EQ(after[3].integrity.previous_event_hash, std::optional(after[2].integrity.content_hash));
}

TEST_F(VaultContinuityExport, TheDoorbellStepExportsWithTheProcessCredentialStore) {
    // The materialiser is given no key store, so the data keys must be in the process credential
    // store first. stream_events() still reads with data_keys_, which works because the keys are
    // the same.
    workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    entry(std::string(32, 'd'), 1);
    const auto authority = read_current_account_authority(db()).value().value();
    ASSERT_TRUE(vault_metadata_materialiser()(db(), authority).has_value());
    EXPECT_EQ(stream_events().size(), 1u);
}

// Five rounds of two exports racing over the same four new entries.
TEST_F(VaultContinuityExport, ConcurrentExportsNeitherFailNorRepeatASequence) {
    identity();  // made once beforehand: its first creation is not what this races
    for (int round = 0; round < 5; ++round) {
        // Each thread gets its own connection, while the key stores and the clock are shared
        // between them.
        auto first = open_workspace_db(workspace_.root()).value();
        auto second = open_workspace_db(workspace_.root()).value();
        for (int i = 0; i < 4; ++i) {
            // Round 0, entry 2 becomes 'a', thirty zeros and '2', so the 20 ids all differ.
            std::string hex(32, '0');
            hex[0] = static_cast<char>('a' + round);
            hex[31] = static_cast<char>('0' + i);
            entry(hex, 1);
        }
        Result<std::int64_t> one = 0, two = 0;
        // Each thread writes its own result, and both are read only after the joins.
        std::thread left([&] { one = run_export(&first); });
        std::thread right([&] { two = run_export(&second); });
        left.join();
        right.join();
        ASSERT_TRUE(one.has_value()) << one.error();
        ASSERT_TRUE(two.has_value()) << two.error();
        // Any split will do, 4 + 0 as well as 1 + 3. A larger sum would mean an entry exported
        // twice, a smaller one an entry missed.
        EXPECT_EQ(*one + *two, 4);
    }
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 20u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Five rounds of four must give the sequences 1 to 20 without a gap or a repeat, whichever
        // connection wrote them.
        EXPECT_EQ(events[i].stream_sequence, static_cast<std::int64_t>(i + 1));
        if (i > 0) {
            EXPECT_EQ(events[i].integrity.previous_event_hash, std::optional(events[i - 1].integrity.content_hash));
        }
    }
}

}  // namespace
}  // namespace orvel
