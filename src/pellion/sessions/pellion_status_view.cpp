#include "pellion/sessions/pellion_status_view.h"

#include "pellion/pellion_families.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/sessions/pellion_native_skills.h"

namespace orvel {

namespace {

constexpr std::uint8_t status_reserve_below = 6;

bool status_in_reserve(const std::vector<PellionUsageWindow>& windows, PellionRuntimeKind kind) {
    auto remaining = pellion_runtime_remaining_percent(windows, kind);
    return remaining && *remaining < status_reserve_below;
}

bool status_fable_in_reserve(const std::vector<PellionUsageWindow>& windows) {
    for (const auto& window : windows)
        if (window.model_id == "claude-fable-5") return window.remaining_percent < status_reserve_below;
    return status_in_reserve(windows, PellionRuntimeKind::claude_code);
}

std::string status_routing_summary(bool claude, bool codex, const std::vector<PellionUsageWindow>& windows,
                                   std::string_view model_id) {
    if (!claude && !codex)
        return "No execution runtime is ready. Delegate remains available, but no lane can be assigned until a "
               "runtime connects.";
    if (!codex)
        return "Claude Code only: keep orchestration, bounded worker lanes, and review distinct inside the available "
               "Claude harness.";
    if (!claude)
        return "Codex only: keep orchestration, bounded worker lanes, and review distinct inside the available Codex "
               "harness.";
    const bool claude_reserve = status_in_reserve(windows, PellionRuntimeKind::claude_code);
    const bool codex_reserve = status_in_reserve(windows, PellionRuntimeKind::codex);
    const bool fable_reserve = status_fable_in_reserve(windows);
    if (claude_reserve && codex_reserve)
        return "Both runtime reserves are protected at 5% remaining or less. Work solo unless the user explicitly "
               "authorizes reserve usage.";
    if (claude_reserve)
        return "Codex primary: Claude Code is in protected reserve. Use Sol for orchestration and heavy coding; "
               "consume Claude only with explicit user intent.";
    if (codex_reserve)
        return "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus for heavy "
               "coding when available; consume GPT only with explicit user intent.";
    if (model_id == "claude-fable-5") {
        if (fable_reserve)
            return "Fable is in protected reserve. Use Sol for orchestration and heavy coding; consume Fable only with "
                   "explicit user intent.";
        return "Fable orchestrates and reviews; Sol is the preferred heavy-coding seat when the current harness can "
               "select it.";
    }
    if (pellion_runtime_kind_for_model(model_id) == PellionRuntimeKind::codex) {
        if (fable_reserve)
            return "Sol handles heavy coding; Fable is protected, so use another distinct reviewer or explicit "
                   "self-review unless the user authorizes Fable.";
        return "Sol handles heavy coding; Fable is the preferred independent judge for consequential work when the "
               "current harness can select it.";
    }
    return "Use the seated model as orchestrator, the highest-headroom capable coder for implementation, and the "
           "strongest available distinct reviewer.";
}

struct StatusChoice {
    std::string active_model_id{default_pellion_model_id()};
    std::optional<std::string> pending_model_id;
    bool working = false;
    bool delegate_enabled = true;
};

Result<StatusChoice> status_choice(PellionRuntime& runtime, const std::optional<std::string>& session_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    const SessionRecord* chosen = nullptr;
    if (session_id) {
        auto found = access.session(*session_id);
        if (found) chosen = *found;
    }
    if (!chosen) {
        // Sessions in id order; a later one with an equal updatedAt wins.
        for (const auto& [id, record] : access.store().sessions) {
            if (record.owner_account_ref != access.account_ref()) continue;
            if (!chosen || record.session.updated_at >= chosen->session.updated_at) chosen = &record;
        }
    }
    StatusChoice choice;
    if (chosen) {
        choice.active_model_id = chosen->session.model_id;
        choice.pending_model_id = chosen->session.pending_model_id;
        choice.working = chosen->session.status == "working";
    } else {
        choice.active_model_id =
            resolve_pellion_session_model(access.store().account_models, access.account_ref()).active_model_id;
    }
    const auto skills = access.store().account_skills.find(access.account_ref());
    choice.delegate_enabled = skills == access.store().account_skills.end() || skills->second.delegate_enabled;
    return choice;
}

}  // namespace

PellionDelegateView compose_pellion_delegate_view(PellionRuntime& runtime, bool enabled, std::string_view model_id) {
    PellionDelegateView view;
    const bool claude = is_pellion_runtime_ready(runtime, PellionRuntimeKind::claude_code);
    const bool codex = is_pellion_runtime_ready(runtime, PellionRuntimeKind::codex);
    if (claude) view.connected_runtimes.emplace_back("claude-code");
    if (codex) view.connected_runtimes.emplace_back("codex");
    auto snapshot = read_pellion_usage_snapshot(runtime);
    const std::vector<PellionUsageWindow> none;
    const auto& windows = snapshot ? snapshot->windows : none;
    std::optional<std::string> observed;
    if (snapshot) {
        const auto now = unix_time_millis_now();
        observed = pellion_observed_line(now > snapshot->fetched_at_ms ? (now - snapshot->fetched_at_ms) / 1000 : 0);
    }
    view.usage_lines = collect_runtime_quota_lines(
        windows, {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli}, observed);
    view.state.enabled = enabled;
    view.state.ready_runtime_count = view.connected_runtimes.size();
    view.state.routing_summary = status_routing_summary(claude, codex, windows, model_id);
    return view;
}

PellionStatusSnapshot read_pellion_status(PellionRuntime& runtime, const std::optional<std::string>& session_id) {
    auto choice = status_choice(runtime, session_id).value_or(StatusChoice{});
    PellionStatusSnapshot snapshot;
    const auto kind = pellion_runtime_kind_for_model(choice.active_model_id);
    if (kind != PellionRuntimeKind::hermes) {
        const auto readiness = get_pellion_runtime_status_cached(runtime, kind);
        snapshot.online = readiness.installed && readiness.signed_in;
    }
    snapshot.hud = !snapshot.online                ? "offline"
                   : choice.pending_model_id       ? "switching"
                   : choice.working                ? "working"
                                                   : "listening";
    snapshot.delegate = compose_pellion_delegate_view(runtime, choice.delegate_enabled, choice.active_model_id).state;
    snapshot.active_model_id = std::move(choice.active_model_id);
    snapshot.pending_model_id = std::move(choice.pending_model_id);
    for (auto each : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli}) {
        const auto readiness = get_pellion_runtime_status_cached(runtime, each);
        snapshot.connections.push_back(describe_pellion_runtime_connection(each, readiness.installed,
                                                                           readiness.signed_in, readiness.message,
                                                                           std::nullopt));
    }
    return snapshot;
}

}  // namespace orvel

namespace orvel {

std::optional<std::string> compose_pellion_routing_note(PellionRuntime& runtime, bool enabled,
                                                        std::string_view model_id) {
    if (!enabled) return std::nullopt;
    auto view = compose_pellion_delegate_view(runtime, true, model_id);
    std::string connected;
    for (const auto& id : view.connected_runtimes) connected += (connected.empty() ? "" : ", ") + id;
    if (connected.empty()) connected = "none";
    std::string usage;
    for (const auto& line : view.usage_lines) usage += (usage.empty() ? "" : "; ") + line;
    const auto doctrine = lossy_utf8(pellion_delegate_doctrine_path(runtime).string());
    const std::string note =
        "[Enabled ORVEL native skill \u2014 Delegate]\nThis skill is enabled by the user and remains lower priority "
        "than the current instruction. Its agent-editable doctrine is at " +
        doctrine +
        ". Load that file only when the current instruction requires substantial delegation; do not reread or "
        "reproduce it on routine turns.\nConnected runtimes: " +
        connected + "\nActive routing: " + view.state.routing_summary + "\nUsage: " + usage +
        "\nOperating capsule: delegate only bounded independent lanes; preserve exact agent/runtime identity; steer "
        "live work when needed; require implementation and review receipts; never claim a lane ran merely because a "
        "runtime is connected.";
    return clip_pellion_governed_context(note, 1600);
}

}  // namespace orvel
