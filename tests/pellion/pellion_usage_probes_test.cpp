/*
 * Checks how the usage of three CLIs (Codex, Claude Code and Grok) is read and turned into usage
 * windows. Plain tests feed literal text to the parsers. Fixture tests run the whole probes
 * against shell scripts that stand in for the CLIs and write their arguments, and where needed
 * their pid, into files beside themselves. Environment variables both lead a probe to its script
 * and steer what some scripts answer, so they are set before the probe is called. The last tests
 * go through the collector, which joins the windows of all probes and logs the ones that failed.
 */
#include "pellion/pellion_usage_probes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A JSON value nested one level past the reader's limit, around `inner`.
std::string nested_past_the_limit(std::string_view inner = "0") {
    // 129 arrays inside each other, against a limit of 128 levels. The tests place the result
    // inside an object, which adds one more level.
    return std::string(129, '[') + std::string(inner) + std::string(129, ']');
}

// For a probe whose program answers: the deadline only stops a broken case.
PellionUsageProbeLimits answering_limits() {
    PellionUsageProbeLimits limits;
    limits.claude_deadline = testing::kPatience;
    limits.codex_deadline = testing::kPatience;
    limits.grok_deadline = testing::kPatience;
    // The same 50 ms as in the short limits, so the two helpers differ in their deadlines alone.
    limits.grok_round = 50ms;
    return limits;
}

// For a probe whose program never answers: the deadline is what ends it.
PellionUsageProbeLimits short_limits() {
    PellionUsageProbeLimits limits;
    // Short enough to keep a silent program's case quick, and far from the 30 s that the fakes
    // sleep.
    limits.claude_deadline = 400ms;
    limits.codex_deadline = 400ms;
    limits.grok_deadline = 400ms;
    limits.grok_round = 50ms;
    return limits;
}

// A missing or unreadable pid file leaves pid at 0, which counts as a failure. Without that check
// the helper would go on to ask about process 0.
bool process_goes(const fs::path& pid_file) {
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid > 0 && testing::wait_until([pid] { return testing::process_is_gone(pid); });
}

class UsageProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = root.path() / "home";
        fs::create_directories(home);
        env.set("HOME", home.string());
        // The system folders stay on PATH because the fake scripts need tools such as sleep, sed
        // and date. The first entry lies inside the temporary folder, and the fakes' own bin
        // folder is left out on purpose: a script there is reached only through its override
        // variable.
        env.set("PATH", (root.path() / "empty").string() + ":/usr/bin:/bin");
        // These two settings keep a CLI that was installed through npm or nvm on the developer's
        // machine from answering in place of a fake.
        env.set("NPM_CONFIG_PREFIX", (root.path() / "npm").string());
        env.set("NVM_BIN", std::nullopt);
        // With no override set, a test can first check the "not installed" error and then name its
        // fake.
        for (const char* name : {"ORVEL_PELLION_CLAUDE_BIN", "ORVEL_PELLION_CODEX_BIN", "ORVEL_PELLION_GROK_BIN"})
            env.set(name, std::nullopt);
    }
    testing::TempFolder root;
    // Declared after root, so it is destroyed before the folder that its values point into.
    testing::ScopedEnvironment env;
    fs::path home;
};

TEST(PellionCodexUsage, WindowSelectionAndLabels) {
    struct Case {
        const char* limits;
        std::optional<PellionUsageWindow> expected;
    };
    // The fuller window is the one reported: 70 beats 20. At 40 against 40 the weekly secondary
    // wins. A percentage of 130 is cut to 100 with 0 remaining, while 12.5 and -3 are no usable
    // percentages and give no window. A resetsAt of -1 costs only the reset time, and the window
    // itself stays.
    const Case cases[] = {
        {R"({"primary":{"usedPercent":40,"windowDurationMins":300},
             "secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1765000000}})",
         PellionUsageWindow{.runtime = "codex", .used_percent = 40, .remaining_percent = 60, .window_label = "Weekly",
                            .resets_at = 1765000000}},
        {R"({"primary":{"usedPercent":130,"windowDurationMins":60}})",
         PellionUsageWindow{.runtime = "codex", .used_percent = 100, .remaining_percent = 0, .window_label = "1-hour"}},
        {R"({"primary":{"usedPercent":12.5}})", std::nullopt},
        {R"({"primary":{"usedPercent":-3},"secondary":null})", std::nullopt},
        {R"({"primary":{"usedPercent":70,"windowDurationMins":300,"resetsAt":-1},
             "secondary":{"usedPercent":20,"windowDurationMins":720}})",
         PellionUsageWindow{.runtime = "codex", .used_percent = 70, .remaining_percent = 30, .window_label = "5-hour"}},
        {R"({"secondary":{"usedPercent":5,"windowDurationMins":1440}})",
         PellionUsageWindow{.runtime = "codex", .used_percent = 5, .remaining_percent = 95, .window_label = "1-day"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        EXPECT_EQ(fold_codex_rate_limit_used_percent(json::parse(c.limits)), c.expected);
    }
    struct Label {
        const char* window;
        const char* label;
    };
    // A duration that is missing, or is a string, gets the neutral label. 15 minutes is a quarter
    // of an hour and reads 0-hour. 360 still counts in hours, while 361 and 720 are given in
    // minutes. 8639 minutes is just under six days and reads 6-day, so the days are not cut down
    // to 5. From 8640, exactly six days, the label is Weekly.
    for (auto [window, label] : {Label{R"({})", "Current allowance"}, Label{R"({"windowDurationMins":"300"})",
                                                                            "Current allowance"},
                                 Label{R"({"windowDurationMins":15})", "0-hour"},
                                 Label{R"({"windowDurationMins":360})", "6-hour"},
                                 Label{R"({"windowDurationMins":361})", "361-minute"},
                                 Label{R"({"windowDurationMins":720})", "720-minute"},
                                 Label{R"({"windowDurationMins":4320})", "3-day"},
                                 Label{R"({"windowDurationMins":8639})", "6-day"},
                                 Label{R"({"windowDurationMins":8640})", "Weekly"}})
        EXPECT_EQ(codex_usage_window_label(json::parse(window)), label) << window;
}

TEST(PellionCodexUsage, MessagesAreCompactLinesWithSortedKeys) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The JSON library keeps object keys sorted, so method, id, jsonrpc, params goes in and id,
    // jsonrpc, method, params comes out. The newline ends the message, which is how a reader that
    // works line by line finds its end.
    ASSERT_TRUE(write_codex_app_server_message(json::parse(R"({"method":"x","id":2,"jsonrpc":"2.0","params":{}})"),
                                               ends[1]));
    ::close(ends[1]);
    char buffer[256];
    ssize_t count = ::read(ends[0], buffer, sizeof buffer);
    ::close(ends[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)),
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{}}\n");

    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // By default, writing to a pipe that nobody reads kills the process with SIGPIPE. With the
    // signal ignored the write fails with an error code instead, and the function can return it as
    // text.
    signal(SIGPIPE, SIG_IGN);
    auto broken = write_codex_app_server_message(json::object(), ends[1]);
    ::close(ends[1]);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Broken pipe");
}

// An app server that speaks just enough JSON-RPC and answers with CODEX_ANSWER.
constexpr const char* kFakeAppServer = R"(echo "$@" > "$0.args"
echo $$ > "$0.pid"
read init; echo "$init" > "$0.init"
echo '{"method":"notice","params":{}}'
echo 'not json'
echo '{"id":1,"result":{}}'
read initialized; read request
printf '%s\n%s\n' "$initialized" "$request" > "$0.requests"
echo '{"id":"2","result":{"rateLimits":{"primary":{"usedPercent":99}}}}'
echo "$CODEX_ANSWER"
exec sleep 30)";

TEST_F(UsageProbeTest, CodexAppServerExchange) {
    // The fake mixes noise into the exchange: a notification and a line that is not JSON come
    // before the answer to id 1, and a reply whose id is the string "2" comes before the real one.
    // That reply claims 99 percent, so a probe that compared ids loosely would return it and miss
    // the weekly window expected below.
    auto codex = testing::write_script(root.path() / "bin" / "codex", kFakeAppServer);
    env.set("ORVEL_PELLION_CODEX_BIN", codex.string());
    env.set("CODEX_ANSWER",
            R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300},)"
            R"("secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1765000000}}}})");
    auto windows = probe_codex_usage(answering_limits());
    ASSERT_TRUE(windows) << windows.error();
    // The reply holds two windows at 40 percent, yet one comes back: the probe applies the same
    // choice as the table of cases above.
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].window_label, "Weekly");
    EXPECT_EQ((*windows)[0].resets_at, 1765000000u);
    EXPECT_EQ(testing::read_file(codex.string() + ".args"), "app-server --stdio\n");
    EXPECT_EQ(testing::read_file(codex.string() + ".init"),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"orvel-os","title":"ORVEL OS","version":"0.2.7"}}})"
              "\n");
    // The initialized message is a JSON-RPC notification. It has no id because no answer to it is
    // expected, and the next request therefore takes id 2.
    EXPECT_EQ(testing::read_file(codex.string() + ".requests"),
              "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"account/rateLimits/read\",\"params\":{}}\n");
    // The script ends in exec, which turns the shell into the sleep under the same pid. The file
    // therefore names the process that is still running when the answer arrives.
    EXPECT_TRUE(process_goes(codex.string() + ".pid")) << "the app server is ended after the answer";

    env.set("CODEX_ANSWER", R"({"id":2,"error":{"code":-1,"message":"not signed in"}})");
    // An error reply to the usage request is a valid answer with nothing to show. The probe
    // succeeds with an empty list, unlike the failures tested further down.
    auto without = probe_codex_usage(answering_limits());
    ASSERT_TRUE(without) << without.error();
    EXPECT_TRUE(without->empty());

    // An answer nested past the reader's depth is no JSON line: skipped, and the next one read.
    env.set("CODEX_ANSWER", R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":77}}},"deep":)" +
                                nested_past_the_limit() + "}\n" +
                                R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40}}}})");
    auto after_deep = probe_codex_usage(answering_limits());
    ASSERT_TRUE(after_deep) << after_deep.error();
    ASSERT_EQ(after_deep->size(), 1u);
    // A result of 77 here would mean that the line nested too deeply had been used after all.
    EXPECT_EQ((*after_deep)[0].used_percent, 40);
}

TEST_F(UsageProbeTest, CodexFailures) {
    // The fixture cleared the override and no codex lies on its PATH, so this call has to come
    // before the variable is set.
    auto missing = probe_codex_usage(answering_limits());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Codex CLI is not installed or not on PATH.");

    // Never answers id 1: timed out at the (shortened) deadline, and killed.
    auto silent = testing::write_script(root.path() / "bin" / "codex", "echo $$ > \"$0.pid\"; exec sleep 30");
    env.set("ORVEL_PELLION_CODEX_BIN", silent.string());
    auto started = std::chrono::steady_clock::now();
    auto timed_out = probe_codex_usage(short_limits());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Codex usage probe timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the fake's 30 s
    EXPECT_TRUE(process_goes(silent.string() + ".pid"));

    // The app server ends before answering: no need to wait for the deadline.
    testing::write_script(silent, "read line; exit 0");
    // The script was replaced under the same path, so the override still points to it. Both cases
    // return the same error text, and only the clock tells them apart: a probe that sat out its
    // deadline would need 20 s and fail the 10 s check.
    PellionUsageProbeLimits long_wait;
    long_wait.codex_deadline = 20s;
    started = std::chrono::steady_clock::now();
    auto ended = probe_codex_usage(long_wait);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Codex usage probe timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 20 s deadline
}

TEST(PellionClaudeUsage, ReportParser) {
    // Two windows come out of these lines. Trailing spaces are trimmed from the reset label, and
    // the blanks after the colon and around the dot may be missing. Of the two Fable lines the one
    // with 120% is returned, cut to 100. The line for another model yields nothing, and the
    // indented one neither adds a window nor replaces the 37%.
    auto windows = parse_claude_usage_report(
        "Usage\n"
        "Current week (all models): 37% used · resets Dec 20, 9am (UTC)  \n"
        "Current week (Fable): 300% used · resets Monday\n"
        "Current week (Fable):120% used ·resets Monday 8am\n"
        "Current week (Other): 5% used · resets never\n"
        " Current week (all models): 5% used · resets indented\n");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], (PellionUsageWindow{.runtime = "claude-code", .used_percent = 37, .remaining_percent = 63,
                                              .window_label = "Weekly all models",
                                              .resets_at_label = "Dec 20, 9am (UTC)"}));
    // Only the window for a single model carries a model id. The one for all models leaves it
    // unset.
    EXPECT_EQ(windows[1], (PellionUsageWindow{.runtime = "claude-code", .model_id = "claude-fable-5",
                                              .used_percent = 100, .remaining_percent = 0,
                                              .window_label = "Weekly Fable", .resets_at_label = "Monday 8am"}));
    EXPECT_TRUE(parse_claude_usage_report("").empty());
}

TEST_F(UsageProbeTest, ClaudeProbe) {
    // Each argument is printed in brackets so that an empty one stays visible as []. In report
    // mode %% is printf's way to write a percent sign, and \302\267 are the two UTF-8 bytes of the
    // middle dot that stands before "resets" in a report line.
    auto claude = testing::write_script(root.path() / "bin" / "claude", R"(printf '[%s]' "$@" > "$0.args"
case "$CLAUDE_MODE" in
  report) printf '  {"result":"Current week (all models): 12%% used \302\267 resets Friday"}\n' ;;
  failing) echo '{"result":"Current week (all models): 12% used"}'; exit 1 ;;
  number) echo '{"result":7}' ;;
  text) echo 'Please sign in' ;;
  deep) echo "$CLAUDE_DEEP" ;;
  hang) echo $$ > "$0.pid"; exec sleep 30 ;;
esac)");
    auto missing = probe_claude_usage(answering_limits());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Claude Code CLI is not installed or not on PATH.");
    env.set("ORVEL_PELLION_CLAUDE_BIN", claude.string());

    env.set("CLAUDE_MODE", "report");
    auto report = probe_claude_usage(answering_limits());
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->size(), 1u);
    EXPECT_EQ((*report)[0].used_percent, 12);
    EXPECT_EQ((*report)[0].resets_at_label, "Friday");
    // The [] after --tools is an empty argument that must really be passed. If it were dropped,
    // the CLI would take the next option as the value of --tools.
    EXPECT_EQ(testing::read_file(claude.string() + ".args"),
              "[-p][/usage][--output-format][json][--tools][][--no-session-persistence]");

    struct Case {
        const char* mode;
        const char* error;
        PellionUsageProbeLimits limits;
    };
    // The failing mode prints a usable report and then exits with 1, so the exit status has to
    // outweigh the output. The hang mode needs the short limits, since only the deadline ends it.
    for (const auto& [mode, error, limits] :
         {Case{"failing", "Claude Code did not return a usage report.", answering_limits()},
          Case{"hang", "Claude usage probe timed out.", short_limits()}}) {
        env.set("CLAUDE_MODE", mode);
        auto started = std::chrono::steady_clock::now();
        auto result = probe_claude_usage(limits);
        ASSERT_FALSE(result) << mode;
        EXPECT_EQ(result.error(), error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the fake's 30 s
    }
    // Only the hang mode writes a pid file, so this can be checked once the loop has run that
    // case.
    EXPECT_TRUE(process_goes(claude.string() + ".pid"));

    env.set("CLAUDE_MODE", "number");
    // The output is valid JSON but its result is a number and not text. That counts as a report
    // without windows and not as an error.
    auto number = probe_claude_usage(answering_limits());
    ASSERT_TRUE(number) << number.error();
    EXPECT_TRUE(number->empty());

    env.set("CLAUDE_MODE", "text");
    auto text = probe_claude_usage(answering_limits());
    ASSERT_FALSE(text);
    // Only the start is compared, because the rest is the JSON reader's own description of the
    // problem.
    EXPECT_TRUE(text.error().starts_with("Claude usage report was not valid JSON: ")) << text.error();

    env.set("CLAUDE_MODE", "deep");
    env.set("CLAUDE_DEEP", R"({"result":"Current week (all models): 12% used · resets Friday","deep":)" +
                               nested_past_the_limit() + "}");
    auto deep = probe_claude_usage(answering_limits());
    // Claude's output is read as one document, so nesting that is too deep spoils all of it, even
    // though the result field is fine. The Codex and Grok readers work line by line and merely
    // skip such a line.
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "Claude usage report was not valid JSON: nesting deeper than 128 levels");
}

// Builds one log record whose time stamp the caller chooses, since its age decides whether the
// probe trusts the log. The blanks around the tier name are deliberate: the window label must come
// out as "Weekly SuperGrok".
std::string grok_billing_line(std::chrono::system_clock::time_point at, int percent) {
    auto ts = format_rfc3339_utc(at);
    return R"({"ts":")" + ts + R"(","msg":"billing: fetched credits config","ctx":{"subscriptionTier":" SuperGrok ",)"
           R"("config":{"creditUsagePercent":)" + std::to_string(percent) +
           R"(,"currentPeriod":{"type":"PERIOD_TYPE_WEEKLY","end":"2026-12-21T00:00:00Z"}}}})";
}

TEST(PellionGrokUsage, BillingRecordsAndWindows) {
    // Only the first record is usable. The later lines have another message, a time that cannot be
    // read, or the right words without being JSON, so a search for the latest record must pass
    // over all three and return 06:00.
    std::string log = std::string(R"({"ts":"2026-12-17T06:00:00Z","msg":"billing: fetched credits config","ctx":{"config":{"creditUsagePercent":10}}})") +
                      "\n" + R"({"ts":"2026-12-17T06:05:00Z","msg":"other"})" + "\n" +
                      R"({"ts":"not a time","msg":"billing: fetched credits config"})" + "\n" +
                      R"(billing: fetched credits config but not JSON)" + "\r\n";
    auto record = find_latest_grok_billing_record(log);
    ASSERT_TRUE(record);
    EXPECT_EQ(format_rfc3339_utc(record->at), "2026-12-17T06:00:00Z");
    EXPECT_FALSE(find_latest_grok_billing_record("nothing\n"));

    struct Case {
        const char* line;
        std::optional<PellionUsageWindow> window;
    };
    // 42.6 is rounded to 43, which leaves 57. An end before 1970 becomes 0. In the third case a
    // tier of blanks counts as none, and since "soon" is no time, billingPeriodEnd is used:
    // 00:01:40 after the epoch is 100 seconds. Without a usage percentage under ctx.config there
    // is no window.
    const Case cases[] = {
        {R"({"ctx":{"config":{"creditUsagePercent":10}}})",
         PellionUsageWindow{.runtime = "grok-cli", .used_percent = 10, .remaining_percent = 90, .window_label = "Grok"}},
        {R"({"ctx":{"subscriptionTier":"Heavy","config":{"creditUsagePercent":42.6,
             "currentPeriod":{"type":"PERIOD_TYPE_WEEKLY","end":"1969-12-31T00:00:00Z"}}}})",
         PellionUsageWindow{.runtime = "grok-cli", .used_percent = 43, .remaining_percent = 57,
                            .window_label = "Weekly Heavy", .resets_at = 0}},
        {R"({"ctx":{"subscriptionTier":"  ","config":{"creditUsagePercent":140,"billingPeriodEnd":"1970-01-01T00:01:40Z",
             "currentPeriod":{"type":"MONTHLY","end":"soon"}}}})",
         PellionUsageWindow{.runtime = "grok-cli", .used_percent = 100, .remaining_percent = 0, .window_label = "Grok",
                            .resets_at = 100}},
        {R"({"ctx":{"subscriptionTier":"Pro"}})", std::nullopt},
        {R"({"config":{}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_grok_usage_window(c.line), c.window) << c.line;

    // The log is another program's file: a line nested past the reader's depth is no record.
    const std::string deep_line = R"({"ts":"2026-12-17T07:00:00Z","msg":"billing: fetched credits config",)"
                                  R"("ctx":{"config":{"creditUsagePercent":90}},"deep":)" +
                                  nested_past_the_limit() + "}";
    // The deep line is stamped 07:00 and would win as the newest record if it were accepted. The
    // answer has to stay at 06:00.
    auto before_deep = find_latest_grok_billing_record(log + deep_line + "\n");
    ASSERT_TRUE(before_deep);
    EXPECT_EQ(format_rfc3339_utc(before_deep->at), "2026-12-17T06:00:00Z");
    EXPECT_EQ(build_grok_usage_window(deep_line), std::nullopt);
}

TEST_F(UsageProbeTest, GrokProbeReadsTheLogAndStartsTheCliOnlyWhenItIsStale) {
    fs::path log = home / ".grok" / "logs" / "unified.jsonl";
    // Taken once, so that the records' ages of 30 seconds and 10 minutes are both counted from the
    // same moment. The first passes as fresh, the second as stale.
    auto now = std::chrono::system_clock::now();

    // Fresh record: answered from the log even though no Grok CLI is installed.
    testing::write_file(log, grok_billing_line(now - 30s, 20) + "\n");
    auto fresh = probe_grok_usage(answering_limits());
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0].used_percent, 20);
    EXPECT_EQ((*fresh)[0].window_label, "Weekly SuperGrok");

    // Stale record and no CLI.
    testing::write_file(log, grok_billing_line(now - 10min, 30) + "\n");
    auto no_cli = probe_grok_usage(answering_limits());
    // The stale 30 percent is not handed out here: when there is no CLI to start, the probe
    // reports that and not the old value.
    ASSERT_FALSE(no_cli);
    EXPECT_EQ(no_cli.error(), "Grok CLI is not installed or not on PATH.");

    // Stale record and a CLI that writes nothing new: the stale window, after the deadline.
    auto grok = testing::write_script(home / ".grok" / "bin" / "grok", R"(echo "$@" > "$0.args"; echo $$ > "$0.pid"
if [ -n "$GROK_WRITES" ]; then printf '%s\n' "$GROK_WRITES" | sed "s/NOW/$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)/" >> "$HOME/.grok/logs/unified.jsonl"; fi
exec sleep 30)");
    // No override names this CLI, so the probe finds it in .grok/bin below HOME. The fake leaves
    // the log alone and keeps sleeping, which makes the deadline end the wait. The old record is
    // then returned as a success.
    auto stale = probe_grok_usage(short_limits());
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ((*stale)[0].used_percent, 30);
    EXPECT_EQ(testing::read_file(grok.string() + ".args"), "--no-alt-screen\n");
    EXPECT_TRUE(process_goes(grok.string() + ".pid"));

    // A CLI that records its billing when started: the new record wins.
    env.set("GROK_WRITES", R"({"ts":"NOW","msg":"billing: fetched credits config","ctx":{"config":{"creditUsagePercent":55}}})");
    // The fake replaces NOW with the current UTC time before it appends the line. The record is
    // therefore newer than the stale one, and 55 is expected in place of 30.
    auto written = probe_grok_usage(answering_limits());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ((*written)[0].used_percent, 55);

    // No log at all and nothing written.
    env.set("GROK_WRITES", std::nullopt);
    // The log now holds both earlier records. It has to go, or the probe would still have an old
    // window to return and this case would not fail.
    fs::remove(log);
    auto nothing = probe_grok_usage(short_limits());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "Grok CLI did not record its weekly usage.");

    env.set("HOME", "");
    auto homeless = probe_grok_usage(answering_limits());
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error(), "Grok CLI log location is unknown on this computer.");
}

// Expects used to be at most 100. With 101 the subtraction gives -1, which the cast to an unsigned
// byte turns into 255.
PellionUsageWindow usage_window_of(std::string runtime, std::uint8_t used) {
    return {.runtime = std::move(runtime), .used_percent = used, .remaining_percent = std::uint8_t(100 - used),
            .window_label = "Weekly"};
}

// A probe that throws or fails takes only its own windows out of the list that is
// saved and shown; the others' stand, in order.
TEST(PellionUsageCollection, AFailedProbeAddsNothingAndTheOthersStand) {
    using Answer = Result<std::vector<PellionUsageWindow>>;
    // One window stands on each side of the Codex probe in the list, so the comparison below also
    // shows that a gap in the middle keeps the order.
    const auto claude = usage_window_of("claude-code", 10);
    const auto grok = usage_window_of("grok-cli", 30);
    struct Case {
        const char* name;
        std::function<Answer()> codex;
        std::string logged;
    };
    // Throwing a plain int checks that the collector catches more than std::exception. Neither
    // thrown value appears in the log line, whereas a returned error is quoted in full.
    const Case cases[] = {
        {"throws", [] () -> Answer { throw std::runtime_error("broken reply"); },
         "pellion: the Codex usage probe panicked\n"},
        {"throws a non-exception", [] () -> Answer { throw 7; }, "pellion: the Codex usage probe panicked\n"},
        {"fails", [] () -> Answer { return fail("Codex usage probe timed out."); },
         "pellion: Codex usage was not reported: Codex usage probe timed out.\n"},
    };
    for (const auto& c : cases) {
        // Built anew for each case because the Codex entry changes. The lambdas refer to claude
        // and grok by reference, which works as both outlive the array.
        const PellionUsageProbe probes[] = {
            {"Claude Code", "absent", [&] { return Answer(std::vector{claude}); }},
            {"Codex", "absent", c.codex},
            {"Grok", "absent", [&] { return Answer(std::vector{grok}); }},
        };
        ::testing::internal::CaptureStderr();
        const auto windows = collect_pellion_usage_windows(probes);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged) << c.name;
        EXPECT_EQ(windows, (std::vector{claude, grok})) << c.name;
    }
}

// A CLI that is not installed is said once however often usage is asked; an installed
// one that fails is said every time it fails.
// The usage probes' own lines of what the process wrote: a thread an earlier case
// of this program left behind may write its own lines meanwhile.
std::string usage_lines(const std::string& written) {
    std::string kept;
    std::size_t at = 0;
    while (at < written.size()) {
        auto end = written.find('\n', at);
        // The newline is kept as part of the line, so the kept lines can be compared with the
        // expected text as they are. Text that ends without a newline is taken up to its end.
        // Either way the position moves forward, so the loop ends.
        end = end == std::string::npos ? written.size() : end + 1;
        const std::string_view line(written.data() + at, end - at);
        // Lines about a probe that threw lack this phrase and are dropped as well, so the helper
        // suits only tests of reported failures.
        if (line.find(" usage was not reported: ") != std::string_view::npos) kept += line;
        at = end;
    }
    return kept;
}

// The collector remembers between calls which absences it has already logged. The rounds with
// installed CLIs therefore come first: an absence logged earlier in this process could otherwise
// swallow the lines that the first missing round expects.
TEST_F(UsageProbeTest, TheLogSaysAMissingCliOnceAndAFailingOneEachTime) {
    // Installed and failing: said each time, and what was said of an absence before is forgotten.
    env.set("ORVEL_PELLION_CLAUDE_BIN", testing::write_script(root.path() / "bin" / "claude", "exit 1").string());
    env.set("ORVEL_PELLION_CODEX_BIN",
            testing::write_script(root.path() / "bin" / "codex", "read line; exit 0").string());
    auto grok = testing::write_script(home / ".grok" / "bin" / "grok", "exit 0");
    const std::string failing =
        "pellion: Claude Code usage was not reported: Claude Code did not return a usage report.\n"
        "pellion: Codex usage was not reported: Codex usage probe timed out.\n"
        "pellion: Grok usage was not reported: Grok CLI did not record its weekly usage.\n";
    // Two rounds with the same expected text show that a failure is not silenced by having been
    // logged before.
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(collect_pellion_usage_windows(short_limits()).empty());
        EXPECT_EQ(usage_lines(::testing::internal::GetCapturedStderr()), failing) << "round " << round;
    }

    // Not installed: said in the first round only.
    env.set("ORVEL_PELLION_CLAUDE_BIN", std::nullopt);
    env.set("ORVEL_PELLION_CODEX_BIN", std::nullopt);
    // Grok was found by its place below HOME and not through a variable, so deleting the script is
    // what makes it missing.
    fs::remove(grok);
    const std::string missing =
        "pellion: Claude Code usage was not reported: Claude Code CLI is not installed or not on PATH.\n"
        "pellion: Codex usage was not reported: Codex CLI is not installed or not on PATH.\n"
        "pellion: Grok usage was not reported: Grok CLI is not installed or not on PATH.\n";
    for (int round = 0; round < 3; ++round) {
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(collect_pellion_usage_windows(short_limits()).empty());
        // Round 0 must log all three absences, and rounds 1 and 2 nothing at all. The list of
        // windows is empty in each round, so silence in the log does not mean that usage was
        // found.
        EXPECT_EQ(usage_lines(::testing::internal::GetCapturedStderr()), round == 0 ? missing : "") << "round " << round;
    }
}

}  // namespace
}  // namespace orvel
