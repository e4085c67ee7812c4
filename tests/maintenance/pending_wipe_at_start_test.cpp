/*
 * Runs the startup setup in-process against a workspace path that is a symbolic link, with a
 * confirmed wipe pending. Both tests start the app once to create the database, ask for the wipe
 * through the command harness, and start again to see what the start does with the request. The
 * link path reaches the code through an environment variable, and an in-memory credential store
 * stands in for the platform's. Both are scoped objects, so they have to live as long as the
 * starts that depend on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/setup_hook.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "maintenance/wipe_everything.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Emitted events are dropped and no window is ever reported as present, so the setup can run
// without a desktop.
class QuietShell final : public platform::Shell {
public:
    int run(platform::ShellCallbacks) override { return 0; }
    void emit(std::string_view, std::string) override {}
    Status show_window(std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Status close_window(std::string_view) override { return {}; }
    void request_exit() override {}
};

// The app's own start on the workspace the environment names; only what exists
// once per process (guard, bridges, doorbell, coordinator, workers) stays out.
WorkspaceRepairStatus start_the_app() {
    SetupSteps steps = standard_setup_steps();
    steps.acquire_single_instance_guard = []() -> Status { return {}; };
    steps.vault_secure_storage_status = []() -> Status { return {}; };
    steps.install_memory_continuity_bridge = [](auto) -> Status { return {}; };
    steps.install_quarn_continuity_bridge = [](auto) -> Status { return {}; };
    steps.install_continuity_doorbell_client = [](const std::string&) -> Status { return {}; };
    steps.install_pellion_remote_turn_coordinator = [](auto) -> Status { return {}; };
    steps.setup_background_companion = [](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&,
                                          const std::string&) -> Status { return {}; };
    steps.wake_pellion_remote_turn_coordinator = [] {};
    steps.start_scheduler = [](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&,
                               const std::string&) -> Status { return {}; };
    steps.spawn_account_session_cleanup_worker = [](const fs::path&) -> Status { return {}; };
    // New for each call, so a later start in the same test finds the traces of an earlier one on
    // disk and not in these objects.
    StateRegistry states;
    QuietShell shell;
    return run_startup_setup(states, shell, steps);
}

// Matches a whole entry exactly; a notice embedded in a longer detail does not count.
bool has_detail(const WorkspaceRepairStatus& status, std::string_view text) {
    return std::find(status.details.begin(), status.details.end(), text) != status.details.end();
}

// The workspace folder the user keeps elsewhere and names by a link.
TEST(PendingWipeAtStart, AWorkspaceNamedByALinkIsRemovedBeforeTheStartOpensIt) {
    testing::TempFolder temp{"wipe-start"};
    const auto folder = temp.path() / "elsewhere" / "workspace";
    const auto link = temp.path() / "users" / "p1";
    fs::create_directories(folder);
    fs::create_directories(link.parent_path());
    // The link's parent folder has to exist by now, or the link cannot be created.
    fs::create_directory_symlink(folder, link);
    testing::ScopedEnvironment environment("ORVEL_OS_WORKSPACE_ROOT", link.string());
    platform::ScopedCredentialStoreForTesting credentials{std::make_shared<platform::MemoryCredentialStore>()};

    ASSERT_EQ(start_the_app().message, "ORVEL OS workspace is ready.");
    // Looks under the real folder, which shows that the first start followed the link and did not
    // replace it.
    ASSERT_TRUE(fs::exists(folder / "system" / "orvel.db"));
    // The start recreates the database, so its presence cannot tell an old workspace from a new
    // one. This extra file can: nothing recreates it.
    std::ofstream(folder / "notes-before-the-wipe.txt") << "old";
    {
        // The block ends the harness before the next start. The command only has to be accepted
        // here; the removal is checked after the restart.
        testing::CommandHarness harness;
        const auto reply = harness.call("wipe_everything", R"({"input":{"confirm":"WIPE"}})");
        ASSERT_FALSE(reply.is_error) << reply.json;
    }

    const auto restarted = start_the_app();
    EXPECT_TRUE(has_detail(restarted, kWipeCompletedNotice));
    // Nothing remains to do: the start is ready, and says what it carried out.
    EXPECT_EQ(restarted.message, "ORVEL OS workspace is ready.");
    EXPECT_FALSE(restarted.required);
    // Compares the whole list, so a second detail beside the notice fails too.
    EXPECT_EQ(restarted.details, std::vector<std::string>{std::string(kWipeCompletedNotice)});
    EXPECT_FALSE(fs::exists(folder / "notes-before-the-wipe.txt"));
    EXPECT_FALSE(fs::exists(folder));
    // The marker's path is derived from the link as the environment names it, not from the folder
    // behind it.
    EXPECT_FALSE(fs::exists(wipe_pending_marker_path(link)));
    // The fresh workspace stands where the link was; the wipe's backups stay.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    // exists() follows links and would also pass through a link left in place; the symlink_status
    // check before it rules that out.
    EXPECT_TRUE(fs::exists(link / "system" / "orvel.db"));
    EXPECT_TRUE(fs::is_directory(temp.path() / "users" / "ORVEL_OS-wipe-backups"));
    EXPECT_EQ(start_the_app().message, "ORVEL OS workspace is ready.");
}

// The folder the link names is gone while its wipe is pending: the start names the
// link, the pending wipe and what to do, and changes nothing; once the link is
// deleted the next start is ready on a new workspace and the wipe is dropped.
TEST(PendingWipeAtStart, AWipePendingOnALinkThatNamesNothingSaysSoAndWhatToDo) {
    testing::TempFolder temp{"wipe-dangling"};
    const auto folder = temp.path() / "elsewhere" / "workspace";
    const auto link = temp.path() / "users" / "p1";
    fs::create_directories(folder);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(folder, link);
    testing::ScopedEnvironment environment("ORVEL_OS_WORKSPACE_ROOT", link.string());
    platform::ScopedCredentialStoreForTesting credentials{std::make_shared<platform::MemoryCredentialStore>()};
    ASSERT_EQ(start_the_app().message, "ORVEL OS workspace is ready.");
    {
        testing::CommandHarness harness;
        const auto reply = harness.call("wipe_everything", R"({"input":{"confirm":"WIPE"}})");
        ASSERT_FALSE(reply.is_error) << reply.json;
    }
    // Removes the target by its own path, so the link stays behind and names nothing.
    fs::remove_all(folder);
    // Taken while the link still exists and used again after the link is deleted.
    const auto marker = wipe_pending_marker_path(link);

    const auto stopped = start_the_app();
    EXPECT_EQ(stopped.message, "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.");
    EXPECT_EQ(stopped.details,
              std::vector<std::string>{
                  "The workspace folder " + link.string() + " is a link to " + folder.string() +
                  ", which is not there, and a wipe of that workspace is pending (" + marker.string() +
                  "). If that folder is on a drive that is not connected now, connect it and start ORVEL OS again: "
                  "the wipe then completes. To start with a new, empty workspace instead, delete the link " +
                  link.string() +
                  " and start ORVEL OS again; the wipe is then dropped, and the folder the link named is left as it "
                  "is if it comes back."});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(folder));
    // The marker has to survive the refused start, or the wipe could not complete once the folder
    // is back.
    EXPECT_TRUE(fs::is_regular_file(marker));

    // fs::remove deletes the link itself and never what it points to.
    fs::remove(link);
    const auto fresh = start_the_app();
    EXPECT_EQ(fresh.message, "ORVEL OS workspace is ready.");
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fresh.details.empty()) << fresh.details.front();
    EXPECT_TRUE(fs::exists(link / "system" / "orvel.db"));
    EXPECT_FALSE(fs::exists(marker));
    // The new workspace is built at the link's path; the old target is not brought back.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace orvel
