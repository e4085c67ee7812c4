#pragma once
// How much of each coding CLI's usage allowance is left, asked of the CLI itself:
// Claude Code's "/usage" report, the Codex app server's rate limits over JSON-RPC,
// and the billing records the Grok CLI writes to its log.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/time.h"
#include "pellion/pellion_families.h"

namespace orvel {

// How long each probe waits; the defaults are the product's, tests shorten them.
struct PellionUsageProbeLimits {
    std::chrono::milliseconds claude_deadline{20'000};
    std::chrono::milliseconds codex_deadline{12'000};
    std::chrono::milliseconds grok_deadline{25'000};
    std::chrono::milliseconds grok_round{200};
    std::chrono::seconds grok_fresh{120};
};

Result<std::vector<PellionUsageWindow>> probe_claude_usage(const PellionUsageProbeLimits& limits = {});
// At most one window.
Result<std::vector<PellionUsageWindow>> probe_codex_usage(const PellionUsageProbeLimits& limits = {});
Result<std::vector<PellionUsageWindow>> probe_grok_usage(const PellionUsageProbeLimits& limits = {});

// One runtime's usage probe, as the collection runs it.
struct PellionUsageProbe {
    std::string label;         // "Grok" in "pellion: Grok usage was not reported: ..."
    std::string absent_error;  // what `run` fails with when the CLI is not installed
    std::function<Result<std::vector<PellionUsageWindow>>()> run;
};

// The probes at once, their windows in the probes' order. A probe that fails or
// throws adds nothing and the others' windows stand. Each failure goes to standard
// error, except that a CLI that is not installed is said once per process (again
// only after a probe found it and it went missing once more).
std::vector<PellionUsageWindow> collect_pellion_usage_windows(std::span<const PellionUsageProbe> probes);
// Claude Code, Codex and Grok CLI.
std::vector<PellionUsageWindow> collect_pellion_usage_windows(const PellionUsageProbeLimits& limits = {});

// One "Current week (…): N% used · resets …" line of the report per window.
std::vector<PellionUsageWindow> parse_claude_usage_report(std::string_view report);

// One JSON value as one compact line, keys sorted; the system's text on failure.
Status write_codex_app_server_message(const nlohmann::json& message, int input_fd);
// The higher-used of "primary" and "secondary" (the secondary on a tie), as a window.
std::optional<PellionUsageWindow> fold_codex_rate_limit_used_percent(const nlohmann::json& rate_limits);
std::string codex_usage_window_label(const nlohmann::json& window);

// The last 512 KiB of the log, invalid UTF-8 replaced.
Result<std::string> read_grok_log_tail(const std::filesystem::path& log);
struct GrokBillingRecord {
    SysMillis at;
    std::string line;
};
std::optional<GrokBillingRecord> find_latest_grok_billing_record(std::string_view log_text);
std::optional<PellionUsageWindow> build_grok_usage_window(std::string_view record_line);

}  // namespace orvel
