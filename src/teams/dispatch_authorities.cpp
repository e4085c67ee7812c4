#include "teams/dispatch_authorities.h"

#include "pellion/pellion_discovery.h"
#include "pellion/pellion_event_parser.h"
#include "teams/team_runtime_command.h"

namespace orvel {

std::optional<TeamDispatchAuthority> preview_teams_dispatch_authority(std::string_view runtime_kind, bool remote) {
    TeamTaskExecutionRequest request;
    request.team_id = request.agent_id = request.task_id = "authority.preview";
    request.task_title = "Authority preview";
    request.runtime_id = "authority:" + std::string(runtime_kind);
    request.runtime_kind = request.runtime_label = std::string(runtime_kind);
    request.model_id = "authority-preview";
    request.instruction = "Authority preview";
    if (remote) request.ssh_host = "authority-preview-host";
    auto launch = build_team_runtime_command(request, "authority preview", std::string(runtime_kind));
    if (!launch) return std::nullopt;
    return std::move(launch->authority);
}

TeamsState attach_dispatch_authorities(TeamsState state) {
    state.dispatch_authorities.clear();
    for (const auto kind : kTeamAdapterRuntimeKinds)
        for (const bool remote : {false, true})
            if (auto authority = preview_teams_dispatch_authority(kind, remote))
                state.dispatch_authorities.push_back(std::move(*authority));
    for (const auto kind : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli,
                            PellionRuntimeKind::hermes}) {
        const std::string id(pellion_runtime_kind_id(kind));
        std::vector<std::string> arguments;
        if (kind == PellionRuntimeKind::claude_code || kind == PellionRuntimeKind::codex)
            arguments = build_pellion_runtime_exec_args(id, kind,
                                                        kind == PellionRuntimeKind::codex ? "gpt-5.6-sol" : "claude-fable-5",
                                                        std::nullopt, ".", "authority-preview", ".")
                            .arguments;
        else if (kind == PellionRuntimeKind::grok_cli)
            arguments = build_grok_cli_args("grok-4.6", "");
        else
            arguments = {"-z", ""};
        state.dispatch_authorities.push_back(build_dispatch_authority("pellion:" + id, false, arguments));
    }
    return state;
}

}  // namespace orvel
