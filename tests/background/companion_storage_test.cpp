/*
 * Runs the companion's settings and activity queries against a real database, with a new
 * CompanionWorkspace in each test. A device's settings row comes into being when a startup is
 * recorded; saves only change an existing row, so the working order is record, save, read.
 * Activity rows are kept per account and device and appear with the first signal. Where a state
 * cannot be reached through the functions, the tests write it with raw SQL, and they drop tables
 * to force the failure paths.
 */
#include <gtest/gtest.h>

#include "background/background_test_support.h"
#include "background/storage/background_companion_settings.h"
#include "workspace/background_companion_tables.h"

namespace orvel {
namespace {

using testing::CompanionWorkspace;

// The settings row is keyed by device id: the first startup inserts it with all flags off, the
// second finds it and only counts up, from 1 to 2.
TEST(CompanionStorage, FirstStartCreatesTheRowAndLaterStartsKeepTheFlags) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    auto first = record_background_companion_startup(db, "device-a").value();
    EXPECT_FALSE(first.close_to_tray);
    EXPECT_FALSE(first.launch_at_login_desired);
    EXPECT_FALSE(first.notifications_enabled);
    EXPECT_EQ(first.start_count, 1);
    // Both times agree on a first start. Twenty characters is the length of
    // "2026-01-01T00:00:00Z", so the text has whole seconds and no fraction.
    EXPECT_EQ(first.last_started_at, first.updated_at);
    EXPECT_EQ(first.updated_at.size(), 20u);

    // launch_at_login_desired stays false on purpose in the saved data, so a mix-up between the
    // flag columns would show in the second read.
    first.close_to_tray = true;
    first.notifications_enabled = true;
    first.last_error = "earlier";
    ASSERT_TRUE(save_background_companion_settings(db, first));
    auto second = record_background_companion_startup(db, "device-a").value();
    EXPECT_EQ(second.start_count, 2);
    EXPECT_TRUE(second.close_to_tray);
    EXPECT_FALSE(second.launch_at_login_desired);
    EXPECT_TRUE(second.notifications_enabled);
    // A new start does not clear the error left by an earlier run.
    EXPECT_EQ(second.last_error, "earlier");
}

TEST(CompanionStorage, SavingWithoutARowChangesNothingAndReadingOneFails) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    BackgroundCompanionSettings settings;
    settings.device_id = "nobody";
    settings.close_to_tray = true;
    settings.updated_at = "2026-01-01T00:00:00Z";
    // An update that matches no row still counts as success, and the count of 0 shows that no row
    // was inserted. A caller that needs the values stored must record a startup first; only the
    // read reports that the row is absent.
    EXPECT_TRUE(save_background_companion_settings(db, settings));
    EXPECT_EQ(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM desktop_background_companion").value(), 0);
    EXPECT_EQ(read_background_companion_settings(db, "nobody").error(),
              "Desktop companion settings were not initialized for this device.");
}

TEST(CompanionStorage, AnyNonZeroFlagReadsTrue) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    ASSERT_TRUE(record_background_companion_startup(db, "device-a"));
    // The flags are integers in the table, and 2 and -1 must both read as true. A comparison with
    // 1 would turn them off.
    ASSERT_TRUE(db.execute("UPDATE desktop_background_companion SET close_to_tray = 2, notifications_enabled = -1"));
    auto settings = read_background_companion_settings(db, "device-a").value();
    EXPECT_TRUE(settings.close_to_tray);
    EXPECT_TRUE(settings.notifications_enabled);
    EXPECT_FALSE(settings.launch_at_login_desired);
}

TEST(CompanionStorage, FailuresGiveTheFixedTexts) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    // With both tables gone, the statements behind all five calls fail. The whole text is
    // compared, so a database message appended to it would break the test.
    ASSERT_TRUE(db.execute("DROP TABLE desktop_background_companion; DROP TABLE desktop_background_account_activity"));
    EXPECT_EQ(record_background_companion_startup(db, "d").error(), "Unable to record desktop companion startup.");
    EXPECT_EQ(read_background_companion_settings(db, "d").error(), "Unable to read desktop companion settings.");
    BackgroundCompanionSettings settings;
    settings.device_id = "d";
    EXPECT_EQ(save_background_companion_settings(db, settings).error(), "Unable to save desktop companion settings.");
    EXPECT_EQ(read_background_account_activity(db, "account.1", "d").error(),
              "Unable to read desktop companion account activity.");
    EXPECT_EQ(record_background_signal_status(db, "account.1", "d", true, std::nullopt).error(),
              "Unable to record desktop companion signal status.");
}

TEST(CompanionStorage, SignalsMoveTheNotificationTimeOnlyWhenNotifiedAndReplaceTheError) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    // Unlike the settings, an activity without a row is no error: the read gives a
    // default-constructed value.
    EXPECT_EQ(read_background_account_activity(db, "account.1", "d").value(), BackgroundAccountActivity{});

    auto unnotified = record_background_signal_status(db, "account.1", "d", false, std::nullopt).value();
    EXPECT_TRUE(unnotified.last_continuity_signal_at);
    EXPECT_FALSE(unnotified.last_notification_at);

    // Moving both times back to 2020 makes a later write visible; two signals recorded within one
    // test could otherwise carry the same time.
    ASSERT_TRUE(db.execute("UPDATE desktop_background_account_activity SET last_continuity_signal_at = "
                           "'2020-01-01T00:00:00Z', last_notification_at = '2020-01-01T00:00:00Z'"));
    // An unsuccessful notification still counts as a signal: the signal time moves on, the
    // notification time keeps its 2020 value and the error is stored.
    auto failed = record_background_signal_status(db, "account.1", "d", false, kNotificationNotDisplayed).value();
    EXPECT_EQ(failed.last_notification_at, "2020-01-01T00:00:00Z");
    EXPECT_NE(failed.last_continuity_signal_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(failed.last_error, std::string(kNotificationNotDisplayed));

    // With the notified flag set, both columns get the same time. Passing no error clears the
    // stored one instead of keeping it.
    auto notified = record_background_signal_status(db, "account.1", "d", true, std::nullopt).value();
    EXPECT_EQ(notified.last_notification_at, notified.last_continuity_signal_at);
    EXPECT_FALSE(notified.last_error);
    // Another device of the same account has its own row.
    EXPECT_EQ(read_background_account_activity(db, "account.1", "other").value(), BackgroundAccountActivity{});
}

TEST(CompanionStorage, CountsReadEachFigureOnItsOwn) {
    CompanionWorkspace workspace;
    auto& db = workspace.db();
    // The trusted devices table is dropped and not created again, so its figure falls back to 0
    // while the other two are still read. Of the four receipts only the first matches account,
    // kind and status, which gives 1. The latest ledger time for account.1 is in March 2026; the
    // 2027 row belongs to account.2.
    ASSERT_TRUE(db.execute(R"sql(
DROP TABLE IF EXISTS ombrel_trusted_devices;
DROP TABLE IF EXISTS ombrel_continuity_receipts;
DROP TABLE IF EXISTS ombrel_continuity_ledger;
CREATE TABLE ombrel_continuity_receipts (owner_account_ref TEXT, kind TEXT, status TEXT);
CREATE TABLE ombrel_continuity_ledger (owner_account_ref TEXT, occurred_at TEXT);
INSERT INTO ombrel_continuity_receipts VALUES ('account.1', 'desktop-outbox', 'pending'),
  ('account.1', 'desktop-outbox', 'delivered'), ('account.1', 'other', 'pending'), ('account.2', 'desktop-outbox', 'pending');
INSERT INTO ombrel_continuity_ledger VALUES ('account.1', '2026-01-02T00:00:00Z'), ('account.1', '2026-03-04T00:00:00Z'),
  ('account.2', '2027-01-01T00:00:00Z');
)sql"));
    auto counts = read_continuity_activity_counts(db, "account.1");
    EXPECT_EQ(counts.trusted_device_count, 0);
    EXPECT_EQ(counts.pending_outbound_count, 1);
    EXPECT_EQ(counts.last_continuity_event_at, "2026-03-04T00:00:00Z");
    // An account without ledger rows gets no time at all.
    EXPECT_FALSE(read_continuity_activity_counts(db, "account.3").last_continuity_event_at);

    // Four device rows give a count of 2: the third is trusted but has a revocation time, and the
    // fourth is still pending.
    ASSERT_TRUE(db.execute(R"sql(
DROP TABLE IF EXISTS ombrel_session_requests;
DROP TABLE IF EXISTS ombrel_device_sessions;
DROP TABLE IF EXISTS ombrel_trusted_devices;
CREATE TABLE ombrel_trusted_devices (owner_account_ref TEXT, state TEXT, revoked_at TEXT);
INSERT INTO ombrel_trusted_devices VALUES ('account.1', 'trusted', NULL), ('account.1', 'trusted', NULL),
  ('account.1', 'trusted', '2026-01-01T00:00:00Z'), ('account.1', 'pending', NULL);
)sql"));
    EXPECT_EQ(read_continuity_activity_counts(db, "account.1").trusted_device_count, 2);
}

}  // namespace
}  // namespace orvel
