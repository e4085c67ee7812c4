/*
 * Tests the Tailscale command runner, the parsers of its output and the Serve setup built on them.
 * Commands run as real child processes, but PATH leads to a scripted program that answers from
 * files in a temporary folder and logs its arguments there. The setup's fixture replaces account,
 * listener and readiness proof with functions over its own members, then compares the whole
 * written result. The environment belongs to the process, so when two fakes exist the one built
 * last answers the commands.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "ombrel/device_server/tailscale_cli.h"
#include "ombrel/device_server/tailscale_serve_setup.h"
#include "test_paths.h"

namespace orvel {
namespace {

// The fake "tailscale" first on PATH, answering from files in a folder of this test.
class FakeTailscale {
public:
    FakeTailscale() {
        // The script's folder goes in front of the old PATH instead of replacing it, so other
        // programs are still found. An unset PATH is turned into an empty text, since a string
        // cannot be made from a null pointer.
        environment_.set("PATH", std::string(ORVEL_FAKE_TAILSCALE_BIN) + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
        environment_.set("FAKE_TAILSCALE_DIR", folder_.path().string());
    }
    // The key selects the command being answered, such as status or serve-bg. A second answer for
    // a key replaces its output and exit code, but an error text written earlier stays unless a
    // new one is given.
    void answer(const std::string& key, const std::string& out, int exit = 0, const std::string& err = "") {
        write(key + ".out", out);
        write(key + ".exit", std::to_string(exit));
        if (!err.empty()) write(key + ".err", err);
    }
    // A mark works by existing, so the file is empty. Marking status.hang, for example, makes the
    // status command hang.
    void mark(const std::string& file) { write(file, ""); }
    // Whether the fake would hang on this command line (the key rules of the script).
    bool hangs(const std::vector<std::string>& arguments) const {
        // These rules repeat those of the script and must change together with it. If they drift
        // apart, a hanging command would run with the full deadline, or an answering one would get
        // the short one.
        const auto has = [&](const std::string& name) { return std::filesystem::exists(folder_.path() / name); };
        std::string key;
        if (arguments == std::vector<std::string>{"status", "--json"}) key = "status";
        else if (arguments == std::vector<std::string>{"serve", "status", "--json"}) key = "serve-status";
        else if (arguments.size() == 4 && arguments[0] == "serve" && arguments[1] == "--bg") key = "serve-bg";
        else return false;
        // Once the setup command has left its done file, serve status answers from the .after
        // files, provided an .after.out exists. That lets a test show one configuration before the
        // setup and another after it.
        if (key == "serve-status" && has("serve-bg.done") && has("serve-status.after.out")) key = "serve-status.after";
        return has(key + ".hang");
    }
    // Runs the real command line; only a command the fake hangs on meets a short
    // deadline, so the answering ones keep the full one on a loaded machine.
    std::function<Result<TailscaleCommandResult>(const std::vector<std::string>&)> runner() const {
        // The function keeps a pointer to this fake, so it must not be called after the fake is
        // gone.
        return [this](const std::vector<std::string>& arguments) {
            if (!hangs(arguments)) return run_tailscale_command(arguments);
            return run_tailscale_command(arguments, {std::chrono::milliseconds(200)});
        };
    }
    // Gives one line per command, in the order they ran. If no command has run there is no log to
    // open, and the result is an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(folder_.path() / "argv.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // The stream closes at the end of the statement, so the text is on disk before a command can
    // read it.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder_.path() / name) << text; }
    // Declared before the environment, so the folder exists when its path is published and is
    // removed only after the environment member has been destroyed.
    testing::TempFolder folder_;
    testing::ScopedEnvironment environment_;
};

TEST(TailscaleCommandLine, RunsFromPathWithBothPipesDrained) {
    FakeTailscale fake;
    // Exit code 3 must still come back as a value with both texts. The runner reports an error
    // only when it gets no finished command, and judging the exit code is left to the caller.
    fake.answer("status", R"({"BackendState":"Running"})", 3, "warned");
    const auto ran = run_tailscale_command({"status", "--json"});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->standard_output, R"({"BackendState":"Running"})");
    EXPECT_EQ(ran->standard_error, "warned");
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"status --json"});

    // A mebibyte on each pipe does not block the child.
    fake.mark("serve-status.flood");
    fake.answer("serve-status", "");
    // A pipe buffers far less than a mebibyte by default. A runner that read one pipe to its end
    // before touching the other would leave the child blocked on the second, and the command would
    // not finish.
    const auto flooded = run_tailscale_command({"serve", "status", "--json"});
    ASSERT_TRUE(flooded.has_value()) << flooded.error();
    EXPECT_EQ(flooded->standard_output.size(), 1048576u);
    EXPECT_EQ(flooded->standard_error.size(), 1048576u);
}

// Passing the deadline is an error of the runner itself, so no exit code or partial output comes
// back.
TEST(TailscaleCommandLine, AHungProgramIsKilledAtTheDeadline) {
    FakeTailscale fake;
    fake.mark("status.hang");
    const auto started = std::chrono::steady_clock::now();
    // The deadline is 300 ms but the check below allows 20 s. The wide gap tolerates a loaded
    // machine and still lies far below the time the fake would sleep.
    const auto ran = run_tailscale_command({"status", "--json"}, {std::chrono::milliseconds(300)});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "Tailscale command exceeded its bounded deadline");
    // Killed, not waited out (the fake would sleep 1000 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(TailscaleCommandLine, APromptingProgramReadsNothing) {
    FakeTailscale fake;
    fake.mark("status.prompt");
    fake.answer("status", "{}");
    // Standard input is the null device: the prompt meets its end at once, not the deadline.
    const auto ran = run_tailscale_command({"status", "--json"}, {std::chrono::milliseconds(5000)});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->standard_output, "{}");
    // The prompt is kept as ordinary error output, and the program goes on to its answer.
    EXPECT_EQ(ran->standard_error, "Password: ");
}

TEST(TailscaleCommandLine, AMissingProgramIsAStartFailure) {
    // PATH holds nothing but an empty folder, so no program of that name can be found.
    testing::TempFolder empty;
    testing::ScopedEnvironment path("PATH", empty.path().string());
    const auto ran = run_tailscale_command({"status", "--json"});
    ASSERT_FALSE(ran.has_value());
    // Only the start of the message is compared, so this test leaves the rest of the text open.
    EXPECT_TRUE(ran.error().starts_with("Unable to start ")) << ran.error();
}

TEST(TailscaleStatus, ReadsRunningNameAndAddresses) {
    struct Case {
        std::string text;
        bool running;
        std::optional<std::string> dns;
        std::vector<std::string> ips;
    };
    // The state is compared without regard to case and the DNS name loses its trailing dot. In the
    // address list the number and the empty text are skipped, leaving 100.64.0.1. A name made only
    // of dots counts as no name, and a plain string in place of the list gives no addresses. An
    // array as the whole document is still valid JSON, so it reads as not running and is no error.
    const Case cases[] = {
        {R"({"BackendState":"running","Self":{"DNSName":"desk.tail.ts.net.","TailscaleIPs":[1,"","100.64.0.1"]}})",
         true, "desk.tail.ts.net", {"100.64.0.1"}},
        {R"({"BackendState":"Stopped","Self":{"DNSName":"...","TailscaleIPs":"100.64.0.1"}})", false, std::nullopt, {}},
        {R"({"BackendState":"RUNNING","Self":null})", true, std::nullopt, {}},
        {R"([1,2])", false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto status = parse_tailscale_status(c.text);
        ASSERT_TRUE(status.has_value()) << c.text;
        EXPECT_EQ(*status, (TailscaleStatus{c.ips, c.dns, c.running})) << c.text;
    }
    // Text that is not JSON at all is an error, unlike the well-formed documents of odd shape
    // above.
    EXPECT_EQ(parse_tailscale_status("not json").error(),
              "tailscale_status_unreadable: Tailscale returned invalid status JSON");
}

TEST(TailscaleServeStatus, ClassifiesTheNodesRoute) {
    // Builds a configuration with a single root handler. The host must include its port, as in
    // desk.tail.test:443, because that is the key under Web.
    const auto route = [](const std::string& host, const std::string& handler) {
        return R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + host + R"(":{"Handlers":{"/":)" + handler + "}}}}";
    };
    struct Case {
        std::string text;
        std::string outcome;  // "empty", "routes", "conflict" or the error
    };
    // Only the plain message or a wholly empty object counts as no configuration. An object with
    // an empty Web or TCP is already a conflict, so the setup would leave it alone. A handler with
    // a Path beside the right Proxy is a conflict too, since it is more than the plain route. Host
    // names match in either case, and the node's trailing dot is ignored.
    const Case cases[] = {
        {" No Serve Config \n", "empty"},
        {"{}", "empty"},
        {route("desk.tail.test:443", R"({"Proxy":"http://127.0.0.1:1456"})"), "routes"},
        {route("DESK.tail.test:443", R"({"Proxy":"127.0.0.1:1456"})"), "routes"},
        {route("desk.tail.test:443", R"({"Proxy":"http://127.0.0.1:1456","Path":"/x"})"), "conflict"},
        {route("desk.tail.test:443", R"({"Proxy":"http://127.0.0.1:9999"})"), "conflict"},
        {route("other.tail.test:443", R"({"Proxy":"http://127.0.0.1:1456"})"), "conflict"},
        {R"({"Web":{}})", "conflict"},
        {R"({"TCP":{}})", "conflict"},
        {"\xff", "tailscale_serve_status_unreadable: status output was not UTF-8"},
        {"serve is off", "tailscale_serve_status_unreadable: Tailscale returned invalid Serve status JSON"},
        {"[1]", "tailscale_serve_status_unreadable: Serve status must be a JSON object"},
    };
    for (const auto& c : cases) {
        const auto state = classify_tailscale_serve_status(c.text, "desk.tail.test.", 1456);
        // Each state other than the two named here reads as conflict, so a state added to the enum
        // later would also show up under that word.
        const std::string seen = !state                                             ? state.error()
                                 : *state == TailscaleServeState::empty              ? "empty"
                                 : *state == TailscaleServeState::routes_to_listener ? "routes"
                                                                                     : "conflict";
        EXPECT_EQ(seen, c.outcome) << c.text;
    }
}

TEST(TailscaleServeStatus, ProxyTargetsOnlyTheLoopbackListener) {
    struct Case {
        const char* target;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1:1456", true},           {"http://localhost:1456/", true},  {"http://127.9.9.9:1456", true},
        {"[::1]:1456", true},               {"http://[::1]:1456//", true},     {" LOCALHOST:1456 ", true},
        {"https://127.0.0.1:1456", false},  {"http://127.0.0.1:1457", false},  {"http://127.0.0.1:1456/x", false},
        {"http://127.0.0.1:1456/?q", false}, {"http://127.0.0.1:1456/#f", false}, {"http://u:p@127.0.0.1:1456", false},
        {"http://10.0.0.1:1456", false},    {"http://127.0.0.1", false},        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_targets_loopback_listener(c.target, 1456), c.accepted) << c.target;
    // A URL without a port means port 80 for http. The same target is therefore refused for 1456
    // in the table and accepted here.
    EXPECT_TRUE(proxy_targets_loopback_listener("http://127.0.0.1", 80));
}

// The setup over the fake program, with the account, listener and proof as stand-ins.
class ServeSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // The starting state is a loopback listener that no phone can reach yet, so ready can only
        // come from the finalising step below.
        server_.port = 1456;
        server_.bind_host = "127.0.0.1";
        server_.localhost_url = "http://127.0.0.1:1456";
        server_.emulator_url = "http://10.0.2.2:1456";
        server_.repair = "No phone-reachable address.";
        steps_.capture_authority = [this]() -> Result<AccountAuthority> {
            ++captures_;
            return authority_;
        };
        steps_.recheck_authority = [this](const AccountAuthority& captured) -> Status {
            ++rechecks_;
            // The counter is raised before this comparison and the refusal lasts from then on.
            // With a limit of 2 the first recheck passes and the second and later ones fail;
            // without a limit none fail.
            if (fail_recheck_at_ && rechecks_ >= *fail_recheck_at_) return fail("account_authority_changed: retry");
            EXPECT_EQ(captured, authority_);
            return {};
        };
        steps_.ensure_listener = [this]() -> Result<ContinuityTransportState> { return server_; };
        steps_.finalize_readiness = [this]() -> Result<ContinuityTransportState> {
            // Calls are counted whether or not the proof passes. The changes go into a copy, so
            // server_ still describes the unready listener that failing outcomes are expected to
            // carry.
            ++finalisations_;
            auto finalized = server_;
            if (proof_passes_) {
                finalized.phone_ready = true;
                finalized.server_url = "https://desk.tail.test";
                finalized.transports = {{"tailscale", 20, "https://desk.tail.test", true}};
                finalized.repair.reset();
            }
            return finalized;
        };
        // Commands go to whichever fake the environment names, with the default deadline. Tests
        // that mark a hang install runner() in its place.
        steps_.run_tailscale = [](const std::vector<std::string>& arguments) { return run_tailscale_command(arguments); };
    }

    // Turns a result or an error into one string, so a single comparison covers both. An outcome
    // such as a refused setup is a result; the error prefix appears when the setup returns no
    // result at all.
    std::string run() {
        const auto result = configure_ombrel_tailscale_serve(steps_);
        return result ? TailscaleServeSetupResult_write_json(*result) : "error: " + result.error();
    }

    // Writes the expected value with the same writer as the real one, so one comparison covers
    // outcome, changed, ready, message, diagnostics and the server state.
    static std::string expected(const std::string& outcome, bool changed, bool ready, const std::string& message,
                                const std::vector<std::string>& diagnostics, const ContinuityTransportState& server) {
        return TailscaleServeSetupResult_write_json({outcome, changed, ready, message, diagnostics, server});
    }

    // Must set the same values as the finalising step in SetUp, because the two are compared as
    // JSON text.
    ContinuityTransportState ready_server() {
        auto finalized = server_;
        finalized.phone_ready = true;
        finalized.server_url = "https://desk.tail.test";
        finalized.transports = {{"tailscale", 20, "https://desk.tail.test", true}};
        finalized.repair.reset();
        return finalized;
    }

    // Built with the fixture, so PATH already leads to the script before the test body runs.
    FakeTailscale fake_;
    AccountAuthority authority_{"account.42", 42, 3};
    ContinuityTransportState server_;
    TailscaleServeSetupSteps steps_;
    bool proof_passes_ = true;
    std::optional<int> fail_recheck_at_;
    int captures_ = 0, rechecks_ = 0, finalisations_ = 0;
};

const std::string kRunningNode = R"({"BackendState":"Running","Self":{"DNSName":"desk.tail.test.","TailscaleIPs":["100.64.0.7"]}})";
// Port 1456 matches the listener in SetUp. With another port the same text would be classified as
// a conflict.
const std::string kRouteToUs = R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})";

// The rows follow the setup's own order: node status, Serve status, setup command, then a second
// look at the route. The last three rows do reach the setup command, but none gets as far as the
// readiness proof.
TEST_F(ServeSetup, EveryOutcomeBeforeTheSetupCommand) {
    const std::string conflict_message =
        "An existing Tailscale Serve configuration does not route to the ORVEL pairing listener on 127.0.0.1:1456. "
        "ORVEL left it unchanged. Review that configuration manually before continuing.";
    struct Case {
        std::string name;
        std::function<void(FakeTailscale&)> script;
        std::string outcome, message;
        std::vector<std::string> diagnostics;
    };
    const Case cases[] = {
        {"status exits 1", [](FakeTailscale& f) { f.answer("status", "", 1); }, "tailscale_status_failed",
         "Tailscale status could not be read. Open Tailscale, confirm the service is running, then try again.",
         {"tailscale_status=exit-1"}},
        {"status not JSON", [](FakeTailscale& f) { f.answer("status", "garbage"); }, "tailscale_status_unreadable",
         "tailscale_status_unreadable: Tailscale returned invalid status JSON", {"tailscale_status=invalid-json"}},
        {"running without a name",
         [](FakeTailscale& f) { f.answer("status", R"({"BackendState":"Running","Self":{"DNSName":"."}})"); },
         "tailscale_not_ready",
         "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for Tailscale to report Running "
         "before retrying.",
         {"tailscale_running=true; magic_dns=false"}},
        {"stopped", [](FakeTailscale& f) { f.answer("status", R"({"BackendState":"Stopped","Self":{"DNSName":"d."}})"); },
         "tailscale_not_ready",
         "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for Tailscale to report Running "
         "before retrying.",
         {"tailscale_running=false; magic_dns=true"}},
        {"serve status hangs",
         [](FakeTailscale& f) {
             // A running node with a name gets past the status check, so the failure comes from
             // the step this row is about.
             f.answer("status", kRunningNode);
             f.mark("serve-status.hang");
         },
         "tailscale_serve_unavailable",
         "This Tailscale installation does not expose the Serve command. Update or repair Tailscale, then retry.",
         {"serve_status=command-unavailable; action=refused"}},
        {"serve status exits 254",
         [](FakeTailscale& f) {
             f.answer("status", kRunningNode);
             f.answer("serve-status", "", 254);
         },
         "tailscale_serve_status_failed",
         "Tailscale Serve configuration could not be inspected, so ORVEL refused to change it.",
         {"serve_status=exit-254; action=refused"}},
        {"serve status unreadable",
         [](FakeTailscale& f) {
             // An empty array is valid JSON but not an object. It must not be taken for an empty
             // configuration, or the setup would go on to change something it could not read.
             f.answer("status", kRunningNode);
             f.answer("serve-status", "[]");
         },
         "tailscale_serve_status_unreadable", "tailscale_serve_status_unreadable: Serve status must be a JSON object",
         {"serve_status=unreadable; action=refused"}},
        {"another service's route",
         [](FakeTailscale& f) {
             f.answer("status", kRunningNode);
             f.answer("serve-status", R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})");
         },
         "conflicting_serve_config", conflict_message, {"serve_config=nonempty-conflict; action=refused"}},
        {"serve --bg refused",
         [](FakeTailscale& f) {
             f.answer("status", kRunningNode);
             // This text means nothing is configured, which is what allows the setup command to
             // run and be refused.
             f.answer("serve-status", "no serve config");
             f.answer("serve-bg", "", 1, "Serve is not enabled on your tailnet");
         },
         "tailscale_serve_setup_failed",
         "Tailscale refused the Serve setup. Confirm that this account and device are permitted to use Serve, then retry.",
         {"serve_config=empty; setup=exit-1"}},
        {"serve --bg hangs",
         [](FakeTailscale& f) {
             f.answer("status", kRunningNode);
             f.answer("serve-status", "{}");
             f.mark("serve-bg.hang");
         },
         "tailscale_serve_setup_failed", "Tailscale Serve could not be started. ORVEL made no listener or firewall changes.",
         {"serve_config=empty; setup=command-unavailable"}},
        {"the route after setup is not ours",
         [](FakeTailscale& f) {
             // The configuration is empty at first, the setup command succeeds, and the second
             // look then finds a handler that serves a path instead of the proxy.
             f.answer("status", kRunningNode);
             f.answer("serve-status", "{}");
             f.answer("serve-bg", "");
             f.answer("serve-status.after", R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Path":"/srv"}}}}})");
         },
         "tailscale_serve_verification_failed",
         "Tailscale accepted the setup command, but the resulting route could not be verified as the ORVEL loopback "
         "listener. Pairing remains blocked.",
         {"serve_config=post-setup-unverified"}},
    };
    for (const auto& c : cases) {
        // Each row gets a new folder. A done file left from an earlier row would otherwise switch
        // serve status to its .after answer too early.
        FakeTailscale fake;
        c.script(fake);
        // Replaced on each turn, since the runner of the previous row points at a fake that no
        // longer exists.
        steps_.run_tailscale = fake.runner();
        // In this row alone the setup command succeeded. The result must say that the
        // configuration was changed although the outcome is a failure.
        const bool changed = c.outcome == "tailscale_serve_verification_failed";
        EXPECT_EQ(run(), expected(c.outcome, changed, false, c.message, c.diagnostics, server_)) << c.name;
    }
    // Counted over all rows together: no outcome in the table may start the readiness proof.
    EXPECT_EQ(finalisations_, 0);
}

TEST_F(ServeSetup, AnUnsafeBindingRunsNoTailscaleCommand) {
    // Both wildcard addresses and one ordinary address are refused. The result carries the server
    // state with the host just set, so the expected value is built anew on each turn.
    for (const char* host : {"0.0.0.0", "::", "192.0.2.10"}) {
        server_.bind_host = host;
        EXPECT_EQ(run(), expected("unsafe_listener_binding", false, false,
                                  std::string("ORVEL refused to enable Tailscale Serve because the pairing listener is "
                                              "bound to ") +
                                      host +
                                      ". Remove ORVEL_CONTINUITY_BIND_HOST and restart ORVEL OS to restore the secure "
                                      "loopback default.",
                                  {"listener=non-loopback; action=refused"}, server_));
    }
    EXPECT_TRUE(fake_.calls().empty());
    // A host name is not accepted as a bind address, even this one. It gives an error and not a
    // refusal, because the listener's state itself cannot be judged.
    server_.bind_host = "localhost";
    EXPECT_EQ(run(), "error: transport_state_unavailable: active pairing listener has an invalid bind address");
    // 127.0.0.2 is loopback: the status is asked.
    server_.bind_host = "127.0.0.2";
    // A failing status is the nearest outcome after the binding check, so reaching it shows that
    // the check was passed. The log then confirms that this was the only command.
    fake_.answer("status", "", 1);
    EXPECT_NE(run().find("\"outcome\":\"tailscale_status_failed\""), std::string::npos);
    EXPECT_EQ(fake_.calls(), std::vector<std::string>{"status --json"});
}

TEST_F(ServeSetup, NoProgramIsTailscaleUnavailable) {
    testing::TempFolder empty;
    // Set after the fixture's fake, so this PATH is the one in force and the script is no longer
    // found. A program that cannot start is reported differently from one that exits with an
    // error.
    testing::ScopedEnvironment path("PATH", empty.path().string());
    EXPECT_EQ(run(), expected("tailscale_unavailable", false, false,
                              "Tailscale is not installed or its command is unavailable. Install or repair Tailscale, "
                              "sign in, then try again.",
                              {"tailscale_status=command-unavailable"}, server_));
}

TEST_F(ServeSetup, AnEmptyConfigGetsOneSetupThenTheRouteIsReused) {
    // The two serve-status answers are both in place from the start. The first is used until the
    // setup command has run, the second from then on.
    fake_.answer("status", kRunningNode);
    fake_.answer("serve-status", "no serve config");
    fake_.answer("serve-bg", "Available within your tailnet");
    fake_.answer("serve-status.after", kRouteToUs);
    const std::vector<std::string> created{"listener=loopback", "serve_config=created-for-orvel",
                                           "exposure=tailnet-https-only"};
    EXPECT_EQ(run(), expected("configured", true, true,
                              "Tailscale Serve now routes encrypted tailnet HTTPS to the ORVEL loopback pairing "
                              "listener. Secure phone pairing is ready.",
                              created, ready_server()));
    // The last command is the verification: success of the setup command alone does not prove the
    // route, so the configuration is read again before it is reported.
    EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"status --json", "serve status --json", "serve --bg --yes 1456",
                                                       "serve status --json"}));
    // The second call finds the route it made.
    EXPECT_EQ(run(), expected("already_ready", false, true,
                              "The existing Tailscale Serve route already points to the ORVEL pairing listener. Secure "
                              "phone pairing is ready.",
                              {"serve_config=existing-orvel-route; action=reused"}, ready_server()));
    // A proof that fails now: the same route, not verified.
    proof_passes_ = false;
    // The server state is the unready one again, and changed is false because this call found the
    // route and did not make it.
    EXPECT_EQ(run(), expected("verification_failed", false, false,
                              "The existing Tailscale Serve route points to ORVEL, but a verified HTTPS discovery URL "
                              "was not detected. Confirm MagicDNS and HTTPS certificate availability.",
                              {"serve_config=existing-orvel-route; action=reused"}, server_));
    // Counted over all three runs, so neither the reuse nor the failed proof repeated the setup.
    const auto calls = fake_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "serve --bg --yes 1456"), 1);
}

TEST_F(ServeSetup, ASetupWhoseProofFailsAndOneWhoseAccountChanged) {
    fake_.answer("status", kRunningNode);
    fake_.answer("serve-status", "{}");
    fake_.answer("serve-bg", "");
    fake_.answer("serve-status.after", kRouteToUs);
    proof_passes_ = false;
    const std::vector<std::string> created{"listener=loopback", "serve_config=created-for-orvel",
                                           "exposure=tailnet-https-only"};
    // Changed is true and ready is false: the new route is reported as made even though the proof
    // through it failed.
    EXPECT_EQ(run(), expected("verification_failed", true, false,
                              "Tailscale Serve was configured, but ORVEL could not verify a phone-reachable HTTPS "
                              "discovery URL. Confirm MagicDNS and Tailscale certificate readiness.",
                              created, server_));
    // A fresh empty config whose account changes while "serve --bg" runs: its error, though the route exists.
    FakeTailscale again;
    // Built after the fixture's fake, so its folder answers now and its log starts empty. It needs
    // no answer for the second serve status, because the run ends before asking for it.
    again.answer("status", kRunningNode);
    again.answer("serve-status", "{}");
    again.answer("serve-bg", "");
    // The first run has already raised the counter. Without the reset the very first recheck would
    // reach the limit and the setup command would not run.
    rechecks_ = 0;
    fail_recheck_at_ = 2;
    EXPECT_EQ(run(), "error: account_authority_changed: retry");
    // The setup command is the last entry, so the second recheck comes after it and before the
    // route is read again.
    EXPECT_EQ(again.calls().back(), "serve --bg --yes 1456");
}

TEST_F(ServeSetup, AServeStatusThatCannotRunAfterSetupIsAnError) {
    fake_.answer("status", kRunningNode);
    fake_.answer("serve-status", "{}");
    fake_.answer("serve-bg", "");
    // The hang alone would not be enough: the switch to the .after key also needs an .after.out
    // file, which the next line writes. The first serve status still answers, and only the one
    // after the setup hangs.
    fake_.mark("serve-status.after.hang");
    fake_.answer("serve-status.after", kRouteToUs);
    // The runner gives the hanging command 200 ms; the default deadline would make the test wait
    // longer.
    steps_.run_tailscale = fake_.runner();
    // A second look that cannot run is an error without a result, unlike a route that was read and
    // found wrong, which has its own outcome.
    EXPECT_EQ(run(), "error: transport_verification_failed: Tailscale Serve status was unavailable after setup");
}

}  // namespace
}  // namespace orvel
