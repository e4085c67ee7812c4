// Pellion turns through the orvel-os executable in its browser shell, with a signed-in
// account and the real Claude Code and Codex CLIs. The test re-runs itself inside a
// fresh network namespace (with a private session bus and keyring), where only loopback
// model servers and the fake account service answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellion/anthropic_loopback_reply.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_test_peers.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"


namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::RecordedRequest;

// Asks the CLI to write claude.txt; once the tool result is back, answers in text. A turn
// that asks for a slow answer gets none for minutes.
LoopbackResponse claude_turn(const RecordedRequest& request) {
    if (request.body.find("answer slowly") != std::string::npos) {
        auto slow = testing::anthropic_messages_reply(R"({"type":"text","text":""})", R"({"type":"text_delta","text":"late"})", "end_turn");
        slow.delay = std::chrono::minutes(5);
        return slow;
    }
    if (request.body.find("tool_result") == std::string::npos)
        return testing::anthropic_messages_reply(R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{}})",
                            R"({"type":"input_json_delta","partial_json":"{\"command\": \"echo hi > claude.txt\"}"})",
                            "tool_use");
    return testing::anthropic_messages_reply(R"({"type":"text","text":""})", R"({"type":"text_delta","text":"claude wrote the file"})",
                        "end_turn");
}

LoopbackResponse codex_reply(const std::string& item) {
    LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.chunks = {
        testing::sse_event("response.created",
                 R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress","output":[]}})"),
        testing::sse_event("response.output_item.done", R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}"),
        testing::sse_event("response.completed",
                 R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed",)"
                 R"("output":[)" + item +
                     R"(],"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
                     R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":12}}})"),
    };
    return response;
}

// Asks the CLI to write codex.txt; once the command output is back, answers in text.
LoopbackResponse codex_turn(const RecordedRequest& request) {
    if (request.body.find("function_call_output") == std::string::npos)
        return codex_reply(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"exec_command",)"
                           R"("arguments":"{\"cmd\": \"echo hi > codex.txt\"}","status":"completed"})");
    return codex_reply(R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[)"
                       R"({"type":"output_text","text":"codex wrote the file","annotations":[]}]})");
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs only inside the namespace, started by the test below.
TEST(PellionBrowserShellInNamespace, TurnsOfBothRuntimesReachTheEventStreamAndTheTranscript) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    const char* claude = std::getenv("ORVEL_PELLION_CLAUDE_BIN");
    const char* codex = std::getenv("ORVEL_PELLION_CODEX_BIN");
    ASSERT_TRUE(claude && codex);
    testing::TempFolder root("pellion-shell-turn");
    auto environment = testing::own_folders_environment(root.path());
    for (const char* name : {"codex-home", "project"}) fs::create_directories(root.path() / name);
    const fs::path project = root.path() / "project";
    // A repository is an existing tree: the resource governor lets its turns start on a
    // machine with less memory than a fresh tree asks for.
    if (testing::run_program({"git", "init", "-q", project.string()}) != 0) fs::create_directories(project / ".git");

    testing::FakeAccountService accounts;
    const std::string password = "pw shell-turn 7Qe";
    accounts.add_account({41, "turns@example.test", password, "turns"});
    LoopbackHttpServer models;
    models.on("POST", "/v1/messages", claude_turn);
    models.on("POST", "/v1/responses", codex_turn);
    const fs::path codex_home = root.path() / "codex-home";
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
    // Skipping permission prompts is refused to root outside a sandbox.
    if (::geteuid() == 0) environment.emplace_back("IS_SANDBOX", "1");

    // Codex reports itself signed in once an API key is stored in its home.
    {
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
    auto call = [&](const nlohmann::json& request) { return app.call(request); };

    auto signed_in = call({{"cmd", "sign_in_account"},
                           {"args", {{"input", {{"handle", "turns@example.test"}, {"password", password}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();

    testing::RawConnection stream(port);
    ASSERT_TRUE(stream.is_open());
    stream.send_text("GET /__orvel/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n\r\n");
    ASSERT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);

    // Nothing starts on this computer until the account acknowledges it in its Teams state, as the
    // page's consent sheet does.
    auto unacknowledged = call({{"cmd", "pellion_create_session"}, {"args", {{"projectPath", project.string()}}}});
    ASSERT_EQ(unacknowledged["ok"], true) << unacknowledged.dump();
    auto refused = call({{"cmd", "pellion_send_turn"},
                         {"args", {{"sessionId", unacknowledged["value"]["id"]}, {"text", "hello"}}}});
    ASSERT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_TRUE(refused.dump().find("you have not acknowledged this machine yet") != std::string::npos) << refused.dump();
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

    // One session per runtime: the account's model decides the model of a new session.
    struct Case {
        const char* model;
        const char* file;
        const char* answer;
    };
    std::string last_session;
    for (const Case& turn : {Case{"claude-fable-5", "claude.txt", "claude wrote the file"},
                             Case{"gpt-5.6-sol", "codex.txt", "codex wrote the file"}}) {
        SCOPED_TRACE(turn.model);
        auto model = call({{"cmd", "pellion_set_model"}, {"args", {{"modelId", turn.model}}}});
        ASSERT_EQ(model["ok"], true) << model.dump();
        auto created = call({{"cmd", "pellion_create_session"}, {"args", {{"projectPath", project.string()}}}});
        ASSERT_EQ(created["ok"], true) << created.dump();
        const std::string session_id = created["value"]["id"];
        last_session = session_id;
        EXPECT_EQ(created["value"]["modelId"], turn.model);

        auto sent = call({{"cmd", "pellion_send_turn"},
                          {"args", {{"sessionId", session_id}, {"text", std::string("create ") + turn.file}}}});
        ASSERT_EQ(sent["ok"], true) << sent.dump();
        EXPECT_TRUE(sent["value"].is_null()) << sent.dump();

        const std::string finished =
            R"({"event":"pellion://conversation","payload":{"conversationId":")" + session_id + R"(","type":"finished")";
        auto received = stream.read_until(finished, 90s);
        ASSERT_NE(received.find(finished), std::string::npos) << received << app.standard_error();

        auto events = call({{"cmd", "pellion_events"}, {"args", {{"sessionId", session_id}, {"afterSeq", 0}}}});
        ASSERT_EQ(events["ok"], true) << events.dump();
        EXPECT_NE(events["value"].dump().find(turn.answer), std::string::npos) << events.dump();
        EXPECT_EQ(read_text(project / turn.file), "hi\n");
    }
    EXPECT_GE(models.request_count(), 4u);

    // The browser shell has no windows of its own to open a thread in.
    auto window = call({{"cmd", "pellion_open_session_window"}, {"args", {{"sessionId", last_session}}}});
    EXPECT_EQ(window["ok"], false);
    EXPECT_EQ(window.value("error", ""),
              "Unable to open the P.E.L.L.I.O.N. thread window: the browser shell has no windows of its own");

    // Sign-out stops the running turn and its CLI.
    auto model = call({{"cmd", "pellion_set_model"}, {"args", {{"modelId", "claude-fable-5"}}}});
    ASSERT_EQ(model["ok"], true) << model.dump();
    auto created = call({{"cmd", "pellion_create_session"}, {"args", {{"projectPath", project.string()}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string slow_session = created["value"]["id"];
    const auto before = models.request_count();
    auto sent = call({{"cmd", "pellion_send_turn"}, {"args", {{"sessionId", slow_session}, {"text", "answer slowly"}}}});
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    ASSERT_TRUE(models.wait_for_requests(before + 1, 60s));
    std::vector<pid_t> clis;
    const auto canonical_project = fs::canonical(project);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        auto cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (!error && cwd == canonical_project) clis.push_back(std::stoi(entry.path().filename().string()));
    }
    ASSERT_FALSE(clis.empty());
    auto started = std::chrono::steady_clock::now();
    auto signed_out = call({{"cmd", "sign_out_account"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(signed_out["ok"], true) << signed_out.dump();
    // The model holds its answer for five minutes: the sign-out did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    for (pid_t pid : clis)
        EXPECT_TRUE(testing::wait_until([&] { return ::kill(pid, 0) != 0; })) << "process " << pid << " outlived the sign-out";
    signed_in = call({{"cmd", "sign_in_account"},
                      {"args", {{"input", {{"handle", "turns@example.test"}, {"password", password}}}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
    auto listed = call({{"cmd", "pellion_list_sessions"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    bool stopped = false;
    for (const auto& listed_session : listed["value"])
        if (listed_session.value("id", "") == slow_session)
            stopped = listed_session.value("status", "") == "idle" &&
                      listed_session.value("lastLine", "") == "Stopped when account authority changed";
    EXPECT_TRUE(stopped) << listed.dump();

    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(app.standard_error().find(password), std::string::npos);
}

TEST(PellionBrowserShell, TurnsRunThroughTheAppInsideAFreshNetworkNamespace) {
    if (std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP();
    if (!use_installed_test_peers()) GTEST_SKIP() << "the agent CLIs are not installed (ORVEL_TEST_PEERS_BIN)";
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    if (std::system("command -v dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no session bus or keyring programs";
    // A session bus and keyring of the namespace's own: the app keeps its secrets there.
    EXPECT_TRUE(testing::rerun_self({.filter = "PellionBrowserShellInNamespace.*",
                                     .marker = "ORVEL_TEST_IN_NETNS",
                                     .private_keyring = true}));
}

}  // namespace
}  // namespace orvel
