// The real Claude Code CLI, when installed, run offline: the test re-runs itself inside a
// fresh network namespace where only a strict loopback stand-in of the model API answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/coding_cli_loopback.h"
#include "fixtures/rerun_self.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_owned_process.h"
#include "pellion_test_peers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempFolder;


std::string run_to_end(const PellionLaunchRequest& request, int* exit_code, std::string_view prompt = "say hi\n") {
    PellionLaunchState state;
    auto outcome = launch_pellion_runtime_process(request, state);
    auto* launched = std::get_if<PellionLaunched>(&outcome);
    if (!launched) return "not launched";
    (void)!::write(launched->stdin_fd, prompt.data(), prompt.size());
    launched->owned->child->close_stdin();
    std::string output;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(launched->stdout_fd, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(count));
    *exit_code = wait_pellion_runtime_exit(*launched->owned).value_or(-1);
    return output;
}

// The first value of `key` in a JSON line of `type` ("" when there is none).
std::string real_cli_line_value(const std::string& output, std::string_view type, const char* key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == type && parsed.contains(key) && parsed[key].is_string())
            return parsed[key].get<std::string>();
    }
    return "";
}

std::string real_cli_request_model(const testing::RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() ? body.value("model", "") : "";
}

// A run whose conversation the CLI keeps, so that a later run can resume it: the
// fresh form without the one argument that keeps the CLI from storing it.
PellionCliCommand real_cli_kept_conversation_form(PellionCliCommand command, std::string_view dropped) {
    std::erase(command.arguments, std::string(dropped));
    return command;
}

// One CLI, inside the namespace only, against the loopback server, in a throw-away home.
class PellionRealCliInNamespace : public ::testing::Test {
protected:
    // Leaves `program` empty when the test is skipped or failed.
    void locate(PellionRuntimeKind runtime, const char* name) {
        kind = runtime;
        if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
        bool required = use_installed_test_peers();
        auto located = locate_pellion_runtime_binary(kind);
        if (!located && required) FAIL() << name << " is not in ORVEL_TEST_PEERS_BIN";
        if (!located) GTEST_SKIP() << name << " is not installed";
        program = *located;
        env.set("HOME", home.path().string());
    }
    PellionLaunchRequest request_for(std::string_view model, const std::optional<std::string>& resume) {
        PellionLaunchRequest request;
        request.command =
            build_pellion_runtime_exec_args(program, kind, model, resume, home.path(), "s-1", home.path().string());
        request.cancel = new_pellion_cancel_token();
        return request;
    }
    // Each model answers a prompt; `answered` is a piece of the CLI's closing line.
    void expect_each_model_answers(std::initializer_list<const char*> models, std::string_view answered) {
        for (const char* model : models) {
            SCOPED_TRACE(model);
            server->http().clear_requests();
            int exit_code = -1;
            std::string output = run_to_end(request_for(model, std::nullopt), &exit_code);
            EXPECT_EQ(exit_code, 0) << output;
            EXPECT_NE(output.find(answered), std::string::npos) << output;
            EXPECT_NE(output.find("hi from loopback"), std::string::npos) << output;
            expect_no_refusals();
            auto requests = server->requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_NE(real_cli_request_model(requests.back()), "") << requests.back().body.substr(0, 200);
        }
    }
    // A conversation kept by a first run (without `kept_flag`) is resumed with our resume
    // arguments; the id is read from the `type` line's `id_key`.
    void expect_resume_carries_the_kept_turn(std::string_view kept_flag, std::string_view type, const char* id_key) {
        auto first = request_for(model_for_resume, std::nullopt);
        first.command = real_cli_kept_conversation_form(first.command, kept_flag);
        int exit_code = -1;
        std::string output = run_to_end(first, &exit_code, "remember the word teal\n");
        ASSERT_EQ(exit_code, 0) << output;
        std::string id = real_cli_line_value(output, type, id_key);
        ASSERT_FALSE(id.empty()) << output;

        server->http().clear_requests();
        output = run_to_end(request_for(model_for_resume, id), &exit_code, "which word?\n");
        EXPECT_EQ(exit_code, 0) << output;
        EXPECT_NE(output.find("hi from loopback"), std::string::npos) << output;
        expect_no_refusals();
        auto requests = server->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_NE(requests.back().body.find("remember the word teal"), std::string::npos);
        EXPECT_NE(requests.back().body.find("which word?"), std::string::npos);
    }
    void expect_no_refusals() const {
        for (const auto& refusal : testing::unexpected_refusals(*server))
            ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    }
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
    std::string model_for_resume;
    fs::path program;
    // The stand-in of the located CLI's model API, answering every prompt with one text.
    std::optional<testing::StrictProviderServer> server;
    void start_server(testing::ProviderApi api) {
        server.emplace(api);
        server->set_default_reply({"hi from loopback", {}});
    }
    TempFolder home;
    ScopedEnvironment env;
};

class PellionRealCodexInNamespace : public PellionRealCliInNamespace {
protected:
    void SetUp() override {
        locate(PellionRuntimeKind::codex, "Codex");
        if (program.empty()) return;
        start_server(testing::ProviderApi::openai_responses);
        fs::path codex_home = home.path() / "codex-home";
        fs::create_directories(home.path() / "tmp");
        testing::write_codex_loopback_config(
            codex_home, server->base_url(),
            "approval_policy = \"never\"\nsandbox_mode = \"danger-full-access\"\n\n[features]\nplugins = false\n");
        env.set(testing::kCodexLoopbackKeyVariable, testing::kCodexLoopbackKey);
        env.set("CODEX_HOME", codex_home.string());
        model_for_resume = "gpt-5.6-sol";
        env.set("TMPDIR", (home.path() / "tmp").string());
    }
};

class PellionRealClaudeInNamespace : public PellionRealCliInNamespace {
protected:
    void SetUp() override {
        locate(PellionRuntimeKind::claude_code, "Claude Code");
        if (program.empty()) return;
        start_server(testing::ProviderApi::anthropic_messages);
        model_for_resume = "claude-fable-5";
        env.set("TMPDIR", home.path().string());
        env.set("ANTHROPIC_BASE_URL", server->base_url());
        env.set("ANTHROPIC_API_KEY", "sk-ant-loopback-test");
        for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER",
                                  "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING"})
            env.set(quiet, "1");
        // Skipping permission prompts is refused to root outside a sandbox.
        if (::geteuid() == 0) env.set("IS_SANDBOX", "1");
    }
};

// The four tests below run only inside the namespace, started by the last one.
TEST_F(PellionRealCodexInNamespace, AnswersAPromptForEachModelWithOurArguments) {
    expect_each_model_answers({"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"}, "\"type\":\"agent_message\"");
}

TEST_F(PellionRealCodexInNamespace, ResumesAKeptThreadWithOurResumeArguments) {
    expect_resume_carries_the_kept_turn("--ephemeral", "thread.started", "thread_id");
}

TEST_F(PellionRealClaudeInNamespace, AnswersAPromptForEachModelWithOurArguments) {
    expect_each_model_answers({"claude-fable-5", "claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5"},
                              "\"type\":\"result\"");
}

TEST_F(PellionRealClaudeInNamespace, ResumesAKeptConversationWithOurResumeArguments) {
    expect_resume_carries_the_kept_turn("--no-session-persistence", "system", "session_id");
}

TEST(PellionRealCli, ClaudeAndCodexAnswerInsideAFreshNetworkNamespace) {
    if (std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP();
    bool required = use_installed_test_peers();
    if (!required && !locate_pellion_runtime_binary(PellionRuntimeKind::claude_code) &&
        !locate_pellion_runtime_binary(PellionRuntimeKind::codex))
        GTEST_SKIP() << "neither Claude Code nor Codex is installed";
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(testing::rerun_self({.filter = "PellionRealCodexInNamespace.*:PellionRealClaudeInNamespace.*",
                                     .marker = "ORVEL_TEST_IN_NETNS"}));
}

}  // namespace
}  // namespace orvel
