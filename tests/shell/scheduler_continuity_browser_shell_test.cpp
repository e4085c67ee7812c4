// Schedules and the phone through the orvel-os executable in its browser shell,
// signed in, with a phone paired over the LAN proxy: a schedule made here reaches
// the phone as a signed "schedules" event it verifies; a schedule the phone
// pushes is kept as blocked metadata of source "ombrel" (its enabled flag as the
// phone sent it: blocked, it never runs here); and a phone event that
// names a desktop schedule leaves that schedule's row exactly as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

// Watches one schedule from three sides: the app's JSON commands, the paired phone's pulls and
// pushes, and SQL on the workspace database. The order matters, since pairing follows sign-in and
// the phone can only pull a schedule that has been created. The id returned by create_schedule
// ties the parts together: it picks the event out of the stream, selects the row to compare, and
// is sent back in the phone's second push. Stored rows, more than the replies to the pushes,
// decide whether the phone's events were handled rightly.
constexpr std::string_view kSchedulesHandle = "schedules@example.test";
constexpr std::string_view kSchedulesPassword = "pw schedules-shell 3Kd";
// Has to agree with the id 61 given to add_account in SetUp, because the phone is built for this
// account and then paired with the app signed in to that one.
constexpr std::string_view kSchedulesAccount = "account.61";

// The filter is plain text, so renaming the fixture below without changing it here would leave the
// rerun with nothing to match.
TEST(ScheduleContinuityBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("ScheduleContinuityThroughTheApp.*");
}

class ScheduleContinuityThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({61, std::string(kSchedulesHandle), std::string(kSchedulesPassword), "schedules"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    // Gives a single value as text, which is why a count is compared with "2" further down.
    std::optional<std::string> stored(const std::string& sql) {
        return testing::stored_workspace_value(root_.path(), sql);
    }
    // Every column of a schedule's row, as SQL quotes it.
    std::optional<std::string> row_bytes(const std::string& id) {
        // Joining with || gives NULL as soon as one part is NULL; quote() turns NULL into the word
        // NULL and a blob into hex, so empty columns and ciphertext both stay comparable. The list
        // is written by hand: a column added to the table is not compared until it is added here.
        return stored("SELECT quote(schedule_id)||quote(owner_account_id)||quote(title)||quote(capability)||"
                      "quote(conversation_id)||quote(payload_ciphertext)||quote(rrule)||quote(time_zone)||"
                      "quote(enabled)||quote(state)||quote(source)||quote(origin_device_id)||quote(next_run_at)||"
                      "quote(last_run_at)||quote(missed_run_policy)||quote(revision)||quote(created_at)||"
                      "quote(updated_at) FROM scheduler_schedules WHERE schedule_id='" + id + "'");
    }

    testing::TempFolder root_{"schedule-continuity-shell"};
    testing::TempFolder fake_{"schedule-continuity-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ScheduleContinuityThroughTheApp, TheDesktopsScheduleReachesThePhoneAndThePhonesStaysMetadata) {
    // Locals are destroyed in reverse order, so the proxy outlives both the app and the phone.
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kSchedulesHandle, kSchedulesPassword))
        FAIL() << refused->dump() << app.standard_error();
    testing::LanPhone phone(std::string(kSchedulesAccount), "device.phone.schedules");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();

    const auto conversation = app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Digest"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const nlohmann::json input = {{"title", "Morning digest"},
                                  {"capability", "quarn.prompt"},
                                  {"conversationId", conversation["value"]["conversationId"]},
                                  {"prompt", "Summarise my inbox"},
                                  {"rrule", "FREQ=DAILY;BYHOUR=9"},
                                  {"timeZone", "Etc/UTC"},
                                  {"enabled", true}};
    const auto created = app.call({{"cmd", "create_schedule"}, {"args", {{"input", input}}}});
    ASSERT_EQ(created["ok"], true) << created.dump() << app.standard_error();
    const std::string schedule_id = created["value"]["scheduleId"];

    // The phone pulls the installation's schedules stream and checks the event.
    const auto device = stored("SELECT device_id FROM ombrel_installation_identity");
    ASSERT_TRUE(device);
    // The name ends in the first 24 of the 64 hex digits of the device id's SHA-256. It is worked
    // out here from the stored id, so a change in how the app names the stream shows up as an
    // event that never arrives.
    const std::string stream = "stream.orvel.schedules." + sha256_hex(*device).substr(0, 24);
    nlohmann::json upserted;
    // The callback sees other events too and passes over them; it answers true once the one for
    // this schedule has been kept in upserted.
    const auto served = phone.pull_stream_until(stream, [&](const nlohmann::json& event) {
        if (event["entityId"] == schedule_id) upserted = event;
        return !upserted.is_null();
    }, testing::kPatience);
    // Null here means the wait ended without the event.
    ASSERT_TRUE(upserted.is_object()) << served.dump() << app.standard_error();
    const auto verified = phone.verify_events(served);
    EXPECT_EQ(verified["ok"], true) << verified.dump();
    EXPECT_EQ(upserted["payload"]["domain"], "schedules");
    EXPECT_EQ(upserted["payload"]["eventType"], "schedule.upserted");
    EXPECT_EQ(upserted["payload"]["data"]["scheduleId"], schedule_id);
    EXPECT_EQ(upserted["payload"]["data"]["title"], "Morning digest");
    EXPECT_EQ(upserted["origin"]["product"], "orvel");
    // The same device id that the stream name was derived from, so the event and its stream point
    // to one installation.
    EXPECT_EQ(upserted["origin"]["deviceId"], *device);

    // The phone's own schedule, and its event naming the desktop's.
    const auto before = row_bytes(schedule_id);
    // Taken before either push, so the later comparison covers both. Without this check two empty
    // optionals would compare equal and a missing row would pass.
    ASSERT_TRUE(before);
    const nlohmann::json phone_schedule = {
        {"entityId", "schedule.phone.one"},
        {"domain", "schedules"},
        {"eventType", "schedule.upserted"},
        {"data",
         {{"scheduleId", "schedule.phone.one"}, {"title", "Phone reminder"}, {"rrule", "FREQ=DAILY;BYHOUR=7"},
          {"timeZone", "Etc/UTC"}, {"enabled", true}}}};
    // Title and rule both differ from the desktop's, so applying the event would show in the row.
    const nlohmann::json naming_desktop = {
        {"entityId", schedule_id},
        {"domain", "schedules"},
        {"eventType", "schedule.upserted"},
        {"revision", 5},
        {"data",
         {{"scheduleId", schedule_id}, {"title", "Taken over"}, {"rrule", "FREQ=MINUTELY"}, {"timeZone", "Etc/UTC"},
          {"enabled", true}}}};
    const auto pushed = phone.push("push.schedule.phone", nlohmann::json::array({phone_schedule}));
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app.standard_error();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 1u) << pushed.body.dump();
    // IFNULL keeps a missing next run from turning the whole joined text into NULL. The stored
    // title is the placeholder, not "Phone reminder", and enabled stays 1 although the state is
    // blocked.
    EXPECT_EQ(stored("SELECT state||'|'||source||'|'||enabled||'|'||capability||'|'||title||'|'||IFNULL(next_run_at,'none') "
                     "FROM scheduler_schedules WHERE schedule_id='schedule.phone.one'"),
              "blocked|ombrel|1|continuity.metadata-only|[protected]|none");

    const auto takeover = phone.push("push.schedule.takeover", nlohmann::json::array({naming_desktop}));
    // Status 0 is taken as no answer at all. Any real status will do, because what counts is the
    // row checked next.
    EXPECT_NE(takeover.status, 0) << takeover.body.dump();
    EXPECT_EQ(row_bytes(schedule_id), before) << takeover.body.dump();
    // The desktop's schedule and the phone's own; a third row would mean the second push had been
    // stored beside the original.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM scheduler_schedules"), "2");

    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

}  // namespace
}  // namespace orvel
