/*
 * Asks three coding CLIs how much of their usage allowance is spent and turns the answers into
 * usage windows. The Claude probe runs a one-shot command and parses its text report, the Codex
 * probe talks JSON-RPC to a child over pipes, and the Grok probe reads billing records from a log,
 * starting the CLI when no recent one is there. The collector starts the probes together and takes
 * their answers in order, so one failure costs only its own windows. Between calls it remembers,
 * under a mutex, which CLIs were already reported absent.
 */
#include "pellion/pellion_usage_probes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/json.h"
#include "core/text.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_runtime_text.h"
#include "platform/process.h"

namespace orvel {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using UsageClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGrokLogTail = 512 * 1024;
constexpr const char* kGrokBillingPhrase = "billing: fetched credits config";

// What each probe answers when its CLI is not on this computer: the log says it once.
constexpr std::string_view kClaudeAbsent = "Claude Code CLI is not installed or not on PATH.";
constexpr std::string_view kCodexAbsent = "Codex CLI is not installed or not on PATH.";
constexpr std::string_view kGrokAbsent = "Grok CLI is not installed or not on PATH.";

// The minimum is taken before the narrowing cast; cast first, 300 would wrap to 44 and look like a
// plausible reading.
std::uint8_t clamp_percent(std::uint64_t used) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(used, 100)); }

// used must already be at most 100: 42 leaves 58, but 120 would make the remaining share wrap to
// 236.
PellionUsageWindow usage_window(std::string runtime, std::uint8_t used, std::string label) {
    PellionUsageWindow window;
    window.runtime = std::move(runtime);
    window.used_percent = used;
    window.remaining_percent = static_cast<std::uint8_t>(100 - used);
    window.window_label = std::move(label);
    return window;
}

// Starts a held owned child whose standard streams the wrapper points where asked;
// the program and its arguments travel as argv, never through the shell's parser.
Result<std::unique_ptr<platform::OwnedProcess>> start_usage_child(const PellionCliCommand& command,
                                                                  std::string_view redirections) {
    platform::ProcessSpec spec;
    // The shell takes the program as $0 and the arguments as $@, and exec replaces the shell, so
    // the process ended later is the CLI itself. Only redirections is parsed as shell text, so it
    // must stay a fixed string written by the callers.
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::string(redirections), command.program.string()};
    spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
    auto child = TRY(platform::OwnedProcess::start_held(spec));
    TRY(child->resume());
    return child;
}

// Closing stdin first lets a child that reads it see the end of its input. The outcome of the
// termination is dropped because no caller's answer depends on it.
void end_usage_child(platform::OwnedProcess& child) {
    child.close_stdin();
    (void)child.terminate(milliseconds(0), std::chrono::seconds(3));
}

// nlohmann stores a non-negative integer parsed from text as unsigned, so 42 is accepted, while
// -1, 42.0 and "42" yield nothing, as does a missing member or a non-object.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<fs::path> grok_log_path() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / ".grok" / "logs" / "unified.jsonl";
}

// Judges only the newest valid record: one older than not_before yields nothing, one from the same
// millisecond counts. Each call reads the tail again, so polling sees lines appended since the
// last round.
std::optional<PellionUsageWindow> latest_grok_window(const fs::path& log, std::optional<SysMillis> not_before) {
    auto text = read_grok_log_tail(log);
    if (!text) return std::nullopt;
    auto record = find_latest_grok_billing_record(*text);
    if (!record || (not_before && record->at < *not_before)) return std::nullopt;
    return build_grok_usage_window(record->line);
}

std::optional<std::int64_t> rfc3339_seconds(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto at = parse_rfc3339(value.get<std::string>());
    if (!at) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
}

}  // namespace

std::vector<PellionUsageWindow> parse_claude_usage_report(std::string_view report) {
    static const RE2 line(R"((?m)^Current week \((all models|Fable)\):\s*(\d{1,3})% used\s*·\s*resets\s*(.+)$)");
    std::vector<PellionUsageWindow> windows;
    re2::StringPiece input(report.data(), report.size());
    std::string scope, percent, resets;
    while (RE2::FindAndConsume(&input, line, &scope, &percent, &resets)) {
        int used = std::stoi(percent);
        // Three digits reach at most 999, so stoi cannot overflow. A value above 255 drops the
        // line, while 101 to 255 is clamped: 120 is reported as 100 used and 0 remaining.
        if (used > 255) continue;
        auto window = usage_window("claude-code", clamp_percent(static_cast<std::uint64_t>(used)), "Weekly " + scope);
        if (scope == "Fable") window.model_id = "claude-fable-5";
        window.resets_at_label = std::string(trim_unicode_whitespace(resets));
        windows.push_back(std::move(window));
    }
    return windows;
}

Result<std::vector<PellionUsageWindow>> probe_claude_usage(const PellionUsageProbeLimits& limits) {
    auto executable = locate_pellion_runtime_binary(PellionRuntimeKind::claude_code);
    if (!executable) return fail(std::string(kClaudeAbsent));
    platform::ProcessSpec spec;
    spec.argv = {executable->string(), "-p", "/usage", "--output-format", "json", "--tools", "",
                 "--no-session-persistence"};
    spec.timeout = limits.claude_deadline;
    spec.kill_grace = milliseconds(0);
    spec.on_stderr = [](std::string_view) {};
    auto result = platform::run_process(spec);
    if (!result) return fail("Claude usage probe could not start: " + result.error());
    if (result->timed_out) return fail("Claude usage probe timed out.");
    if (result->exit_code != 0) return fail("Claude Code did not return a usage report.");
    if (!is_valid_utf8(result->standard_output)) return fail("stream did not contain valid UTF-8");
    const auto parsed = parse_json_strict(trim_unicode_whitespace(result->standard_output));
    if (!parsed) return fail("Claude usage report was not valid JSON: " + parsed.error());
    // A valid reply without a string result leaves report empty, which parses to no windows: a
    // success with nothing to show, not an error.
    std::string report;
    if (parsed->is_object())
        if (auto found = parsed->find("result"); found != parsed->end() && found->is_string()) report = *found;
    return parse_claude_usage_report(report);
}

Status write_codex_app_server_message(const json& message, int input_fd) {
    // The newline ends the message. dump without an indent writes no line breaks of its own and
    // escapes those inside strings, so one message stays one line.
    std::string line = message.dump() + "\n";
    std::string_view left = line;
    while (!left.empty()) {
        ssize_t written = ::write(input_fd, left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(platform::errno_text(errno));
        // write may take only part of the line; what was sent is cut off the front and the loop
        // sends the rest.
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Up to 360 minutes, and from 1440 to 8639, the span is rounded to the nearest unit: 300 gives
// (300 + 30) / 60 = 5, "5-hour", and 4320 gives (4320 + 720) / 1440 = 3, "3-day". Between the two
// ranges the minutes are given as they are, and from 8640, six days, the label is "Weekly".
std::string codex_usage_window_label(const json& window) {
    auto minutes = unsigned_member(window, "windowDurationMins");
    if (!minutes) return "Current allowance";
    std::uint64_t m = *minutes;
    if (m <= 360) return std::to_string((m + 30) / 60) + "-hour";
    if (m < 1440) return std::to_string(m) + "-minute";
    if (m < 8640) return std::to_string((m + 720) / 1440) + "-day";
    return "Weekly";
}

std::optional<PellionUsageWindow> fold_codex_rate_limit_used_percent(const json& rate_limits) {
    const json* chosen = nullptr;
    std::uint8_t chosen_used = 0;
    for (const char* name : {"primary", "secondary"}) {
        if (!rate_limits.is_object()) break;
        auto member = rate_limits.find(name);
        if (member == rate_limits.end() || member->is_null()) continue;
        auto used = unsigned_member(*member, "usedPercent");
        if (!used) continue;
        // Clamped values are compared, and >= lets the later name win a tie: primary 30 and
        // secondary 55 choose secondary, and so do 130 and 100, since both count as 100.
        if (!chosen || clamp_percent(*used) >= chosen_used) {
            chosen = &*member;
            chosen_used = clamp_percent(*used);
        }
    }
    if (!chosen) return std::nullopt;
    auto window = usage_window("codex", chosen_used, codex_usage_window_label(*chosen));
    window.resets_at = unsigned_member(*chosen, "resetsAt");
    return window;
}

Result<std::vector<PellionUsageWindow>> probe_codex_usage(const PellionUsageProbeLimits& limits) {
    auto executable = locate_pellion_runtime_binary(PellionRuntimeKind::codex);
    if (!executable) return fail(std::string(kCodexAbsent));
    PellionCliCommand command = new_pellion_cli_command(*executable);
    command.arguments.push_back("app-server");
    command.arguments.push_back("--stdio");
    auto started = start_usage_child(command, "2>/dev/null");
    if (!started) return fail("Codex usage probe could not start: " + started.error());
    auto& child = **started;
    // Ends the child on each way out from here, including the early returns inside TRY. It is
    // declared after started, so it is destroyed first, while the process object still exists.
    struct EndChild {
        platform::OwnedProcess& child;
        ~EndChild() { end_usage_child(child); }
    } end_child{child};
    if (child.stdin_fd() < 0) return fail("Codex usage probe did not expose stdin.");
    if (child.stdout_fd() < 0) return fail("Codex usage probe did not expose stdout.");

    // The handshake has a fixed order: initialize goes out as id 1, its reply triggers the
    // initialized notice, and the rate limits are requested as id 2 only after that.
    TRY(write_codex_app_server_message(
        json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"orvel-os","title":"ORVEL OS","version":"0.2.7"}}})"),
        child.stdin_fd()));
    const auto deadline = UsageClock::now() + limits.codex_deadline;
    bool initialized = false;
    std::string pending;
    char buffer[8192];
    while (true) {
        // Rounded up so that a remaining 0.4 ms still waits 1 ms; rounded down it would be 0 and
        // end the probe early. The deadline is fixed before the loop, so unrelated output from the
        // server does not extend it.
        auto left = std::chrono::ceil<milliseconds>(deadline - UsageClock::now());
        if (left.count() <= 0) return fail("Codex usage probe timed out.");
        pollfd watched{child.stdout_fd(), POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail("Codex usage probe timed out.");
        ssize_t count = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // The app server ended (or its output broke) before it answered.
        if (count <= 0) return fail("Codex usage probe timed out.");
        // A read may stop in the middle of a line or bring several: complete lines are taken off
        // the front, and an unfinished rest stays in pending for the next read.
        pending.append(buffer, static_cast<std::size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto parsed = parse_json_strict(line);
            if (!parsed || !parsed->is_object()) continue;
            const json& value = *parsed;
            auto id = value.find("id");
            if (id == value.end() || !id->is_number_unsigned()) continue;
            if (id->get<std::uint64_t>() == 1 && !initialized) {
                initialized = true;
                TRY(write_codex_app_server_message(
                    json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"), child.stdin_fd()));
                TRY(write_codex_app_server_message(
                    json::parse(R"({"id":2,"jsonrpc":"2.0","method":"account/rateLimits/read","params":{}})"),
                    child.stdin_fd()));
            } else if (id->get<std::uint64_t>() == 2) {
                const json* limits_value = nullptr;
                if (auto result = value.find("result"); result != value.end() && result->is_object())
                    if (auto found = result->find("rateLimits"); found != result->end()) limits_value = &*found;
                // A reply without result.rateLimits gives an empty list and not a failure, so the
                // collector logs nothing for it.
                if (!limits_value) return std::vector<PellionUsageWindow>{};
                auto window = fold_codex_rate_limit_used_percent(*limits_value);
                if (!window) return std::vector<PellionUsageWindow>{};
                return std::vector<PellionUsageWindow>{*window};
            }
        }
    }
}

Result<std::string> read_grok_log_tail(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return fail("Grok CLI log could not be opened: " + platform::errno_text(errno));
    in.seekg(0, std::ios::end);
    auto length = in.tellg();
    if (length < 0) return fail("Grok CLI log could not be measured: " + platform::errno_text(errno));
    auto size = static_cast<std::size_t>(length);
    // A 600 KiB log is read from 88 KiB on, usually inside a line. Such a cut first line is no
    // whole JSON object, so the record search passes over it.
    std::size_t start = size > kGrokLogTail ? size - kGrokLogTail : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string bytes(size - start, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        return fail("Grok CLI log could not be read: " + platform::errno_text(errno));
    return lossy_utf8(bytes);
}

std::optional<GrokBillingRecord> find_latest_grok_billing_record(std::string_view log_text) {
    while (!log_text.empty()) {
        // Walks from the end, one line per round, so the first valid record met is the last one in
        // the file. A final newline gives one empty line, which lacks the phrase and is skipped.
        auto start = log_text.rfind('\n', log_text.size() - 1);
        std::string_view line = start == std::string_view::npos ? log_text : log_text.substr(start + 1);
        log_text = start == std::string_view::npos ? std::string_view() : log_text.substr(0, start);
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(kGrokBillingPhrase) == std::string_view::npos) continue;
        auto parsed = parse_json_strict(line);
        if (!parsed || !parsed->is_object()) continue;
        auto ts = parsed->find("ts");
        if (ts == parsed->end() || !ts->is_string()) continue;
        auto at = parse_rfc3339(ts->get<std::string>());
        if (!at) continue;
        return GrokBillingRecord{*at, std::string(line)};
    }
    return std::nullopt;
}

std::optional<PellionUsageWindow> build_grok_usage_window(std::string_view record_line) {
    const auto parsed = parse_json_strict(record_line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& record = *parsed;
    auto ctx = record.find("ctx");
    if (ctx == record.end() || !ctx->is_object()) return std::nullopt;
    auto config = ctx->find("config");
    if (config == ctx->end() || !config->is_object()) return std::nullopt;

    double used = 0;
    if (auto percent = config->find("creditUsagePercent"); percent != config->end() && percent->is_number())
        used = std::round(percent->get<double>());
    // Clamped before the cast to uint8_t, since converting a double outside the target's range is
    // undefined. 41.6 has become 42 by now, which leaves 58; a record without a numeric
    // creditUsagePercent counts as 0.
    used = std::clamp(used, 0.0, 100.0);
    std::string tier;
    if (auto found = ctx->find("subscriptionTier"); found != ctx->end() && found->is_string())
        tier = std::string(trim_unicode_whitespace(found->get<std::string>()));
    if (tier.empty()) tier = "Grok";
    const json* period = nullptr;
    if (auto found = config->find("currentPeriod"); found != config->end() && found->is_object()) period = &*found;
    std::string label = tier;
    if (period)
        if (auto type = period->find("type"); type != period->end() && type->is_string() &&
                                              type->get<std::string>().ends_with("WEEKLY"))
            label = "Weekly " + tier;
    auto window = usage_window("grok-cli", static_cast<std::uint8_t>(used), label);
    std::optional<std::int64_t> reset;
    if (period)
        if (auto end = period->find("end"); end != period->end()) reset = rfc3339_seconds(*end);
    // Also reached when the period's own end is not a valid timestamp; the end of the billing
    // period then stands in.
    if (!reset)
        if (auto end = config->find("billingPeriodEnd"); end != config->end()) reset = rfc3339_seconds(*end);
    if (reset) window.resets_at = static_cast<std::uint64_t>(std::max<std::int64_t>(*reset, 0));
    return window;
}

Result<std::vector<PellionUsageWindow>> probe_grok_usage(const PellionUsageProbeLimits& limits) {
    auto log = grok_log_path();
    if (!log) return fail("Grok CLI log location is unknown on this computer.");
    std::optional<GrokBillingRecord> earlier;
    if (auto text = read_grok_log_tail(*log)) earlier = find_latest_grok_billing_record(*text);
    // A recent record answers without starting the CLI. With grok_fresh at 120, an age of 119.9 s
    // truncates to 119 and passes, while 120 s does not. A record dated in the future has a
    // negative age and is not taken as fresh.
    if (earlier) {
        auto age = std::chrono::system_clock::now() - earlier->at;
        if (age.count() >= 0 && std::chrono::duration_cast<std::chrono::seconds>(age) < limits.grok_fresh)
            if (auto window = build_grok_usage_window(earlier->line)) return std::vector<PellionUsageWindow>{*window};
    }
    auto executable = locate_pellion_grok_hermes_binary(PellionRuntimeKind::grok_cli);
    if (!executable) return fail(std::string(kGrokAbsent));
    // Record times are in milliseconds, so the start is floored to match; otherwise a record
    // written in the same millisecond would seem older than the start.
    const auto start_time = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
    PellionCliCommand command{.program = *executable, .arguments = {"--no-alt-screen"}};
    auto started = start_usage_child(command, "</dev/null >/dev/null 2>&1");
    if (!started) return fail("Grok usage probe could not start: " + started.error());
    const auto deadline = UsageClock::now() + limits.grok_deadline;
    std::optional<PellionUsageWindow> found;
    while (!found) {
        std::this_thread::sleep_for(limits.grok_round);
        found = latest_grok_window(*log, start_time);
        // Checked after the log has been read, so even a deadline shorter than one round gets one
        // look.
        if (UsageClock::now() >= deadline) break;
    }
    end_usage_child(**started);
    if (found) return std::vector<PellionUsageWindow>{*found};
    // No new record came in time, so the earlier one, whatever its age, is preferred to an error.
    if (earlier)
        if (auto window = build_grok_usage_window(earlier->line)) return std::vector<PellionUsageWindow>{*window};
    return fail("Grok CLI did not record its weekly usage.");
}

namespace {

using UsageAnswer = Result<std::vector<PellionUsageWindow>>;

// On a thread of its own; where none can be had, on the collecting thread when asked.
std::future<UsageAnswer> start_usage_probe(const std::function<UsageAnswer()>& run) {
    try {
        return std::async(std::launch::async, run);
    } catch (const std::system_error&) {
        // A deferred probe does not start until the collector calls get, so it runs there in its
        // turn and adds its whole duration to the collection.
        return std::async(std::launch::deferred, run);
    }
}

// The runtimes whose absence the log has told since they were last seen.
std::mutex absence_mutex;
std::set<std::string, std::less<>> absence_told;

// A CLI that is not installed is said once, until a probe finds it again; an
// installed one that fails is said every time.
bool should_tell_usage_failure(const PellionUsageProbe& probe, const UsageAnswer& answer) {
    // Absence is recognised by the exact error text, so absent_error must equal what run fails
    // with; the built-in probes take both from one constant. Any other answer, even another
    // failure, clears the mark.
    const bool absent = !answer && answer.error() == probe.absent_error;
    std::lock_guard lock(absence_mutex);
    if (!absent) {
        if (auto found = absence_told.find(probe.label); found != absence_told.end()) absence_told.erase(found);
        return !answer;
    }
    return absence_told.emplace(probe.label).second;
}

}  // namespace

std::vector<PellionUsageWindow> collect_pellion_usage_windows(std::span<const PellionUsageProbe> probes) {
    std::vector<std::future<UsageAnswer>> running;
    running.reserve(probes.size());
    // All probes are started before the first answer is awaited, so with a thread for each the
    // collection takes about as long as the slowest, not the sum.
    for (const auto& probe : probes) running.push_back(start_usage_probe(probe.run));
    std::vector<PellionUsageWindow> windows;
    for (std::size_t at = 0; at < probes.size(); ++at) {
        const auto& probe = probes[at];
        std::optional<UsageAnswer> answer;
        try {
            answer = running[at].get();
        } catch (...) {
            // An abnormal end contributes nothing; the others' windows still count.
            std::cerr << "pellion: the " << probe.label << " usage probe panicked\n";
            continue;
        }
        if (should_tell_usage_failure(probe, *answer))
            std::cerr << "pellion: " << probe.label << " usage was not reported: " << answer->error() << "\n";
        if (*answer) windows.insert(windows.end(), (*answer)->begin(), (*answer)->end());
    }
    return windows;
}

std::vector<PellionUsageWindow> collect_pellion_usage_windows(const PellionUsageProbeLimits& limits) {
    // The lambdas hold limits by reference. That works because the collector waits for each future
    // before it returns, so no probe outlives the argument.
    const PellionUsageProbe probes[] = {
        {"Claude Code", std::string(kClaudeAbsent), [&] { return probe_claude_usage(limits); }},
        {"Codex", std::string(kCodexAbsent), [&] { return probe_codex_usage(limits); }},
        {"Grok", std::string(kGrokAbsent), [&] { return probe_grok_usage(limits); }},
    };
    return collect_pellion_usage_windows(probes);
}

}  // namespace orvel
