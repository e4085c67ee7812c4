// A whole turn through the real Claude Code CLI, when installed: the test re-runs
// itself inside a fresh network namespace where only a strict loopback Messages API answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/coding_cli_loopback.h"
#include "fixtures/rerun_self.h"
#include "fixtures/strict_provider_server.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_submission_gate.h"
#include "pellion_test_peers.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first request asks the CLI to write a file; once the tool result comes back, it answers.
std::optional<testing::ScriptedModelReply> messages_tool_round_trip(const nlohmann::json& body) {
    const std::string text = body.dump();
    if (text.find("tool_result") == std::string::npos && text.find("out.txt") != std::string::npos)
        return testing::ScriptedModelReply{"", {{"Bash", {{"command", "echo hi > out.txt"}}}}};
    return testing::ScriptedModelReply{"hi from loopback", {}};
}

constexpr const char* job_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every text of a request body, one after another.
void collect_texts(const nlohmann::json& value, std::string& out) {
    if (value.is_string()) out += value.get<std::string>() + "\n";
    else if (value.is_structured())
        for (const auto& item : value) collect_texts(item, out);
}

// A model that follows the background-job doctrine word for word: it writes the request
// to the path the prompt names, through the CLI's shell, then ends its turn.
std::optional<testing::ScriptedModelReply> messages_job_hand_over(const nlohmann::json& body) {
    std::string text;
    collect_texts(body, text);
    const std::string lead = "write a JSON request into ";
    const auto from = text.find(lead);
    const auto to = from == std::string::npos ? from : text.find(" and finish your turn", from);
    if (body.dump().find("tool_result") == std::string::npos && text.find("hand the build over") != std::string::npos &&
        to != std::string::npos) {
        auto path = text.substr(from + lead.size(), to - from - lead.size());
        if (auto at = path.find("<uuid>"); at != std::string::npos) path.replace(at, 6, job_uuid);
        return testing::ScriptedModelReply{
            "", {{"Bash", {{"command", "printf '%s' '{\"command\":\"echo built\",\"label\":\"Build\","
                                       "\"wakeOnExit\":false}' > \"" + path + "\""}}}}};
    }
    return testing::ScriptedModelReply{"Handed over to ORVEL.", {}};
}

class PellionTurnRealCliInNamespace : public testing::PellionTurnTest {
protected:
    // Claude Code against `server`, with nothing of this machine's own set-up.
    void use_real_claude(const char* claude, testing::StrictProviderServer& server) {
        environment.set("ORVEL_PELLION_CLAUDE_BIN", claude);
        environment.set("HOME", (root.path() / "home").string());
        environment.set("TMPDIR", root.path().string());
        environment.set("ANTHROPIC_BASE_URL", server.base_url());
        environment.set("ANTHROPIC_API_KEY", "sk-ant-loopback-test");
        for (const char* quiet : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER",
                                  "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING"})
            environment.set(quiet, "1");
        if (::geteuid() == 0) environment.set("IS_SANDBOX", "1");
        fs::create_directories(root.path() / "home");
    }
};

// Runs only inside the namespace, started by the test below.
TEST_F(PellionTurnRealCliInNamespace, AClaudeTurnAnswersAndWritesItsFile) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    const char* claude = std::getenv("ORVEL_TEST_REAL_CLAUDE");
    if (!claude) GTEST_SKIP() << "no Claude Code";
    testing::StrictProviderServer server(testing::ProviderApi::anthropic_messages);
    server.set_reply_chooser(messages_tool_round_trip);
    use_real_claude(claude, server);

    auto sent = send_pellion_turn(*runtime, "ses-1", "create out.txt containing hi", {});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "started");
    ASSERT_TRUE(wait_until_settled());
    for (const auto& refusal : testing::unexpected_refusals(server)) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    const auto& record = session();
    EXPECT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
    bool answered = false;
    for (const auto& event : record.events)
        answered = answered || (event.value("kind", "") == "assistant_text" &&
                                event.value("text", "").find("hi from loopback") != std::string::npos);
    EXPECT_TRUE(answered);
    EXPECT_EQ(testing::read_file(project() / "out.txt"), "hi\n");
    EXPECT_GE(server.accepted_bodies().size(), 2u);
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(emitted.empty());
    EXPECT_NE(emitted.back().find("\"type\":\"finished\""), std::string::npos) << emitted.back();
}

// The drop-box the prompt teaches is one the CLI's own shell can write to: the request
// lands where the host looks, and the job runs.
TEST_F(PellionTurnRealCliInNamespace, AClaudeTurnHandsABuildOverThroughTheDropBox) {
    if (!std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside a network namespace only";
    const char* claude = std::getenv("ORVEL_TEST_REAL_CLAUDE");
    if (!claude) GTEST_SKIP() << "no Claude Code";
    testing::StrictProviderServer server(testing::ProviderApi::anthropic_messages);
    server.set_reply_chooser(messages_job_hand_over);
    use_real_claude(claude, server);

    auto sent = send_pellion_turn(*runtime, "ses-1", "hand the build over to ORVEL", {});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(wait_until_settled());
    for (const auto& refusal : testing::unexpected_refusals(server)) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    std::string turn_request;
    for (const auto& body : server.accepted_bodies())
        if (auto text = body.dump(); turn_request.empty() && text.find("hand the build over") != std::string::npos)
            turn_request = std::move(text);
    ASSERT_FALSE(turn_request.empty());
    EXPECT_NE(turn_request.find("ORVEL answers every request in $ORVEL_JOB_DIR/acks/:"), std::string::npos);
    EXPECT_EQ(turn_request.find("%ORVEL_JOB_DIR%"), std::string::npos);

    const auto acks = runtime->paths.runtime_folder / "jobs" / "ses-1" / "acks";
    EXPECT_EQ(testing::read_file(acks / (std::string(job_uuid) + ".json")),
              std::string(R"({"accepted":true,"jobId":"job-)") + job_uuid + "\"}");
    auto guard = runtime->state_lock.lock();
    ASSERT_EQ(session().background_jobs.size(), 1u);
    EXPECT_EQ(session().background_jobs[0].label, "Build");
    EXPECT_EQ(session().background_jobs[0].status, "done");
}

TEST(PellionTurnRealCli, AClaudeTurnRunsInsideAFreshNetworkNamespace) {
    if (std::getenv("ORVEL_TEST_IN_NETNS")) GTEST_SKIP();
    bool required = use_installed_test_peers();
    auto claude = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
    if (!claude && required) FAIL() << "Claude Code is not in ORVEL_TEST_PEERS_BIN";
    if (!claude) GTEST_SKIP() << "Claude Code is not installed";
    if (!testing::network_namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(testing::rerun_self({.filter = "PellionTurnRealCliInNamespace.*",
                                     .marker = "ORVEL_TEST_IN_NETNS",
                                     .environment = {{"ORVEL_TEST_REAL_CLAUDE", claude->string()}}}));
}

}  // namespace
}  // namespace orvel
