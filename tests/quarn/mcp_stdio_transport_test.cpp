/*
 * Runs the stdio MCP client against a scripted Node server whose first argument picks how it
 * behaves, and checks the result or the error text that comes back. Many tests go through
 * call_once_over_stdio, which connects, initializes and sends one tools/call in that order. The
 * others hold the transport themselves, to read the process id, write raw messages or end the
 * session at a chosen moment. Tests that wait for a timeout pass short limits in place of the
 * ten-second default.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp/mcp_stdio_session.h"
#include "quarn/mcp/mcp_transport.h"
#include "quarn/mcp_test_support.h"
#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"

namespace orvel::quarn {
namespace {

using namespace std::chrono_literals;
using orvel::testing::fake_mcp_stdio_server;

// Shortens only the request bound; the other limits keep their defaults, so a test that needs
// another one changed sets it on the returned copy.
McpTransportLimits short_mcp_limits() {
    McpTransportLimits limits;
    limits.request_timeout = 1500ms;
    return limits;
}

// Connects, initializes and sends one tools/call; the error text or the result.
Result<nlohmann::json> call_once_over_stdio(const QuarnMcpServerConfig& config, McpTransportLimits limits = {},
                                            const McpEnvironment& environment = {}) {
    // TRY hands back the error of the first step that fails, so the text a test compares can come
    // from connecting, initializing or the call itself. The transport is local: its session has
    // ended by the time the caller reads the result.
    auto transport = TRY(connect_mcp_server(config, environment, limits));
    TRY(initialize_mcp_session(*transport));
    return send_mcp_request(*transport, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}});
}

TEST(McpStdioTransport, AnswersFromAWellBehavedServer) {
    auto result = call_once_over_stdio(fake_mcp_stdio_server({"ok"}));
    ASSERT_TRUE(result) << result.error();
    // The first content item holds the echoed message; the second lists the server's environment,
    // which the environment tests below read.
    EXPECT_EQ((*result)["content"][0]["text"], "echo: hi");
}

TEST(McpStdioTransport, FramingOfTheServersOutput) {
    struct Case {
        const char* mode;
        std::optional<std::string> error;  // nothing: the call succeeds
    };
    const Case cases[] = {
        {"log-before-reply", "MCP server returned malformed JSON-RPC output"},
        {"blank-line", std::nullopt},
        {"notify-first", std::nullopt},  // notifications, server requests, other ids and 3.5 are skipped
        {"error-null", "MCP server error -1: unknown MCP error"},
        {"crash-mid-call", "MCP server closed its output unexpectedly: fatal: cannot use"},
        {"silent-crash", "MCP server closed its output unexpectedly: no safe stderr detail"},
        // Nesting past the reader's depth bound is refused, never recursed into.
        {"deep-reply", "MCP server returned malformed JSON-RPC output"},
    };
    // Each mode gets a new server, so a crash in one case cannot spoil the next.
    for (const auto& c : cases) {
        auto result = call_once_over_stdio(fake_mcp_stdio_server({c.mode}));
        if (!c.error) {
            EXPECT_TRUE(result) << c.mode << ": " << result.error();
        } else {
            // Must be an ASSERT, since error() is read next; a call that wrongly succeeds ends the
            // whole test and leaves the later modes unrun.
            ASSERT_FALSE(result) << c.mode;
            EXPECT_EQ(result.error(), *c.error) << c.mode;
        }
    }
}

TEST(McpStdioTransport, AReplyWithATextIdIsSkippedUntilTheBound) {
    auto started = std::chrono::steady_clock::now();
    auto result = call_once_over_stdio(fake_mcp_stdio_server({"string-id"}), short_mcp_limits());
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP server timed out while handling tools/call");
    // The lower bound shows that the client kept waiting after the unusable reply instead of
    // failing on it. It sits 100 ms under the 1.5 s limit for leeway.
    EXPECT_GE(waited, 1400ms);
    // The wait above used a shortened limit, so the default is checked here without waiting for
    // it.
    EXPECT_EQ(McpTransportLimits{}.request_timeout, 10s);
}

TEST(McpStdioTransport, AServerThatNeverAnswersIsBoundedAndEnded) {
    auto transport = connect_mcp_server(fake_mcp_stdio_server({"hang"}), {}, short_mcp_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE(initialize_mcp_session(**transport));
    auto result =
        send_mcp_request(**transport, "tools/call", {{"name", "echo"}, {"arguments", nlohmann::json::object()}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP server timed out while handling tools/call");
    // Read before the reset, because the session that knows the id is destroyed there. The cast
    // holds because the config asks for the stdio transport.
    int pid = static_cast<McpStdioSession&>(**transport).pid();
    transport->reset();
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
    // nobody has reaped still counts as existing, so ending the session has to reap it too.
    EXPECT_NE(::kill(pid, 0), 0) << "the server outlived its session";
}

TEST(McpStdioTransport, ACrashAfterTheDeadlineNamesTheExitStatus) {
    // The server exits with 3 but a grandchild keeps its output open, so no end of
    // stream arrives before the deadline.
    orvel::testing::TempFolder folder;
    // The fake server gets this path as its second argument, and the grandchild's id is read back
    // from it.
    auto pid_file = folder.path() / "grandchild.pid";
    auto config = fake_mcp_stdio_server({"orphan", pid_file.string()});
    auto transport = connect_mcp_server(config, {}, short_mcp_limits());
    ASSERT_TRUE(transport) << transport.error();
    ASSERT_TRUE(initialize_mcp_session(**transport));
    auto result =
        send_mcp_request(**transport, "tools/call", {{"name", "echo"}, {"arguments", nlohmann::json::object()}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP server crashed before replying (exit code: 3): no safe stderr detail");
    // Stays 0 if the file is missing or empty. The check that follows matters because kill(0, 0)
    // addresses the test's own process group and would succeed.
    int grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // The grandchild must still be alive here, or its absence after the reset would prove nothing
    // about the session.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    transport->reset();
    // The grandchild left the group (detached) and still does not outlive the session.
    EXPECT_TRUE(orvel::testing::wait_until([&] { return orvel::testing::process_is_gone(grandchild); }))
        << "the server's grandchild outlived its session";
}

TEST(McpStdioTransport, FloodsStayWithinTheirBounds) {
    // 1 MiB on standard error: drained, only the first 16 KiB kept, the call still answers.
    auto stderr_flood = call_once_over_stdio(fake_mcp_stdio_server({"stderr-flood"}));
    EXPECT_TRUE(stderr_flood) << stderr_flood.error();
    // An endless line on standard output fails once it passes the cap.
    auto stdout_flood = call_once_over_stdio(fake_mcp_stdio_server({"stdout-flood"}), short_mcp_limits());
    // The short limit would end the call with a timeout text, so the cap's own message below shows
    // that the size check came first.
    ASSERT_FALSE(stdout_flood);
    EXPECT_EQ(stdout_flood.error(), "MCP server output line exceeds the 512 KiB safety cap");
}

TEST(McpStdioTransport, ServerThatExitsAtOnceGivesItsStandardError) {
    auto result = call_once_over_stdio(fake_mcp_stdio_server({"exit-at-once"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP server closed its output unexpectedly: cannot start: missing configuration");
}

// Each case starts from a config that works and spoils one thing, so the refusal can only come
// from that.
TEST(McpStdioTransport, StartRefusals) {
    QuarnMcpServerConfig no_command = fake_mcp_stdio_server({"ok"});
    no_command.command = "  ";
    EXPECT_EQ(connect_mcp_server(no_command, {}).error(), "stdio MCP server requires a command");

    QuarnMcpServerConfig missing = fake_mcp_stdio_server({"ok"});
    // Only the start of this message is compared; what follows it is the reason the start failed.
    missing.command = "orvel-no-such-mcp-server";
    EXPECT_TRUE(connect_mcp_server(missing, {}).error().starts_with("MCP server failed to start: "));

    QuarnMcpServerConfig disabled = fake_mcp_stdio_server({"ok"});
    disabled.enabled = false;
    EXPECT_EQ(connect_mcp_server(disabled, {}).error(), "MCP server is disabled");

    QuarnMcpServerConfig other = fake_mcp_stdio_server({"ok"});
    // Transport names are matched by case: "stdio" is accepted and "STDIO" is not.
    other.transport = "STDIO";
    EXPECT_EQ(connect_mcp_server(other, {}).error(), "MCP server transport must be stdio or http");

    const std::string kNameError = "MCP environment names may use only letters, numbers, and underscores";
    // A hyphen, an empty name and 129 characters all give the same message. The 128-character name
    // accepted below puts the limit exactly there.
    for (const std::string& name : {std::string("BAD-NAME"), std::string(), std::string(129, 'A')})
        EXPECT_EQ(connect_mcp_server(fake_mcp_stdio_server({"ok"}), {{name, "x"}}).error(), kNameError) << name;
    EXPECT_TRUE(connect_mcp_server(fake_mcp_stdio_server({"ok"}), {{std::string(128, 'A'), "x"}}));
    // The length 3 is given because a string built from the bare literal would stop at the null
    // byte and hold just "a".
    EXPECT_EQ(connect_mcp_server(fake_mcp_stdio_server({"ok"}), {{"TOKEN", std::string("a\0b", 3)}}).error(),
              "MCP environment value for TOKEN contains a null byte");
}

TEST(McpStdioTransport, TheChildSeesOnlyTheWhitelistAndItsConfiguredValues) {
    orvel::testing::ScopedEnvironment environment("ORVEL_MCP_TEST_PRIVATE", "app-only");
    environment.set("LANG", "C.UTF-8");
    auto result = call_once_over_stdio(fake_mcp_stdio_server({"ok"}), {}, {{"API_TOKEN", "s3cr3t-value"}});
    ASSERT_TRUE(result) << result.error();
    // The listing has one NAME=value per line. It is read through send_mcp_request, where the
    // token comes back unredacted and can be searched for.
    std::string listed = (*result)["content"][1]["text"];
    EXPECT_NE(listed.find("API_TOKEN=s3cr3t-value"), std::string::npos);
    EXPECT_NE(listed.find("LANG=C.UTF-8"), std::string::npos);
    EXPECT_NE(listed.find("PATH="), std::string::npos);
    EXPECT_EQ(listed.find("ORVEL_MCP_TEST_PRIVATE"), std::string::npos);
    EXPECT_EQ(listed.find("HOME="), std::string::npos);
}

TEST(McpStdioTransport, AConfiguredPathReplacesTheCopiedOne) {
    auto config = fake_mcp_stdio_server({"ok"});
    // An absolute path, so that finding node does not depend on the PATH being replaced.
    config.command = "/usr/bin/node";
    auto result = call_once_over_stdio(config, {}, {{"PATH", "/orvel/custom/bin:/usr/bin:/bin"}});
    ASSERT_TRUE(result) << result.error();
    std::string listed = (*result)["content"][1]["text"];
    // The leading newline ties the match to the whole name; a bare "PATH=" would also be found
    // inside a name such as NODE_PATH.
    auto first = listed.find("\nPATH=");
    ASSERT_NE(first, std::string::npos) << listed;
    EXPECT_TRUE(listed.substr(first + 1).starts_with("PATH=/orvel/custom/bin:/usr/bin:/bin")) << listed;
    // Searching on from first + 1 passes over the entry already found. A second entry would leave
    // it to the child which of the two counts.
    EXPECT_EQ(listed.find("\nPATH=", first + 1), std::string::npos) << listed;
}

TEST(McpStdioTransport, OutgoingMessageCap) {
    auto transport = connect_mcp_server(fake_mcp_stdio_server({"ok"}), {});
    ASSERT_TRUE(transport) << transport.error();
    auto& session = static_cast<McpStdioSession&>(**transport);
    // {"a":"xxx"} is 8 bytes around the text.
    EXPECT_TRUE(session.write_message({{"a", std::string(524'288 - 8, 'x')}}));
    // 524,281 characters plus 8 make 524,289 bytes, one over the cap; the write above comes to
    // exactly 524,288 and passes.
    auto over = session.write_message({{"a", std::string(524'289 - 8, 'x')}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "MCP request exceeds the 512 KiB safety cap");
    EXPECT_EQ(session.stderr_detail(), "no safe stderr detail");
    session.close();
    // A message this small cannot hit the cap, so the refusal comes from the closed input.
    EXPECT_EQ(session.write_message({{"a", 1}}).error(), "MCP server input is closed");
}

TEST(McpStdioTransport, AServerThatNeverReadsItsInputCannotHoldAWrite) {
    QuarnMcpServerConfig config;
    config.transport = "stdio";
    config.command = "sleep";
    config.args = {"30"};
    // sleep never exits on its own: waiting for it to go after its input closes is not this case.
    auto limits = short_mcp_limits();
    limits.close_grace = std::chrono::milliseconds{0};
    auto transport = connect_mcp_server(config, {}, limits);
    ASSERT_TRUE(transport) << transport.error();
    // No session is initialized, as sleep would never answer; the message is written directly. At
    // 500,008 bytes it stays under the 524,288 cap, so the size check does not refuse it first.
    auto& session = static_cast<McpStdioSession&>(**transport);
    auto started = std::chrono::steady_clock::now();
    // Far more than a pipe holds, so the write would block forever without its bound.
    auto written = session.write_message({{"a", std::string(500'000, 'x')}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Unable to write to MCP server: timed out");
    // Ended by the 1.5 s write bound, well before the server's 30 s sleep would have.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(McpStdioTransport, ArgumentsArePassedUnchangedButNeverWithANul) {
    // A program receives its arguments as null-terminated strings, so this one would arrive cut to
    // "a". The start is refused instead.
    auto with_nul = fake_mcp_stdio_server({"ok", std::string("a\0b", 3)});
    auto refused = connect_mcp_server(with_nul, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("MCP server failed to start: ")) << refused.error();
}

TEST(McpStdioTransport, ExitStatusText) {
    EXPECT_EQ(describe_mcp_exit_status(1), "exit code: 1");
    // As an int this value is negative (-1073741819); the text gives its unsigned bits in
    // hexadecimal, while a small code stays decimal.
    EXPECT_EQ(describe_mcp_exit_status(static_cast<int>(0xC0000005U)), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace orvel::quarn
