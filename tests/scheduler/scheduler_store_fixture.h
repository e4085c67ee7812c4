/*
 * Gives a test a migrated database in its own temporary folder and short helpers to fill and query
 * it. SetUp opens the database and adds the scheduler tables; input() then describes a valid daily
 * schedule for account 42, and create() saves it with the fixture's keys and clock.
 */
#pragma once
// A workspace database with the scheduler tables, an in-memory keyring behind
// the continuity data key and a clock the test sets.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/time.h"
#include "fixtures/temp_folder.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"
#include "scheduler/schedule_store.h"
#include "scheduler/scheduler_schema.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

inline std::chrono::system_clock::time_point utc(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parse_rfc3339(text));
}

class SchedulerStoreTest : public ::testing::Test {
protected:
    // The ASSERT lines end SetUp early, and GoogleTest then skips the test body, so no test runs
    // on an unopened database.
    void SetUp() override {
        std::filesystem::create_directories(folder.path() / "system");
        auto opened = open_workspace_db(folder.path());
        ASSERT_TRUE(opened) << opened.error();
        db = std::move(*opened);
        ASSERT_TRUE(init_scheduler_schema(db));
    }

    DesktopScheduleInput input(std::string title = "Morning digest", std::string prompt = "Summarise my inbox") {
        return DesktopScheduleInput{42, "device.desk", std::move(title), std::string(kQuarnPromptCapability),
                                    "conversation.orvel.a", std::move(prompt), "FREQ=DAILY;BYHOUR=9", "Etc/UTC", true};
    }

    StoredSchedule create(const DesktopScheduleInput& given) {
        auto saved = save_desktop_schedule(db, keys, clock, std::nullopt, given);
        EXPECT_TRUE(saved) << saved.error();
        // A failed save is reported above and answered with an empty schedule, so the error result
        // is not dereferenced.
        return saved ? *saved : StoredSchedule{};
    }
    StoredSchedule create() { return create(input()); }

    std::int64_t count(std::string_view sql) { return *db.query_scalar<std::int64_t>(sql); }
    std::string text(std::string_view sql, std::string_view id) { return *db.query_scalar<std::string>(sql, id); }

    // Members are destroyed in reverse order, so the database closes before its folder goes. The
    // credentials must likewise stay above the keys, which are built from them.
    TempFolder folder{"orvel-scheduler"};
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore keys{credentials, true};
    FixedClock clock{utc("2026-12-15T10:00:00Z")};
};

}  // namespace orvel::testing
