/*
 * Composes the status snapshot for a session or, without a usable one, for the account. A short
 * read of the store picks the session and copies out its models and flags; readiness then comes
 * from the status cache and the delegate state from the work order plan. The store access ends
 * before those later steps, so they work on copies alone. A failed store read falls back to
 * defaults, so a snapshot is still returned.
 */
#include "pellion/sessions/pellion_status_view.h"

#include "pellion/pellion_families.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/routing/pellion_model_routing.h"
#include "pellion/sessions/pellion_native_skills.h"

namespace orvel {

namespace {

// The initial values double as the answer when the store can't be read: the default model, no
// pending switch, not working and delegation on.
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
        // An id that isn't found is no error; the choice falls through to the account's latest
        // session.
        if (found) chosen = *found;
    }
    if (!chosen) {
        // Sessions in id order; a later one with an equal updatedAt wins.
        for (const auto& [id, record] : access.store().sessions) {
            // The store holds sessions of several accounts, and those of others must not set this
            // status.
            if (record.owner_account_ref != access.account_ref()) continue;
            // With updated times 100, 200 and 200 in id order, the third is chosen, because >=
            // lets an equal later one replace the second.
            if (!chosen || record.session.updated_at >= chosen->session.updated_at) chosen = &record;
        }
    }
    StatusChoice choice;
    if (chosen) {
        // Copied by value, since chosen points into the store and must not be used once access is
        // gone.
        choice.active_model_id = chosen->session.model_id;
        choice.pending_model_id = chosen->session.pending_model_id;
        choice.working = chosen->session.status == "working";
    } else {
        choice.active_model_id =
            resolve_pellion_session_model(access.store().account_models, access.account_ref()).active_model_id;
    }
    const auto skills = access.store().account_skills.find(access.account_ref());
    // An account without a skills entry has delegation on; only a stored entry can turn it off.
    choice.delegate_enabled = skills == access.store().account_skills.end() || skills->second.delegate_enabled;
    return choice;
}

}  // namespace

PellionDelegateView compose_pellion_delegate_view(PellionRuntime& runtime, bool enabled, std::string_view model_id) {
    auto plan = compose_pellion_work_order_plan(runtime, enabled, model_id);
    PellionDelegateView view;
    view.state.enabled = plan.enabled;
    view.state.ready_runtime_count = plan.ready_runtime_count;
    view.state.routing_summary = std::move(plan.routing_summary);
    view.connected_runtimes = std::move(plan.connected_runtime_ids);
    view.usage_lines = std::move(plan.usage_lines);
    return view;
}

PellionStatusSnapshot read_pellion_status(PellionRuntime& runtime, const std::optional<std::string>& session_id) {
    auto choice = status_choice(runtime, session_id).value_or(StatusChoice{});
    PellionStatusSnapshot snapshot;
    const auto kind = pellion_runtime_kind_for_model(choice.active_model_id);
    // For a Hermes model the cache isn't asked, and online keeps the snapshot's default.
    if (kind != PellionRuntimeKind::hermes) {
        const auto readiness = get_pellion_runtime_status_cached(runtime, kind);
        snapshot.online = readiness.installed && readiness.signed_in;
    }
    // The first match wins: offline hides everything else, and a session that is working with a
    // model switch pending shows "switching".
    snapshot.hud = !snapshot.online                ? "offline"
                   : choice.pending_model_id       ? "switching"
                   : choice.working                ? "working"
                                                   : "listening";
    // Only the state part is kept; connected runtimes and usage lines are dropped. This has to run
    // before the next line moves the active model id away.
    snapshot.delegate = compose_pellion_delegate_view(runtime, choice.delegate_enabled, choice.active_model_id).state;
    snapshot.active_model_id = std::move(choice.active_model_id);
    snapshot.pending_model_id = std::move(choice.pending_model_id);
    // These three are listed whichever model is active, and Hermes isn't among them.
    for (auto each : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli}) {
        const auto readiness = get_pellion_runtime_status_cached(runtime, each);
        snapshot.connections.push_back(describe_pellion_runtime_connection(each, readiness.installed,
                                                                           readiness.signed_in, readiness.message,
                                                                           std::nullopt));
    }
    return snapshot;
}

}  // namespace orvel
