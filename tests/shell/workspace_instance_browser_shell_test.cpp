// One workspace, one process, through the orvel-os executable: a start right after
// a quit waits for the old process (any build of it, still starting or with work
// running at the quit) and comes up ready on the page's own port; a second launch
// hands over to the first and ends, whatever its single-instance port or what
// became of the lock's file, and a second process beside a frozen first is
// refused; either leaves the first one's running Quarn turn to finish. A holder
// that never leaves is waited for once, and the previous build's slow quit is met.
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/account_session.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "shell/browser_shell_app.h"
#include "platform/credential_store.h"
#include "test_paths.h"
#include "user_profiles/active_profile_workspace.h"
#include "workspace/app_state_places.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_lock.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

constexpr std::string_view kHandle = "one-process@example.test";
constexpr std::string_view kPassword = "pw one-process 5Kd";

const nlohmann::json kReady = {{"required", false}, {"message", "ORVEL OS workspace is ready."}, {"details", nlohmann::json::array()}};

// The state letter of /proc/<pid>/stat ('T': stopped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// A process of this program of this user as the launch names it.
std::string own_process(pid_t pid) {
    const passwd* user = ::getpwuid(::getuid());
    return "process " + std::to_string(pid) + " (orvel-os) of user " + (user ? user->pw_name : "?");
}

class OneProcessPerWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({67, std::string(kHandle), std::string(kPassword), "one-process"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_OPENAI_BASE_URL", provider_.base_url());
    }

    // The environment with this single-instance port.
    testing::AppEnvironment on_guard_port(std::uint16_t port) const {
        auto environment = environment_;
        environment.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port));
        return environment;
    }

    // Each start its own folder for its output.
    std::filesystem::path output_folder(std::string_view name) const {
        auto folder = root_.path() / "output" / std::string(name);
        std::filesystem::create_directories(folder);
        return folder;
    }

    static nlohmann::json repair_status(const BrowserShellApp& app) {
        auto answer = app.call({{"cmd", "read_workspace_repair_status"}});
        return answer["ok"] == true ? answer["value"] : answer;
    }

    // Signs the app in, with a verified OpenAI key in its vault (once per workspace).
    void sign_in_with_a_key(const BrowserShellApp& app) {
        ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
        if (has_key_) return;
        auto intent = [&] {
            auto db = open_workspace_db(root_.path() / "workspace").value();
            return db
                .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                           [](const db::Statement& row) {
                               return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                     {"expectedAuthorityRevision", row.column_int64(1)}};
                           })
                .value();
        }();
        auto vault = [&](std::string_view command, const nlohmann::json& fields) {
            auto input = intent;
            input.update(fields);
            auto answer = app.call({{"cmd", command}, {"args", {{"input", input}}}});
            EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
            return answer["value"];
        };
        vault("unlock_api_vault", nlohmann::json::object());
        const auto created = vault("create_api_vault_entry", {{"requestId", "request-one-process-key"},
                                                              {"provider", "openai"},
                                                              {"friendlyLabel", "One process key"},
                                                              {"secret", "sk-proj-one-process-0067"},
                                                              {"syncPolicy", "desktop-only"}});
        const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];
        const auto verified = vault("verify_api_vault_entry", {{"requestId", "request-one-process-verify"},
                                                               {"entryId", entry_id},
                                                               {"expectedRevision", 1}});
        ASSERT_EQ(verified["snapshot"]["localEntries"][0]["healthState"], "verified") << verified.dump();
        has_key_ = true;
    }

    // A Quarn turn of the signed-in app that is running: its model was asked and
    // answers only once the test lets it (or the patience ran out). The
    // conversation's id, empty when the turn did not get that far.
    std::string start_a_waiting_turn(const BrowserShellApp& app, std::string_view request_id) {
        model_may_answer_ = std::make_shared<std::promise<void>>();
        auto asked = std::make_shared<std::promise<void>>();
        auto may_answer = model_may_answer_->get_future().share();
        provider_.set_reply_chooser(
            [asked, may_answer](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
                asked->set_value();
                (void)may_answer.wait_for(testing::kPatience);
                return testing::ScriptedModelReply{"Still here, and this answer is kept.", {}};
            });
        const auto conversation =
            app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Kept answer"}}}}}});
        EXPECT_EQ(conversation["ok"], true) << conversation.dump();
        if (conversation["ok"] != true) return {};
        const std::string conversation_id = conversation["value"]["conversationId"];
        const auto turn = app.call({{"cmd", "execute_quarn_turn"},
                                    {"args",
                                     {{"input",
                                       {{"conversationId", conversation_id},
                                        {"content", "Are you there?"},
                                        {"requestId", request_id},
                                        {"allowMemoryRead", true}}}}}});
        EXPECT_EQ(turn["ok"], true) << turn.dump();
        const bool was_asked = asked->get_future().wait_for(testing::kPatience) == std::future_status::ready;
        EXPECT_TRUE(was_asked) << app.standard_error();
        return turn["ok"] == true && was_asked ? conversation_id : std::string();
    }

    void let_the_model_answer() {
        if (model_may_answer_) model_may_answer_->set_value();
        model_may_answer_.reset();
    }

    void TearDown() override { let_the_model_answer(); }

    // A copy of this build as an earlier one, at its own path, as an update leaves it.
    std::filesystem::path previous_build() const {
        const auto copy = root_.path() / "previous" / "orvel-os";
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(ORVEL_OS_EXECUTABLE, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }

    // The update puts the new file in the old one's place under the running process.
    static void replace_file(const std::filesystem::path& file) {
        const auto next = file.string() + ".new";
        std::filesystem::copy_file(ORVEL_OS_EXECUTABLE, next, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(next, file);
    }

    testing::TempFolder root_{"one-process"};
    testing::FakeAccountService accounts_;
    testing::StrictProviderServer provider_{testing::ProviderApi::openai_chat};
    testing::AppEnvironment environment_;
    std::shared_ptr<std::promise<void>> model_may_answer_;
    bool has_key_ = false;
};

// How often `text` is in `said`.
std::size_t count_of(const std::string& said, const std::string& text) {
    std::size_t count = 0;
    for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + text.size())) ++count;
    return count;
}

std::string waiting_line(pid_t pid) {
    return "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process " +
           std::to_string(pid) + ") to finish exiting.";
}

// The process serving the Secret Service on this test's private session bus.
pid_t secret_service_pid(const std::filesystem::path& folder) {
    const auto answer = folder / "secret-service-pid";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"};
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    pid_t child = 0;
    int status = 0;
    const bool ran = ::posix_spawnp(&child, raw[0], &actions, nullptr, raw.data(), environ) == 0 &&
                     ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ran) return 0;
    std::ifstream in(answer);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto space = text.find(' ');  // "(uint32 1234,)"
    return space == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + space + 1));
}

// The old process has its quit but has not run it yet (a busy machine): the new
// start says it waits, and once the old one has ended its exit it is ready on the
// port the page had. Then quits and starts at once, as a user does them.
TEST_F(OneProcessPerWorkspace, AStartRightAfterAQuitWaitsForTheOldProcessAndIsReadyOnItsPort) {
    const auto environment = on_guard_port(testing::free_loopback_port());
    auto old = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, output_folder("first"));
    const auto page_port = old->wait_ready().first;
    ASSERT_NE(page_port, 0) << old->standard_error();
    ASSERT_EQ(repair_status(*old), kReady) << old->standard_error();

    // Stopped first, so the quit stays pending, as for a process not yet run.
    ASSERT_EQ(::kill(old->pid(), SIGSTOP), 0);
    ASSERT_TRUE(testing::wait_until([&] { return process_state(old->pid()) == 'T'; }));
    ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
    BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("second"));
    const std::string waiting = "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process " +
                                std::to_string(old->pid()) + ") to finish exiting.";
    const bool said = testing::wait_until([&] { return next.standard_error().find(waiting) != std::string::npos; });
    ASSERT_EQ(::kill(old->pid(), SIGCONT), 0);
    EXPECT_TRUE(said) << next.standard_error();
    EXPECT_EQ(old->wait_exit(), 0) << old->standard_error();
    EXPECT_EQ(next.wait_ready().first, page_port) << next.standard_error();
    EXPECT_EQ(repair_status(next), kReady) << next.standard_error();
    EXPECT_EQ(next.standard_error().find("The page starts without the settings"), std::string::npos)
        << next.standard_error();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();

    old = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment, output_folder("quit-0"));
    ASSERT_EQ(old->wait_ready().first, page_port) << old->standard_error();
    for (int quit = 1; quit <= 3; ++quit) {
        ASSERT_EQ(::kill(old->pid(), SIGTERM), 0);
        auto started = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment,
                                                         output_folder("quit-" + std::to_string(quit)));
        EXPECT_EQ(old->wait_exit(), 0) << old->standard_error();
        EXPECT_EQ(started->wait_ready().first, page_port) << quit << ": " << started->standard_error();
        EXPECT_EQ(repair_status(*started), kReady) << quit << ": " << started->standard_error();
        old = std::move(started);
    }
    EXPECT_EQ(old->stop(), 0) << old->standard_error();
}

// Two processes on one workspace with different single-instance ports: the second
// hands over to the first whatever became of the lock's file or the system
// folder, and is refused before it opens anything when the first is frozen; its
// own calls end nothing of the first's: the first's turn, waiting on its model
// meanwhile, ends with the model's answer.
TEST_F(OneProcessPerWorkspace, ASecondProcessOnTheWorkspaceIsRefusedAndTheFirstsTurnGoesOn) {
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    sign_in_with_a_key(first);
    const auto conversation_id = start_a_waiting_turn(first, "quarn.request.3c1d9e2a-6f4b-4a0e-8d27-5b9e0c7a1f36");
    ASSERT_FALSE(conversation_id.empty());

    const auto lock_file = workspace_lock_file(root_.path() / "workspace");
    const auto system_folder = lock_file.parent_path();
    const auto moved_folder = system_folder.string() + ".moved";
    const pid_t first_pid = first.pid();
    // The workspace's folder is what the first holds, and its channel there takes
    // the second launch, as on the same port, whatever became of the lock's file
    // or the system folder; the first frozen, the second is refused.
    const struct {
        std::string_view name;
        std::function<void()> change;
        std::function<void()> undo;
        bool hands_over;
    } cases[] = {
        {"kept", [] {}, [] {}, true},
        {"deleted", [&] { std::filesystem::remove(lock_file); }, [] {}, true},
        {"replaced",
         [&] {
             const auto other = lock_file.string() + ".other";
             std::ofstream(other) << "1 running\n";
             std::filesystem::rename(other, lock_file);
         },
         [] {}, true},
        {"system folder renamed", [&] { std::filesystem::rename(system_folder, moved_folder); },
         [&] { std::filesystem::rename(moved_folder, system_folder); }, true},
        {"frozen", [&] { ASSERT_EQ(::kill(first_pid, SIGSTOP), 0); }, [&] { ASSERT_EQ(::kill(first_pid, SIGCONT), 0); },
         false},
    };
    for (const auto& c : cases) {
        c.change();
        BrowserShellApp second(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()),
                               output_folder(std::string("second-") + std::string(c.name)));
        if (c.hands_over) {
            const int status = second.wait_exit();
            c.undo();
            EXPECT_EQ(status, 0) << c.name << ": " << second.standard_error();
            EXPECT_EQ(second.standard_output(), first.standard_output()) << c.name << ": " << second.standard_error();
            const auto still =
                first.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
            EXPECT_EQ(still["value"]["runs"].back()["status"], "running") << c.name << ": " << still.dump();
            continue;
        }
        const auto second_ready = second.wait_ready().first;
        c.undo();
        ASSERT_NE(second_ready, 0) << c.name << ": " << second.standard_error();
        EXPECT_EQ(repair_status(second),
                  (nlohmann::json{{"required", true},
                                  {"message", "ORVEL OS entered non-destructive repair mode; the workspace was not migrated."},
                                  {"details",
                                   {"ORVEL OS could not open its workspace because another ORVEL OS process is "
                                    "using it (" + own_process(first_pid) +
                                    ") and does not answer. Close the other ORVEL OS process and try again."}}}))
            << c.name << ": " << second.standard_error();
        // What the second's page would read first.
        (void)second.call({{"cmd", "list_quarn_conversations"}});
        (void)second.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
        EXPECT_EQ(second.stop(), 0) << c.name << ": " << second.standard_error();
        const auto still = first.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
        EXPECT_EQ(still["value"]["runs"].back()["status"], "running") << c.name << ": " << still.dump();
    }
    let_the_model_answer();

    nlohmann::json run;
    nlohmann::json read;
    const bool ended = testing::wait_until([&] {
        read = first.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
        for (const auto& listed : read["value"]["runs"]) run = listed;
        return run.is_object() && run["status"] != "queued" && run["status"] != "running";
    });
    ASSERT_TRUE(ended) << read.dump();
    EXPECT_EQ(run["status"], "completed") << run.dump();
    EXPECT_NE(read.dump().find("Still here, and this answer is kept."), std::string::npos) << read.dump();
    EXPECT_EQ(repair_status(first), kReady);
    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

// A quit while the start is still starting (here it waits on a Secret Service
// that does not answer yet), and a start at once: the new start says it waits,
// and once the old process has ended is ready on the page's port. The same when
// the old process is the previous build, its file replaced by the update.
TEST_F(OneProcessPerWorkspace, AQuitDuringAStartStillStartingIsWaitedFor) {
    const auto environment = on_guard_port(testing::free_loopback_port());
    std::uint16_t page_port = 0;
    {
        BrowserShellApp once(ORVEL_OS_EXECUTABLE, environment, output_folder("once"));
        page_port = once.wait_ready().first;
        ASSERT_NE(page_port, 0) << once.standard_error();
        ASSERT_EQ(once.stop(), 0) << once.standard_error();
    }
    const pid_t keyring = secret_service_pid(root_.path());
    ASSERT_GT(keyring, 0);
    const auto previous = previous_build();
    for (const bool from_previous_build : {false, true}) {
        const std::string name = from_previous_build ? "previous-build" : "this-build";
        ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
        BrowserShellApp old(from_previous_build ? previous.string() : std::string(ORVEL_OS_EXECUTABLE), environment,
                            output_folder(name + "-old"));
        // Its page's port listened on: the shell runs, its setup waits on the keyring.
        const bool starting = testing::wait_until([&] { return testing::loopback_port_accepts(page_port); });
        if (from_previous_build) replace_file(previous);
        const pid_t old_pid = old.pid();
        ASSERT_EQ(::kill(old_pid, SIGTERM), 0);
        BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder(name + "-next"));
        const bool said =
            testing::wait_until([&] { return next.standard_error().find(waiting_line(old_pid)) != std::string::npos; });
        ASSERT_EQ(::kill(keyring, SIGCONT), 0);
        EXPECT_TRUE(starting) << name << ": " << old.standard_error();
        EXPECT_TRUE(said) << name << ": " << next.standard_error();
        EXPECT_EQ(old.wait_exit(), 0) << name << ": " << old.standard_error();
        EXPECT_EQ(next.wait_ready().first, page_port) << name << ": " << next.standard_error();
        EXPECT_EQ(repair_status(next), kReady) << name << ": " << next.standard_error();
        EXPECT_EQ(count_of(next.standard_error(), waiting_line(old_pid)), 1u) << next.standard_error();
        EXPECT_EQ(next.stop(), 0) << name << ": " << next.standard_error();
    }
}

// The previous build as an update leaves it running: it holds the guard's port
// and never accepts there, holds the workspace's folder and file, and takes a
// quit sent during its setup (here a slow one, as a seasoned workspace makes
// it) only once that setup is done; then it says it exits and ends.
constexpr std::string_view kPreviousBuild = R"(
import fcntl, os, signal, socket, sys, time
port, root, setup_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
guard = socket.socket()
guard.bind(('127.0.0.1', port))
guard.listen(8)
folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(folder, fcntl.LOCK_EX)
record = os.open(os.path.join(root, 'system', 'workspace.lock'), os.O_RDWR)
fcntl.flock(record, fcntl.LOCK_EX)
os.ftruncate(record, 0)
os.pwrite(record, b'%d running\n' % os.getpid(), 0)
quit = []
signal.signal(signal.SIGTERM, lambda *_: quit.append(1))
# One write: the test closes its end once it has the line.
os.write(1, b'started\n')
time.sleep(setup_seconds)
while not quit:
    signal.pause()
os.pwrite(record, b'%d exiting\n' % os.getpid(), 0)
time.sleep(0.5)
)";

// The update's relaunch: the quit goes to the previous build while its setup
// still runs, and this build starts at once; it waits for the old one, which
// answers nothing, and is ready on the workspace once it has ended.
TEST_F(OneProcessPerWorkspace, AnUpdateFromThePreviousBuildWaitsForItsSlowSetupAndComesUpReady) {
    const auto port = testing::free_loopback_port();
    const auto environment = on_guard_port(port);
    {
        BrowserShellApp once(ORVEL_OS_EXECUTABLE, environment, output_folder("once"));
        ASSERT_NE(once.wait_ready().first, 0) << once.standard_error();
        ASSERT_EQ(once.stop(), 0) << once.standard_error();
    }
    for (const std::string setup_seconds : {"0", "5"}) {
        SCOPED_TRACE("a setup of " + setup_seconds + " s");
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, started[1], STDOUT_FILENO);
        const std::string script(kPreviousBuild), port_text = std::to_string(port),
            root = (root_.path() / "workspace").string();
        const char* argv[] = {"python3", "-c", script.c_str(), port_text.c_str(), root.c_str(), setup_seconds.c_str(),
                              nullptr};
        pid_t previous = -1;
        ASSERT_EQ(::posix_spawnp(&previous, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(started[1]);
        char line[16] = {};
        (void)::read(started[0], line, sizeof line - 1);
        ::close(started[0]);
        ASSERT_EQ(std::string_view(line).substr(0, 7), "started");
        ASSERT_EQ(::kill(previous, SIGTERM), 0);
        BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("next-" + setup_seconds));
        int status = 0;
        EXPECT_EQ(::waitpid(previous, &status, 0), previous);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(next.wait_ready().first, 0) << next.standard_error();
        EXPECT_EQ(repair_status(next), kReady) << next.standard_error();
        EXPECT_EQ(next.stop(), 0) << next.standard_error();
    }
}

// A holder frozen with a quit pending never leaves: the launch waits for it
// once, for the patience, says so and ends with a sentence instead of staying
// in repair mode; once the holder is gone, the next launch is ready.
TEST_F(OneProcessPerWorkspace, AHolderThatNeverLeavesIsWaitedForOnceAndTheLaunchEndsSayingSo) {
    auto environment = on_guard_port(testing::free_loopback_port());
    // A short exit bound, so the patience that follows from it is short too.
    environment.emplace_back("ORVEL_EXIT_DEADLINE_MS", "1000");
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, environment, output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(testing::wait_until([&] { return process_state(first.pid()) == 'T'; }));
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    BrowserShellApp second(ORVEL_OS_EXECUTABLE, environment, output_folder("second"));
    const int status = second.wait_exit();
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(status, 1) << second.standard_error();
    EXPECT_EQ(second.standard_output(), "");
    EXPECT_EQ(count_of(second.standard_error(), waiting_line(first.pid())), 1u) << second.standard_error();
    EXPECT_EQ(count_of(second.standard_error(),
                       "ORVEL OS did not start: the ORVEL OS process that is closing this workspace (process " +
                           std::to_string(first.pid()) +
                           ") has not finished exiting. Start ORVEL OS again once it has ended.\n"),
              1u)
        << second.standard_error();
    EXPECT_EQ(first.wait_exit(), 0) << first.standard_error();
    BrowserShellApp third(ORVEL_OS_EXECUTABLE, environment, output_folder("third"));
    EXPECT_NE(third.wait_ready().first, 0) << third.standard_error();
    EXPECT_EQ(repair_status(third), kReady) << third.standard_error();
    EXPECT_EQ(third.stop(), 0) << third.standard_error();
}

// A holder that answers the hand-over a byte at a time and never ends its line
// is not waited on past the answer's time: the launch meets it once and comes up
// in repair mode beside it while it still trickles.
TEST_F(OneProcessPerWorkspace, AHolderThatTricklesItsAnswerIsNotWaitedOn) {
    constexpr std::string_view kTrickler = R"(
import fcntl, os, socket, sys, time
root = sys.argv[1]
folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(folder, fcntl.LOCK_EX)
channel = socket.socket(socket.AF_UNIX)
channel.bind(os.path.join(root, 'launch.sock'))
channel.listen(8)
os.write(1, b'ready\n')
while True:
    asked, _ = channel.accept()
    for _ in range(1200):
        try:
            asked.sendall(b' ')
        except OSError:
            break
        time.sleep(0.5)
    asked.close()
)";
    const auto root = root_.path() / "workspace";
    std::filesystem::create_directories(root);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    const std::string script(kTrickler), folder = root.string();
    const char* argv[] = {"python3", "-c", script.c_str(), folder.c_str(), nullptr};
    pid_t trickler = -1;
    ASSERT_EQ(::posix_spawnp(&trickler, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char line[16] = {};
    (void)::read(ready[0], line, sizeof line - 1);
    ::close(ready[0]);
    ASSERT_EQ(std::string_view(line).substr(0, 5), "ready");
    {
        BrowserShellApp launch(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("launch"));
        EXPECT_NE(launch.wait_ready().first, 0) << launch.standard_error();
        EXPECT_EQ(repair_status(launch)["required"], true) << launch.standard_error();
        EXPECT_EQ(::waitpid(trickler, nullptr, WNOHANG), 0) << "the holder still trickles";
        EXPECT_EQ(launch.stop(), 0) << launch.standard_error();
    }
    ::kill(trickler, SIGKILL);
    ::waitpid(trickler, nullptr, 0);
}

// A process frozen while it holds the profile list's lock is waited on no longer
// than a leaving one: the launch on the default workspace comes up in repair mode
// saying so, beside it, instead of waiting on it for good.
TEST_F(OneProcessPerWorkspace, AProfileListHeldByAFrozenProcessIsWaitedOnOnceAndSaid) {
    auto environment = on_guard_port(testing::free_loopback_port());
    std::erase_if(environment, [](const auto& entry) { return entry.first == "ORVEL_OS_WORKSPACE_ROOT"; });
    // A short exit bound, so the wait that follows from it is short too.
    environment.emplace_back("ORVEL_EXIT_DEADLINE_MS", "1000");
    const auto users = root_.path() / "data" / "com.vaskerune.orvelos" / "ORVEL_OS" / "users";
    std::filesystem::create_directories(users);
    constexpr std::string_view kHolder = R"(
import fcntl, os, sys, time
folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(folder, fcntl.LOCK_EX)
os.write(1, b'ready\n')
time.sleep(600)
)";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    const std::string script(kHolder), folder = users.string();
    const char* argv[] = {"python3", "-c", script.c_str(), folder.c_str(), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(::posix_spawnp(&holder, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char line[16] = {};
    (void)::read(ready[0], line, sizeof line - 1);
    ::close(ready[0]);
    ASSERT_EQ(std::string_view(line).substr(0, 5), "ready");
    {
        BrowserShellApp launch(ORVEL_OS_EXECUTABLE, environment, output_folder("launch"));
        EXPECT_NE(launch.wait_ready().first, 0) << launch.standard_error();
        const auto status = repair_status(launch);
        EXPECT_EQ(status["required"], true) << status.dump();
        EXPECT_EQ(status["details"], nlohmann::json::array({std::string(kProfileRegistryHeldElsewhere)}))
            << status.dump();
        EXPECT_EQ(launch.stop(), 0) << launch.standard_error();
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("next"));
    EXPECT_NE(next.wait_ready().first, 0) << next.standard_error();
    EXPECT_EQ(repair_status(next), kReady) << next.standard_error();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();
}

// A second launch while the first runs hands over to it: it prints the first's
// address, the line the first printed, and ends; the first goes on as it was.
TEST_F(OneProcessPerWorkspace, ASecondLaunchHandsOverToTheFirstAndEnds) {
    const auto environment = on_guard_port(testing::free_loopback_port());
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, environment, output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    BrowserShellApp second(ORVEL_OS_EXECUTABLE, environment, output_folder("second"));
    EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
    EXPECT_EQ(second.standard_output(), first.standard_output());
    EXPECT_EQ(repair_status(first), kReady) << first.standard_error();
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

// The very first start, on the default workspace its profile list makes, holds the
// workspace as any later one does: its lock's file names the guard, so a second
// launch on the same port or another hands over to it.
TEST_F(OneProcessPerWorkspace, AFirstStartOnTheDefaultWorkspaceTakesASecondLaunchOnAnyPort) {
    auto environment = environment_;
    std::erase_if(environment, [](const auto& entry) { return entry.first == "ORVEL_OS_WORKSPACE_ROOT"; });
    const auto port = testing::free_loopback_port();
    auto on = [&](std::uint16_t guard) {
        auto with_port = environment;
        with_port.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(guard));
        return with_port;
    };
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, on(port), output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    for (const auto guard : {port, testing::free_loopback_port()}) {
        SCOPED_TRACE(guard == port ? "the same guard port" : "another guard port");
        BrowserShellApp second(ORVEL_OS_EXECUTABLE, on(guard), output_folder(guard == port ? "same" : "other"));
        EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
        EXPECT_EQ(second.standard_output(), first.standard_output()) << second.standard_error();
    }
    EXPECT_EQ(repair_status(first), kReady) << first.standard_error();
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

// Two launches at the same moment, each with a single-instance port of its own, on a
// named workspace and on the default one the profile list makes, each fresh and then
// started before: whichever takes the workspace runs, and the other, finding it still
// starting, waits for it to take the launch, prints its address and ends, instead of
// staying in repair mode beside it.
TEST_F(OneProcessPerWorkspace, TwoLaunchesAtOnceOnTwoPortsLeaveOneRunningAndTheOtherHandsOver) {
    for (const bool default_workspace : {false, true}) {
        auto environment = environment_;
        if (default_workspace)
            std::erase_if(environment, [](const auto& entry) { return entry.first == "ORVEL_OS_WORKSPACE_ROOT"; });
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(default_workspace ? "the default workspace, " : "a named workspace, ") +
                         (round == 0 ? "fresh" : "started before"));
            const auto tag = std::string(default_workspace ? "default-" : "named-") + std::to_string(round);
            std::array<std::unique_ptr<BrowserShellApp>, 2> launches;
            for (std::size_t i = 0; i < launches.size(); ++i) {
                auto with_port = environment;
                with_port.emplace_back("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(testing::free_loopback_port()));
                launches[i] = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, with_port,
                                                                output_folder(tag + (i == 0 ? "-a" : "-b")));
            }
            std::optional<std::size_t> ended;
            std::optional<int> status;
            const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
            while (!ended && std::chrono::steady_clock::now() < deadline)
                for (std::size_t i = 0; i < launches.size() && !ended; ++i)
                    if (const int code = launches[i]->wait_exit(std::chrono::milliseconds(50)); code != -1) {
                        ended = i;
                        status = code;
                    }
            ASSERT_TRUE(ended) << "neither launch ended:\n"
                               << launches[0]->standard_error() << "\n---\n" << launches[1]->standard_error();
            auto& other = *launches[*ended];
            auto& running = *launches[1 - *ended];
            EXPECT_EQ(status, 0) << other.standard_error();
            ASSERT_NE(running.wait_ready().first, 0) << running.standard_error();
            EXPECT_EQ(other.standard_output(), running.standard_output()) << other.standard_error();
            EXPECT_EQ(repair_status(running), kReady) << running.standard_error();
            EXPECT_EQ(running.stop(), 0) << running.standard_error();
        }
    }
}

// A socket of this test's own, bound at `path`: left listening, or closed (a
// stale socket file, as a process that ended leaves it).
int bind_socket_at(const std::filesystem::path& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        ADD_FAILURE() << "could not bind " << path << ": " << std::strerror(errno);
    if (!listening) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whatever became of the hand-over's socket while the first runs (removed,
// replaced by a stale socket, by another program's or by a file, by hand or by
// a restore), a second launch hands over to the first. With the channel beside
// the workspace gone too, a file in the socket's place is said at once in the
// second's page, naming the first and what to do, and once that file is moved
// away the next launch hands over again.
TEST_F(OneProcessPerWorkspace, ASecondLaunchReachesItsHolderWhateverBecameOfTheHandOversSocket) {
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    const auto root = root_.path() / "workspace";
    const auto channel = root / "launch.sock";
    const auto aside = root / "launch.sock.other";
    std::vector<int> kept_open;
    const struct {
        std::string_view name;
        std::function<void()> change;
        bool hands_over;
    } cases[] = {
        {"removed", [&] { std::filesystem::remove(channel); }, true},
        {"removed again", [&] { std::filesystem::remove(channel); }, true},
        {"replaced by a stale socket",
         [&] {
             (void)bind_socket_at(aside, false);
             std::filesystem::rename(aside, channel);
         },
         true},
        {"replaced by another program's socket",
         [&] {
             kept_open.push_back(bind_socket_at(aside, true));
             std::filesystem::rename(aside, channel);
         },
         true},
        {"replaced by a file",
         [&] {
             std::ofstream(aside) << "not a socket\n";
             std::filesystem::rename(aside, channel);
         },
         true},
        {"replaced by a file, and the channel beside the workspace removed",
         [&] {
             for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "runtime" / "orvel-os"))
                 if (entry.path().filename().string().starts_with("launch-")) std::filesystem::remove(entry.path());
         },
         false},
        {"the file moved away", [&] { std::filesystem::rename(channel, root / "launch.sock.moved"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        c.change();
        BrowserShellApp second(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()),
                               output_folder(std::string("second-") + std::string(c.name)));
        if (c.hands_over) {
            EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
            EXPECT_EQ(second.standard_output(), first.standard_output()) << second.standard_error();
            continue;
        }
        ASSERT_NE(second.wait_ready().first, 0) << second.standard_error();
        EXPECT_EQ(repair_status(second),
                  (nlohmann::json{
                      {"required", true},
                      {"message", "ORVEL OS entered non-destructive repair mode; the workspace was not migrated."},
                      {"details",
                       {"ORVEL OS could not open its workspace because another ORVEL OS process is using it (" +
                        own_process(first.pid()) + "), and this launch cannot reach it: " + channel.string() +
                        " is not its launch channel. Move that file out of the workspace folder and start ORVEL OS "
                        "again, or close the other ORVEL OS process and try again."}}}))
            << second.standard_error();
        EXPECT_EQ(second.stop(), 0) << second.standard_error();
    }
    for (const int fd : kept_open) ::close(fd);
    EXPECT_EQ(repair_status(first), kReady) << first.standard_error();
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

// A file standing at the hand-over's socket when the holder starts: its page says
// the channel could not be made and what to do; once the file is moved away the
// holder makes its channel, and a second launch reaches it with nothing beside the
// workspace to go by.
TEST_F(OneProcessPerWorkspace, ALaunchChannelTheHolderCannotMakeIsSaidInItsPageWithWhatToDo) {
    {
        BrowserShellApp once(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("once"));
        ASSERT_NE(once.wait_ready().first, 0) << once.standard_error();
        EXPECT_EQ(once.stop(), 0) << once.standard_error();
    }
    const auto root = root_.path() / "workspace";
    const auto channel = root / "launch.sock";
    std::filesystem::remove(channel);
    std::ofstream(channel) << "not a socket\n";
    BrowserShellApp first(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("first"));
    ASSERT_NE(first.wait_ready().first, 0) << first.standard_error();
    const auto status = repair_status(first);
    EXPECT_EQ(status["required"], false) << status.dump();
    EXPECT_EQ(status["details"],
              nlohmann::json::array({"ORVEL OS could not make its launch channel " + channel.string() +
                                     " (launch.sock is not a socket), so another launch on this workspace may not "
                                     "reach this window. Move that file out of the workspace folder; ORVEL OS makes "
                                     "its channel there as soon as it is gone."}))
        << status.dump();

    // What the sentence says to do, with no channel beside the workspace to fall back on.
    std::filesystem::rename(channel, root_.path() / "moved-out");
    for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "runtime" / "orvel-os"))
        if (entry.path().filename().string().starts_with("launch-")) std::filesystem::remove(entry.path());
    testing::wait_until([&] { return std::filesystem::is_socket(channel); });
    BrowserShellApp second(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("second"));
    EXPECT_EQ(second.wait_exit(), 0) << second.standard_error();
    EXPECT_EQ(second.standard_output(), first.standard_output()) << second.standard_error();
    EXPECT_EQ(first.stop(), 0) << first.standard_error();
}

// A program that holds the workspace's lock and is not this one, of this user
// (a plain flock) or of another user, is named in the launch's page with its
// process and user, and said to be what it is; the launch neither asks it to
// hand over nor waits for it to leave. Once it has let go, the next start is ready.
TEST_F(OneProcessPerWorkspace, AProgramOtherThanThisOneHoldingTheLockIsNamedInThePage) {
    const auto environment = on_guard_port(testing::free_loopback_port());
    {
        BrowserShellApp once(ORVEL_OS_EXECUTABLE, environment, output_folder("once"));
        ASSERT_NE(once.wait_ready().first, 0) << once.standard_error();
        ASSERT_EQ(once.stop(), 0) << once.standard_error();
    }
    const auto root = root_.path() / "workspace";
    const auto lock_file = workspace_lock_file(root);
    constexpr std::string_view kOtherUsers = R"(
import fcntl, os, time
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
fcntl.flock(3, fcntl.LOCK_EX)
os.write(1, b'ready\n')
time.sleep(600)
)";
    const std::string other_users(kOtherUsers), file = lock_file.string();
    const struct {
        std::string_view name;
        std::vector<const char*> argv;
        std::string user;
        std::string said;
    } cases[] = {
        {"a flock of this user", {"flock", "-o", file.c_str(), "sh", "-c", "echo ready; exec sleep 600", nullptr},
         [] {
             const passwd* user = ::getpwuid(::getuid());
             return std::string(user ? user->pw_name : "?");
         }(),
         ", which is not ORVEL OS, holds its lock. Close that program and try again."},
        {"a program of another user", {"python3", "-c", other_users.c_str(), nullptr}, "nobody",
         ", a program of another user, holds its lock. ORVEL OS opens only a workspace no other user holds: ask that "
         "user to close it, or use a workspace folder of your own."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        if (c.user == "nobody" && ::geteuid() != 0) {
            std::fprintf(stderr, "skipped %s: only root can start a process of another user\n", c.name.data());
            continue;
        }
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, held, 3);
        // A group of its own, so its end takes whatever it started.
        posix_spawnattr_t group;
        posix_spawnattr_init(&group);
        posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&group, 0);
        pid_t holder = -1;
        ASSERT_EQ(::posix_spawnp(&holder, c.argv[0], &actions, &group, const_cast<char**>(c.argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&group);
        ::close(ready[1]);
        ::close(held);
        char line[16] = {};
        (void)::read(ready[0], line, sizeof line - 1);
        ::close(ready[0]);
        ASSERT_EQ(std::string_view(line).substr(0, 5), "ready");
        {
            BrowserShellApp launch(ORVEL_OS_EXECUTABLE, environment, output_folder(std::string(c.name)));
            EXPECT_NE(launch.wait_ready().first, 0) << launch.standard_error();
            const std::string name = c.user == "nobody" ? "python3" : "flock";
            EXPECT_EQ(repair_status(launch)["details"],
                      nlohmann::json::array({"ORVEL OS could not open its workspace " + root.string() + " because process " +
                                             std::to_string(holder) + " (" + name + ") of user " + c.user + c.said}))
                << launch.standard_error();
            EXPECT_EQ(launch.stop(), 0) << launch.standard_error();
        }
        ::kill(-holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("next"));
    EXPECT_NE(next.wait_ready().first, 0) << next.standard_error();
    EXPECT_EQ(repair_status(next), kReady) << next.standard_error();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();
}

// Everything a start and a quit make in a fresh workspace is either on the app's
// own list, refused to the agent's file tools, or in a folder the app makes for
// the user's own files: a place the app begins to make is on the list or is
// named here as the user's.
TEST_F(OneProcessPerWorkspace, EveryPlaceAStartMakesForItsOwnRecordsIsOnTheAppsOwnList) {
    {
        BrowserShellApp once(ORVEL_OS_EXECUTABLE, on_guard_port(testing::free_loopback_port()), output_folder("once"));
        ASSERT_NE(once.wait_ready().first, 0) << once.standard_error();
        EXPECT_EQ(once.stop(), 0) << once.standard_error();
    }
    // The folders made for the user, which the agent's file tools work in.
    const std::set<std::string> users = {"actions", "agents", "artwork", "coding", "files", "memory", "projects", "skills"};
    const auto root = std::filesystem::canonical(root_.path() / "workspace");
    std::vector<std::string> unlisted;
    std::size_t listed = 0;
    for (auto entry = std::filesystem::recursive_directory_iterator(root); entry != std::filesystem::recursive_directory_iterator();
         ++entry) {
        const auto relative = entry->path().lexically_relative(root);
        if (app_state_place_refusal(root, entry->path())) {
            ++listed;
            entry.disable_recursion_pending();
            continue;
        }
        if (!users.contains(relative.begin()->string())) unlisted.push_back(relative.string());
    }
    EXPECT_EQ(unlisted, std::vector<std::string>{});
    EXPECT_GE(listed, 10u);
}

// Two workspace folders of one user, each signed in as its own account, one after
// the other and then both running at once: each keeps its own account session in
// the keyring, its memory and Quarn reads stay open, and sign-out and sign-in work.
TEST_F(OneProcessPerWorkspace, TwoWorkspacesOfOneUserEachKeepTheirOwnAccountSession) {
    constexpr std::string_view kSecondHandle = "second-workspace@example.test";
    constexpr std::string_view kSecondPassword = "pw second-workspace 7Qe";
    accounts_.add_account({68, std::string(kSecondHandle), std::string(kSecondPassword), "second-workspace"});
    const auto first = on_guard_port(testing::free_loopback_port());
    auto second = on_guard_port(testing::free_loopback_port());
    std::erase_if(second, [](const auto& variable) { return variable.first == "ORVEL_OS_WORKSPACE_ROOT"; });
    second.emplace_back("ORVEL_OS_WORKSPACE_ROOT", (root_.path() / "second-workspace").string());
    int starts = 0;
    auto start = [&](const testing::AppEnvironment& environment) {
        auto app = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment,
                                                     output_folder("start-" + std::to_string(++starts)));
        EXPECT_NE(app->wait_ready().first, 0) << app->standard_error();
        return app;
    };
    // Signed in as the account, and its account-scoped reads are open.
    auto expect_signed_in_as = [](const BrowserShellApp& app, std::int64_t account_id) {
        const auto snapshot = app.call({{"cmd", "bootstrap_workspace"}});
        ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
        EXPECT_EQ(snapshot["value"]["account"]["signedIn"], true) << snapshot.dump();
        EXPECT_EQ(snapshot["value"]["account"]["accountId"], account_id) << snapshot.dump();
        const auto quarn = app.call({{"cmd", "read_quarn_runtime_snapshot"}});
        EXPECT_EQ(quarn["ok"], true) << quarn.dump();
    };
    auto sign_in = [](const BrowserShellApp& app, std::string_view handle, std::string_view password) {
        const auto signed_in =
            app.call({{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", handle}, {"password", password}}}}}});
        EXPECT_EQ(signed_in["ok"], true) << signed_in.dump();
    };

    {
        SCOPED_TRACE("one after the other");
        auto one = start(first);
        sign_in(*one, kHandle, kPassword);
        expect_signed_in_as(*one, 67);
        EXPECT_EQ(one->stop(), 0);
        auto two = start(second);
        sign_in(*two, kSecondHandle, kSecondPassword);
        expect_signed_in_as(*two, 68);
        EXPECT_EQ(two->stop(), 0);
        auto again = start(first);
        expect_signed_in_as(*again, 67);
        EXPECT_EQ(again->stop(), 0);
    }
    {
        SCOPED_TRACE("at once");
        auto one = start(first);
        auto two = start(second);
        expect_signed_in_as(*one, 67);
        expect_signed_in_as(*two, 68);
        const auto out = two->call({{"cmd", "sign_out_account"}});
        EXPECT_EQ(out["ok"], true) << out.dump();
        sign_in(*two, kSecondHandle, kSecondPassword);
        expect_signed_in_as(*one, 67);
        expect_signed_in_as(*two, 68);
        // The first's own sign-out and sign-in again, the second untouched.
        const auto first_out = one->call({{"cmd", "sign_out_account"}});
        EXPECT_EQ(first_out["ok"], true) << first_out.dump();
        sign_in(*one, kHandle, kPassword);
        expect_signed_in_as(*one, 67);
        expect_signed_in_as(*two, 68);
        EXPECT_EQ(one->stop(), 0);
        EXPECT_EQ(two->stop(), 0);
    }
}

// The update from a build that kept one session per profile: the workspace whose
// session stands under the profile's name stays signed in with its reads open;
// another whose session was written over there is signed in without a session,
// and its sign-out, then a sign-in, bring it back.
TEST_F(OneProcessPerWorkspace, AfterTheUpdateNobodySignedInIsSignedOutAndNoSignInIsADeadEnd) {
    constexpr std::string_view kSecondHandle = "second-workspace@example.test";
    constexpr std::string_view kSecondPassword = "pw second-workspace 7Qe";
    accounts_.add_account({68, std::string(kSecondHandle), std::string(kSecondPassword), "second-workspace"});
    const auto first = on_guard_port(testing::free_loopback_port());
    auto second = on_guard_port(testing::free_loopback_port());
    std::erase_if(second, [](const auto& variable) { return variable.first == "ORVEL_OS_WORKSPACE_ROOT"; });
    const auto second_root = root_.path() / "second-workspace";
    second.emplace_back("ORVEL_OS_WORKSPACE_ROOT", second_root.string());
    const auto first_root = [&] {
        for (const auto& [name, value] : first)
            if (name == "ORVEL_OS_WORKSPACE_ROOT") return std::filesystem::path(value);
        return std::filesystem::path();
    }();
    ASSERT_FALSE(first_root.empty());
    int starts = 0;
    auto run = [&](const testing::AppEnvironment& environment, const std::function<void(const BrowserShellApp&)>& body) {
        BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment, output_folder("update-" + std::to_string(++starts)));
        ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
        body(app);
        EXPECT_EQ(app.stop(), 0) << app.standard_error();
    };
    auto sign_in = [](const BrowserShellApp& app, std::string_view handle, std::string_view password) {
        return app.call({{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", handle}, {"password", password}}}}}});
    };
    run(first, [&](const BrowserShellApp& app) { EXPECT_EQ(sign_in(app, kHandle, kPassword)["ok"], true); });
    run(second, [&](const BrowserShellApp& app) { EXPECT_EQ(sign_in(app, kSecondHandle, kSecondPassword)["ok"], true); });

    // As the earlier build left them: the first's session under the profile's name,
    // the second's written over by it, both states naming that entry.
    auto store = platform::credential_store();
    ASSERT_TRUE(store->open());
    const auto profile_user = profile_account_session_keyring_user();
    for (const auto& root : {second_root, first_root}) {
        testing::ScopedEnvironment at("ORVEL_OS_WORKSPACE_ROOT", root.string());
        const auto own = account_session_keyring_user();
        const auto text = store->load(kAccountSessionService, own);
        ASSERT_TRUE(text) << root;
        ASSERT_TRUE(store->store(kAccountSessionService, profile_user, *text));
        ASSERT_TRUE(store->remove(kAccountSessionService, own));
        auto db = open_workspace_db(root).value();
        ASSERT_TRUE(db.run("UPDATE account_state SET session_credential_id = ?1", profile_user));
    }

    run(first, [&](const BrowserShellApp& app) {
        const auto snapshot = app.call({{"cmd", "bootstrap_workspace"}});
        EXPECT_EQ(snapshot["value"]["account"]["accountId"], 67) << snapshot.dump();
        EXPECT_EQ(app.call({{"cmd", "read_quarn_runtime_snapshot"}})["ok"], true);
    });
    run(second, [&](const BrowserShellApp& app) {
        EXPECT_NE(app.call({{"cmd", "read_quarn_runtime_snapshot"}})["ok"], true);
        const auto refused = sign_in(app, kSecondHandle, kSecondPassword);
        EXPECT_NE(refused.dump().find("Repair or sign out before signing in again."), std::string::npos) << refused.dump();
        const auto out = app.call({{"cmd", "sign_out_account"}});
        EXPECT_EQ(out["ok"], true) << out.dump();
        EXPECT_EQ(sign_in(app, kSecondHandle, kSecondPassword)["ok"], true);
        EXPECT_EQ(app.call({{"cmd", "read_quarn_runtime_snapshot"}})["ok"], true);
    });
    // The first is still its own account's.
    run(first, [&](const BrowserShellApp& app) { EXPECT_EQ(app.call({{"cmd", "read_quarn_runtime_snapshot"}})["ok"], true); });
}

TEST(WorkspaceInstanceBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("OneProcessPerWorkspace.*", "gdbus");
}

}  // namespace
}  // namespace orvel
