/*
 * Drives a BrowserShell over real loopback HTTP connections and checks the exact status lines,
 * headers, bodies and event-stream text it sends. A fake host stands in for the core: each command
 * name picks one way of replying, such as at once, late, not at all, or when a test lets it go.
 * Most tests use a fixture that starts a listening shell on a port the system picks and sends the
 * known token; the last three build their own shell to check the run loop, setup and the ready
 * line. Tests on events first wait for the subscriber count, because a stream gets only what is
 * emitted after it is open. Held replies and the pointer to the emitting shell are globals shared
 * with the fake host, so the fixture resets them after each test.
 */
#include "platform/shell/browser_shell.h"
#include "platform/shell/page_bridge_script.h"
#include "platform/shell/kept_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "fixtures/scoped_environment.h"
#include "fixtures/wait_until.h"
#include "shell/app_shell_permissions.h"
#include "shell/raw_http_client.h"

namespace orvel::platform {
namespace {

using orvel::testing::raw_request;
using orvel::testing::RawConnection;

// The refusal cases depend on this spelling: they send its first ten characters, "test-token", and
// expect 401, so a matching beginning must not be enough.
constexpr std::string_view kToken = "test-token-123";
// Stands for the page bridge the front end builds.
constexpr std::string_view kProgram = "window.bridged = true;";

// The shell under test, for a command that pushes events before it answers.
std::atomic<BrowserShell*> emitting_shell{nullptr};

// Replies that held_command has parked, in the order the calls reached the host. Tests pick them
// by index, so the call sent first is at 0, and the size also serves as a count of how often the
// command really ran.
std::vector<ShellReply>& held_replies() {
    static std::vector<ShellReply> replies;
    return replies;
}

// The core as the shell sees it: a few commands and a two-file bundle.
ShellHost fake_host() {
    ShellHost host;
    host.permit_shell_operation = app_shell_permissions();
    // Each branch returns once it has dealt with the reply, so the rejection at the end is reached
    // only by a name that none of them matched.
    host.invoke = [](ShellInvocation call, ShellReply reply) {
        if (call.command == "echo_args") return reply.resolve(nlohmann::json{{"args", call.args}, {"window", call.window_label}});
        if (call.command == "echo_account")
            return reply.resolve(call.account ? nlohmann::json(*call.account) : nlohmann::json("none"));
        // The ordered type keeps the keys as written. The envelope test compares the whole body as
        // text, and plain nlohmann::json would sort them to details, message, required.
        if (call.command == "read_workspace_repair_status")
            return reply.resolve(nlohmann::ordered_json{{"required", false}, {"message", "ORVEL OS workspace is ready."},
                                                        {"details", nlohmann::json::array()}});
        if (call.command == "fail_command") return reply.reject("Unable to do it: because");
        if (call.command == "later_command") {
            // The reply is captured by value because invoke returns at once while the thread still
            // sleeps; a reference would dangle by the time it resolves.
            std::thread([reply] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply.resolve(nlohmann::json("late"));
            }).detach();
            return;
        }
        if (call.command == "forgetful_command") return;  // drops its reply
        if (call.command == "held_command") {
            // Answered only when the test lets it go, as a machine that does not answer.
            held_replies().push_back(reply);
            return;
        }
        if (call.command == "emit_twice") {
            // The pointer is null outside the fixture tests, and then the command just answers.
            // Both events go out before the reply resolves, which is what lets a test expect them
            // to be counted ahead of the answer.
            if (auto* shell = emitting_shell.load()) {
                shell->emit("test://first", "1");
                shell->emit("test://second", "2");
            }
            return reply.resolve(nlohmann::json("emitted"));
        }
        reply.reject("Command " + call.command + " not found");
    };
    // Any path but the one script gets the HTML page, so nothing here is ever reported as absent.
    // The match is on the bare path, without a query.
    host.serve_asset = [](std::string_view path) -> std::optional<ShellAsset> {
        if (path == "/assets/app.js") return ShellAsset{"console.log('app');", "text/javascript"};
        return ShellAsset{"<!doctype html><html><head><title>ORVEL OS</title></head><body></body></html>", "text/html"};
    };
    return host;
}

// Gives each test a fresh listening shell together with the request pieces that depend on its
// port. The shell is used through its HTTP side and emit(); the fixture does not call run().
class BrowserShellTest : public ::testing::Test {
protected:
    void SetUp() override { start_shell(); }

    // A shell afresh, reading the settings as they are now.
    void start_shell() {
        // The old shell is destroyed before the new one is built, so a test that changes the
        // environment and calls this again never has two of them running side by side.
        shell_.reset();
        // Port 0 lets the system choose a free port, which is read back after listen(). Calls are
        // not held for setup because no fixture test calls run(), so setup would never happen and
        // every call would wait.
        shell_ = std::make_unique<BrowserShell>(
            fake_host(), BrowserShellOptions{.port = 0, .token = std::string(kToken), .print_ready_line = false,
                                             .handle_signals = false, .allow_test_emit = true,
                                             .hold_calls_until_setup = false, .page_bridge = std::string(kProgram)});
        // A fatal assertion leaves only this function. When it fails under SetUp, gtest skips the
        // test body, but a test that calls start_shell() itself carries on to its next line.
        ASSERT_TRUE(shell_->listen());
        emitting_shell = shell_.get();
        port_ = shell_->port();
        // The port changes with each restart, so a test that restarts the shell must build its
        // headers and cases after start_shell(), not before.
        host_line_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }

    // Sends one call with the right host and token and waits for its answer. Extra headers are
    // pasted in as they are, so each needs its own line ending.
    testing::RawResponse call(std::string_view body, std::string extra_headers = "") {
        return raw_request(port_, "POST", "/__orvel/ipc",
                           host_line_ + "Authorization: Bearer " + std::string(kToken) + "\r\n" +
                               "Content-Type: application/json\r\n" + extra_headers,
                           body);
    }

    void TearDown() override {
        // Fixture members outlive TearDown, so the pointer is cleared while the shell still exists
        // and cannot be left dangling. Replies a test left unanswered are dropped here too, also
        // before the shell goes, so the next test starts counting from zero.
        emitting_shell = nullptr;
        held_replies().clear();
    }

    // The token travels in the query, since a browser's EventSource cannot set an Authorization
    // header. The extra query is appended right behind it and so must begin with an ampersand.
    std::string events_request(std::string_view query = "") const {
        return "GET /__orvel/events?token=" + std::string(kToken) + std::string(query) + " HTTP/1.1\r\n" + host_line_ +
               "Accept: text/event-stream\r\n\r\n";
    }

    std::unique_ptr<BrowserShell> shell_;
    std::uint16_t port_ = 0;
    std::string host_line_;
};

TEST_F(BrowserShellTest, ServesTheBundleWithTheBridgeTagInThePageOnly) {
    auto page = raw_request(port_, "GET", "/", host_line_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    // The tag must sit directly before the closing head tag of the page the fake host returned.
    EXPECT_NE(page.body.find("<script src=\"/__orvel/bridge.js\"></script></head>"), std::string::npos) << page.body;

    // The query must be taken off before the host is asked: with it, the path would not match the
    // script and the HTML page would come back. Comparing the whole body also shows that no tag
    // was added to a script.
    auto script = raw_request(port_, "GET", "/assets/app.js?v=1", host_line_);
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "console.log('app');");

    // The front end's program, run with this shell's settings as data.
    auto bridge = raw_request(port_, "GET", "/__orvel/bridge.js", host_line_);
    EXPECT_EQ(bridge.status, 200);
    EXPECT_NE(bridge.head.find("Content-Type: text/javascript"), std::string::npos);
    // The program is wrapped in a function whose only parameter is the settings object, and the
    // text after the program is the call that passes it in.
    EXPECT_TRUE(bridge.body.starts_with("(function (__ORVEL_BRIDGE_CONFIG__) {\n" + std::string(kProgram) + "\n})({"))
        << bridge.body;
    EXPECT_NE(bridge.body.find(R"("transport":"browser")"), std::string::npos);
    EXPECT_NE(bridge.body.find(R"("readOnlyCommands":[])"), std::string::npos);
}

TEST_F(BrowserShellTest, HandsThePageTheDeadlinesSetForThisRun) {
    struct Case {
        std::optional<std::string> setting;
        std::string deadlines;
    };
    // Only a whole positive number counts, with spaces around it allowed: " 20 " gives 20. Unset,
    // zero, negative, a word or a number with a unit such as "15s" leaves the key out altogether,
    // so the object is empty rather than holding a zero.
    const Case cases[] = {
        {"1500", R"("pageDeadlines":{"unknownTurnGraceMs":1500},)"},
        {" 20 ", R"("pageDeadlines":{"unknownTurnGraceMs":20},)"},
        {std::nullopt, R"("pageDeadlines":{},)"},
        {"0", R"("pageDeadlines":{},)"},
        {"-5", R"("pageDeadlines":{},)"},
        {"soon", R"("pageDeadlines":{},)"},
        {"15s", R"("pageDeadlines":{},)"},
    };
    for (const auto& c : cases) {
        // The shell is not restarted between cases, so the settings have to be read when the
        // script is asked for, not when the shell starts. The other two variables are unset so
        // that values from the surrounding environment cannot add keys.
        testing::ScopedEnvironment grace("ORVEL_PAGE_UNKNOWN_TURN_GRACE_MS", c.setting);
        grace.set("ORVEL_PAGE_QUIET_TURN_MS", std::nullopt);
        grace.set("ORVEL_PAGE_AWAY_ELSEWHERE_MS", std::nullopt);
        auto bridge = raw_request(port_, "GET", "/__orvel/bridge.js", host_line_);
        ASSERT_EQ(bridge.status, 200);
        EXPECT_NE(bridge.body.find(c.deadlines), std::string::npos) << c.setting.value_or("unset");
    }
    testing::ScopedEnvironment both("ORVEL_PAGE_UNKNOWN_TURN_GRACE_MS", "900");
    both.set("ORVEL_PAGE_QUIET_TURN_MS", "300");
    both.set("ORVEL_PAGE_AWAY_ELSEWHERE_MS", "700");
    auto bridge = raw_request(port_, "GET", "/__orvel/bridge.js", host_line_);
    // The keys are expected in alphabetical order, whatever order the variables were set in. The
    // closing brace and comma in the text pin down that the object holds these three and nothing
    // more.
    EXPECT_NE(bridge.body.find(R"("pageDeadlines":{"awayElsewhereMs":700,"quietTurnMs":300,"unknownTurnGraceMs":900},)"),
              std::string::npos);
}

TEST_F(BrowserShellTest, RefusesWrongTokenHostAndOrigin) {
    // The origin has to match scheme, address and port exactly. Even "null", which browsers send
    // for pages without an origin of their own, is refused.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    const std::string body = R"({"cmd":"echo_args"})";
    struct Case {
        std::string name;
        std::string method, target, headers;
        int status;
    };
    const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
    // A missing or wrong token gives 401, a wrong host or origin gives 403 even with the right
    // token, and the wrong method gives 405. The host must be the numeric loopback address with
    // the port: "localhost" is refused although it usually leads to the same machine, and so are
    // two Host lines that are both right.
    const Case cases[] = {
        {"no token", "POST", "/__orvel/ipc", host_line_, 401},
        {"wrong token", "POST", "/__orvel/ipc", host_line_ + "Authorization: Bearer nope\r\n", 401},
        {"token prefix", "POST", "/__orvel/ipc", host_line_ + "Authorization: Bearer test-token\r\n", 401},
        {"basic scheme", "POST", "/__orvel/ipc", host_line_ + "Authorization: Basic " + std::string(kToken) + "\r\n", 401},
        {"right token", "POST", "/__orvel/ipc", host_line_ + bearer, 200},
        {"own origin", "POST", "/__orvel/ipc", host_line_ + bearer + "Origin: " + origin + "\r\n", 200},
        {"foreign origin", "POST", "/__orvel/ipc", host_line_ + bearer + "Origin: http://evil.example\r\n", 403},
        {"null origin", "POST", "/__orvel/ipc", host_line_ + bearer + "Origin: null\r\n", 403},
        {"localhost host", "POST", "/__orvel/ipc", "Host: localhost:" + std::to_string(port_) + "\r\n" + bearer, 403},
        {"rebound host", "POST", "/__orvel/ipc", "Host: evil.example\r\n" + bearer, 403},
        {"no host", "POST", "/__orvel/ipc", bearer, 403},
        {"two hosts", "POST", "/__orvel/ipc", host_line_ + host_line_ + bearer, 403},
        {"page from rebound host", "GET", "/", "Host: evil.example:" + std::to_string(port_) + "\r\n", 403},
        {"events without token", "GET", "/__orvel/events", host_line_, 401},
        {"events wrong token", "GET", "/__orvel/events?token=nope", host_line_, 401},
        {"events foreign origin", "GET", "/__orvel/events?token=" + std::string(kToken),
         host_line_ + "Origin: http://evil.example\r\n", 403},
        {"ipc by GET", "GET", "/__orvel/ipc", host_line_ + bearer, 405},
    };
    for (const auto& c : cases) {
        auto response = raw_request(port_, c.method, c.target, c.headers, c.method == "POST" ? body : "");
        EXPECT_EQ(response.status, c.status) << c.name << "\n" << response.head;
    }
}

// What a browser says about who asks decides, before any token: only the user's
// own top-level visit opens the page, the rest only for this origin's page.
// A client that says nothing is served as before; the token guards the calls.
TEST_F(BrowserShellTest, ServesThePageOnlyToTheUsersOwnVisitAndNothingToAnotherSiteOrAFrame) {
    const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
    // Builds the three headers with which a browser describes a request: how the asking site
    // relates to this one, the mode of the request, and what the result is for.
    auto fetch = [](std::string site, std::string mode, std::string dest) {
        return "Sec-Fetch-Site: " + site + "\r\nSec-Fetch-Mode: " + mode + "\r\nSec-Fetch-Dest: " + dest + "\r\n";
    };
    struct Case {
        std::string name;
        std::string method, target, headers;
        int status;
    };
    const std::string bridge(kBrowserBridgePath);
    // The same site value can pass or fail by target. "none", as for a typed address, opens the
    // page at the root but is refused for the bridge script, which only the page itself should
    // load. A sibling port counts as "same-site" and is refused just like another site. For frames
    // the destination alone decides: "iframe" is refused from the same origin, and also when no
    // site is given.
    const Case cases[] = {
        {"typed address", "GET", "/", fetch("none", "navigate", "document"), 200},
        {"reload", "GET", "/", fetch("same-origin", "navigate", "document"), 200},
        {"page's bridge", "GET", bridge, fetch("same-origin", "no-cors", "script"), 200},
        {"page's call", "POST", "/__orvel/ipc", bearer + fetch("same-origin", "cors", "empty"), 200},
        {"no fetch metadata", "GET", "/", "", 200},
        {"no fetch metadata bridge", "GET", bridge, "", 200},
        {"link from another site", "GET", "/", fetch("cross-site", "navigate", "document"), 403},
        {"link from a sibling port", "GET", "/", fetch("same-site", "navigate", "document"), 403},
        {"framed by another site", "GET", "/", fetch("cross-site", "navigate", "iframe"), 403},
        {"framed by itself", "GET", "/", fetch("same-origin", "navigate", "iframe"), 403},
        {"framed, no site said", "GET", "/", "Sec-Fetch-Dest: iframe\r\n", 403},
        {"object", "GET", "/", fetch("same-origin", "navigate", "object"), 403},
        {"no-cors probe of the page", "GET", "/", fetch("cross-site", "no-cors", "empty"), 403},
        {"sibling port's probe", "GET", "/", fetch("same-site", "no-cors", "empty"), 403},
        {"bridge as another site's script", "GET", bridge, fetch("cross-site", "no-cors", "script"), 403},
        {"bridge fetched with nothing named", "GET", bridge, fetch("none", "no-cors", "empty"), 403},
        {"another site's call with the token", "POST", "/__orvel/ipc", bearer + fetch("cross-site", "no-cors", "empty"),
         403},
        {"events from a sibling port", "GET", "/__orvel/events?token=" + std::string(kToken),
         fetch("same-site", "cors", "empty"), 403},
    };
    // The right host line is put before every case, so a 403 here comes from the fetch headers and
    // not from the host check.
    for (const auto& c : cases) {
        auto response = raw_request(port_, c.method, c.target, host_line_ + c.headers,
                                    c.method == "POST" ? R"({"cmd":"echo_args"})" : "");
        EXPECT_EQ(response.status, c.status) << c.name << "\n" << response.head;
    }
    auto page = raw_request(port_, "GET", "/", host_line_, "");
    // The line breaks on both sides make the search match a complete header line and not part of a
    // longer one.
    EXPECT_NE(page.head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << page.head;
    EXPECT_NE(page.head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << page.head;
}

TEST_F(BrowserShellTest, AnswersFromTheHeadAndNeverReadsARefusedBody) {
    // A connection left waiting for its body would outlast the read below.
    testing::ScopedEnvironment long_waits("ORVEL_BROWSER_SHELL_BODY_DEADLINE_MS", "600000");
    long_waits.set("ORVEL_BROWSER_SHELL_IDLE_TIMEOUT_MS", "600000");
    start_shell();
    // The 63 MiB cases with a wrong host, origin, token or method expect 403, 401 or 405 and not
    // 413, so it is not the size that refuses them. With everything else right, 65 MiB gives 413.
    // The page and the event stream take no body, so there even ten bytes give 413.
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
    struct Case {
        std::string name;
        std::string method, target, headers;
        std::size_t length;
        int status;
    };
    const Case cases[] = {
        {"rebound host", "POST", "/__orvel/ipc", "Host: evil.example\r\n" + bearer, 63 * kMiB, 403},
        {"foreign origin", "POST", "/__orvel/ipc", host_line_ + bearer + "Origin: http://evil.example\r\n", 63 * kMiB, 403},
        {"no token", "POST", "/__orvel/ipc", host_line_, 63 * kMiB, 401},
        {"wrong token", "POST", "/__orvel/ipc", host_line_ + "Authorization: Bearer nope\r\n", 63 * kMiB, 401},
        {"ipc by PUT", "PUT", "/__orvel/ipc", host_line_ + bearer, 63 * kMiB, 405},
        {"page with a body", "GET", "/", host_line_, 63 * kMiB, 413},
        {"events with a body", "GET", "/__orvel/events?token=" + std::string(kToken), host_line_, 10, 413},
        {"over the cap with the token", "POST", "/__orvel/ipc", host_line_ + bearer, 65 * kMiB, 413},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        // Only the head is sent: the answer must come without the body.
        connection.send_text(c.method + " " + c.target + " HTTP/1.1\r\n" + c.headers +
                             "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
        // The marker cannot occur in an answer, so this collects everything the shell sends until
        // it closes the connection or patience runs out.
        auto text = connection.read_until("\x01never\x01", testing::kPatience);
        // "HTTP/1.1 " is nine characters and the status three, so the first twelve hold both. If
        // nothing arrived the piece is empty and the comparison fails with the case's name.
        EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << "\n" << text;
        EXPECT_NE(text.find("Connection: close"), std::string::npos) << c.name;
        // Closed by the shell, not left waiting for a body.
        EXPECT_TRUE(connection.peer_closed()) << c.name;
    }
    // A call with the token still has its body read.
    EXPECT_EQ(call(R"({"cmd":"echo_args","args":{"n":1}})").body,
              R"({"ok":true,"value":{"args":{"n":1},"window":"main"}})");
}

TEST_F(BrowserShellTest, ClosesAHeadStillIncompleteAtItsDeadline) {
    // The head's deadline short, the idle timer far beyond the trickle below: only the head's
    // deadline can close the connection.
    testing::ScopedEnvironment deadlines("ORVEL_BROWSER_SHELL_HEAD_DEADLINE_MS", "1500");
    deadlines.set("ORVEL_BROWSER_SHELL_IDLE_TIMEOUT_MS", "600000");
    start_shell();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The text has no blank line, neither inside it nor where its end meets its beginning again,
    // so the head stays incomplete however often the loop below goes round it.
    const std::string head = "POST /__orvel/ipc HTTP/1.1\r\n" + host_line_ + "X-Filler: " + std::string(200, 'a');
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    // A byte every half second, the head never complete: held as long as it trickles without
    // its deadline.
    for (std::size_t sent = 0; !closed && std::chrono::steady_clock::now() - started < testing::kPatience; ++sent) {
        // Without MSG_NOSIGNAL, writing to a connection the shell has closed would raise SIGPIPE
        // and end the whole test process. A failed send is taken as the close the test waits for.
        if (::send(fd, head.data() + sent % head.size(), 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // The poll is also the half-second pause between bytes. When something is readable, a
        // result of zero or less from recv means closed or reset, while a byte of an answer just
        // lets the loop go on to the close behind it. With the deadline at 1500 ms, that comes
        // after about three or four bytes sent.
        if (::poll(&p, 1, 500) > 0) {
            char byte;
            closed = ::recv(fd, &byte, 1, 0) <= 0;
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
}

TEST_F(BrowserShellTest, SilentConnectionsNeverLockOutACallWithTheToken) {
    // Locked out, the call would wait for a silent head's deadline or idle timer to free a place:
    // both far beyond the call's patience.
    testing::ScopedEnvironment deadlines("ORVEL_BROWSER_SHELL_HEAD_DEADLINE_MS", "600000");
    deadlines.set("ORVEL_BROWSER_SHELL_IDLE_TIMEOUT_MS", "600000");
    start_shell();
    // Keeps every connection open until the test ends; one that went out of scope would close and
    // give its place back.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 140; ++i) {
        silent.push_back(std::make_unique<RawConnection>(port_));
        // A single letter starts a request head that is never finished, so each of the 140
        // connections occupies the shell without asking for anything.
        silent.back()->send_text("P");
    }
    // Nothing tells the test when the shell has taken in the silent connections, so it gives them
    // a moment to be there before the call competes with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto answer = call(R"({"cmd":"echo_args","args":{"n":2}})");
    EXPECT_EQ(answer.body, R"({"ok":true,"value":{"args":{"n":2},"window":"main"}})");
}

TEST_F(BrowserShellTest, AnswersCallsWithOkAndErrorEnvelopes) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // Status 400 is only for a body that is not a valid request; a command that fails, is unknown
    // or is refused still answers 200 with "ok" false. The dialog and window cases are settled
    // before the host's invoke, whose own answer would have been "not found". Missing or null args
    // become an empty object, but an array is an error. Duplicate keys are refused at any depth,
    // as the nested "entryId" shows, instead of letting one of the two win.
    const Case cases[] = {
        {R"({"cmd":"read_workspace_repair_status"})", 200,
         R"({"ok":true,"value":{"required":false,"message":"ORVEL OS workspace is ready.","details":[]}})"},
        {R"({"cmd":"echo_args","args":{"conversationId":"c1"}})", 200,
         R"({"ok":true,"value":{"args":{"conversationId":"c1"},"window":"main"}})"},
        {R"({"cmd":"echo_args","args":null})", 200, R"({"ok":true,"value":{"args":{},"window":"main"}})"},
        {R"({"cmd":"fail_command","args":{}})", 200, R"({"ok":false,"error":"Unable to do it: because"})"},
        {R"({"cmd":"no_such_command"})", 200, R"({"ok":false,"error":"Command no_such_command not found"})"},
        {R"({"cmd":"later_command"})", 200, R"({"ok":true,"value":"late"})"},
        {R"({"cmd":"forgetful_command"})", 200, R"({"ok":false,"error":"Command forgetful_command ended without a reply"})"},
        {R"({"cmd":"dialog:open","args":{"options":{}}})", 200,
         R"({"ok":false,"error":"File dialogs require the installed ORVEL OS desktop app."})"},
        {R"({"cmd":"window:close"})", 200, R"({"ok":false,"error":"Command window:close not allowed by ACL"})"},
        {R"({"cmd":"echo_args","args":[1]})", 400, R"({"ok":false,"error":"Invalid IPC request: \"args\" must be an object"})"},
        {R"({"args":{}})", 400, R"({"ok":false,"error":"Invalid IPC request: \"cmd\" must be a string"})"},
        // The account the page showed when the user acted goes to the core with the call.
        {R"({"cmd":"echo_account","args":{},"account":"account.42"})", 200, R"({"ok":true,"value":"account.42"})"},
        {R"({"cmd":"echo_account","args":{}})", 200, R"({"ok":true,"value":"none"})"},
        {R"({"cmd":"echo_account","account":null})", 200, R"({"ok":true,"value":"none"})"},
        {R"({"cmd":"echo_account","account":42})", 400,
         R"({"ok":false,"error":"Invalid IPC request: \"account\" must be a string"})"},
        {R"({"cmd":"a","cmd":"b"})", 400, R"({"ok":false,"error":"Invalid IPC request: duplicate key `cmd`"})"},
        {R"({"cmd":"echo_args","args":{"input":{"entryId":"a","entryId":"b"}}})", 400,
         R"({"ok":false,"error":"Invalid IPC request: duplicate key `entryId`"})"},
        {R"(["echo_args"])", 400, R"({"ok":false,"error":"Invalid IPC request: expected a JSON object"})"},
        {"not json", 400, ""},
    };
    for (const auto& c : cases) {
        auto response = call(c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        // An empty answer means the exact wording is not fixed, as for text that is not JSON at
        // all. The check on the opening words below still covers it.
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body, c.answer) << c.body;
        }
        if (c.status == 400) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(response.body.rfind(R"({"ok":false,"error":"Invalid IPC request: )", 0), 0u) << response.body;
        }
    }
}

TEST_F(BrowserShellTest, KeepsTheConnectionOpenBetweenCalls) {
    RawConnection connection(port_);
    const std::string body = R"({"cmd":"echo_args","args":{"n":1}})";
    const std::string request = "POST /__orvel/ipc HTTP/1.1\r\n" + host_line_ + "Authorization: Bearer " +
                                std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    connection.send_text(request);
    // The first answer is read to its end before the second request goes out, so the two calls
    // follow one another and are not sent together. The marker is the tail of the answer's body.
    connection.read_until_count("\"window\":\"main\"}}", 1);
    connection.send_text(request);
    auto text = connection.read_until_count("\"window\":\"main\"}}", 2);
    auto first = text.find("HTTP/1.1 200 OK");
    // If there was no first status line, the position plus one wraps to 0 and the search fails
    // again, so a missing answer still fails the test.
    EXPECT_NE(text.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("Connection: close"), std::string::npos);
}

TEST_F(BrowserShellTest, DeliversEmittedEventsToEveryOpenStream) {
    RawConnection first(port_), second(port_);
    const std::string request =
        "GET /__orvel/events?token=" + std::string(kToken) + " HTTP/1.1\r\n" + host_line_ + "Accept: text/event-stream\r\n\r\n";
    first.send_text(request);
    second.send_text(request);
    EXPECT_NE(first.read_until(": connected\n\n").find("Content-Type: text/event-stream"), std::string::npos);
    second.read_until(": connected\n\n");
    // The greeting alone is not relied on: an event emitted before both streams are registered
    // would miss one of them.
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 2u; }));

    shell_->emit("quarn://run", R"({"runId":"run-1","status":"preparing"})");
    shell_->emit("ombrel://pairing-revoked", "null");
    // The payload is handed over as JSON text and placed in the message unquoted, so "null"
    // arrives as null. Numbers start at 1 and belong to the shell, not to a stream: both streams
    // see the same ones.
    const std::string expected =
        "data: {\"event\":\"quarn://run\",\"payload\":{\"runId\":\"run-1\",\"status\":\"preparing\"}}\nid: 1\n\n"
        "data: {\"event\":\"ombrel://pairing-revoked\",\"payload\":null}\nid: 2\n\n";
    EXPECT_NE(first.read_until(expected).find(expected), std::string::npos) << first.received();
    EXPECT_NE(second.read_until(expected).find(expected), std::string::npos) << second.received();

    // The end-to-end test hook pushes an event through the same path, token required.
    auto refused = raw_request(port_, "POST", "/__orvel/emit", host_line_, R"({"event":"x"})");
    EXPECT_EQ(refused.status, 401);
    auto hook = raw_request(port_, "POST", "/__orvel/emit",
                            host_line_ + "Authorization: Bearer " + std::string(kToken) + "\r\n",
                            R"({"event":"local-network-scan-progress","payload":{"done":3}})");
    EXPECT_EQ(hook.status, 200);
    const std::string hooked = "data: {\"event\":\"local-network-scan-progress\",\"payload\":{\"done\":3}}\nid: 3\n\n";
    EXPECT_NE(first.read_until(hooked).find(hooked), std::string::npos);
}

// An answer travels apart from the event stream, so it says how many events were sent
// before it, and a stream says where it starts: the page can show a call's events first.
TEST_F(BrowserShellTest, NumbersEventsAndTellsEachAnswerHowManyCameBeforeIt) {
    RawConnection stream(port_);
    stream.send_text(events_request());
    EXPECT_NE(stream.read_until("event: since\ndata: 0\n\n").find(": connected\n\nevent: since\ndata: 0\n\n"),
              std::string::npos)
        << stream.received();
    // Waiting here makes sure the first event is sent to the stream and not just before it was
    // registered.
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 1u; }));

    shell_->emit("test://before", "0");
    auto answered = call(R"({"cmd":"emit_twice"})");
    EXPECT_EQ(answered.status, 200);
    // Picks the header's value out of the raw head, up to the end of its line. It returns "none"
    // when the header is missing, so the comparison fails with a readable value.
    const auto events_sent = [](const std::string& head) {
        constexpr std::string_view name = "X-Orvel-Events-Sent: ";
        auto at = head.find(name);
        if (at == std::string::npos) return std::string("none");
        at += name.size();
        return head.substr(at, head.find('\r', at) - at);
    };
    // One event from the test and two from the command make 3. The command emits before it
    // resolves, so its own events are already in the count its answer carries.
    EXPECT_EQ(events_sent(answered.head), "3") << answered.head;
    const std::string in_order =
        "data: {\"event\":\"test://before\",\"payload\":0}\nid: 1\n\n"
        "data: {\"event\":\"test://first\",\"payload\":1}\nid: 2\n\n"
        "data: {\"event\":\"test://second\",\"payload\":2}\nid: 3\n\n";
    EXPECT_NE(stream.read_until(in_order).find(in_order), std::string::npos) << stream.received();

    // A stream opened later starts after the events it can no longer get; a call that
    // sends none is answered with the count as it stands.
    RawConnection late(port_);
    // Three events have gone out by now, so the new stream is told 3 and the next event it can get
    // is number 4.
    late.send_text(events_request());
    EXPECT_NE(late.read_until("event: since\ndata: 3\n\n").find("event: since\ndata: 3\n\n"), std::string::npos)
        << late.received();
    auto plain = call(R"({"cmd":"echo_args"})");
    EXPECT_EQ(events_sent(plain.head), "3") << plain.head;
}

// A call that names its page's open stream and is not answered soon has its request answered
// and its answer comes on that stream, behind the events sent before it: a call that waits
// holds no connection. A name no
// open stream has, or a call without a number, is answered on its own request as before.
TEST_F(BrowserShellTest, AnswersACallOnTheStreamItNamesAndHoldsNoConnectionForIt) {
    RawConnection page(port_), other(port_);
    page.send_text(events_request("&stream=page-1"));
    other.send_text(events_request("&stream=page-2"));
    page.read_until("event: since\ndata: 0\n\n");
    other.read_until("event: since\ndata: 0\n\n");
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 2u; }));
    const auto on_stream = [](std::string_view name, int number) {
        return "X-Orvel-Answer-Stream: " + std::string(name) + "\r\nX-Orvel-Call: " + std::to_string(number) + "\r\n";
    };

    // Six calls that never answer, as many as a browser keeps connections to one address: each
    // request is answered at once, so a seventh still goes through on the same connection.
    RawConnection calls(port_);
    const std::string held_body = R"({"cmd":"held_command"})";
    // The count is cumulative over one connection, so each round waits for its own 202 before the
    // next request is sent. This also fixes the order of the held replies: call number n is at
    // index n - 1.
    for (int number = 1; number <= 6; ++number) {
        calls.send_text("POST /__orvel/ipc HTTP/1.1\r\n" + host_line_ + "Authorization: Bearer " + std::string(kToken) +
                        "\r\n" + on_stream("page-1", number) + "Content-Length: " + std::to_string(held_body.size()) +
                        "\r\n\r\n" + held_body);
        calls.read_until_count("HTTP/1.1 202 Accepted", number);
    }
    EXPECT_NE(calls.received().find("X-Orvel-Answer: stream"), std::string::npos) << calls.received();
    // The 202 only says that the request is finished with; the replies are indexed below, so all
    // six must have reached the host first.
    ASSERT_TRUE(testing::wait_until([] { return held_replies().size() == 6u; }));
    // One answered at once comes on its own request as ever. On a machine too busy to answer
    // it within the grace, it comes on the stream like the others, before the test goes on.
    auto seventh = call(R"({"cmd":"emit_twice"})", on_stream("page-1", 7));
    if (seventh.status == 202) {
        const std::string on_page = "event: answer\ndata: 7 {\"ok\":true,\"value\":\"emitted\"}\n\n";
        EXPECT_NE(page.read_until(on_page).find(on_page), std::string::npos) << page.received();
    } else {
        EXPECT_EQ(seventh.status, 200);
        EXPECT_EQ(seventh.body, R"({"ok":true,"value":"emitted"})");
    }

    // A held call answered after events comes behind them on its stream.
    shell_->emit("test://third", "3");
    held_replies()[0].resolve(nlohmann::json("surveyed"));
    // The seventh call used numbers 1 and 2, so this event is 3. The answer carries the call's
    // number, 1, in front of its envelope and has no id line of its own.
    const std::string after_its_events =
        "data: {\"event\":\"test://third\",\"payload\":3}\nid: 3\n\n"
        "event: answer\ndata: 1 {\"ok\":true,\"value\":\"surveyed\"}\n\n";
    EXPECT_NE(page.read_until(after_its_events).find(after_its_events), std::string::npos) << page.received();

    // A held call answered later comes on its stream only, a refusal as one.
    held_replies()[2].reject("ssh to lab did not finish in time.");
    const std::string refused = "event: answer\ndata: 3 {\"ok\":false,\"error\":\"ssh to lab did not finish in time.\"}\n\n";
    EXPECT_NE(page.read_until(refused).find(refused), std::string::npos) << page.received();
    // The other stream has the same event 3 but no answer, because answers go only to the stream
    // the call named.
    other.read_until("id: 3\n\n");
    EXPECT_EQ(other.received().find("event: answer"), std::string::npos) << other.received();

    const std::string echo = R"({"ok":true,"value":{"args":{},"window":"main"}})";
    struct Case {
        std::string name;
        std::string headers;
    };
    // None of these names a usable stream and number: the name must be open and well formed, and
    // the number must be digits to the end, so "1x" is not read as 1. The call still runs and
    // answers on its own request with 200.
    const Case on_request[] = {
        {"no open stream of that name", on_stream("page-9", 1)},
        {"a name that is not one", on_stream("page 1", 1)},
        {"no call number", "X-Orvel-Answer-Stream: page-1\r\n"},
        {"a number that is not one", "X-Orvel-Answer-Stream: page-1\r\nX-Orvel-Call: 1x\r\n"},
    };
    for (const auto& c : on_request) {
        auto answered = call(R"({"cmd":"echo_args"})", c.headers);
        EXPECT_EQ(answered.status, 200) << c.name;
        EXPECT_EQ(answered.body, echo) << c.name;
    }
}

// A page whose stream dropped while its call ran asks for the call again under its number:
// the answer comes from what the shell kept, or the run still going is joined, never run twice.
TEST_F(BrowserShellTest, AnswersANumberedCallAskedAgainWithoutRunningItTwice) {
    // The last header is left out unless a value is given, so a call does not by accident tell the
    // shell that earlier answers may go.
    const auto numbered = [](int number, std::string settled = "") {
        return "X-Orvel-Answer-Stream: page-1\r\nX-Orvel-Call: " + std::to_string(number) + "\r\n" +
               (settled.empty() ? "" : "X-Orvel-Settled-Below: " + settled + "\r\n");
    };
    const std::string held = R"({"cmd":"held_command"})";
    // Expects to find exactly one subscriber, so an earlier stream has to be closed and gone
    // before this is called again.
    auto open_stream = [&] {
        auto stream = std::make_unique<RawConnection>(port_);
        stream->send_text(events_request("&stream=page-1"));
        stream->read_until("event: since\n");
        EXPECT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 1u; }));
        return stream;
    };
    auto stream = open_stream();
    EXPECT_EQ(call(held, numbered(1)).status, 202);
    EXPECT_EQ(call(held, numbered(2)).status, 202);
    ASSERT_TRUE(testing::wait_until([] { return held_replies().size() == 2u; }));
    stream->close();
    // The close is noticed by the shell only after a while. Resolving before the count drops to 0
    // could send the answer to the dying stream instead of having it kept.
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 0u; }));

    // Answered while no stream is open: asked again, the kept answer comes on the request.
    held_replies()[0].resolve(nlohmann::json("surveyed"));
    auto again = call(held, numbered(1));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"ok":true,"value":"surveyed"})");
    // Still running when asked again: joined, and its answer comes on the stream open then.
    stream = open_stream();
    // The same number joins the run in progress, so the request gets another 202 and no third
    // reply is parked. Index 1 is call number 2, whose answer then arrives on the newly opened
    // stream.
    EXPECT_EQ(call(held, numbered(2)).status, 202);
    held_replies()[1].reject("ssh to lab did not finish in time.");
    const std::string joined = "event: answer\ndata: 2 {\"ok\":false,\"error\":\"ssh to lab did not finish in time.\"}\n\n";
    EXPECT_NE(stream->read_until(joined).find(joined), std::string::npos) << stream->received();

    // Once the page said it has them, their answers go; asked again, the page hears they are gone.
    // (With no stream open it is answered on its request; the core takes calls in order, so
    // once it is answered a call run again would show.)
    stream->close();
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 0u; }));
    // "3" settles the numbers below it, so the answers for 1 and 2 may be dropped while call 3
    // itself runs as usual.
    EXPECT_EQ(call(R"({"cmd":"echo_args"})", numbered(3, "3")).status, 200);
    EXPECT_EQ(held_replies().size(), 2u) << "a call asked again ran again";
    // Both numbers are still known to be used up: asking again yields the fixed text for a lost
    // answer instead of starting the command anew, which the count after the loop confirms.
    for (int number : {1, 2}) {
        auto gone = call(held, numbered(number));
        EXPECT_EQ(gone.body, R"({"ok":false,"error":")" + std::string(kLostAnswerText) + "\"}") << number;
    }
    EXPECT_EQ(held_replies().size(), 2u);
}

// A numbered call whose own request went (the drop that took the stream took it too, or it came
// just after the stream went): its answer reaches the page's stream once the page asks again,
// and never the closed request alone.
TEST_F(BrowserShellTest, AnswersACallWhoseRequestClosedOnThePagesStream) {
    const auto numbered = [](int number) {
        return "X-Orvel-Answer-Stream: page-1\r\nX-Orvel-Call: " + std::to_string(number) + "\r\n";
    };
    const std::string held = R"({"cmd":"held_command"})";
    // Sends the call without waiting for an answer, unlike call(), so that the connection can be
    // closed while the command is still held.
    const auto send_call = [&](RawConnection& connection, int number) {
        connection.send_text("POST /__orvel/ipc HTTP/1.1\r\n" + host_line_ + "Authorization: Bearer " +
                             std::string(kToken) + "\r\n" + numbered(number) +
                             "Content-Length: " + std::to_string(held.size()) + "\r\n\r\n" + held);
    };
    struct Case {
        const char* name;
        bool stream_open_first;
        bool shell_closes;  // the drop hook closes the request; else the page does
    };
    const Case cases[] = {
        {"came with no stream open, the page closed it", false, false},
        {"came with no stream open, the drop took it", false, true},
        {"came with the stream open, the drop took both", true, true},
    };
    // Goes up by one per case and serves both as the call's number and as the count of held
    // replies expected so far. Each case asks twice but may run only once, so a second run would
    // also upset the next case's count.
    int number = 0;
    for (const auto& c : cases) {
        ++number;
        std::unique_ptr<RawConnection> stream;
        if (c.stream_open_first) {
            stream = std::make_unique<RawConnection>(port_);
            stream->send_text(events_request("&stream=page-1"));
            stream->read_until("event: since\n");
            ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 1u; })) << c.name;
        }
        RawConnection request(port_);
        send_call(request, number);
        // The call must have reached the host before its connection goes; otherwise asking again
        // might be what starts it and nothing would have been joined.
        ASSERT_TRUE(testing::wait_until([&] { return held_replies().size() == static_cast<std::size_t>(number); })) << c.name;
        if (c.shell_closes) {
            // With "calls" true the hook closes waiting requests as well as streams, as one
            // network drop would take both.
            auto dropped = raw_request(port_, "POST", "/__orvel/drop-streams",
                                       host_line_ + "Authorization: Bearer " + std::string(kToken) + "\r\n",
                                       R"({"calls":true})");
            EXPECT_EQ(dropped.status, 200) << c.name;
        } else {
            request.close();
        }
        // Where no stream was opened first the count is 0 already. In the last case this waits for
        // the dropped one to go, so that the new stream is the only one counted below.
        ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 0u; })) << c.name;
        stream = std::make_unique<RawConnection>(port_);
        stream->send_text(events_request("&stream=page-1"));
        stream->read_until("event: since\n");
        ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 1u; })) << c.name;
        // Asked again while it runs: joined, and its answer comes on the stream.
        EXPECT_EQ(call(held, numbered(number)).status, 202) << c.name;
        // The last reply is this case's own, as the repeated call parked none. Using the case's
        // name as the value keeps an answer from an earlier case from passing for this one.
        held_replies().back().resolve(nlohmann::json(c.name));
        const std::string answer = "event: answer\ndata: " + std::to_string(number) + " {\"ok\":true,\"value\":\"" +
                                   c.name + "\"}\n\n";
        EXPECT_NE(stream->read_until(answer).find(answer), std::string::npos) << c.name << "\n" << stream->received();
        stream->close();
        ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 0u; })) << c.name;
    }
    EXPECT_EQ(held_replies().size(), 3u) << "a call asked again ran again";
}

// A worker's stream of one event takes it from its page's stream, which gets the event's
// number alone (so an answer waiting for it is let go); other pages still get the event.
TEST_F(BrowserShellTest, AWorkersStreamTakesItsEventFromItsPagesStream) {
    RawConnection page(port_), worker(port_), other(port_);
    page.send_text(events_request("&stream=page-1"));
    worker.send_text(events_request("&only=teams%3A%2F%2Fprogress&from=page-1"));
    other.send_text(events_request("&stream=page-2"));
    for (auto* stream : {&page, &worker, &other}) stream->read_until("event: since\ndata: 0\n\n");
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 3u; }));

    shell_->emit("teams://progress", R"({"teams":[1]})");
    shell_->emit("test://other", "2");
    const std::string progress = "data: {\"event\":\"teams://progress\",\"payload\":{\"teams\":[1]}}\nid: 1\n\n";
    const std::string next = "data: {\"event\":\"test://other\",\"payload\":2}\nid: 2\n\n";
    // The page's stream gets a message of type "taken" with the number and empty data in place of
    // the event, so its count has no gap, and the event after it arrives as usual.
    EXPECT_NE(page.read_until(next).find("event: taken\nid: 1\ndata: \n\n" + next), std::string::npos) << page.received();
    EXPECT_EQ(page.received().find("teams://progress"), std::string::npos) << page.received();
    EXPECT_NE(other.read_until(next).find(progress + next), std::string::npos) << other.received();
    // This event comes after the one the worker wants. The other stream is read as far as number
    // 3, and the worker's text is then checked for any event it did not ask for.
    shell_->emit("test://third", "3");
    worker.read_until(progress);
    other.read_until("id: 3\n\n");
    EXPECT_EQ(worker.received().find("test://"), std::string::npos) << worker.received();

    // Once the worker's stream is gone the page's gets the event again.
    worker.close();
    // The page gets the full event back only once the shell has noticed that the worker's stream
    // closed, so the test waits for the count to fall from 3 to 2.
    ASSERT_TRUE(testing::wait_until([&] { return shell_->event_subscriber_count_for_testing() == 2u; }));
    shell_->emit("teams://progress", "4");
    // The number is 4 because events taken by the worker, and those it was not sent, all count in
    // the one series.
    const std::string again = "data: {\"event\":\"teams://progress\",\"payload\":4}\nid: 4\n\n";
    EXPECT_NE(page.read_until(again).find(again), std::string::npos) << page.received();
}

TEST(BrowserShell, RunsSetupThenBothExitEventsOnTheLoopThread) {
    BrowserShell shell(fake_host(), BrowserShellOptions{.print_ready_line = false, .handle_signals = false});
    std::vector<std::string> order;
    std::thread::id setup_thread, exit_thread;
    ShellCallbacks callbacks;
    callbacks.setup = [&](Shell& app) {
        setup_thread = std::this_thread::get_id();
        order.push_back("setup");
        app.request_exit();
        // Asking twice must not repeat anything: the order expected below has each exit event
        // once.
        app.request_exit();
    };
    callbacks.on_run_event = [&](Shell&, RunEvent event) {
        exit_thread = std::this_thread::get_id();
        order.push_back(event == RunEvent::exit_requested ? "exit_requested" : "exit");
    };
    // run() blocks until the exit asked for during setup has been carried out, so the variables
    // the callbacks capture by reference are still alive whenever they are used.
    EXPECT_EQ(shell.run(callbacks), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "exit_requested", "exit"}));
    // The loop runs on the thread that called run(), so setup and the exit events are expected
    // there and not on a thread of the shell's own.
    EXPECT_EQ(setup_thread, std::this_thread::get_id());
    EXPECT_EQ(exit_thread, std::this_thread::get_id());
}

TEST(BrowserShell, CallsWaitUntilSetupHasRun) {
    // Written by the thread that runs the loop and read when a call is invoked, hence atomic.
    std::atomic<bool> set_up{false};
    ShellHost host = fake_host();
    host.invoke = [&](ShellInvocation, ShellReply reply) { reply.resolve(nlohmann::json(set_up.load())); };
    // Unlike the fixture this leaves the holding of calls at its default, which is the behaviour
    // under test.
    BrowserShell shell(host, BrowserShellOptions{.token = "t", .print_ready_line = false, .handle_signals = false});
    // Listening starts before the runner thread does, so the port is known and the call can
    // connect while setup is still running.
    ASSERT_TRUE(shell.listen());
    std::thread runner([&] {
        ShellCallbacks callbacks;
        callbacks.setup = [&](Shell&) {
            // Gives the call time to arrive before setup ends. Were it not held back, the host
            // would answer with the flag as it stood then, false.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            set_up.store(true);
        };
        shell.run(callbacks);
    });
    auto answer = raw_request(shell.port(), "POST", "/__orvel/ipc",
                              "Host: 127.0.0.1:" + std::to_string(shell.port()) + "\r\nAuthorization: Bearer t\r\n",
                              R"({"cmd":"anything"})");
    EXPECT_EQ(answer.body, R"({"ok":true,"value":true})");
    // The exit is asked for from this thread and ends run() on the other. It must come before the
    // join, which would otherwise wait forever, and a thread destroyed without a join would
    // terminate the process.
    shell.request_exit();
    runner.join();
}

TEST(BrowserShell, ReadyLineNamesTheLoopbackAddressAndToken) {
    // The token is placed after the "#", a part of the address that browsers do not send to the
    // server with the request.
    EXPECT_EQ(browser_shell_ready_line(8123, "abc"), "ORVEL OS browser shell: http://127.0.0.1:8123/#token=abc");
    BrowserShell shell(fake_host(), BrowserShellOptions{.print_ready_line = false, .handle_signals = false});
    // No token is given in the options, so the shell makes its own. 32 bytes are 256 bits, and at
    // 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(shell.token().size(), 43u);  // 32 random bytes, base64url
    BrowserShell other(fake_host(), BrowserShellOptions{.print_ready_line = false, .handle_signals = false});
    // The second shell shows that the token is made anew for each one and is not a constant of the
    // right length.
    EXPECT_NE(shell.token(), other.token());
}

}  // namespace
}  // namespace orvel::platform
