/*
 * Checks the rules a Teams state document must meet beyond its shape, and gives thin entry points
 * for creating, reading and writing one. Decoding and encoding hand over to the record functions
 * and call no check, so a decoded state has met these rules only once validate_teams_state has run
 * on it. That function goes from the document to the ledger, acknowledgments, teams and intake,
 * and changes nothing in the state. Each team check first gathers the ids of the team's agents,
 * then holds snapshots, rooms, synthesis and proposal to that set. The sets hold views into the
 * state, so it must stay unmodified while a check runs.
 */
#include "teams/teams_state.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"

namespace orvel {

namespace {

// Sizes are UTF-8 bytes once Unicode white space is trimmed from both ends.
bool size_within(std::string_view text, std::size_t low, std::size_t high) {
    // Only the measuring trims; the stored text keeps its white space. Both bounds are inclusive,
    // so "  ab " measures 2, and text of nothing but spaces measures 0 and fails any check whose
    // low bound is 1.
    const auto size = trim_unicode_whitespace(text).size();
    return size >= low && size <= high;
}

// An absent value passes, but a present one must fit: with a low bound of 1, an empty string is
// refused where no value at all is accepted.
bool optional_size_within(const std::optional<std::string>& text, std::size_t low, std::size_t high) {
    return !text || size_within(*text, low, high);
}

// The match is exact, with no trimming or case folding: "succeeded" or "SUCCEEDED " is not found
// among the outcomes.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

constexpr std::array<std::string_view, 3> kOutcomes = {"SUCCEEDED", "FAILED", "UNKNOWN"};
constexpr std::array<std::string_view, 3> kInterjectionKinds = {"note", "accept", "reconsider"};
constexpr std::array<std::string_view, 3> kWorkloads = {"standard", "light", "heavy"};
constexpr std::array<std::string_view, 5> kQuotaWindows = {"unknown", "hour", "day", "week", "month"};

// Views of the team's own ids, which outlive the check.
using SeatIds = std::set<std::string_view, std::less<>>;

// Entries are not matched against the teams in the state, so the outcomes of a removed team or
// agent do not make the document invalid.
Status validate_outcome_ledger(const DelegationOutcomeLedger& ledger) {
    if (ledger.schema_version != 1) return fail("Teams outcome ledger schema version is not supported.");
    std::set<std::string_view> entry_ids;
    for (const auto& entry : ledger.entries) {
        // The insert does the duplicate check: its second member is false when the id is already
        // in the set. Ids are compared untrimmed, unlike their sizes.
        if (entry.schema_version != 1 || !size_within(entry.entry_id, 1, 160) ||
            !entry_ids.insert(entry.entry_id).second || !is_one_of(entry.outcome, kOutcomes))
            return fail("Teams outcome ledger contains an invalid entry.");
        // A blocked reason that is present but empty still counts as one here. FAILED and UNKNOWN
        // entries may have or lack either field.
        if (entry.outcome == "SUCCEEDED" && (!entry.snapshot_id || entry.blocked_reason))
            return fail("A successful Teams outcome requires a snapshot and no blocked reason.");
    }
    return {};
}

Status validate_acknowledgments(const std::vector<HostDispatchAcknowledgment>& acknowledgments) {
    if (acknowledgments.size() > 256) return fail("Teams state contains too many dispatch acknowledgments.");
    std::set<std::string_view> keys;
    for (const auto& acknowledgment : acknowledgments) {
        if (acknowledgment.schema_version != 1 || !size_within(acknowledgment.host_key, 1, 240) ||
            !size_within(acknowledgment.host_label, 1, 240) || !size_within(acknowledgment.acknowledged_at, 1, 64) ||
            !keys.insert(acknowledgment.host_key).second)
            return fail("Teams state contains an invalid dispatch acknowledgment.");
        // The key is derived again from ssh_host, so the two fields must change together. As keys
        // are also unique, there can be at most one acknowledgment for "local" and one for each
        // normalized ssh host.
        if (acknowledgment.host_key != dispatch_host_key(acknowledgment.ssh_host))
            return fail("A dispatch acknowledgment does not match the machine it names.");
    }
    return {};
}

Status validate_judgment_rooms(const std::vector<JudgmentRoomRecord>& rooms, const SeatIds& seats) {
    if (rooms.size() > 64) return fail("A team cannot hold more than 64 judgment rooms.");
    std::set<std::string_view> room_ids;
    for (const auto& room : rooms) {
        if (!size_within(room.room_id, 1, 160) || !room_ids.insert(room.room_id).second)
            return fail("Each judgment room must have a unique valid id.");
        if (!size_within(room.artifact_snapshot_id, 1, 160) || !size_within(room.convened_at, 1, 64))
            return fail("A judgment room must name the typed snapshot it judges and when it was convened.");
        // Reviewers must also be distinct agents of the team, so a team with fewer than two agents
        // cannot hold a room.
        if (room.reviewers.size() < 2 || room.reviewers.size() > 64)
            return fail("A judgment room needs between 2 and 64 reviewing seats.");
        // The set starts afresh for each room, so one seat may review in several rooms but only
        // once in each.
        std::set<std::string_view> reviewing;
        for (const auto& reviewer : room.reviewers)
            if (!seats.contains(reviewer.agent_id) || !reviewing.insert(reviewer.agent_id).second ||
                !size_within(reviewer.task_id, 1, 160))
                return fail("Each judgment room reviewer must be a distinct known seat with the task it was given.");
        if (room.interjections.size() > 200) return fail("A judgment room cannot hold more than 200 interjections.");
        for (const auto& interjection : room.interjections) {
            if (!size_within(interjection.interjection_id, 1, 160) || !size_within(interjection.author, 1, 120) ||
                !size_within(interjection.body, 1, 4000) || !size_within(interjection.created_at, 1, 64) ||
                !is_one_of(interjection.kind, kInterjectionKinds))
                return fail("A judgment room interjection must be attributed, typed, and concise.");
            if (interjection.seat_id && !seats.contains(*interjection.seat_id))
                return fail("A judgment room interjection can only address a seat in the room's team.");
        }
    }
    return {};
}

Status validate_synthesis_batch(const TeamSynthesis& synthesis, const SeatIds& seats) {
    if (!size_within(synthesis.batch_id, 1, 160) || !size_within(synthesis.requested_at, 1, 64))
        return fail("A synthesis batch must have a valid id and request time.");
    if (synthesis.tasks.empty() || synthesis.tasks.size() > 64)
        return fail("A synthesis batch must cover between 1 and 64 dispatched seats.");
    // Repeats are not refused here, unlike among room reviewers: one seat may appear with several
    // tasks.
    for (const auto& task : synthesis.tasks)
        if (!seats.contains(task.agent_id) || !size_within(task.task_id, 1, 160))
            return fail("Each synthesis batch task must name a known seat and its dispatched task.");
    if (!optional_size_within(synthesis.summary, 1, 8000) || !optional_size_within(synthesis.unavailable_reason, 1, 2000))
        return fail("A synthesis must be concise text when it exists at all.");
    // Two shapes are accepted: all three fields absent, or settled_at with exactly one of summary
    // and unavailable_reason. With settled_at and a summary the comparison is true != false, so it
    // passes; with both results it is true != true and fails. A summary without settled_at fits
    // neither shape.
    const bool awaiting = !synthesis.summary && !synthesis.unavailable_reason && !synthesis.settled_at;
    const bool settled =
        synthesis.settled_at && (synthesis.summary.has_value() != synthesis.unavailable_reason.has_value());
    if (!awaiting && !settled)
        return fail("A synthesis batch must be either awaiting snapshots or settled with exactly one result.");
    return {};
}

Status validate_held_proposal(const TeamProposalDraft& proposal, const SeatIds& seats) {
    // A low bound of 0 lets the objective, and below it the task, rationale and capacity
    // explanation, be blank. The workload has no such allowance: a default-constructed seat has an
    // empty one and is refused.
    if (!size_within(proposal.objective, 0, 2000) || !size_within(proposal.created_at, 1, 64))
        return fail("A held proposal must have a concise objective and a creation time.");
    if (proposal.assignments.size() > 64) return fail("A held proposal cannot cover more than 64 seats.");
    std::set<std::string_view> assigned;
    for (const auto& assignment : proposal.assignments) {
        if (!seats.contains(assignment.agent_id) || !assigned.insert(assignment.agent_id).second)
            return fail("Each held proposal assignment must belong to a distinct known seat.");
        if (!size_within(assignment.task, 0, 4000) || !size_within(assignment.rationale, 0, 4000) ||
            !size_within(assignment.capacity_explanation, 0, 2000) || !is_one_of(assignment.workload, kWorkloads))
            return fail("A held proposal assignment must stay concise and carry a known workload weight.");
    }
    return {};
}

// A default-constructed team does not pass: its name, orchestrator identity and execution detail
// must be filled in first.
Status validate_team(const TeamRecord& team) {
    if (!size_within(team.name, 1, 120)) return fail("Team names must contain 1 to 120 characters.");
    if (team.orchestrator.identity_id != "pellion") return fail("Pellion is the only Teams orchestrator identity.");
    if (!size_within(team.execution.detail, 1, 500)) return fail("Teams execution state needs a concise status detail.");
    if (team.agents.size() > 64) return fail("A team cannot contain more than 64 agents.");
    // Must be filled before the checks below use it. Removing an agent therefore also means
    // removing its snapshots, reviews, interjections addressed to it, synthesis tasks and held
    // assignment, or the team is refused.
    SeatIds seats;
    for (const auto& agent : team.agents) {
        if (!size_within(agent.agent_id, 1, 160) || !seats.insert(agent.agent_id).second)
            return fail("Each agent must have a unique valid id within its team.");
        if (!size_within(agent.name, 1, 120) || !size_within(agent.role.title, 1, 120) ||
            !size_within(agent.runtime_id, 1, 240) || !size_within(agent.model_id, 1, 160))
            return fail("Teams agent identity, role, runtime, and model fields must be present.");
        if (agent.role.required_proof.empty()) return fail("Every Teams role must require proof.");
    }
    for (const auto& snapshot : team.snapshots)
        if (snapshot.team_id != team.team_id || !seats.contains(snapshot.agent_id))
            return fail("A Teams snapshot must belong to its team and a known agent.");
    TRY(validate_judgment_rooms(team.rooms, seats));
    if (team.synthesis) TRY(validate_synthesis_batch(*team.synthesis, seats));
    if (team.proposal) TRY(validate_held_proposal(*team.proposal, seats));
    return {};
}

Status validate_intake(const CapabilityIntake& intake) {
    if (intake.schema_version != 1) return fail("Capability intake schema version is not supported.");
    // A plan with no quota window passes; "unknown" is a value of its own, not the same as absent.
    for (const auto& plan : intake.runtimes)
        if (plan.quota_window && !is_one_of(*plan.quota_window, kQuotaWindows))
            return fail("Capability intake contains an unsupported quota window.");
    return {};
}

}  // namespace

// The member defaults already pass validation: both schema versions are 1, there are no teams and
// no active id is set.
TeamsState empty_teams_state() { return TeamsState{}; }

// No host, an empty one and one of only white space all give "local", while " Build-Box " gives
// "ssh:build-box". The prefix keeps a remote host named "local" apart, as "ssh:local".
std::string dispatch_host_key(const std::optional<std::string>& ssh_host) {
    if (!ssh_host) return "local";
    const auto trimmed = trim_unicode_whitespace(*ssh_host);
    if (trimmed.empty()) return "local";
    // The page makes the same key with full Unicode lower-casing; the two must agree byte for byte.
    return "ssh:" + unicode_lowercase(trimmed);
}

Result<TeamsState> decode_teams_state(const nlohmann::json& value) { return read_teams_record<TeamsState>(value); }

Result<TeamsState> decode_teams_state_text(std::string_view text) { return read_teams_record_text<TeamsState>(text); }

Result<std::string> encode_teams_state(const TeamsState& state) { return write_teams_record(state); }

Status validate_teams_state(const TeamsState& state) {
    if (state.schema_version != 1) return fail("Teams state schema version is not supported.");
    if (state.teams.size() > 32) return fail("Teams state contains too many teams.");
    TRY(validate_outcome_ledger(state.outcome_ledger));
    TRY(validate_acknowledgments(state.dispatch_acknowledgments));
    std::set<std::string_view> team_ids;
    for (const auto& team : state.teams) {
        if (!size_within(team.team_id, 1, 160) || !team_ids.insert(team.team_id).second)
            return fail("Each team must have a unique valid id.");
        TRY(validate_team(team));
    }
    // Runs after the loop because team_ids is complete only then. An active id in a state without
    // teams fails, and the match is exact, so surrounding spaces count.
    if (state.active_team_id && !team_ids.contains(*state.active_team_id))
        return fail("The active Teams id does not exist.");
    if (state.intake) TRY(validate_intake(*state.intake));
    return {};
}

}  // namespace orvel
