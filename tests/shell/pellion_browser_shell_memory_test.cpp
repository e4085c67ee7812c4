// Native Pellion turns through the orvel-os executable in its browser shell with the
// real Claude Code and Codex CLIs: the prompt the loopback model server receives carries the
// signed-in account's memory and no other account's, and a sign-out ends a turn whose
// CLI is still waiting for its model. Re-runs itself inside a fresh network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/owned_process_tools.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "pellion/anthropic_loopback_reply.h"
#include "pellion/openai_responses_loopback_reply.h"
#include "pellion/pellion_test_peers.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::RecordedRequest;

// A turn that asks for a slow answer gets none for minutes; every other one a short text.
LoopbackResponse native_reply(const RecordedRequest& request) {
    auto reply = testing::anthropic_messages_reply(R"({"type":"text","text":""})",
                                                   R"({"type":"text_delta","text":"Noted."})", "end_turn");
    if (request.body.find("answer slowly") != std::string::npos) reply.delay = std::chrono::minutes(5);
    return reply;
}

// The processes whose environment names this conversation as their Pellion session.
std::vector<pid_t> processes_of_conversation(const std::string& conversation_id) {
    std::vector<pid_t> found;
    const std::string marker = "ORVEL_SESSION_ID=" + conversation_id;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto environment = text.str();
        std::size_t at = 0;
        while (at < environment.size()) {
            auto end = environment.find('\0', at);
            if (end == std::string::npos) end = environment.size();
            if (environment.compare(at, end - at, marker) == 0) found.push_back(std::stoi(name));
            at = end + 1;
        }
    }
    return found;
}

TEST(PellionBrowserShellMemoryInNamespace, NativeTurnsCarryTheAccountsMemoryAndASignOutEndsThem) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    ASSERT_TRUE(std::getenv("ORVEL_PELLION_CLAUDE_BIN"));
    testing::TempFolder root("pellion-shell-memory");
    auto environment = testing::own_folders_environment(root.path());

    testing::FakeAccountService accounts;
    const std::string password = "pw shell-memory 7Qe";
    accounts.add_account({41, "ada@example.test", password, "ada"});
    accounts.add_account({43, "other@example.test", password, "other"});
    LoopbackHttpServer models;
    models.on("POST", "/v1/messages", native_reply);
    models.on("POST", "/v1/responses",
              [](const RecordedRequest&) { return testing::openai_responses_reply("Noted by Codex."); });
    const fs::path codex_home = root.path() / "codex-home";
    fs::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml")
        << "model_provider = \"loopback\"\napproval_policy = \"never\"\nsandbox_mode = \"danger-full-access\"\n"
        << "check_for_update_on_startup = false\n\n[model_providers.loopback]\nname = \"Loopback\"\n"
        << "base_url = \"" << models.base_url() << "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\n"
        << "stream_max_retries = 0\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n";
    const testing::AppEnvironment runtimes = {
        {"ORVEL_ACCOUNT_SERVICE_URL", accounts.base_url()},
        {"ANTHROPIC_BASE_URL", models.base_url()},
        {"ANTHROPIC_API_KEY", "sk-ant-loopback-test"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"CODEX_HOME", codex_home.string()},
    };
    environment.insert(environment.end(), runtimes.begin(), runtimes.end());
    if (::geteuid() == 0) environment.emplace_back("IS_SANDBOX", "1");
    // Codex reports itself signed in once an API key is stored in its home.
    {
        const char* codex = std::getenv("ORVEL_PELLION_CODEX_BIN");
        ASSERT_TRUE(codex);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        (void)!::write(pipe_fds[1], "sk-loopback-test\n", 17);
        ::close(pipe_fds[1]);
        pid_t login = ::fork();
        ASSERT_GE(login, 0);
        if (login == 0) {
            ::dup2(pipe_fds[0], STDIN_FILENO);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            ::execl(codex, codex, "login", "--with-api-key", nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(login, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment, root.path());
    auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    auto call = [&](const nlohmann::json& request) { return app.call(request, 120s); };
    auto sign_in = [&](const std::string& handle) {
        auto signed_in = call({{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", handle}, {"password", password}}}}}});
        ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();
        // The account acknowledges this computer for coding runs, as the page's consent sheet does.
        auto teams = call({{"cmd", "read_teams_state"}, {"args", nlohmann::json::object()}});
        ASSERT_EQ(teams["ok"], true) << teams.dump();
        auto document = teams["value"];
        document["dispatchAcknowledgments"].push_back({{"schemaVersion", 1},
                                                       {"hostKey", "local"},
                                                       {"hostLabel", "This computer"},
                                                       {"sshHost", nullptr},
                                                       {"acknowledgedAt", "2026-12-17T12:00:00.000Z"}});
        auto saved = call({{"cmd", "save_teams_state"}, {"args", {{"state", document}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
    };
    auto native_turn = [&](const std::string& conversation, const std::string& text,
                           const std::string& runtime = "claude-code") {
        return call({{"cmd", "pellion_native_turn"},
                     {"args",
                      {{"conversationId", conversation},
                       {"messages", nlohmann::json::array({{{"role", "user"}, {"content", text}}})},
                       {"runtimeId", runtime}}}});
    };
    // The prompt as the CLI sent it to the model, for the turn that asked this.
    auto prompt_of = [&](const std::string& asked) -> std::string {
        std::string found;
        for (const auto& request : models.requests())
            if (request.body.find(asked) != std::string::npos) found = request.body;
        return found;
    };

    // Signed out is a normal state: the phone-turn coordinator waits for a sign-in
    // without printing retries (it printed its first at once, then one per back-off step).
    // Nothing marks a quiet coordinator: a look over its first back-off steps.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(app.standard_error().find("will retry"), std::string::npos) << app.standard_error();

    ASSERT_NO_FATAL_FAILURE(sign_in("ada@example.test"));
    auto told = native_turn("conv-ada-1", "My name is Ada Lovelace.");
    ASSERT_EQ(told["ok"], true) << told.dump() << app.standard_error();
    auto asked = native_turn("conv-ada-2", "What should we build next?");
    ASSERT_EQ(asked["ok"], true) << asked.dump() << app.standard_error();
    const auto prompt = prompt_of("What should we build next?");
    const auto profile = prompt.find("[Governed user profile from the native ORVEL Node]");
    const auto node = prompt.find("[Relevant governed memory from the native ORVEL Node]");
    ASSERT_NE(profile, std::string::npos) << prompt;
    ASSERT_NE(node, std::string::npos) << prompt;
    EXPECT_NE(prompt.substr(profile, node - profile).find("Ada Lovelace"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("ORVEL Node Context", node), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Ada Lovelace", node), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("canonical account memory unavailable"), std::string::npos) << prompt;
    // The same memory reaches a Codex turn.
    auto codex_turn = native_turn("conv-ada-3", "What should Codex build next?", "codex");
    ASSERT_EQ(codex_turn["ok"], true) << codex_turn.dump() << app.standard_error();
    const auto codex_prompt = prompt_of("What should Codex build next?");
    const auto codex_profile = codex_prompt.find("[Governed user profile from the native ORVEL Node]");
    ASSERT_NE(codex_profile, std::string::npos) << codex_prompt;
    EXPECT_NE(codex_prompt.find("Ada Lovelace", codex_profile), std::string::npos) << codex_prompt;

    // Attachment records from the page are checked on disk before any runtime starts.
    fs::create_directories(root.path() / "project");
    auto created = call({{"cmd", "pellion_create_session"}, {"args", {{"projectPath", (root.path() / "project").string()}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string session_id = created["value"]["id"];
    auto attachment = [&](const std::string& name) {
        return nlohmann::json{{"id", "attachment-" + name}, {"name", name},
                              {"path", (root.path() / "project" / name).string()}, {"kind", "file"}};
    };
    const auto requests_before = models.request_count();
    auto missing = call({{"cmd", "pellion_send_turn"},
                         {"args", {{"sessionId", session_id}, {"text", "read it"},
                                   {"attachments", nlohmann::json::array({attachment("gone.md")})}}}});
    EXPECT_EQ(missing.value("error", ""), "Attachment no longer exists: gone.md") << missing.dump();
    std::ofstream(root.path() / "project" / "here.md") << "here";
    auto many = call({{"cmd", "pellion_send_turn"},
                      {"args", {{"sessionId", session_id}, {"text", "read them"},
                                {"attachments", nlohmann::json(std::vector<nlohmann::json>(21, attachment("here.md")))}}}});
    EXPECT_EQ(many.value("error", ""), "Pellion accepts at most 20 attachments per turn.") << many.dump();
    EXPECT_EQ(models.request_count(), requests_before);
    EXPECT_TRUE(processes_of_conversation(session_id).empty());

    auto signed_out = call({{"cmd", "sign_out_account"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(signed_out["ok"], true) << signed_out.dump();
    ASSERT_NO_FATAL_FAILURE(sign_in("other@example.test"));
    auto other = native_turn("conv-other-1", "What should we build next, friend?");
    ASSERT_EQ(other["ok"], true) << other.dump() << app.standard_error();
    const auto other_prompt = prompt_of("What should we build next, friend?");
    ASSERT_NE(other_prompt.find("[Governed user profile from the native ORVEL Node]"), std::string::npos);
    EXPECT_EQ(other_prompt.find("Ada"), std::string::npos) << other_prompt;

    // A turn whose CLI waits for its model ends with the sign-out, and so does the CLI.
    const auto before = models.request_count();
    auto slow = std::async(std::launch::async, [&] { return native_turn("conv-slow", "answer slowly"); });
    ASSERT_TRUE(models.wait_for_requests(before + 1, 90s)) << app.standard_error();
    const auto clis = processes_of_conversation("conv-slow");
    ASSERT_FALSE(clis.empty());
    const auto signing_out = std::chrono::steady_clock::now();
    signed_out = call({{"cmd", "sign_out_account"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(signed_out["ok"], true) << signed_out.dump();
    // Its model holds the answer for five minutes: ending long before that is ending with the sign-out.
    ASSERT_EQ(slow.wait_for(30s - (std::chrono::steady_clock::now() - signing_out)), std::future_status::ready);
    const auto ended = slow.get();
    EXPECT_EQ(ended["ok"], false) << ended.dump();
    EXPECT_EQ(ended.value("error", ""),
              "Pellion's Claude Code runtime could not start or finish the task. Run `claude auth status`, verify the "
              "runtime CLI and retry.")
        << ended.dump();
    for (pid_t pid : clis)
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_gone(pid); })) << "process " << pid << " outlived the sign-out";
    // A child a CLI started after the list above goes with its job too, a moment later.
    EXPECT_TRUE(testing::wait_until([] { return processes_of_conversation("conv-slow").empty(); }));

    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(app.standard_error().find(password), std::string::npos);
}

TEST(PellionBrowserShellMemory, NativeTurnsRunThroughTheAppInsideAFreshNetworkNamespace) {
    if (std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP();
    if (!use_installed_test_peers()) GTEST_SKIP() << "the agent CLIs are not installed (ORVEL_TEST_PEERS_BIN)";
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    if (std::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no session bus or keyring programs";
    EXPECT_TRUE(testing::rerun_self({.filter = "PellionBrowserShellMemoryInNamespace.*",
                                     .marker = "ORVEL_TEST_IN_NETNS",
                                     .private_keyring = true}));
}

}  // namespace
}  // namespace orvel
