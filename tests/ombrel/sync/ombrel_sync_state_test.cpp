/*
 * Exercises the stored sync state against a workspace database, writing rows through the store's
 * functions or plain SQL and reading them back with read_ombrel_sync_state. That read joins the
 * state row with domains, devices, agents, memory and receipts, and works out the pairing status,
 * contract, route and status sentence from them. What it shows can therefore differ from what was
 * saved. The signed-in account, account.42 in these tests, decides everything: without one, reads
 * give defaults or empty lists and writers return the sign-in error. Tests that need that case
 * sign out partway through, after storing what must stay hidden.
 */
#include "ombrel/sync/ombrel_sync_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "account/account_authority.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/sync/ombrel_devices.h"

namespace orvel {
namespace {

using OmbrelSyncStateStore = testing::ContinuityLedgerWorkspace;

// Two reads of the defaults differ only in when they were made.
nlohmann::ordered_json without_times(const OmbrelSyncState& state) {
    auto json = ombrel_sync_state_to_json(state);
    // The node memory inside the state carries a time of its own, so both have to be blanked
    // before two states can be compared.
    json["updatedAt"] = "";
    json["orvelNodeMemory"]["updatedAt"] = "";
    return json;
}

// Only the whole word "revoked" makes a device inactive, whatever its case and the blanks around
// it. Any other text counts as active, even an empty one.
TEST(OmbrelSyncStatus, DevicesAndPairingStatus) {
    for (std::string_view revoked : {"revoked", "REVOKED", "  Revoked \t"})
        EXPECT_FALSE(is_active_device_status(revoked)) << revoked;
    for (std::string_view active : {"revok", "revoked-later", "", "paired", "active"})
        EXPECT_TRUE(is_active_device_status(active)) << active;

    struct Case {
        std::string_view stored;
        bool active, synced;
        std::string_view expected;
    };
    // The stored word is a hint that the device and sync flags can overrule. "Paired" without an
    // active device falls back to ready_to_pair, and with a sync it rises to sync_recent. A
    // failure wins over both flags, and "pairing" and "sync_recent" stand on their own. Blanks and
    // case are ignored, and an empty word means ready_to_pair.
    const Case cases[] = {
        {"Paired", false, false, "ready_to_pair"}, {"paired", true, true, "sync_recent"},
        {"paired", true, false, "paired"},         {"sync_recent", true, false, "sync_recent"},
        {"Pairing FAILED", true, true, "sync_error"}, {" pairing ", false, false, "pairing"},
        {"sync error", false, false, "sync_error"},   {"", false, false, "ready_to_pair"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_ombrel_pairing_status(c.stored, c.active, c.synced), c.expected) << c.stored;
}

// Ensuring the defaults must be repeatable: the second call finds the rows in place and neither
// adds more nor resets the label the user changed.
TEST_F(OmbrelSyncStateStore, DefaultsAreEnsuredOnceAndKeepUserChanges) {
    ASSERT_TRUE(ensure_ombrel_sync_defaults(db()));
    ASSERT_TRUE(db().run("UPDATE ombrel_sync_domains SET label = 'Mine' WHERE id = 'memory'"));
    ASSERT_TRUE(ensure_ombrel_sync_defaults(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_domains"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_orvel_node_summary"), 1);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT label FROM ombrel_sync_domains WHERE id = 'memory'").value(),
              "Mine");
    // Imported domains replace what is stored.
    auto imported = default_ombrel_sync_domains()[3];
    imported.label = "Memory (phone)";
    // The last argument decides what happens when the id is already stored. With false the
    // existing row is kept, so the label 'Mine' survives; with true the row is overwritten and the
    // total stays at 8.
    ASSERT_TRUE(insert_ombrel_sync_domain(db(), imported, false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_domains WHERE label = 'Mine'"), 1);
    ASSERT_TRUE(insert_ombrel_sync_domain(db(), imported, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_domains WHERE label = 'Memory (phone)'"), 1);
    ASSERT_TRUE(db().run("UPDATE ombrel_sync_domains SET label = 'Mine' WHERE id = 'memory'"));

    const auto state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "ready_to_pair");
    EXPECT_EQ(state.domains.size(), 8u);
    EXPECT_EQ(state.domains[0].label, "Agents");  // by label
    EXPECT_EQ(state.orvel_node_memory.summary_md, "");

    // Nobody signed in: nothing is made, and the read gives the defaults.
    workspace_.sign_out();
    ASSERT_TRUE(db().execute("DELETE FROM ombrel_sync_state"));
    // Unlike the writers, which return the sign-in error, ensuring the defaults succeeds when
    // signed out and simply makes nothing.
    ASSERT_TRUE(ensure_ombrel_sync_defaults(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 0);
    EXPECT_EQ(without_times(read_ombrel_sync_state(db()).value()), without_times(default_ombrel_sync_state()));
}

// The stored state is first made as unlike the defaults as the pairing status allows, so that
// anything leaking into the signed-out read would show.
TEST_F(OmbrelSyncStateStore, SignedOutReadIsExactlyTheDefaultsWhateverIsStored) {
    ASSERT_TRUE(ensure_ombrel_sync_defaults(db()));
    ASSERT_TRUE(upsert_ombrel_device(db(), OmbrelDeviceRecord{"account.42", "device.phone.one", "Phone", "android",
                                                              std::nullopt, "paired", std::nullopt, std::nullopt}));
    auto stored = read_ombrel_sync_state(db()).value();
    stored.pairing_status = "paired";
    stored.last_sync_at = "2026-03-01T08:10:00Z";
    ASSERT_TRUE(save_ombrel_sync_state(db(), stored));
    // This confirms the starting point: an active device together with a last sync time reads as
    // sync_recent. Without it, the later match with the defaults could come from data that was
    // never stored.
    ASSERT_EQ(read_ombrel_sync_state(db()).value().pairing_status, "sync_recent");

    workspace_.sign_out();
    const auto signed_out = ombrel_sync_state_to_json(read_ombrel_sync_state(db()).value());
    auto defaults = ombrel_sync_state_to_json(default_ombrel_sync_state());
    // The two states were made at different moments, so the defaults take over both times from the
    // read and everything else must match exactly.
    defaults["updatedAt"] = signed_out["updatedAt"];
    defaults["orvelNodeMemory"]["updatedAt"] = signed_out["orvelNodeMemory"]["updatedAt"];
    EXPECT_EQ(signed_out, defaults);
    EXPECT_EQ(signed_out["domains"].size(), 8u);
    EXPECT_TRUE(read_ombrel_orvel_node_memory(db()).value().events.empty());
    EXPECT_TRUE(read_ombrel_export_receipts(db()).value().empty());
    EXPECT_TRUE(read_ombrel_imported_agents(db()).value().empty());

    // Writers refuse, before anything is written.
    const auto denied = std::string(kAccountAuthoritySignInRequired);
    // Most of these rows are empty, yet the answer is the sign-in error and not a complaint about
    // their contents. The account has to be looked at first for that to hold.
    EXPECT_EQ(save_ombrel_sync_state(db(), stored).error(), denied);
    EXPECT_EQ(upsert_ombrel_orvel_node_summary(db(), empty_orvel_node_memory()).error(), denied);
    EXPECT_EQ(insert_ombrel_export_receipt(db(), {}).error(), denied);
    EXPECT_EQ(upsert_ombrel_orvel_node_event(db(), {}).error(), denied);
    EXPECT_EQ(upsert_orvel_node_graph_node(db(), {}).error(), denied);
    EXPECT_EQ(insert_ombrel_sync_domain(db(), default_ombrel_sync_domains()[0], true).error(), denied);
    EXPECT_EQ(upsert_ombrel_device(db(), OmbrelDeviceRecord{"account.42", "device.two", "Two", "android"}).error(),
              denied);
}

// Outdated contract ids, routes and placeholder sentences are replaced while reading, and a value
// that is not recognised passes through as stored.
TEST_F(OmbrelSyncStateStore, EarlierContractsRoutesAndPlaceholderSentences) {
    struct Case {
        std::string_view pairing_status;
        bool active_device, last_sync;
        std::string_view contract, shown_contract, route, shown_route, sentence;
    };
    constexpr std::string_view kToday = "vaskerune.continuity.pairing.v1";
    constexpr std::string_view kRoute = "/android/sync-contract";
    // The match on contract and route is exact. "/sync/state" is replaced but "/sync/state/" is
    // kept, and an old contract id with a leading space is kept too, while empty or blank values
    // get today's. The sentence follows the derived pairing status and not the stored word: "
    // PAIRED " with no device gives the ready-to-pair sentence.
    const Case cases[] = {
        {"paired", true, false, "", kToday, "  ", kRoute, "Ombrel device paired. Waiting for the next sync payload."},
        {"pairing", false, false, "ombrel.companion.android_sync.v1", kToday, "/sync/state", kRoute,
         "Pairing session active. Scan the QR payload from Ombrel."},
        {"Pairing FAILED", true, true, "ombrel.desktop.continuation.v1", kToday, "/custom", "/custom",
         "Ombrel sync needs attention."},
        {"paired", true, true, "x.y", "x.y", "/sync/state/", "/sync/state/",
         "Ombrel state synced recently through the native ORVEL OS pairing service."},
        {" PAIRED ", false, false, " ombrel.desktop.continuation.v1", " ombrel.desktop.continuation.v1", kRoute, kRoute,
         "ORVEL OS is ready to pair with Ombrel from this desktop."},
    };
    for (const auto& c : cases) {
        // A device left over from the case before would turn "no active device" into "paired", so
        // the table is cleared each time round.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_devices"));
        if (c.active_device) {
            ASSERT_TRUE(upsert_ombrel_device(
                db(), OmbrelDeviceRecord{"account.42", "device.phone.one", "Phone", "android", std::nullopt, "active"}));
        }
        auto stored = default_ombrel_sync_state();
        stored.pairing_status = c.pairing_status;
        stored.contract_id = c.contract;
        stored.companion_route = c.route;
        if (c.last_sync) stored.last_sync_at = "2026-03-01T08:10:00Z";
        // The marker words are looked for anywhere in the sentence, so longer texts around them
        // are replaced as well.
        for (std::string_view placeholder : {"Sync staged", "not configured yet", "a placeholder"}) {
            stored.status = placeholder;
            ASSERT_TRUE(save_ombrel_sync_state(db(), stored));
            const auto shown = read_ombrel_sync_state(db()).value();
            EXPECT_EQ(shown.contract_id, c.shown_contract) << c.contract;
            EXPECT_EQ(shown.companion_route, c.shown_route) << c.route;
            EXPECT_EQ(shown.status, c.sentence) << c.pairing_status << " / " << placeholder;
        }
        // Only the exact lower-case words are placeholders.
        stored.status = "Sync Staged, Not Configured";
        ASSERT_TRUE(save_ombrel_sync_state(db(), stored));
        EXPECT_EQ(read_ombrel_sync_state(db()).value().status, "Sync Staged, Not Configured");
    }
    // The read never writes its corrections back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state WHERE contract_id = ' ombrel.desktop.continuation.v1'"), 1);
}

// The account has a single state row, and a second save must overwrite all of it.
TEST_F(OmbrelSyncStateStore, SavingTwiceKeepsOneRowWithTheSecondValues) {
    auto state = default_ombrel_sync_state();
    state.last_sync_at = "2026-03-01T08:10:00Z";
    ASSERT_TRUE(save_ombrel_sync_state(db(), state));
    // An unset time has to clear the column. If the save skipped unset members, the old sync time
    // would remain and the state would go on looking recently synced.
    state.last_sync_at.reset();
    state.sync_mode = "two_way";
    state.synced_receipt_count = 7;
    ASSERT_TRUE(save_ombrel_sync_state(db(), state));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_sync_state WHERE last_sync_at IS NULL AND sync_mode = 'two_way' "
                    "AND synced_receipt_count = 7 AND owner_account_ref = 'account.42'"),
              1);
}

// The account named in a device record is checked for form as well as for ownership, and the two
// failures have different messages.
TEST_F(OmbrelSyncStateStore, DeviceWritesBelongToTheSignedInAccount) {
    struct Case {
        std::string_view account;
        std::string_view error;
    };
    // "account.043" style spellings are not read as numbers: "account.042" is refused for its
    // leading zero although 42 is signed in, whereas "account.43" is well formed and fails as
    // another account.
    constexpr Case cases[] = {
        {"account.43", "account_authority_denied: request belongs to another account"},
        {"account.042", "account authority reference is not canonical"},
        {"", "account authority reference is not canonical"},
    };
    for (const auto& c : cases) {
        const auto written =
            upsert_ombrel_device(db(), OmbrelDeviceRecord{std::string(c.account), "device.x", "X", "android"});
        ASSERT_FALSE(written) << c.account;
        EXPECT_EQ(written.error(), c.error) << c.account;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_devices"), 0);

    // A revoked device stays revoked unless pairing writes it.
    const OmbrelDeviceRecord phone{"account.42", "device.phone.one", "Phone", "android", std::nullopt, "paired"};
    ASSERT_TRUE(upsert_ombrel_device(db(), phone));
    ASSERT_TRUE(db().run("UPDATE ombrel_devices SET status = ' Revoked '"));
    auto reported = phone;
    reported.label = "Phone renamed";
    // With keep, the other members are updated but a revoked status stays, down to its blanks and
    // capital letter. A device that merely reports in thus cannot bring itself back.
    ASSERT_TRUE(upsert_ombrel_device(db(), reported, RevokedDeviceStatus::keep));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_devices WHERE status = ' Revoked ' AND label = 'Phone renamed'"), 1);
    // Without the third argument the given status is written as it is, which is how pairing makes
    // a revoked device usable again.
    ASSERT_TRUE(upsert_ombrel_device(db(), phone));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_devices WHERE status = 'paired'"), 1);
}

// The same stored state is read several times while the device row, the last sync time and the
// status text change around it, to show which of them moves the derived values.
TEST_F(OmbrelSyncStateStore, SnapshotDerivesStatusAndReplacesEarlierTexts) {
    auto stored = default_ombrel_sync_state();
    stored.pairing_status = "PAIRED";
    stored.contract_id = "ombrel.desktop.continuation.v1";
    stored.companion_route = "/sync/state";
    stored.status = "Companion sync staged";
    ASSERT_TRUE(save_ombrel_sync_state(db(), stored));
    ASSERT_TRUE(upsert_ombrel_device(db(), OmbrelDeviceRecord{"account.42", "device.phone.one", "Phone", "android",
                                                              std::nullopt, " REVOKED ", "2026-03-01T08:00:00Z",
                                                              "2026-03-01T08:00:00Z", {{"apiLevel", 34}}}));
    auto state = read_ombrel_sync_state(db()).value();
    // The state says PAIRED, but its only device is revoked, so nothing active is left to support
    // it.
    EXPECT_EQ(state.pairing_status, "ready_to_pair");
    EXPECT_EQ(state.contract_id, "vaskerune.continuity.pairing.v1");
    EXPECT_EQ(state.companion_route, "/android/sync-contract");
    EXPECT_EQ(state.status, "ORVEL OS is ready to pair with Ombrel from this desktop.");
    // A revoked device still appears in the list; it just no longer counts towards pairing.
    ASSERT_EQ(state.paired_devices.size(), 1u);
    EXPECT_EQ(state.paired_devices[0].metadata["apiLevel"], 34);
    EXPECT_EQ(state.paired_devices[0].owner_account_ref, "account.42");

    // Plain SQL puts in metadata that does not parse. It must read as an empty object, so that one
    // damaged column does not fail the whole state.
    ASSERT_TRUE(db().run("UPDATE ombrel_devices SET status = 'active', metadata_json = 'not json'"));
    state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "paired");
    EXPECT_EQ(state.status, "Ombrel device paired. Waiting for the next sync payload.");
    EXPECT_EQ(state.paired_devices[0].metadata, nlohmann::json::object());

    // An active device plus this time moves the status from paired to sync_recent.
    stored.last_sync_at = "2026-03-01T08:10:00Z";
    stored.status = "Companion sync Staged";
    ASSERT_TRUE(save_ombrel_sync_state(db(), stored));
    state = read_ombrel_sync_state(db()).value();
    EXPECT_EQ(state.pairing_status, "sync_recent");
    EXPECT_EQ(state.status, "Companion sync Staged");  // the test is case-sensitive

    // Imported agents and export receipts, their stored JSON read leniently.
    ASSERT_TRUE(db().run("INSERT INTO ombrel_imported_agents (owner_account_ref, id, slug, name, runtime, role, "
                         "profile_json, runtime_json, receipts_json, updated_at) VALUES ('account.42', 'agent.one', "
                         "'one', 'One', 'quarn', 'helper', '{\"a\":1}', 'x', '[1]', '2026-03-01T08:00:00Z')"));
    // Of 21 receipts the read returns 20, newest first, so export.20 leads and export.0 drops out.
    // The seconds are padded to two digits to keep the text order of the times the same as their
    // real order; unpadded, 9 would sort after 20.
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(db().run("INSERT INTO ombrel_export_receipts (owner_account_ref, id, export_root, file_count, "
                             "agent_count, memory_event_count, redaction_policy, manifest_json, created_at) VALUES "
                             "('account.42', ?1, '/x', 1, 2, 3, 'strict', '{', ?2)",
                             fmt::format("export.{}", i), fmt::format("2026-03-01T08:00:{:02}Z", i)));
    state = read_ombrel_sync_state(db()).value();
    ASSERT_EQ(state.imported_agents.size(), 1u);
    EXPECT_EQ(state.imported_agents[0].profile["a"], 1);
    // The stored text 'x' is not JSON and becomes an empty object, while '[1]' does parse and
    // still gives an empty receipts list.
    EXPECT_EQ(state.imported_agents[0].runtime_state, nlohmann::json::object());
    EXPECT_TRUE(state.imported_agents[0].receipts.empty());
    ASSERT_EQ(state.export_receipts.size(), 20u);
    EXPECT_EQ(state.export_receipts[0].id, "export.20");
    EXPECT_EQ(state.export_receipts[0].manifest, nlohmann::json::object());

    // One stored domain hides all the defaults.
    ASSERT_TRUE(insert_ombrel_sync_domain(db(), {"memory", "Memory", "two_way", "pull_ready", "d"}, true));
    // The defaults were never ensured in this test, so the domain table was empty until now. The
    // eight built-in domains stand in only while no row is stored and are not merged with stored
    // ones.
    EXPECT_EQ(read_ombrel_sync_state(db()).value().domains.size(), 1u);
}

}  // namespace
}  // namespace orvel
