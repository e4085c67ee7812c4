#include "teams/teams_state.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/text.h"

namespace orvel {

namespace {

std::unexpected<std::string> teams_type_error(const nlohmann::json& found, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_found(found), expected));
}

Result<std::uint32_t> teams_u32(const nlohmann::json& value) {
    if (value.is_number_float()) return teams_type_error(value, "u32");
    if (value.is_number_integer()) {
        const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
        if (negative || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("invalid value: {}, expected u32", describe_json_found(value)));
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    return teams_type_error(value, "u32");
}

ValueField teams_u32_field(std::string_view key, std::uint32_t& target, FieldPresence presence) {
    return {key, presence, [&target](const nlohmann::json& value) -> Status {
                target = TRY(teams_u32(value));
                return {};
            },
            [&target] { target = 1; }};
}

// A list whose elements are records of one kind, kept as the values sent.
Result<std::vector<nlohmann::json>> teams_record_list(const nlohmann::json& value, std::string_view record) {
    if (!value.is_array()) return teams_type_error(value, "a sequence");
    std::vector<nlohmann::json> out;
    for (const auto& element : value) {
        if (!element.is_object() && !element.is_array()) return teams_type_error(element, fmt::format("struct {}", record));
        out.push_back(element);
    }
    return out;
}

Result<DelegationOutcomeLedger> decode_outcome_ledger(const nlohmann::json& value) {
    DelegationOutcomeLedger ledger;
    std::array fields = {
        teams_u32_field("schemaVersion", ledger.schema_version, FieldPresence::required),
        ValueField{"entries", FieldPresence::required,
                   [&ledger](const nlohmann::json& v) -> Status {
                       ledger.entries = TRY(teams_record_list(v, "DelegationOutcomeEntry"));
                       return {};
                   },
                   {}},
    };
    TRY(read_value_record(value, "DelegationOutcomeLedger", fields, false));
    return ledger;
}

std::size_t trimmed_bytes(std::string_view text) { return trim_unicode_whitespace(text).size(); }

bool trimmed_within(std::string_view text, std::size_t low, std::size_t high) {
    const auto size = trimmed_bytes(text);
    return size >= low && size <= high;
}

const std::string* member_text(const nlohmann::json& record, std::string_view key, std::size_t position) {
    const auto* value = teams_record_member(record, key, position);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool member_present(const nlohmann::json& record, std::string_view key, std::size_t position) {
    const auto* value = teams_record_member(record, key, position);
    return value && !value->is_null();
}

std::optional<std::uint64_t> member_number(const nlohmann::json& record, std::string_view key, std::size_t position) {
    const auto* value = teams_record_member(record, key, position);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
    return value->get<std::uint64_t>();
}

Status validate_outcome_ledger(const DelegationOutcomeLedger& ledger) {
    if (ledger.schema_version != 1) return fail("Teams outcome ledger schema version is not supported.");
    std::set<std::string> entry_ids;
    for (const auto& entry : ledger.entries) {
        const auto* entry_id = member_text(entry, "entryId", 1);
        const auto* outcome = member_text(entry, "outcome", 10);
        const bool valid = member_number(entry, "schemaVersion", 0) == 1u && entry_id &&
                           trimmed_within(*entry_id, 1, 160) && !entry_ids.contains(*entry_id) && outcome &&
                           (*outcome == "SUCCEEDED" || *outcome == "FAILED" || *outcome == "UNKNOWN");
        if (!valid) return fail("Teams outcome ledger contains an invalid entry.");
        entry_ids.insert(*entry_id);
        if (*outcome == "SUCCEEDED" &&
            (!member_present(entry, "snapshotId", 17) || member_present(entry, "blockedReason", 16)))
            return fail("A successful Teams outcome requires a snapshot and no blocked reason.");
    }
    return {};
}

Status validate_acknowledgments(const std::vector<HostDispatchAcknowledgment>& acknowledgments) {
    if (acknowledgments.size() > 256) return fail("Teams state contains too many dispatch acknowledgments.");
    std::set<std::string> keys;
    for (const auto& acknowledgment : acknowledgments) {
        const bool valid = acknowledgment.schema_version == 1 && trimmed_within(acknowledgment.host_key, 1, 240) &&
                           trimmed_within(acknowledgment.host_label, 1, 240) &&
                           trimmed_within(acknowledgment.acknowledged_at, 1, 64) &&
                           !keys.contains(acknowledgment.host_key);
        if (!valid) return fail("Teams state contains an invalid dispatch acknowledgment.");
        if (acknowledgment.host_key != dispatch_host_key(acknowledgment.ssh_host))
            return fail("A dispatch acknowledgment does not match the machine it names.");
        keys.insert(acknowledgment.host_key);
    }
    return {};
}

// A member that is a list, or an empty list when it is absent or of another type.
const nlohmann::json& member_list(const nlohmann::json& record, std::string_view key, std::size_t position) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    const auto* value = teams_record_member(record, key, position);
    return value && value->is_array() ? *value : kEmpty;
}

// A text member within the byte bounds after trimming; absence or another type fails.
bool text_within(const nlohmann::json& record, std::string_view key, std::size_t position, std::size_t low,
                 std::size_t high) {
    const auto* text = member_text(record, key, position);
    return text && trimmed_within(*text, low, high);
}

// An optional text member: absent (or null) passes, present must be within the bounds.
bool optional_text_within(const nlohmann::json& record, std::string_view key, std::size_t position,
                          std::size_t low, std::size_t high) {
    return !member_present(record, key, position) || text_within(record, key, position, low, high);
}

std::optional<std::string> member_id(const nlohmann::json& record, std::string_view key, std::size_t position) {
    const auto* text = member_text(record, key, position);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

Status validate_team_judgment_rooms(const nlohmann::json& rooms, const std::set<std::string>& seats) {
    if (rooms.size() > 64) return fail("A team cannot hold more than 64 judgment rooms.");
    std::set<std::string> room_ids;
    for (const auto& room : rooms) {
        const auto room_id = member_id(room, "roomId", 0);
        if (!text_within(room, "roomId", 0, 1, 160) || room_ids.contains(*room_id))
            return fail("Each judgment room must have a unique valid id.");
        room_ids.insert(*room_id);
        if (!text_within(room, "artifactSnapshotId", 1, 1, 160) || !text_within(room, "convenedAt", 4, 1, 64))
            return fail("A judgment room must name the typed snapshot it judges and when it was convened.");
        const auto& reviewers = member_list(room, "reviewers", 2);
        if (reviewers.size() < 2 || reviewers.size() > 64)
            return fail("A judgment room needs between 2 and 64 reviewing seats.");
        std::set<std::string> reviewing;
        for (const auto& reviewer : reviewers) {
            const auto agent = member_id(reviewer, "agentId", 0);
            if (!agent || !seats.contains(*agent) || !reviewing.insert(*agent).second ||
                !text_within(reviewer, "taskId", 1, 1, 160))
                return fail("Each judgment room reviewer must be a distinct known seat with the task it was given.");
        }
        const auto& interjections = member_list(room, "interjections", 3);
        if (interjections.size() > 200) return fail("A judgment room cannot hold more than 200 interjections.");
        for (const auto& interjection : interjections) {
            const auto* kind = member_text(interjection, "kind", 2);
            if (!text_within(interjection, "interjectionId", 0, 1, 160) || !text_within(interjection, "author", 1, 1, 120) ||
                !text_within(interjection, "body", 3, 1, 4000) || !text_within(interjection, "createdAt", 5, 1, 64) ||
                !kind || (*kind != "note" && *kind != "accept" && *kind != "reconsider"))
                return fail("A judgment room interjection must be attributed, typed, and concise.");
            if (member_present(interjection, "seatId", 4)) {
                const auto seat = member_id(interjection, "seatId", 4);
                if (!seat || !seats.contains(*seat))
                    return fail("A judgment room interjection can only address a seat in the room's team.");
            }
        }
    }
    return {};
}

Status validate_team_synthesis(const nlohmann::json& synthesis, const std::set<std::string>& seats) {
    if (synthesis.is_null()) return {};
    if (!text_within(synthesis, "batchId", 0, 1, 160) || !text_within(synthesis, "requestedAt", 2, 1, 64))
        return fail("A synthesis batch must have a valid id and request time.");
    const auto& tasks = member_list(synthesis, "tasks", 1);
    if (tasks.empty() || tasks.size() > 64) return fail("A synthesis batch must cover between 1 and 64 dispatched seats.");
    for (const auto& task : tasks) {
        const auto agent = member_id(task, "agentId", 0);
        if (!agent || !seats.contains(*agent) || !text_within(task, "taskId", 1, 1, 160))
            return fail("Each synthesis batch task must name a known seat and its dispatched task.");
    }
    if (!optional_text_within(synthesis, "summary", 3, 1, 8000) ||
        !optional_text_within(synthesis, "unavailableReason", 4, 1, 2000))
        return fail("A synthesis must be concise text when it exists at all.");
    const bool summary = member_present(synthesis, "summary", 3);
    const bool unavailable = member_present(synthesis, "unavailableReason", 4);
    const bool settled = member_present(synthesis, "settledAt", 5);
    if (summary ? (unavailable || !settled) : (unavailable != settled))
        return fail("A synthesis batch must be either awaiting snapshots or settled with exactly one result.");
    return {};
}

Status validate_team_proposal(const nlohmann::json& proposal, const std::set<std::string>& seats) {
    if (proposal.is_null()) return {};
    if (!text_within(proposal, "objective", 0, 0, 2000) || !text_within(proposal, "createdAt", 2, 1, 64))
        return fail("A held proposal must have a concise objective and a creation time.");
    const auto& assignments = member_list(proposal, "assignments", 1);
    if (assignments.size() > 64) return fail("A held proposal cannot cover more than 64 seats.");
    std::set<std::string> assigned;
    for (const auto& assignment : assignments) {
        const auto agent = member_id(assignment, "agentId", 0);
        if (!agent || !seats.contains(*agent) || !assigned.insert(*agent).second)
            return fail("Each held proposal assignment must belong to a distinct known seat.");
        const auto* workload = member_text(assignment, "workload", 3);
        if (!text_within(assignment, "task", 1, 0, 4000) || !text_within(assignment, "rationale", 2, 0, 4000) ||
            !text_within(assignment, "capacityExplanation", 4, 0, 2000) || !workload ||
            (*workload != "standard" && *workload != "light" && *workload != "heavy"))
            return fail("A held proposal assignment must stay concise and carry a known workload weight.");
    }
    return {};
}

Status validate_teams(const std::vector<nlohmann::json>& teams) {
    std::set<std::string> team_ids;
    for (const auto& team : teams) {
        const auto team_id = member_id(team, "teamId", 0);
        if (!text_within(team, "teamId", 0, 1, 160) || team_ids.contains(*team_id))
            return fail("Each team must have a unique valid id.");
        team_ids.insert(*team_id);
        if (!text_within(team, "name", 1, 1, 120)) return fail("Team names must contain 1 to 120 characters.");
        const auto* orchestrator = teams_record_member(team, "orchestrator", 3);
        const auto* identity = orchestrator ? member_text(*orchestrator, "identityId", 0) : nullptr;
        if (!identity || *identity != "pellion") return fail("Pellion is the only Teams orchestrator identity.");
        const auto* execution = teams_record_member(team, "execution", 7);
        if (!execution || !text_within(*execution, "detail", 1, 1, 500))
            return fail("Teams execution state needs a concise status detail.");
        const auto& agents = member_list(team, "agents", 4);
        if (agents.size() > 64) return fail("A team cannot contain more than 64 agents.");
        std::set<std::string> seats;
        for (const auto& agent : agents) {
            const auto agent_id = member_id(agent, "agentId", 0);
            if (!text_within(agent, "agentId", 0, 1, 160) || !seats.insert(*agent_id).second)
                return fail("Each agent must have a unique valid id within its team.");
            const auto* role = teams_record_member(agent, "role", 2);
            if (!text_within(agent, "name", 1, 1, 120) || !role || !text_within(*role, "title", 1, 1, 120) ||
                !text_within(agent, "runtimeId", 3, 1, 240) || !text_within(agent, "modelId", 5, 1, 160))
                return fail("Teams agent identity, role, runtime, and model fields must be present.");
            if (member_list(*role, "requiredProof", 4).empty()) return fail("Every Teams role must require proof.");
        }
        for (const auto& snapshot : member_list(team, "snapshots", 6)) {
            const auto agent = member_id(snapshot, "agentId", 2);
            if (member_id(snapshot, "teamId", 1) != team_id || !agent || !seats.contains(*agent))
                return fail("A Teams snapshot must belong to its team and a known agent.");
        }
        TRY(validate_team_judgment_rooms(member_list(team, "rooms", 8), seats));
        TRY(validate_team_synthesis(teams_record_member_or_null(team, "synthesis", 9), seats));
        TRY(validate_team_proposal(teams_record_member_or_null(team, "proposal", 10), seats));
    }
    return {};
}

Status validate_intake(const nlohmann::json& intake) {
    if (intake.is_null()) return {};
    if (member_number(intake, "schemaVersion", 0) != 1u) return fail("Capability intake schema version is not supported.");
    const auto* runtimes = teams_record_member(intake, "runtimes", 1);
    if (!runtimes || !runtimes->is_array()) return {};
    static constexpr std::array<std::string_view, 5> kWindows = {"unknown", "hour", "day", "week", "month"};
    for (const auto& plan : *runtimes) {
        const auto* window = teams_record_member(plan, "quotaWindow", 6);
        if (!window || window->is_null()) continue;
        if (!window->is_string() ||
            std::find(kWindows.begin(), kWindows.end(), window->get<std::string>()) == kWindows.end())
            return fail("Capability intake contains an unsupported quota window.");
    }
    return {};
}

}  // namespace

const nlohmann::json* teams_record_member(const nlohmann::json& record, std::string_view key, std::size_t position) {
    if (record.is_object()) {
        auto it = record.find(key);
        return it == record.end() ? nullptr : &*it;
    }
    if (record.is_array() && position < record.size()) return &record[position];
    return nullptr;
}

nlohmann::json teams_record_member_or_null(const nlohmann::json& record, std::string_view key, std::size_t position) {
    const auto* value = teams_record_member(record, key, position);
    return value ? *value : nlohmann::json(nullptr);
}

TeamsState empty_teams_state() { return TeamsState{}; }

std::string dispatch_host_key(const std::optional<std::string>& ssh_host) {
    if (!ssh_host) return "local";
    const auto trimmed = trim_unicode_whitespace(*ssh_host);
    if (trimmed.empty()) return "local";
    // The page makes the same key with full Unicode lower-casing; the two must agree byte for byte.
    return "ssh:" + unicode_lowercase(trimmed);
}

Result<HostDispatchAcknowledgment> decode_host_dispatch_acknowledgment(const nlohmann::json& value) {
    HostDispatchAcknowledgment out;
    std::array fields = {
        teams_u32_field("schemaVersion", out.schema_version, FieldPresence::defaulted),
        value_text_field("hostKey", out.host_key),
        value_text_field("hostLabel", out.host_label),
        value_optional_text_field("sshHost", out.ssh_host),
        value_text_field("acknowledgedAt", out.acknowledged_at),
    };
    fields[3].presence = FieldPresence::defaulted;
    TRY(read_value_record(value, "HostDispatchAcknowledgment", fields, false));
    return out;
}

Result<TeamsState> decode_teams_state(const nlohmann::json& value) {
    TeamsState state;
    std::array fields = {
        teams_u32_field("schemaVersion", state.schema_version, FieldPresence::required),
        value_optional_text_field("activeTeamId", state.active_team_id),
        ValueField{"intake", FieldPresence::optional,
                   [&state](const nlohmann::json& v) -> Status {
                       if (!v.is_null() && !v.is_object() && !v.is_array())
                           return teams_type_error(v, "struct CapabilityIntake");
                       state.intake = v;
                       return {};
                   },
                   [&state] { state.intake = nullptr; }},
        ValueField{"teams", FieldPresence::required,
                   [&state](const nlohmann::json& v) -> Status {
                       state.teams = TRY(teams_record_list(v, "TeamRecord"));
                       return {};
                   },
                   {}},
        ValueField{"outcomeLedger", FieldPresence::defaulted,
                   [&state](const nlohmann::json& v) -> Status {
                       if (!v.is_object() && !v.is_array()) return teams_type_error(v, "struct DelegationOutcomeLedger");
                       state.outcome_ledger = TRY(decode_outcome_ledger(v));
                       return {};
                   },
                   [&state] { state.outcome_ledger = DelegationOutcomeLedger{}; }},
        ValueField{"dispatchAcknowledgments", FieldPresence::defaulted,
                   [&state](const nlohmann::json& v) -> Status {
                       if (!v.is_array()) return teams_type_error(v, "a sequence");
                       state.dispatch_acknowledgments.clear();
                       for (const auto& element : v) {
                           if (!element.is_object() && !element.is_array())
                               return teams_type_error(element, "struct HostDispatchAcknowledgment");
                           state.dispatch_acknowledgments.push_back(TRY(decode_host_dispatch_acknowledgment(element)));
                       }
                       return {};
                   },
                   [&state] { state.dispatch_acknowledgments.clear(); }},
    };
    fields[1].presence = FieldPresence::optional;
    TRY(read_value_record(value, "TeamsState", fields, false));
    state.dispatch_authorities.clear();
    return state;
}

Result<TeamsState> decode_teams_state_text(std::string_view text) {
    nlohmann::json value;
    TRY(read_whole_text(text, [&value](JsonTextReader& r) -> Status {
        value = TRY(r.read_value());
        return {};
    }));
    return decode_teams_state(value);
}

std::string encode_team_dispatch_authority(const TeamDispatchAuthority& authority) {
    return JsonRecordWriter()
        .text("runtimeKind", authority.runtime_kind)
        .boolean("remote", authority.remote)
        .boolean("approvalsDisabled", authority.approvals_disabled)
        .boolean("sandboxDisabled", authority.sandbox_disabled)
        .boolean("hookReviewDisabled", authority.hook_review_disabled)
        .finish();
}

Result<std::string> encode_teams_state(const TeamsState& state) {
    std::vector<std::string> teams;
    for (const auto& team : state.teams) teams.push_back(TRY(canonical_json_text(team)));
    std::vector<std::string> entries;
    for (const auto& entry : state.outcome_ledger.entries) entries.push_back(TRY(canonical_json_text(entry)));
    const auto intake = TRY(canonical_json_text(state.intake));
    std::vector<std::string> authorities;
    for (const auto& authority : state.dispatch_authorities)
        authorities.push_back(encode_team_dispatch_authority(authority));
    std::vector<std::string> acknowledgments;
    for (const auto& acknowledgment : state.dispatch_acknowledgments)
        acknowledgments.push_back(JsonRecordWriter()
                                      .integer("schemaVersion", acknowledgment.schema_version)
                                      .text("hostKey", acknowledgment.host_key)
                                      .text("hostLabel", acknowledgment.host_label)
                                      .optional_text("sshHost", acknowledgment.ssh_host)
                                      .text("acknowledgedAt", acknowledgment.acknowledged_at)
                                      .finish());
    const auto ledger = JsonRecordWriter()
                            .integer("schemaVersion", state.outcome_ledger.schema_version)
                            .raw("entries", json_array_text(entries))
                            .finish();
    return JsonRecordWriter()
        .integer("schemaVersion", state.schema_version)
        .optional_text("activeTeamId", state.active_team_id)
        .raw("intake", intake)
        .raw("teams", json_array_text(teams))
        .raw("outcomeLedger", ledger)
        .raw("dispatchAuthorities", json_array_text(authorities))
        .raw("dispatchAcknowledgments", json_array_text(acknowledgments))
        .finish();
}

Status validate_teams_state(const TeamsState& state) {
    if (state.schema_version != 1) return fail("Teams state schema version is not supported.");
    if (state.teams.size() > 32) return fail("Teams state contains too many teams.");
    TRY(validate_outcome_ledger(state.outcome_ledger));
    TRY(validate_acknowledgments(state.dispatch_acknowledgments));
    TRY(validate_teams(state.teams));
    if (state.active_team_id) {
        const bool known = std::any_of(state.teams.begin(), state.teams.end(), [&](const nlohmann::json& team) {
            const auto* id = member_text(team, "teamId", 0);
            return id && *id == *state.active_team_id;
        });
        if (!known) return fail("The active Teams id does not exist.");
    }
    return validate_intake(state.intake);
}

}  // namespace orvel
