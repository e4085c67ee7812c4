/*
 * Gives the voice tests a fixture that opens a workspace database under a temporary folder, opens
 * further connections to it on request and counts rows in a table, plus a helper that builds UTC
 * instants.
 */
#pragma once
// A workspace database of the test's own, in a fresh folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures/temp_folder.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

class VoiceDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database file lives in this subfolder, so it is made before the open.
        std::filesystem::create_directories(folder_.path() / "system");
        auto opened = open_workspace_db(folder_.path());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db_ = std::move(*opened);
    }
    WorkspaceDatabase open_again() { return std::move(open_workspace_db(folder_.path()).value()); }
    std::int64_t count(std::string_view table) {
        return db_.query_scalar<std::int64_t>("SELECT count(*) FROM " + std::string(table)).value();
    }

    // Members are destroyed in reverse order, so the database goes before the folder that holds
    // it.
    TempFolder folder_{"orvel-voice"};
    WorkspaceDatabase db_;
};

// UTC calendar time, whole seconds.
inline std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour = 0,
                                                 int minute = 0, int second = 0) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace orvel::testing
