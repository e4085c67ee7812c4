/*
 * Matches each request's host key against the keys the Teams document has acknowledged and words
 * one refusal for the machines left over. A batch dispatch passes in the document it has already
 * loaded, while the single-request check reads the stored document itself and returns the text as
 * an error.
 */
#include "teams/host_dispatch_consent.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace orvel {

std::optional<std::string> build_dispatch_consent_text(const TeamsState& state,
                                                       const std::vector<TeamTaskExecutionRequest>& requests) {
    std::set<std::string> acknowledged;
    for (const auto& acknowledgment : state.dispatch_acknowledgments) acknowledged.insert(acknowledgment.host_key);
    std::vector<std::string> labels;
    for (const auto& request : requests) {
        if (acknowledged.contains(dispatch_host_key(request.ssh_host))) continue;
        const auto host = request.ssh_host ? trim_unicode_whitespace(*request.ssh_host) : std::string_view();
        // An absent host and one of only whitespace share this label, so a batch holding both
        // names this computer once.
        std::string label = host.empty() ? "this computer" : std::string(host);
        // A linear search keeps the machines in the order of the requests, where a set would sort
        // them.
        if (std::ranges::find(labels, label) == labels.end()) labels.push_back(std::move(label));
    }
    if (labels.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
    const bool one = labels.size() == 1;
    return "This dispatch starts delegated work on " + joined +
           " with the reach of the account that launches it, and you have not acknowledged " +
           (one ? "that machine" : "those machines") +
           " yet. Open Teams, read what a dispatched seat is allowed to do there and what each dispatch command "
           "disables, then acknowledge " +
           (one ? "it" : "them") + " once before delegating to it.";
}

Status require_host_dispatch_consent(const WorkspaceSetUp& set_up, const TeamTaskExecutionRequest& request) {
    const auto state = TRY(read_teams_state_unlocked(set_up));
    if (auto text = build_dispatch_consent_text(state, {request})) return fail(std::move(*text));
    return {};
}

}  // namespace orvel
