/*
 * Asks a computer over SSH which of four command-line runtimes it has installed and signed in, and
 * turns the answer into a report with the commands for signing in and verifying. The blocking
 * check validates the address, then takes an answer younger than a minute from the cache or runs a
 * shell script through ssh and parses its bar-separated lines. The non-blocking lookup reads the
 * same cache and, when the answer is old, shows it while a detached thread runs the blocking
 * check. Both share one process-wide set of answers, whose mutex is not held while ssh runs.
 */
#include "pellion/pellion_remote_hosts.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/shell_single_quote.h"
#include "core/single_flight.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_runtime_text.h"
#include "platform/process.h"

namespace orvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Prints one line per runtime as name|installed|signed in|profiles, the format
// parse_remote_runtime_checks splits; the names must stay those kind_for_name knows. Each sign-in
// query is cut off after 10 seconds where the host has `timeout`; elsewhere just the ssh deadline
// bounds it. The hermes profile count starts at 1 and adds one per directory, so two directories
// give 3; an unmatched glob stays a literal pattern and fails the -d test. Hermes counts as signed
// in once a single numbered entry carries none of the failure words.
constexpr const char* kCheckScript = R"(run_limited() {
  if command -v timeout >/dev/null 2>&1; then timeout 10 "$@"; else "$@"; fi
}
if command -v claude >/dev/null 2>&1; then
  if run_limited claude auth status >/dev/null 2>&1; then echo 'claude|yes|yes|0'; else echo 'claude|yes|no|0'; fi
else
  echo 'claude|no|no|0'
fi
if command -v codex >/dev/null 2>&1; then
  if run_limited codex login status >/dev/null 2>&1; then echo 'codex|yes|yes|0'; else echo 'codex|yes|no|0'; fi
else
  echo 'codex|no|no|0'
fi
if command -v grok >/dev/null 2>&1; then
  models=$(run_limited grok models 2>&1)
  if printf '%s' "$models" | grep -Eiq 'grok-4\.6|grok-4\.5|Available models|logged in'; then
    echo 'grok|yes|yes|0'
  else
    echo 'grok|yes|no|0'
  fi
else
  echo 'grok|no|no|0'
fi
if command -v hermes >/dev/null 2>&1; then
  profiles=1
  if [ -d "$HOME/.hermes/profiles" ]; then
    for entry in "$HOME/.hermes/profiles"/*/; do
      [ -d "$entry" ] && profiles=$((profiles + 1))
    done
  fi
  auth=$(run_limited hermes auth list 2>/dev/null)
  if printf '%s\n' "$auth" | grep -E '^[[:space:]]*#[0-9]+' | grep -Eviq 'auth failed|re-auth|exhausted|invalid|expired'; then
    echo "hermes|yes|yes|$profiles"
  else
    echo "hermes|yes|no|$profiles"
  fi
else
  echo 'hermes|no|no|0'
fi
)";

// One probe's answer: the runtime report, or why the host could not give one.
struct ProbeOutcome {
    // Empty means the host gave no report; that is the test report_of uses to choose between the
    // two kinds of report.
    std::optional<std::vector<RemoteRuntimeCheck>> checks;
    // Meaningful just when checks is empty; a successful probe leaves it blank.
    std::string unreachable_detail;
};
// Probes are numbered in the order they start: a forced recheck runs beside the
// shared probe, and whichever ends last must not put the older answer back.
using ProbeStamp = std::uint64_t;
// An entry made by looking up a new host has started 0, below every real stamp, so the first
// answer for a host is stored whatever its number.
struct CachedOutcome {
    ProbeOutcome outcome;
    // Age is measured on the steady clock, so setting the system clock neither expires an answer
    // early nor keeps it alive.
    SteadyClock::time_point taken;
    ProbeStamp started = 0;
    // Wall-clock twin of taken, kept for display because a steady time point cannot be written as
    // a date.
    std::chrono::system_clock::time_point answered_at;
};
// An answer exactly 60 seconds old already counts as old: cached_outcome tests with < and
// last_answer with >=, so the two agree at the boundary.
constexpr auto kCacheLifetime = std::chrono::seconds(60);
// The hosts' answers and the probes under way. Never destroyed: a check again in the
// background may still be running while the process ends.
struct RemoteHostAnswers {
    // Guards the cache and the stamp counter. It is taken for short lookups and updates and
    // released before a probe starts, so a slow host does not hold up questions about others.
    std::mutex mutex;
    // A silent host is cached like an answering one, or every screen that opens waits
    // out its time-out again.
    std::map<std::string, CachedOutcome> cache;
    ProbeStamp last_probe_stamp = 0;  // under mutex
    // Probes under way: a second asker for the same host waits for the running one.
    SingleFlight<ProbeOutcome> probes;
};
// The function-local static is created on first use, exactly once even when several threads arrive
// together.
RemoteHostAnswers& answers() {
    static auto* held = new RemoteHostAnswers;
    return *held;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::string ssh_timed_out_text(std::string_view host) {
    return "ssh to " + std::string(host) + " did not finish in time.";
}

// Matches the exact lower-case names the check script prints. Other text, such as a login banner
// line, gives nothing, and the parser skips that line.
std::optional<PellionRuntimeKind> kind_for_name(std::string_view name) {
    if (name == "claude") return PellionRuntimeKind::claude_code;
    if (name == "codex") return PellionRuntimeKind::codex;
    if (name == "grok") return PellionRuntimeKind::grok_cli;
    if (name == "hermes") return PellionRuntimeKind::hermes;
    return std::nullopt;
}

// Leaves reachable and connections at the record's defaults; the detail text is what tells the
// user the reason.
PellionRuntimeHost unreachable(std::string_view id, std::string_view label, std::string host, std::string detail) {
    PellionRuntimeHost report;
    report.id = id;
    report.label = label;
    report.ssh_host = std::move(host);
    report.detail = std::move(detail);
    return report;
}

// The minute's answer for the host, none once it is older or there is none.
std::optional<ProbeOutcome> cached_outcome(const std::string& host) {
    auto& held = answers();
    std::lock_guard lock(held.mutex);
    auto found = held.cache.find(host);
    if (found != held.cache.end() && SteadyClock::now() - found->second.taken < kCacheLifetime)
        return found->second.outcome;
    return std::nullopt;
}

// The host's last answer whatever its age, with whether it is older than the minute.
struct LastAnswer {
    ProbeOutcome outcome;
    std::chrono::system_clock::time_point answered_at;
    bool is_stale = false;
};
// Hands back a copy made under the lock, so the caller can go on using it while a probe replaces
// the entry.
std::optional<LastAnswer> last_answer(const std::string& host) {
    auto& held = answers();
    std::lock_guard lock(held.mutex);
    auto found = held.cache.find(host);
    if (found == held.cache.end()) return std::nullopt;
    return LastAnswer{found->second.outcome, found->second.answered_at,
                      SteadyClock::now() - found->second.taken >= kCacheLifetime};
}

// The machine id and label come from the caller and not from the cache, so two machines sharing
// one SSH address share an answer and still get their own names.
PellionRuntimeHost report_of(std::string_view machine_id, std::string_view label, const std::string& host,
                             const ProbeOutcome& outcome) {
    if (!outcome.checks) return unreachable(machine_id, label, host, outcome.unreachable_detail);
    PellionRuntimeHost report;
    report.id = machine_id;
    report.label = label;
    report.ssh_host = host;
    report.reachable = true;
    report.detail = "Reached " + host + " over SSH.";
    report.connections = collect_runtime_connection_checks(*outcome.checks, host);
    return report;
}

}  // namespace

// Folds multi-line ssh errors into one line of sentences: blank lines are dropped and a full stop
// is added where a line lacks closing punctuation. "Connection closed\n\nTry again!" becomes
// "Connection closed. Try again!".
std::string join_ssh_failure_lines(std::string_view standard_error) {
    std::string joined;
    while (!standard_error.empty()) {
        const auto newline = standard_error.find('\n');
        const auto line = trim_unicode_whitespace(standard_error.substr(0, newline));
        // Without a further newline the rest becomes empty, which ends the loop; npos + 1 would
        // wrap to 0 and read the same text again.
        standard_error = newline == std::string_view::npos ? std::string_view() : standard_error.substr(newline + 1);
        if (line.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += line;
        if (!line.ends_with('.') && !line.ends_with('!') && !line.ends_with('?') && !line.ends_with("…")) joined += '.';
    }
    return joined;
}

// Accepts decimal digits with at most one leading plus: "+12" gives 12, while "", "+", "-1" and "1
// " give nothing.
std::optional<std::uint64_t> parse_pellion_unsigned_field(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and
        // passes, while a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Returns the bare address, which also serves as the cache key. A pasted command is tolerated by
// stripping leading "ssh " words: " ssh me@box " becomes "me@box", whereas "ssh -p 22 box" is left
// starting with a dash and fails.
Result<std::string> validate_pellion_ssh_host(std::string_view host) {
    std::string_view text = trim_unicode_whitespace(host);
    while (text.starts_with("ssh ")) text = trim_unicode_whitespace(text.substr(4));
    if (text.empty()) return fail("Choose a computer before opening the project.");
    // The host is passed to ssh as an argument of its own, and ssh would read one starting with a
    // dash as an option.
    if (text.starts_with('-')) return fail("The computer address cannot begin with an SSH option.");
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return fail("Use one SSH host or user@host value. Keep ports and options in your SSH configuration.");
    // The byte loop above covers ASCII spaces and control characters; this pass decodes whole
    // characters to catch Unicode spaces and the control range 0x80 to 0x9F, which single bytes
    // cannot reveal because UTF-8 continuation bytes share those values.
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = utf8::decode_at(text, at);
        if (is_unicode_white_space(decoded.scalar) || (decoded.scalar >= 0x80 && decoded.scalar < 0xA0))
            return fail("Use one SSH host or user@host value. Keep ports and options in your SSH configuration.");
        at += decoded.length;
    }
    return std::string(text);
}

// Fails just when the runner itself returns an error. A remote command that exits with an error or
// times out still returns an output, with succeeded telling the difference, so callers must look
// at it. The host is expected to have passed validate_pellion_ssh_host.
Result<PellionSshOutput> run_pellion_ssh_command(std::string_view host, std::string_view remote_command,
                                                 std::chrono::milliseconds deadline) {
    platform::ProcessSpec spec;
    // No one is there to answer a prompt, so BatchMode and zero password prompts make ssh fail
    // instead of asking. accept-new records the key of a host not seen before but still refuses
    // one whose key has changed.
    spec.argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o", "NumberOfPasswordPrompts=0",
                 "-o", "StrictHostKeyChecking=accept-new", std::string(host), std::string(remote_command)};
    spec.timeout = deadline;
    spec.kill_grace = std::chrono::milliseconds(500);
    auto result = platform::run_process(spec);
    if (!result) {
        // The operating system's own words, without the runner's lead-in.
        std::string_view error = result.error();
        // 21 is the length of the prefix being matched; the two must change together.
        if (error.starts_with("Unable to start ssh: ")) error.remove_prefix(21);
        return fail("ORVEL OS could not reach " + std::string(host) + " over SSH: " + std::string(error));
    }
    PellionSshOutput output;
    // Output is made valid UTF-8 before trimming, and trimming lets callers treat whitespace-only
    // output as empty.
    output.standard_output = trimmed(lossy_utf8(result->standard_output));
    output.standard_error = trimmed(lossy_utf8(result->standard_error));
    if (result->timed_out && output.standard_error.empty())
        output.standard_error = ssh_timed_out_text(host);
    output.succeeded = result->succeeded();
    return output;
}

// Words one sentence from the flags, leaving out the host when there is none and the profile count
// when it is unknown or 0. Installed, not signed in, host "box" and 3 profiles gives "... is
// installed on box with 3 profiles but needs an interactive sign-in there."
std::string describe_remote_runtime_check(PellionRuntimeKind kind, const std::optional<std::string>& host,
                                          bool installed, bool signed_in, std::optional<std::uint64_t> profiles) {
    std::string label(pellion_runtime_kind_label(kind));
    std::string host_part = host ? " on " + *host : "";
    std::string profiles_part;
    if (profiles && *profiles != 0)
        profiles_part = " with " + std::to_string(*profiles) + (*profiles == 1 ? " profile" : " profiles");
    if (installed && signed_in) return label + " is installed and signed in" + host_part + profiles_part + ".";
    if (installed)
        return label + " is installed" + host_part + profiles_part + " but needs an interactive sign-in" +
               (host ? " there" : "") + ".";
    return label + " is not installed" + host_part + ".";
}

// Tolerates noise around the report: lines with an unknown name or fewer than three fields are
// skipped, so an output with no usable line gives an empty list. Repeated lines for one runtime
// are all kept, in order.
std::vector<RemoteRuntimeCheck> parse_remote_runtime_checks(std::string_view output, std::string_view host) {
    std::vector<RemoteRuntimeCheck> checks;
    while (!output.empty()) {
        auto newline = output.find('\n');
        std::string_view line = trim_unicode_whitespace(output.substr(0, newline));
        output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
        std::vector<std::string_view> fields;
        // Splits on every bar and keeps empty fields: "codex|yes|no|0" gives four fields, and a
        // line without a bar gives one, so fields[0] exists even for a blank line.
        while (true) {
            auto bar = line.find('|');
            fields.push_back(line.substr(0, bar));
            if (bar == std::string_view::npos) break;
            line.remove_prefix(bar + 1);
        }
        auto kind = kind_for_name(fields[0]);
        if (!kind || fields.size() < 3) continue;
        RemoteRuntimeCheck check;
        check.kind = *kind;
        check.installed = fields[1] == "yes";
        // Signed in implies installed, whatever the line says, so later code never sees a
        // signed-in runtime that is missing.
        check.signed_in = check.installed && fields[2] == "yes";
        // The fourth field is optional; a missing or malformed count merely drops the profile
        // wording and does not reject the line.
        auto profiles = fields.size() >= 4 ? parse_pellion_unsigned_field(fields[3]) : std::nullopt;
        check.detail = describe_remote_runtime_check(*kind, std::string(host), check.installed, check.signed_in,
                                                     profiles);
        checks.push_back(std::move(check));
    }
    return checks;
}

// These are the queries the check script runs as well, so a user repeating one by hand sees what
// the probe judged.
std::string_view pellion_runtime_verify_command(PellionRuntimeKind kind) {
    switch (kind) {
        case PellionRuntimeKind::claude_code: return "claude auth status";
        case PellionRuntimeKind::codex: return "codex login status";
        case PellionRuntimeKind::grok_cli: return "grok models";
        case PellionRuntimeKind::hermes: return "hermes auth list";
    }
    // Reached just for a value outside the listed kinds. A new kind needs its own case here and in
    // the login switch, plus a place in kind_for_name, the script and the list in
    // collect_runtime_connection_checks.
    return "hermes auth list";
}

// Just grok has a different sign-in over SSH, where it takes the device form; codex uses its
// device form in both places.
std::string_view pellion_runtime_login_command(PellionRuntimeKind kind, bool over_ssh) {
    switch (kind) {
        case PellionRuntimeKind::claude_code: return "claude auth login";
        case PellionRuntimeKind::codex: return "codex login --device-auth";
        case PellionRuntimeKind::grok_cli: return over_ssh ? "grok login --device-auth" : "grok login --oauth";
        case PellionRuntimeKind::hermes: return "hermes setup";
    }
    return "hermes setup";
}

// An empty string means ready. Otherwise the first matching cause wins: not installed, then no
// answer in time, then not signed in; answered is therefore ignored for a runtime that is missing
// or already signed in.
std::string describe_pellion_runtime_readiness_error(PellionRuntimeKind kind, bool installed, bool signed_in,
                                                     bool answered) {
    if (installed && signed_in) return {};
    const std::string label(pellion_runtime_kind_label(kind));
    const std::string verify(pellion_runtime_verify_command(kind));
    if (!installed)
        return "native_runtime_user_error:" + label + " is not installed or not on PATH. Install the official CLI, then run `" +
               verify + "` to verify it.";
    if (!answered)
        return "native_runtime_user_error:" + label + " did not answer `" + verify +
               "` in time. Run it in a terminal to see why, then try again.";
    return "native_runtime_user_error:" + label + " is installed but not signed in. Run `" +
           std::string(pellion_runtime_login_command(kind, false)) + "`, then verify with `" + verify + "`.";
}

// A given ssh_host turns both commands into ssh calls and picks the remote sign-in form; without
// it they are meant for the local machine. The label and commands are set before the agent prompt
// because the prompt quotes them.
PellionRuntimeConnection describe_pellion_runtime_connection(PellionRuntimeKind kind, bool installed, bool signed_in,
                                                             std::string detail,
                                                             const std::optional<std::string>& ssh_host) {
    PellionRuntimeConnection connection;
    connection.runtime = pellion_runtime_kind_id(kind);
    connection.label = pellion_runtime_kind_label(kind);
    connection.installed = installed;
    connection.authenticated = signed_in;
    connection.state = installed && signed_in ? PellionReadinessState::ready
                       : installed             ? PellionReadinessState::sign_in_required
                                               : PellionReadinessState::not_installed;
    connection.detail = std::move(detail);
    connection.connect_label = installed ? "Sign in to " + connection.label : "Install " + connection.label + " first";
    const std::string login(pellion_runtime_login_command(kind, ssh_host.has_value()));
    const std::string verify(pellion_runtime_verify_command(kind));
    // Signing in is interactive, so -t asks ssh for a terminal; the verify command needs none. For
    // grok on "me@box" this gives "ssh me@box -t grok login --device-auth".
    connection.terminal_command = ssh_host ? "ssh " + *ssh_host + " -t " + login : login;
    connection.verify_command = ssh_host ? "ssh " + *ssh_host + " " + verify : verify;
    const std::string place = ssh_host ? "the computer at " + *ssh_host : std::string("this computer");
    const std::string hint =
        installed ? std::string() : "Install the official runtime CLI first and confirm its executable is on PATH. ";
    connection.agent_prompt = "Check " + connection.label + " in ORVEL OS on " + place + ". " + hint + "Run `" +
                              connection.terminal_command +
                              "`, complete interactive authentication without exposing or copying any token, then "
                              "run `" +
                              connection.verify_command + "`. Report only what the verification command proves.";
    // Model ids are filled in here just for a ready grok; the two fixed ids stand in while the
    // cached list is empty.
    if (kind == PellionRuntimeKind::grok_cli && installed && signed_in) {
        connection.available_model_ids = cached_grok_model_ids();
        if (connection.available_model_ids.empty()) connection.available_model_ids = {"grok-4.6", "grok-4.5"};
    }
    return connection;
}

// Gives one connection per kind in this fixed order, however the host ordered its lines. The first
// check of a kind wins, and a kind without a check is shown as not installed.
std::vector<PellionRuntimeConnection> collect_runtime_connection_checks(const std::vector<RemoteRuntimeCheck>& checks,
                                                                        std::string_view host) {
    std::vector<PellionRuntimeConnection> connections;
    for (auto kind : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli,
                      PellionRuntimeKind::hermes}) {
        auto found = std::ranges::find_if(checks, [&](const auto& check) { return check.kind == kind; });
        if (found != checks.end())
            connections.push_back(describe_pellion_runtime_connection(kind, found->installed, found->signed_in,
                                                                      found->detail, std::string(host)));
        else
            connections.push_back(describe_pellion_runtime_connection(
                kind, false, false,
                std::string(pellion_runtime_kind_label(kind)) + " is not installed on " + std::string(host) + ".",
                std::string(host)));
    }
    return connections;
}

// Blocks until there is an answer or the deadline passes, and reports every failure as an
// unreachable host. An address that fails validation returns at once, without a probe or a cache
// entry.
PellionRuntimeHost check_pellion_remote_host(std::string_view machine_id, std::string_view label,
                                             std::string_view ssh_host, bool force,
                                             std::chrono::milliseconds deadline) {
    auto validated = validate_pellion_ssh_host(ssh_host);
    if (!validated) return unreachable(machine_id, label, std::string(ssh_host), validated.error());
    const std::string& host = *validated;

    auto probe = [&host, deadline]() -> ProbeOutcome {
        // ssh hands the command to the remote user's shell as one string, so the script is quoted
        // to reach bash as a single argument. The -l makes bash read the login profile, where PATH
        // additions for such tools often live.
        auto output = run_pellion_ssh_command(host, "bash -lc " + shell_single_quote(kCheckScript), deadline);
        if (!output) return {std::nullopt, output.error()};
        if (output->standard_output.empty()) {
            std::string error = redact_pellion_runtime_text(join_ssh_failure_lines(output->standard_error), 280);
            // ssh's own words are used just when the command failed and said something; a silent
            // or successful run gets a general sentence, so the detail is not left blank.
            if (output->succeeded || error.empty()) error = host + " answered, but not with a runtime report.";
            return {std::nullopt, std::move(error)};
        }
        // Once there is output the exit status is not consulted; what counts is whether at least
        // one line parses.
        auto checks = parse_remote_runtime_checks(output->standard_output, host);
        if (checks.empty()) return {std::nullopt, host + " returned no runtime report."};
        return {std::move(checks), {}};
    };

    // Probed and cached; a forced probe neither waits for nor is joined by another.
    // An answer is kept only over one from a probe that started before it; a probe
    // that ends after a newer one answered gives that newer answer instead.
    auto& state = answers();
    // Takes the stamp before the probe and stores after it, locking each time separately. If a
    // shared probe has stamp 1 and a forced one stamp 2 answers first, the shared one finds 2 > 1,
    // leaves the cache alone and returns the forced answer.
    auto probe_and_cache = [&] {
        ProbeStamp started = 0;
        {
            std::lock_guard lock(state.mutex);
            started = ++state.last_probe_stamp;
        }
        ProbeOutcome fresh = probe();
        std::lock_guard lock(state.mutex);
        auto& held = state.cache[host];
        if (held.started > started) return held.outcome;
        held = {fresh, SteadyClock::now(), started, std::chrono::system_clock::now()};
        return fresh;
    };
    std::optional<ProbeOutcome> outcome;
    // A forced check skips the cached answer but still stores its own, so later unforced calls
    // benefit from it.
    if (!force) outcome = cached_outcome(host);
    if (!outcome && force) outcome = probe_and_cache();
    // One who joins a probe under way waits out its own deadline, not the prober's.
    if (!outcome) outcome = state.probes.run_waiting_at_most(host, probe_and_cache, deadline);
    // Covers a caller whose wait ran out. This text is not cached, as the probe it was waiting for
    // may still deliver a real answer.
    if (!outcome) outcome = ProbeOutcome{std::nullopt, ssh_timed_out_text(host)};
    return report_of(machine_id, label, host, *outcome);
}

// Returns nothing when the host has not answered yet in this process, leaving the caller to choose
// a blocking check. An invalid address still gets an unreachable report straight away.
std::optional<PellionRuntimeHost> pellion_remote_host_without_waiting(std::string_view machine_id,
                                                                      std::string_view label,
                                                                      std::string_view ssh_host) {
    auto validated = validate_pellion_ssh_host(ssh_host);
    if (!validated) return unreachable(machine_id, label, std::string(ssh_host), validated.error());
    auto last = last_answer(*validated);
    if (!last) return std::nullopt;
    auto report = report_of(machine_id, label, *validated, last->outcome);
    if (!last->is_stale) return report;
    // Older than the minute: the last answer is shown with its time while the host is
    // asked again behind it (joining a probe already under way), so a screen neither
    // waits out a silent host's connect time-out nor loses what it showed.
    report.checked_at = format_rfc3339_utc(last->answered_at);
    report.checking_again = true;
    try {
        // The thread owns copies of its strings, because the caller's views may be gone by the
        // time it runs. Its report is discarded: the useful result is the refreshed cache entry,
        // which the next lookup finds.
        std::thread([machine = std::string(machine_id), label = std::string(label), host = *validated] {
            (void)check_pellion_remote_host(machine, label, host, false);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the next screen that asks waits for the host instead.
        report.checking_again = false;
    }
    return report;
}

// Moves both clocks of each entry back, so expiry and the displayed time stay in step: aging a
// fresh answer by 61 seconds makes it old. Stamps stay as they are, since they order probes and do
// not measure time.
void age_pellion_remote_host_answers_for_testing(std::chrono::seconds by) {
    auto& held = answers();
    std::lock_guard lock(held.mutex);
    for (auto& [host, answer] : held.cache) {
        answer.taken -= by;
        answer.answered_at -= by;
    }
}

}  // namespace orvel
