/*
 * The snapshot command is sent through the dispatcher twice: first with no managed worker state,
 * which must be refused by name, then with a state whose workspace has no signed-in account, which
 * must still get a reply.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/temp_folder.h"
#include "scheduler/scheduler_worker_state.h"

namespace orvel {
namespace {

TEST(SchedulerSnapshotCommand, AnswersThroughTheDispatcher) {
    testing::CommandHarness harness;
    EXPECT_EQ(testing::rejection_text(harness.call("read_scheduler_snapshot")),
              "state not managed for field `state` on command `read_scheduler_snapshot`. You must call "
              "`.manage()` before using this command");

    // A workspace where nobody ever signed in answers the hidden form.
    testing::TempFolder folder("orvel-scheduler-command");
    std::filesystem::create_directories(folder.path() / "system");
    auto state = std::make_shared<SchedulerWorkerState>(folder.path());
    state->environment.credentials = std::make_shared<platform::MemoryCredentialStore>();
    // Memory access is granted here, so the quarantined answer below comes from the missing
    // account and not from a refusal.
    state->environment.authorize_memory = [](std::string_view) -> Status { return {}; };
    harness.states.manage(state);
    const auto reply = harness.call("read_scheduler_snapshot");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto shown = nlohmann::json::parse(reply.json);
    EXPECT_EQ(shown["activeAccount"], false);
    EXPECT_EQ(shown["workerStatus"], "quarantined");
    // Checked on the raw text because the parsed object sorts its keys and would hide the member
    // order.
    EXPECT_TRUE(reply.json.starts_with(R"({"installedRuntime":true,"activeAccount":false,)")) << reply.json;
    EXPECT_EQ(shown["blockedCapabilities"].size(), 4u);
}

}  // namespace
}  // namespace orvel
