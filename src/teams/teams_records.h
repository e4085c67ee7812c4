#pragma once
// The records of the Teams state document. Each is read from a parsed value
// (object keys in byte order) or from stored text (keys in written order,
// repeats refused), in its object form or its positional form, and written as
// an object with its keys in declaration order; keys it does not declare are
// not kept. The members below are in declaration order, which is also the
// positional order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/shared_list.h"

namespace orvel {

class JsonTextReader;

struct RoleContract {
    static constexpr std::string_view record_name = "RoleContract";
    static constexpr bool refuses_unknown_keys = false;
    std::string role_id;
    std::string title;
    std::string mission;
    std::vector<std::string> allowed_actions;
    std::vector<std::string> required_proof;
    bool operator==(const RoleContract&) const = default;
};

struct TeamAgent {
    static constexpr std::string_view record_name = "TeamAgent";
    static constexpr bool refuses_unknown_keys = false;
    std::string agent_id;
    std::string name;
    RoleContract role;
    std::string runtime_id;
    std::string runtime_label;
    std::string model_id;
    std::string model_label;
    bool operator==(const TeamAgent&) const = default;
};

struct TeamsOrchestrator {
    static constexpr std::string_view record_name = "TeamsOrchestrator";
    static constexpr bool refuses_unknown_keys = false;
    std::string identity_id;
    std::string runtime_id;
    std::string model_id;
    bool operator==(const TeamsOrchestrator&) const = default;
};

struct TeamDelegation {
    static constexpr std::string_view record_name = "TeamDelegation";
    static constexpr bool refuses_unknown_keys = false;
    std::string task_id;
    std::string agent_id;
    std::string title;
    std::string state;  // free text here; "assigned", "running", "done", "blocked" are the dispatch's
    std::optional<std::string> assigned_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> blocked_reason;
    bool operator==(const TeamDelegation&) const = default;
};

struct ExecutionState {
    static constexpr std::string_view record_name = "ExecutionState";
    static constexpr bool refuses_unknown_keys = false;
    bool connected = false;
    std::string detail;
    bool operator==(const ExecutionState&) const = default;
};

enum class RuntimeSnapshotStatus { done, failed };

struct AgentSnapshotSummary {
    static constexpr std::string_view record_name = "AgentSnapshotSummary";
    static constexpr bool refuses_unknown_keys = false;
    std::optional<RuntimeSnapshotStatus> status;  // written only when set
    std::string outcome;
    std::vector<std::string> key_findings;
    std::vector<std::string> open_questions;
    bool operator==(const AgentSnapshotSummary&) const = default;
};

struct SnapshotReceipt {
    static constexpr std::string_view record_name = "SnapshotReceipt";
    static constexpr bool refuses_unknown_keys = false;
    std::string receipt_id;
    std::string kind;
    std::string label;
    std::optional<std::string> locator;
    bool operator==(const SnapshotReceipt&) const = default;
};

struct TeamAgentSnapshot {
    static constexpr std::string_view record_name = "TeamAgentSnapshot";
    static constexpr bool refuses_unknown_keys = false;
    std::string snapshot_id;
    std::string team_id;
    std::string agent_id;
    std::string task_id;
    AgentSnapshotSummary summary;
    std::vector<SnapshotReceipt> receipts;
    std::string created_at;
    bool operator==(const TeamAgentSnapshot&) const = default;
};

struct TeamTaskRef {
    static constexpr std::string_view record_name = "TeamTaskRef";
    static constexpr bool refuses_unknown_keys = true;
    std::string agent_id;
    std::string task_id;
    bool operator==(const TeamTaskRef&) const = default;
};

struct JudgmentInterjection {
    static constexpr std::string_view record_name = "JudgmentInterjection";
    static constexpr bool refuses_unknown_keys = true;
    std::string interjection_id;
    std::string author;
    std::string kind;
    std::string body;
    std::optional<std::string> seat_id;
    std::string created_at;
    bool operator==(const JudgmentInterjection&) const = default;
};

struct JudgmentRoomRecord {
    static constexpr std::string_view record_name = "JudgmentRoomRecord";
    static constexpr bool refuses_unknown_keys = true;
    std::string room_id;
    std::string artifact_snapshot_id;
    std::vector<TeamTaskRef> reviewers;
    std::vector<JudgmentInterjection> interjections;
    std::string convened_at;
    bool operator==(const JudgmentRoomRecord&) const = default;
};

struct TeamSynthesis {
    static constexpr std::string_view record_name = "TeamSynthesis";
    static constexpr bool refuses_unknown_keys = true;
    std::string batch_id;
    std::vector<TeamTaskRef> tasks;
    std::string requested_at;
    std::optional<std::string> summary;
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> settled_at;
    bool operator==(const TeamSynthesis&) const = default;
};

struct TeamProposalSeat {
    static constexpr std::string_view record_name = "TeamProposalSeat";
    static constexpr bool refuses_unknown_keys = true;
    std::string agent_id;
    std::string task;
    std::string rationale;
    std::string workload;
    std::string capacity_explanation;
    std::optional<std::int64_t> reset_at;
    bool held_until_reset = false;
    bool operator==(const TeamProposalSeat&) const = default;
};

struct TeamProposalDraft {
    static constexpr std::string_view record_name = "TeamProposalDraft";
    static constexpr bool refuses_unknown_keys = true;
    std::string objective;
    std::vector<TeamProposalSeat> assignments;
    std::string created_at;
    bool operator==(const TeamProposalDraft&) const = default;
};

struct TeamRecord {
    static constexpr std::string_view record_name = "TeamRecord";
    static constexpr bool refuses_unknown_keys = false;
    std::string team_id;
    std::string name;
    std::string pack_id;
    TeamsOrchestrator orchestrator;
    // Shared between copies: a step copies the whole state to change one team.
    SharedList<TeamAgent> agents;
    SharedList<TeamDelegation> delegations;
    SharedList<TeamAgentSnapshot> snapshots;  // newest first
    ExecutionState execution;
    std::vector<JudgmentRoomRecord> rooms;
    std::optional<TeamSynthesis> synthesis;
    std::optional<TeamProposalDraft> proposal;
    std::string created_at;
    std::string updated_at;
    bool operator==(const TeamRecord&) const = default;
};

struct DelegationOutcomeEntry {
    static constexpr std::string_view record_name = "DelegationOutcomeEntry";
    static constexpr bool refuses_unknown_keys = false;
    std::uint32_t schema_version = 1;
    std::string entry_id;
    std::string team_id;
    std::string agent_id;
    std::string role_id;
    std::string runtime_id;
    std::string runtime_kind;
    std::string model_id;
    std::string task_id;
    std::string task_title;
    std::string outcome;  // "SUCCEEDED", "FAILED" or "UNKNOWN" once validated
    std::optional<std::string> assigned_at;
    std::optional<std::string> started_at;
    std::string finished_at;
    std::optional<std::uint64_t> wall_time_ms;
    std::uint32_t retry_count = 0;
    std::optional<std::string> blocked_reason;
    std::optional<std::string> snapshot_id;
    std::uint64_t receipt_count = 0;
    bool operator==(const DelegationOutcomeEntry&) const = default;
};

struct DelegationOutcomeLedger {
    static constexpr std::string_view record_name = "DelegationOutcomeLedger";
    static constexpr bool refuses_unknown_keys = false;
    std::uint32_t schema_version = 1;
    std::vector<DelegationOutcomeEntry> entries;  // oldest first
    bool operator==(const DelegationOutcomeLedger&) const = default;
};

struct RuntimePlan {
    static constexpr std::string_view record_name = "RuntimePlan";
    static constexpr bool refuses_unknown_keys = false;
    std::string runtime_id;
    std::string label;
    bool included = false;
    std::string plan_name;
    std::optional<std::string> rate_limit;
    std::optional<std::string> quota_limit;
    std::optional<std::string> quota_window;
    std::string notes;
    bool operator==(const RuntimePlan&) const = default;
};

struct CapabilityIntake {
    static constexpr std::string_view record_name = "CapabilityIntake";
    static constexpr bool refuses_unknown_keys = false;
    std::uint32_t schema_version = 1;
    std::vector<RuntimePlan> runtimes;
    std::vector<std::string> work_types;
    std::string work_notes;
    std::optional<std::string> completed_at;
    std::vector<nlohmann::json> capacity_measurements;  // kept as given
    bool operator==(const CapabilityIntake&) const = default;
};

struct HostDispatchAcknowledgment {
    static constexpr std::string_view record_name = "HostDispatchAcknowledgment";
    static constexpr bool refuses_unknown_keys = false;
    std::uint32_t schema_version = 1;
    std::string host_key;
    std::string host_label;
    std::optional<std::string> ssh_host;
    std::string acknowledged_at;
    bool operator==(const HostDispatchAcknowledgment&) const = default;
};

// What the command that would launch a runtime turns off; output only.
struct TeamDispatchAuthority {
    std::string runtime_kind;
    bool remote = false;
    bool approvals_disabled = false;
    bool sandbox_disabled = false;
    bool hook_review_disabled = false;
    bool operator==(const TeamDispatchAuthority&) const = default;
};

// The order to run one task on one seat; input only.
struct TeamTaskExecutionRequest {
    static constexpr std::string_view record_name = "TeamTaskExecutionRequest";
    static constexpr bool refuses_unknown_keys = false;
    std::string team_id;
    std::string agent_id;
    std::string task_id;
    std::string task_title;
    std::string runtime_id;
    std::string runtime_kind;
    std::string runtime_label;
    std::string model_id;
    std::optional<RoleContract> role_contract;
    std::string instruction;
    std::string working_directory;
    std::optional<std::string> ssh_host;
    bool operator==(const TeamTaskExecutionRequest&) const = default;
};

struct TeamsState {
    static constexpr std::string_view record_name = "TeamsState";
    static constexpr bool refuses_unknown_keys = false;
    std::uint32_t schema_version = 1;
    std::optional<std::string> active_team_id;
    std::optional<CapabilityIntake> intake;
    std::vector<TeamRecord> teams;
    DelegationOutcomeLedger outcome_ledger;
    std::vector<HostDispatchAcknowledgment> dispatch_acknowledgments;
    // Output only: never read, filled afresh before a document leaves the core.
    std::vector<TeamDispatchAuthority> dispatch_authorities;
};

// Readers of one record from a parsed value and from text, for every record above.
template <class Record> Result<Record> read_teams_record(const nlohmann::json& value);
template <class Record> Result<Record> read_teams_record_text(std::string_view text);
// A list of records from a parsed value ("a sequence", then each element by its record).
template <class Record> Result<std::vector<Record>> read_teams_record_list(const nlohmann::json& value);
// Compact JSON text: an object, keys in declaration order, every key present
// (an absent optional member as null) except a summary's unset `status`.
template <class Record> std::string write_teams_record(const Record& record);

// A team's text as `write_teams_record` gives it, shared with the cache of the
// last text of each team: a document is mostly teams that did not change.
std::shared_ptr<const std::string> write_teams_team_text(const TeamRecord& team);
// The document's text without its `teams` member, which is kept apart.
std::string write_teams_state_without_teams(const TeamsState& state);

// null for none, "done"/"failed", or {"done": null}; anything else fails.
Result<std::optional<RuntimeSnapshotStatus>> read_runtime_snapshot_status(const nlohmann::json& value);
std::string_view runtime_snapshot_status_text(RuntimeSnapshotStatus status);

}  // namespace orvel
