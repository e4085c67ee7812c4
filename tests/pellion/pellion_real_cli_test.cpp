// The real Claude Code CLI, when installed, run offline: the test re-runs itself inside a
// fresh network namespace where only a loopback model server answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_owned_process.h"
#include "pellion_test_peers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::LoopbackResponse;
using testing::ScopedEnvironment;
using testing::TempFolder;

std::string sse(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

LoopbackResponse messages_stream(const std::string& text) {
    LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.chunks = {
        sse("message_start",
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"fable",)"
            R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})"),
        sse("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                       text + R"("}})"),
        sse("content_block_stop", R"({"type":"content_block_stop","index":0})"),
        sse("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":4}})"),
        sse("message_stop", R"({"type":"message_stop"})"),
    };
    return response;
}

LoopbackResponse responses_stream(const std::string& text) {
    std::string item = R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
                       text + R"(","annotations":[]}]})";
    LoopbackResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.chunks = {
        sse("response.output_item.done", R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}"),
        sse("response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed",)"
            R"("model":"gpt-5.5","output":[)" + item +
                R"(],"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
                R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":12}}})"),
    };
    return response;
}

std::string run_to_end(const PellionLaunchRequest& request, int* exit_code) {
    PellionLaunchState state;
    auto outcome = launch_pellion_runtime_process(request, state);
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    if (!launched) return "not launched";
    (void)!::write(launched->stdin_fd, "say hi\n", 7);
    launched->owned->child->close_stdin();
    std::string output;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(launched->stdout_fd, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(count));
    *exit_code = wait_pellion_runtime_exit(*launched->owned).value_or(-1);
    return output;
}

// Runs only inside the namespace, started by the test below.
TEST(PellionRealCliInNamespace, CodexAnswersAPromptWithOurArguments) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    bool required = use_installed_test_peers();
    auto codex = locate_pellion_runtime_binary(PellionRuntimeKind::codex);
    if (!codex && required) FAIL() << "Codex is not in ORVEL_TEST_PEERS_BIN";
    if (!codex) GTEST_SKIP() << "Codex is not installed";
    LoopbackHttpServer server;
    server.on("POST", "/v1/responses", responses_stream("hi from loopback"));
    TempFolder run;
    fs::path codex_home = run.path() / "codex-home";
    fs::create_directories(codex_home);
    fs::create_directories(run.path() / "tmp");
    std::ofstream(codex_home / "config.toml")
        << "model_provider = \"loopback\"\napproval_policy = \"never\"\nsandbox_mode = \"danger-full-access\"\n"
        << "check_for_update_on_startup = false\n\n[model_providers.loopback]\nname = \"Loopback\"\n"
        << "base_url = \"" << server.base_url() << "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\n"
        << "stream_max_retries = 0\n\n[analytics]\nenabled = false\n\n[features]\nplugins = false\n";
    ScopedEnvironment env;
    env.set("HOME", run.path().string());
    env.set("CODEX_HOME", codex_home.string());
    env.set("TMPDIR", (run.path() / "tmp").string());

    PellionLaunchRequest request;
    request.command = build_pellion_runtime_exec_args(*codex, PellionRuntimeKind::codex, "gpt-5.5", std::nullopt,
                                                      run.path(), "s-1", run.path().string());
    request.cancel = new_pellion_cancel_token();
    int exit_code = -1;
    std::string output = run_to_end(request, &exit_code);
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_NE(output.find("\"type\":\"agent_message\""), std::string::npos) << output;
    EXPECT_NE(output.find("hi from loopback"), std::string::npos) << output;
}

// Runs only inside the namespace, started by the test below.
TEST(PellionRealCliInNamespace, ClaudeAnswersAPromptWithOurArguments) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    bool required = use_installed_test_peers();
    auto claude = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
    if (!claude && required) FAIL() << "Claude Code is not in ORVEL_TEST_PEERS_BIN";
    if (!claude) GTEST_SKIP() << "Claude Code is not installed";
    LoopbackHttpServer server;
    server.on("POST", "/v1/messages", messages_stream("hi from loopback"));
    TempFolder home;
    ScopedEnvironment env;
    env.set("HOME", home.path().string());
    env.set("TMPDIR", home.path().string());
    env.set("ANTHROPIC_BASE_URL", server.base_url());
    env.set("ANTHROPIC_API_KEY", "sk-ant-loopback-test");
    for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
                              "DISABLE_ERROR_REPORTING"})
        env.set(quiet, "1");
    // Skipping permission prompts is refused to root outside a sandbox.
    if (::geteuid() == 0) env.set("IS_SANDBOX", "1");

    PellionLaunchRequest request;
    request.command = build_pellion_runtime_exec_args(*claude, PellionRuntimeKind::claude_code, "claude-fable-5",
                                                      std::nullopt, home.path(), "s-1", home.path().string());
    request.cancel = new_pellion_cancel_token();
    int exit_code = -1;
    std::string output = run_to_end(request, &exit_code);
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_NE(output.find("\"type\":\"result\""), std::string::npos) << output;
    EXPECT_NE(output.find("hi from loopback"), std::string::npos) << output;
    EXPECT_GE(server.request_count(), 1u);
}

TEST(PellionRealCli, ClaudeAndCodexAnswerInsideAFreshNetworkNamespace) {
    if (std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP();
    bool required = use_installed_test_peers();
    if (!required && !locate_pellion_runtime_binary(PellionRuntimeKind::claude_code) &&
        !locate_pellion_runtime_binary(PellionRuntimeKind::codex))
        GTEST_SKIP() << "neither Claude Code nor Codex is installed";
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("ORVEL_TEST_IN_NETNS", "1", 1);
        ::execlp("unshare", "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", self.c_str(),
                 "--gtest_filter=PellionRealCliInNamespace.*", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvel
