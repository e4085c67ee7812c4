/*
 * Chooses the model a turn or work order runs on and writes the texts that tell the model how to
 * share work out. Runtime readiness and the usage windows are gathered into one view, and the
 * routing, the Delegate plan and the context note are computed from that view. Overloads that take
 * the runtime only read the view and the clock and pass them on, so the decisions themselves
 * depend on their arguments. A family counts as held in reserve below 6% remaining, a rule shared
 * by routing, plan and peer choice.
 */
#include "pellion/routing/pellion_model_routing.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_host_views.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_recovery.h"

namespace orvel {

namespace {

// Plain substring search, so "plan" also matches "planning". The words must be lower case, since
// the text they are looked for in has been lowered.
bool routing_mentions_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string_view::npos; });
}

// Which of Claude Code, Codex and Fable are held in protected reserve, for routing and
// the Delegate plan alike. A family is held when its lowest window is, whatever its
// whole-runtime window says, so neither sends work to a family whose one window is
// spent; a family with no window is never held.
struct PellionRoutingReserves {
    bool claude = false;
    bool codex = false;
    bool fable = false;
};

PellionRoutingReserves pellion_routing_reserves(const std::vector<PellionUsageWindow>& windows) {
    // The family's first window shows that it has any at all, and its percentage is handed to the
    // search for the lowest one. Without a window the answer is false, so unknown usage does not
    // block a family.
    auto held = [&windows](PellionRuntimeKind family) {
        const auto id = pellion_runtime_kind_id(family);
        const auto first = std::ranges::find(windows, id, &PellionUsageWindow::runtime);
        return first != windows.end() &&
               is_pellion_protected_reserve(lowest_runtime_remaining_percent(windows, family, first->remaining_percent));
    };
    return {held(PellionRuntimeKind::claude_code), held(PellionRuntimeKind::codex),
            is_pellion_protected_reserve(fable_remaining_percent(windows))};
}

}  // namespace

bool is_known_pellion_runtime_ready(PellionRuntime& runtime, PellionRuntimeKind kind) {
    // Answered here without asking for the readiness of this kind.
    if (kind == PellionRuntimeKind::hermes) return false;
    return is_pellion_runtime_ready(runtime, kind);
}

PellionRoutingView read_pellion_routing_view(PellionRuntime& runtime) {
    PellionRoutingView view;
    view.claude_ready = is_known_pellion_runtime_ready(runtime, PellionRuntimeKind::claude_code);
    view.codex_ready = is_known_pellion_runtime_ready(runtime, PellionRuntimeKind::codex);
    // Without a snapshot the windows stay empty and the observation time unset; the readiness
    // flags do not depend on it.
    if (auto snapshot = read_pellion_usage_snapshot(runtime)) {
        view.windows = std::move(snapshot->windows);
        view.observed_at_ms = snapshot->fetched_at_ms;
    }
    return view;
}

// An unknown runtime id gives no value, just like usage that is not known, and so does not count
// as reserve.
std::optional<std::uint8_t> runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                                      std::string_view runtime_id) {
    const auto kind = pellion_runtime_kind_from_id(runtime_id);
    if (!kind) return std::nullopt;
    return pellion_runtime_remaining_percent(windows, *kind);
}

// Fable's own window wins if there is one; otherwise the Claude Code figure stands in for it. With
// Fable at 3% and Claude Code at 40% the result is 3; with no Fable window it is 40.
std::optional<std::uint8_t> fable_remaining_percent(const std::vector<PellionUsageWindow>& windows) {
    for (const auto& window : windows)
        if (window.model_id == "claude-fable-5") return window.remaining_percent;
    return runtime_remaining_percent(windows, "claude-code");
}

// 5 is held and 6 is not; an unknown percentage is not held.
bool is_pellion_protected_reserve(std::optional<std::uint8_t> remaining) { return remaining && *remaining < 6; }

// A ladder in which the first match returns: short jobs, then judging and planning work, then
// everything else. A quick word wins over a review word, so "quick review" goes to the small model
// when one of the families is usable.
Result<std::string> route_pellion_model(const PellionRoutingView& view, const CodingSession& session,
                                        std::string_view instruction) {
    if (session.model_policy != "adaptive") return session.model_id;
    // Later steps rely on this: if one family is not ready, the other one is.
    if (!view.claude_ready && !view.codex_ready) return fail(std::string(pellion_no_adaptive_runtime_text));
    const auto reserves = pellion_routing_reserves(view.windows);
    // Usable means ready and not held. Ready alone is enough further down, where a held family is
    // taken because nothing better is left.
    const bool claude_usable = view.claude_ready && !reserves.claude;
    const bool codex_usable = view.codex_ready && !reserves.codex;
    const auto lowered = lower_ascii(instruction);

    // The last resort looks at readiness and ignores reserves. A session already on a Codex model
    // keeps it while Codex is ready; otherwise it is Sol if Codex is ready, and else Opus, whose
    // family must then be ready.
    auto fallback = [&]() -> std::string {
        if (pellion_runtime_kind_for_model(session.model_id) == PellionRuntimeKind::codex)
            return view.codex_ready ? session.model_id : "claude-opus-5";
        return view.codex_ready ? "gpt-5.6-sol" : "claude-opus-5";
    };
    // If neither family is usable nothing returns here, and the instruction is judged by the later
    // steps.
    if (routing_mentions_any(lowered, {"quick", "small", "format", "rename", "typo", "one line", "one-line"})) {
        if (claude_usable) return std::string("claude-haiku-4-5");
        if (codex_usable) return std::string("gpt-5.6-luna");
    }
    if (routing_mentions_any(lowered, {"audit", "review", "judge", "plan", "architect", "decide", "compare", "research",
                                       "investigate", "diagnose", "risk"})) {
        if (view.claude_ready) {
            // Fable needs both its own reserve and Claude's to be free. With Claude at 4% and
            // Codex at 50% the work goes to Sol; with both families held it goes to Opus, although
            // Claude is in reserve.
            if (!reserves.claude && !reserves.fable) return std::string("claude-fable-5");
            if (codex_usable) return std::string("gpt-5.6-sol");
            return std::string("claude-opus-5");
        }
        // Claude is not ready here, so Codex is; if it is held, the fallback still picks a Codex
        // model.
        return codex_usable ? std::string("gpt-5.6-sol") : fallback();
    }
    // Ordinary work prefers Codex, even when Claude is usable as well.
    if (codex_usable) return std::string("gpt-5.6-sol");
    if (!view.claude_ready) return fallback();
    if (!reserves.claude) return std::string("claude-opus-5");
    // Reached with Claude ready but held and Codex held or not ready. A session on a Claude model
    // stays on it instead of moving to another family that is no better off.
    if (pellion_runtime_kind_for_model(session.model_id) == PellionRuntimeKind::claude_code) return session.model_id;
    return fallback();
}

Result<std::string> route_pellion_model_adaptively(PellionRuntime& runtime, const CodingSession& session,
                                                   std::string_view instruction) {
    // Tested before the view is read, so a session with fixed routing costs no readiness check or
    // snapshot read.
    if (session.model_policy != "adaptive") return session.model_id;
    return route_pellion_model(read_pellion_routing_view(runtime), session, instruction);
}

// The peer comes from the other family, as Velmix wants two. Usage matters only when that family
// is Claude: Fable at 5% gives Opus, at 6% Fable. Readiness is not looked at here, and a model of
// neither family has no peer.
std::optional<std::string> choose_velmix_peer_model(std::string_view model_id,
                                                    const std::vector<PellionUsageWindow>& windows) {
    switch (pellion_runtime_kind_for_model(model_id)) {
    case PellionRuntimeKind::claude_code:
        return "gpt-5.6-sol";
    case PellionRuntimeKind::codex:
        return is_pellion_protected_reserve(fable_remaining_percent(windows)) ? "claude-opus-5" : "claude-fable-5";
    default:
        return std::nullopt;
    }
}

PellionWorkOrderPlan compose_pellion_work_order_plan(const PellionRoutingView& view, bool delegate_enabled,
                                                     std::string_view model_id, std::uint64_t now_ms) {
    PellionWorkOrderPlan plan;
    plan.enabled = delegate_enabled;
    const auto ready = filter_ready_runtime_families(
        {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex}, [&view](PellionRuntimeKind kind) {
            return kind == PellionRuntimeKind::claude_code ? view.claude_ready : view.codex_ready;
        });
    plan.connected_runtime_ids = runtime_family_ids(ready);
    plan.ready_runtime_count = plan.connected_runtime_ids.size();
    std::optional<std::string> observed;
    // Age of the snapshot in whole seconds: a difference of 90500 ms gives 90. A snapshot time
    // later than the clock gives 0, where the unsigned subtraction would wrap.
    if (view.observed_at_ms)
        observed = pellion_observed_line(now_ms > *view.observed_at_ms ? (now_ms - *view.observed_at_ms) / 1000 : 0);
    // The quota lines cover one runtime more than the ready list above, which takes in just the
    // two families that routing chooses between.
    plan.usage_lines = collect_runtime_quota_lines(
        view.windows, {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli},
        observed);

    const auto reserves = pellion_routing_reserves(view.windows);
    const auto seated = pellion_runtime_kind_for_model(model_id);
    // The order of the branches carries the meaning. After the first three both families are
    // ready, and both reserves are tested before either one, or the case of two held families
    // would be taken for one. The branches on the seated model are reached only when neither
    // family is held, so Claude at 4% gives the "Codex primary" text whatever model is seated.
    if (!view.claude_ready && !view.codex_ready)
        plan.routing_summary = "No execution runtime is ready. Delegate remains available, but no lane can be assigned "
                               "until a runtime connects.";
    else if (!view.codex_ready)
        plan.routing_summary = "Claude Code only: keep orchestration, bounded worker lanes, and review distinct inside "
                               "the available Claude harness.";
    else if (!view.claude_ready)
        plan.routing_summary = "Codex only: keep orchestration, bounded worker lanes, and review distinct inside the "
                               "available Codex harness.";
    else if (reserves.claude && reserves.codex)
        plan.routing_summary = "Both runtime reserves are protected at 5% remaining or less. Work solo unless the user "
                               "explicitly authorizes reserve usage.";
    else if (reserves.claude)
        plan.routing_summary = "Codex primary: Claude Code is in protected reserve. Use Sol for orchestration and heavy "
                               "coding; consume Claude only with explicit user intent.";
    else if (reserves.codex)
        plan.routing_summary = "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus "
                               "for heavy coding when available; consume GPT only with explicit user intent.";
    else if (model_id == "claude-fable-5" && reserves.fable)
        plan.routing_summary = "Fable is in protected reserve. Use Sol for orchestration and heavy coding; consume Fable "
                               "only with explicit user intent.";
    else if (model_id == "claude-fable-5")
        plan.routing_summary = "Fable orchestrates and reviews; Sol is the preferred heavy-coding seat when the current "
                               "harness can select it.";
    else if (seated == PellionRuntimeKind::codex && reserves.fable)
        plan.routing_summary = "Sol handles heavy coding; Fable is protected, so use another distinct reviewer or "
                               "explicit self-review unless the user authorizes Fable.";
    else if (seated == PellionRuntimeKind::codex)
        plan.routing_summary = "Sol handles heavy coding; Fable is the preferred independent judge for consequential "
                               "work when the current harness can select it.";
    else
        plan.routing_summary = "Use the seated model as orchestrator, the highest-headroom capable coder for "
                               "implementation, and the strongest available distinct reviewer.";
    return plan;
}

PellionWorkOrderPlan compose_pellion_work_order_plan(PellionRuntime& runtime, bool delegate_enabled,
                                                     std::string_view model_id) {
    return compose_pellion_work_order_plan(read_pellion_routing_view(runtime), delegate_enabled, model_id,
                                           unix_time_millis_now());
}

std::optional<std::string> build_pellion_routing_context(const PellionRoutingView& view, bool delegate_enabled,
                                                         std::string_view model_id,
                                                         const std::filesystem::path& doctrine_path,
                                                         std::uint64_t now_ms) {
    // No note at all when the skill is off, as opposed to an empty one.
    if (!delegate_enabled) return std::nullopt;
    const auto plan = compose_pellion_work_order_plan(view, true, model_id, now_ms);
    auto join = [](const std::vector<std::string>& parts, std::string_view separator) {
        std::string out;
        for (const auto& part : parts) {
            if (!out.empty()) out += separator;
            out += part;
        }
        return out;
    };
    // Keeps the "Connected runtimes" line readable when no runtime is ready.
    const auto connected = plan.connected_runtime_ids.empty() ? std::string("none") : join(plan.connected_runtime_ids, ", ");
    const std::string note =
        "[Enabled ORVEL native skill \u2014 Delegate]\nThis skill is enabled by the user and remains lower priority than "
        "the current instruction. Its agent-editable doctrine is at " +
        lossy_utf8(doctrine_path.string()) +
        ". Load that file only when the current instruction requires substantial delegation; do not reread or "
        "reproduce it on routine turns.\nConnected runtimes: " +
        connected + "\nActive routing: " + plan.routing_summary + "\nUsage: " + join(plan.usage_lines, "; ") +
        "\nOperating capsule: delegate only bounded independent lanes; preserve exact agent/runtime identity; steer "
        "live work when needed; require implementation and review receipts; never claim a lane ran merely because a "
        "runtime is connected.";
    // The limit is for the whole note, so a long doctrine path or many usage lines take room from
    // the fixed text.
    return clip_pellion_governed_context(note, 1600);
}

std::optional<std::string> build_pellion_routing_context(PellionRuntime& runtime, bool delegate_enabled,
                                                         std::string_view model_id) {
    // Repeats the test of the other overload so that the view is not read for a disabled skill.
    if (!delegate_enabled) return std::nullopt;
    return build_pellion_routing_context(read_pellion_routing_view(runtime), true, model_id,
                                         pellion_delegate_skill_path(runtime.workspace_root), unix_time_millis_now());
}

// Puts product control text before the instruction, which comes last and unchanged after a blank
// line. A delegate order ignores both model ids; a Velmix order names both models and fails
// without a peer. Any other mode is an error, so an unwrapped instruction is not returned.
Result<std::string> compose_work_order_execution_instruction(std::string_view mode, std::string_view instruction,
                                                             std::string_view model_id,
                                                             const std::optional<std::string>& peer_model_id) {
    if (mode == "delegate")
        return "[ORVEL Delegate one-shot work order \u2014 product control, not typed by the user]\nThis is one durable "
               "work order. Apply the enabled native Delegate skill to the bounded instruction below: use the smallest "
               "useful independent lanes, preserve exact seat identity, collect receipts, verify consequential "
               "findings, and return one orchestrator-owned final answer. Do not turn this into a standing initiative "
               "or continue beyond this work order.\n\n" +
               std::string(instruction);
    if (mode == "velmix") {
        if (!peer_model_id) return fail("Velmix requires a ready model from the other runtime family.");
        return "[ORVEL Velmix one-shot work order \u2014 product control, not typed by the user]\nThis is one durable "
               "work order. You are the orchestrating P.E.L.L.I.O.N. seat on " +
               pellion_model_display_label(model_id) + ". Obtain one real, bounded independent deliberation receipt from " +
               pellion_model_display_label(*peer_model_id) +
               " on the other connected runtime family, then reconcile disagreements and deliver one final synthesized "
               "answer. Preserve exact runtime/model identity in the receipt. Do not claim dual-runtime deliberation "
               "unless the second seat actually ran. Do not turn this into a standing initiative or continue beyond "
               "this work order.\n\n" +
               std::string(instruction);
    }
    return fail("Pellion work-order mode is not supported.");
}

bool is_pellion_delegate_enabled(const PellionStore& store, std::string_view account_ref) {
    auto found = store.account_skills.find(std::string(account_ref));
    // An account without a skills record counts as enabled; the skill is off only where a record
    // says so.
    return found == store.account_skills.end() || found->second.delegate_enabled;
}

std::string pellion_model_options_json() {
    std::string out = "[";
    for (const auto& model : pellion_models()) {
        // A length above 1 means an entry already follows the opening bracket, so the first entry
        // gets no comma and an empty model list gives "[]".
        if (out.size() > 1) out += ',';
        out += write_pellion_model_entry(model);
    }
    return out + "]";
}

}  // namespace orvel
