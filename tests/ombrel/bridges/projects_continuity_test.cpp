// This desktop's projects as signed "projects" events, and pushed project
// events applied to the projects table.
#include "ombrel/bridges/projects_continuity_bridge.h"

#include <gtest/gtest.h>

#include "agents_continuity_fixture.h"
#include "ombrel/device_server/continuity_streams.h"

namespace orvel {
namespace {

// Fixture for both directions: a test writes table rows with project(), signs them with
// materialize() and reads the resulting events with projects_stream(). Pushed events go the other
// way, through push_agents() and the import.
class ProjectsContinuity : public testing::AgentsContinuityWorkspace {
protected:
    // A project row; `device` empty: none; "own": this installation's device.
    void project(const std::string& id, const std::string& name, std::int64_t revision, const std::string& updated_at,
                 std::optional<std::string> goal = std::nullopt, bool tombstone = false,
                 std::string device = "own", std::string status = "active") {
        // Asking for "own" calls identity(), which makes the installation identity if there is
        // none yet. A test that needs a desktop without one has to pass an empty device, which is
        // stored as NULL.
        std::optional<std::string> source;
        if (device == "own") source = identity().device_id;
        else if (!device.empty()) source = device;
        // A second call with the same id replaces the whole row, so arguments left out fall back
        // to their defaults, such as a NULL goal. The ASSERT ends only this helper; the calling
        // test goes on after a failed insert.
        ASSERT_TRUE(db().run("INSERT OR REPLACE INTO projects (id, name, kind, goal_md, status, owner_account_ref, "
                             "revision, source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'local', ?3, ?4, "
                             "'account.42', ?5, ?6, ?7, ?8)",
                             id, name, goal, status, revision, source, tombstone ? 1 : 0, updated_at)
                        .has_value());
    }
    // Takes the account authority afresh on each call, so somebody must be signed in. The value is
    // the number of events appended by this run, not the size of the stream.
    Result<std::int64_t> materialize() {
        return materialize_project_continuity_events(db(), data_keys_, signing_keys_,
                                                     capture_account_authority(db()).value(), clock_);
    }
    std::vector<ContinuityEventEnvelope> projects_stream() { return stream_events("stream.projects."); }
};

TEST_F(ProjectsContinuity, EventIdsAndTheEnvelopeOfEachRowState) {
    struct Case {
        ProjectContinuityRow row;
        const char* event_id;
    };
    // The three rows differ only in revision and tombstone. The ids are written out rather than
    // computed, so a changed derivation fails here instead of agreeing with itself.
    const Case cases[] = {
        {{"proj-1", "", "active", std::nullopt, 0, false, "2026-01-02T03:04:05Z", std::nullopt},
         "event.orvel.project.9aaf5bbb3811de0c0e75fa63"},
        {{"proj-1", "", "active", std::nullopt, -5, false, "2026-01-02T03:04:05Z", std::nullopt},
         "event.orvel.project.38e297cad703e210f77939af"},
        {{"proj-1", "", "active", std::nullopt, 3, true, "2026-01-02T03:04:05Z", std::nullopt},
         "event.orvel.project.01ffda5f9b6822cf7a7a4a52"},
    };
    for (const auto& c : cases) EXPECT_EQ(project_continuity_event_id(c.row), c.event_id) << c.row.revision;

    // 250 characters of two bytes each, 500 bytes in all, so that a limit counted in bytes gives a
    // different title from one counted in characters.
    const std::string umlauts250 = [] {
        std::string text;
        for (int i = 0; i < 250; ++i) text += "\xc3\xa4";
        return text;
    }();
    // Between them the rows cover padding around name and goal, revisions below 1, texts over the
    // limits, and a tombstone whose goal is only spaces.
    project("proj-1", "  First  ", 0, "2026-01-02T03:04:05Z", std::string("  Ship it  "));
    project("proj-2", umlauts250, -5, "2026-01-02T03:04:06Z", std::string(1200, 'g'));
    project("proj-3", "Gone", 3, "2026-01-02T03:04:07Z", std::string("   "), true);
    ASSERT_EQ(materialize().value(), 3);
    const auto id = identity();
    const auto events = projects_stream();
    ASSERT_EQ(events.size(), 3u);
    // The same id as the first case above, although that one had no title and no goal: neither
    // goes into the id.
    EXPECT_EQ(events[0].event_id, "event.orvel.project.9aaf5bbb3811de0c0e75fa63");
    EXPECT_EQ(events[0].stream_id, "stream.projects.account.42." + id.device_id);
    // Event revisions start at 1, so a row's 0 and -5 both become 1 while 3 stays 3. The event id
    // still uses the row's own number, which is why 0 and -5 gave different ids above.
    EXPECT_EQ(events[0].revision, 1);
    // The clock is the row's updated_at with counter 0 and this device's id, not the time of the
    // export.
    EXPECT_EQ(events[0].hlc, (ContinuityHlc{"2026-01-02T03:04:05Z", 0, id.device_id}));
    EXPECT_EQ(events[0].correlation_id, "proj-1");
    EXPECT_EQ(events[0].causation_id, events[0].event_id);
    EXPECT_EQ(events[0].payload.event_type, "project.upserted");
    // The whole object is compared, so an extra key fails as well as a missing one.
    EXPECT_EQ(events[0].payload.data, (nlohmann::json{{"itemId", "proj-1"},
                                                      {"projectId", "proj-1"},
                                                      {"title", "First"},
                                                      {"status", "active"},
                                                      {"ownerAgentId", "quarn"},
                                                      {"summary", "Ship it"}}));
    EXPECT_EQ(events[0].stream_sequence, 1);
    // The first event of a stream has no predecessor; each later one carries the content hash of
    // the event before it.
    EXPECT_EQ(events[0].integrity.previous_event_hash, std::nullopt);
    // Title and status are left empty here and the id still matches, so the status does not enter
    // it either.
    EXPECT_EQ(events[1].event_id, project_continuity_event_id({"proj-2", "", "", {}, -5, false, "2026-01-02T03:04:06Z", {}}));
    EXPECT_EQ(events[1].revision, 1);
    EXPECT_EQ(events[1].hlc.counter, 0);
    EXPECT_EQ(events[1].payload.data["title"], umlauts250.substr(0, 400));  // 200 characters of two bytes
    EXPECT_EQ(events[1].payload.data["summary"], std::string(1000, 'g'));
    EXPECT_EQ(events[1].stream_sequence, 2);
    EXPECT_EQ(events[1].integrity.previous_event_hash, std::optional(events[0].integrity.content_hash));
    EXPECT_EQ(events[2].event_id, project_continuity_event_id({"proj-3", "", "", {}, 3, true, "2026-01-02T03:04:07Z", {}}));
    EXPECT_EQ(events[2].payload.event_type, "project.tombstoned");
    EXPECT_TRUE(events[2].tombstone);
    EXPECT_EQ(events[2].revision, 3);
    // A goal that trims to nothing leaves the key out altogether, rather than sending an empty
    // summary.
    EXPECT_FALSE(events[2].payload.data.contains("summary"));
    EXPECT_EQ(events[2].payload.data["title"], "Gone");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE received_at = occurred_at"), 3);
    // The export's own projection leaves the rows it read whole: the events' titles
    // and summaries are cut and trimmed, the projects are not.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT name || '|' || goal_md || '|' || revision FROM projects WHERE id = "
                                             "'proj-1'")
                  .value(),
              "  First  |  Ship it  |0");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT name FROM projects WHERE id = 'proj-2'").value(), umlauts250);
    EXPECT_EQ(count("SELECT length(goal_md) FROM projects WHERE id = 'proj-2'"), 1200);
    EXPECT_EQ(count("SELECT revision FROM projects WHERE id = 'proj-2'"), -5);

    // Each event goes through JSON text and back, so the signature is checked on what a reader of
    // the served text would get, not on the objects in memory.
    nlohmann::json served = nlohmann::json::array();
    for (const auto& event : events)
        served.push_back(nlohmann::json::parse(ContinuityEventEnvelope_to_json_value(event).dump()));
    const auto verified =
        testing::phone("verify-events", {{"desktopKey", {{"value", id.public_key.value}}}, {"events", served}});
    EXPECT_TRUE(verified["ok"].get<bool>()) << verified.dump();

    // Unchanged: nothing. A name alone changed: nothing. A new revision: one, chained.
    EXPECT_EQ(materialize().value(), 0);
    // Revision, updated_at and tombstone stay as they were, so the event id is the same and
    // nothing is appended, although the goal is dropped here along with the new name.
    project("proj-1", "Renamed", 0, "2026-01-02T03:04:05Z");
    EXPECT_EQ(materialize().value(), 0);
    project("proj-1", "Renamed", 1, "2026-01-03T00:00:00Z");
    EXPECT_EQ(materialize().value(), 1);
    const auto after = projects_stream();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].stream_sequence, 4);
    // The chain goes on from an event stored by an earlier run, so the export has to find the
    // stream's last event before it signs.
    EXPECT_EQ(after[3].integrity.previous_event_hash, std::optional(after[2].integrity.content_hash));
}

TEST_F(ProjectsContinuity, NothingOfThisDeviceSignsNothing) {
    // No installation identity yet: nothing, and none made.
    project("proj-1", "Mine?", 1, "2026-01-02T03:04:05Z", std::nullopt, false, "");
    EXPECT_EQ(materialize().value(), 0);
    EXPECT_FALSE(read_installation_identity(db()).value().has_value());
    // An identity, but only rows of no device or of another one, even broken ones.
    identity();
    project("proj-2", "   ", 1, "2026-01-02T03:04:05Z", std::nullopt, false, "device.phone.one", "Not A Status");
    project("Bad", "Theirs", 1, "2026-01-02T03:04:05Z", std::nullopt, false, "device.phone.one");
    // The optional lets the result be declared before the lambda that fills it and read after it.
    std::optional<Result<std::int64_t>> run;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(begun_during([&] { run = materialize(); }).empty());
    // An own row with a blank name or such a status would be reported here. Silence shows that
    // rows of other devices are left out before they are validated.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run->value(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
}

TEST_F(ProjectsContinuity, ARowTheExportCannotCarryIsSkippedAndNamedTheOthersGo) {
    struct Case {
        const char* id;
        const char* name;
        const char* status;
        const char* stderr_line;  // empty: exported
    };
    // Good rows stand first and last, so a bad one in between must not end the run. An id that
    // fails validation is not printed; the message has a fixed text in its place.
    const Case cases[] = {
        {"proj-ok", "Fine", "active", ""},
        {"proj-blank", " \t ", "active",
         "project continuity export skipped project proj-blank: Project title is required for continuity export.\n"},
        {"Proj-caps", "Caps", "active",
         "project continuity export skipped project (an invalid id): Continuity projectId is not a contract "
         "identifier\n"},
        {"pr", "Short", "active",
         "project continuity export skipped project (an invalid id): Continuity projectId is not a contract "
         "identifier\n"},
        {"proj-status", "Odd status", "Done!",
         "project continuity export skipped project proj-status: Project status must be 2-41 lowercase letters, "
         "digits, dots, underscores, or dashes.\n"},
        {"proj-tail", "Also fine", "in-review", ""},
    };
    // Gives the rows ascending times from 03:00 to 03:05, the order expected of the exported ids
    // below. The minute has a single digit, so this holds for at most ten cases.
    int minute = 0;
    for (const auto& c : cases)
        project(c.id, c.name, 1, "2026-01-02T03:0" + std::to_string(minute++) + ":00Z", std::nullopt, false, "own",
                c.status);
    ::testing::internal::CaptureStderr();
    // The capture is closed before the first ASSERT, since leaving the test with it open would
    // break the next capture.
    const auto appended = materialize();
    const auto stderr_text = ::testing::internal::GetCapturedStderr();
    // A skipped row is not an error of the run: the result still holds the count of those that
    // went.
    ASSERT_TRUE(appended.has_value()) << appended.error();
    EXPECT_EQ(*appended, 2);
    std::vector<std::string> exported;
    for (const auto& event : projects_stream()) exported.push_back(event.entity_id);
    EXPECT_EQ(exported, (std::vector<std::string>{"proj-ok", "proj-tail"}));
    for (const auto& c : cases)
        if (*c.stderr_line) {
            EXPECT_NE(stderr_text.find(c.stderr_line), std::string::npos) << c.id << ": " << stderr_text;
        }

    // The first character must be a lowercase letter: "9a" fails although digits are allowed
    // later, as in "a.b_c-9".
    const std::pair<const char*, bool> statuses[] = {{"ab", true}, {"a", false}, {"a.b_c-9", true},
                                                     {"9a", false}, {"aB", false}, {"", false}};
    for (const auto& [status, valid] : statuses)
        EXPECT_EQ(validate_project_status(status).has_value(), valid) << status;
    // Both sides of the upper limit: 41 characters pass, 42 do not.
    EXPECT_EQ(validate_project_status(std::string(41, 'a')).has_value(), true);
    EXPECT_EQ(validate_project_status(std::string(42, 'a')).has_value(), false);
    // The leading zero makes the account reference non-canonical; in the next check the capital
    // letter makes the device part invalid.
    EXPECT_EQ(derive_projects_continuity_stream_id("account.07", "device.one").error(),
              "account authority reference is not canonical");
    EXPECT_EQ(derive_projects_continuity_stream_id("account.42", "Device").error(),
              "Continuity projectsStreamId is not a contract identifier");
}

TEST_F(ProjectsContinuity, PushedProjectsApplyForTheSignedInAccountOnly) {
    // Captured once and used for every import below, up to the sign-out that ends its validity.
    const auto captured = capture_account_authority(db()).value();
    // No projects among them: the authority checked, nothing applied.
    EXPECT_TRUE(import_project_continuity_events(db(), {}, captured).has_value());
    auto accepted = push_agents({phone_event("project.phone.1", "project.upserted",
                                             {{"projectId", "project.phone.1"}, {"title", " From the phone "},
                                              {"status", "active"}},
                                             2, "projects")})
                        .value();
    ASSERT_TRUE(import_project_continuity_events(db(), accepted, captured).has_value());
    // The title is trimmed on the way in, and the row keeps the phone as its source device and the
    // event's revision 2.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT name || '|' || source_device_id || '|' || revision FROM projects "
                                             "WHERE id = 'project.phone.1'")
                  .value(),
              "From the phone|device.phone.one|2");
    // A project from the phone is never sent back.
    identity();
    // The identity has to exist first: without one the export returns 0 for any row, and this
    // would prove nothing about the phone's project.
    EXPECT_EQ(materialize().value(), 0);

    auto foreign = accepted;
    foreign[0].origin.account_ref = "account.7";
    foreign[0].payload.data["title"] = "Hijacked";
    EXPECT_EQ(import_project_continuity_events(db(), foreign, captured).error(),
              "account_authority_denied: request belongs to another account");
    // The refused event carried the same project id with another title, so an unchanged name shows
    // that nothing was written before the refusal.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT name FROM projects WHERE id = 'project.phone.1'").value(),
              "From the phone");

    // Two phone edits of one revision: the one the projection chose stays, the
    // other (an earlier clock) is not applied over it.
    const auto edit = [&](const char* title) {
        // Both edits share id and revision 3. Only the title and the time taken from phone_time_
        // differ, so that must be set before each call.
        return push_agents({phone_event("project.phone.2", "project.upserted",
                                        {{"projectId", "project.phone.2"}, {"title", title}, {"status", "active"}}, 3,
                                        "projects")})
            .value();
    };
    // The later edit, 07:59:30, arrives first and the earlier one, 07:59:10, second. If the last
    // arrival won, the name would end as "Earlier edit".
    phone_time_ = "2026-03-01T07:59:30Z";
    ASSERT_TRUE(import_project_continuity_events(db(), edit("Later edit"), captured).has_value());
    phone_time_ = "2026-03-01T07:59:10Z";
    ASSERT_TRUE(import_project_continuity_events(db(), edit("Earlier edit"), captured).has_value());
    EXPECT_EQ(db().query_scalar<std::string>("SELECT name FROM projects WHERE id = 'project.phone.2'").value(),
              "Later edit");

    workspace_.sign_out();
    // The same empty list succeeded at the start, so the authority is checked even when there is
    // nothing to apply.
    EXPECT_FALSE(import_project_continuity_events(db(), {}, captured).has_value());
}

TEST_F(ProjectsContinuity, TheDoorbellStepUsesTheProcessCredentialStore) {
    // The step below is given no key stores, unlike materialize(), so the data keys have to be in
    // the workspace's credentials before it runs.
    workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    project("proj-1", "First", 1, "2026-01-02T03:04:05Z");
    // The first value() unwraps the read, the second the authority itself, which is there only
    // while an account is signed in.
    const auto authority = read_current_account_authority(db()).value().value();
    ASSERT_TRUE(projects_materialiser()(db(), authority).has_value());
    EXPECT_EQ(projects_stream().size(), 1u);
}

}  // namespace
}  // namespace orvel
