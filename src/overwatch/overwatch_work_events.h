#pragma once
// The overwatch work-event log in its least form: one row per event of an
// account, each with the account's next local sequence, appended once per
// idempotency key. The overwatch issue replaces it with the whole store
// (redaction, snapshots, the append command); the names and columns stay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "workspace/workspace_db.h"

namespace orvel {

enum class OverwatchAuthorityKind { runtime_observer, independent_verifier };

std::string_view overwatch_authority_kind_name(OverwatchAuthorityKind kind);  // "runtime_observer", ...
std::optional<OverwatchAuthorityKind> overwatch_authority_kind_from_name(std::string_view name);

// Tagged by `type`: lifecycle_observed {state, detail?}, observation_lost
// {detail?}, observation_restored {detail?}, interrupt_requested {reason?},
// interrupt_acknowledged {cancelled, detail?}, evidence_claimed {summary,
// proof}, evidence_verdict {verdict, claim_event_id, summary, proof},
// terminal_reported {outcome, summary, proof}. Members a kind does not have stay empty.
struct WorkEventBody {
    std::string type;
    std::optional<std::string> state;
    std::optional<std::string> detail;
    std::optional<std::string> reason;
    std::optional<bool> cancelled;
    std::optional<std::string> summary;
    std::optional<nlohmann::json> proof;
    std::optional<std::string> verdict;
    std::optional<std::string> claim_event_id;
    std::optional<std::string> outcome;

    bool operator==(const WorkEventBody&) const = default;
};

// Snake_case members, absent ones left out.
nlohmann::json WorkEventBody_to_json_value(const WorkEventBody& body);
// Refuses an unknown kind, a member the kind does not have, a missing required
// one and values outside the kind's sets.
Result<WorkEventBody> WorkEventBody_from_json_value(const nlohmann::json& value);

struct TerminalReceipt {
    std::string receipt_id;
    std::string event_id;
    std::string work_id;
    std::int64_t local_sequence = 0;
    std::string outcome;
    std::string summary;
    nlohmann::json proof;
    std::string proof_hash;
    std::uint64_t redaction_count = 0;

    bool operator==(const TerminalReceipt&) const = default;
};

nlohmann::json TerminalReceipt_to_json_value(const TerminalReceipt& receipt);
Result<TerminalReceipt> TerminalReceipt_from_json_value(const nlohmann::json& value);

struct OverwatchWorkEventRecord {
    std::string owner_account_ref;
    std::string work_id;
    std::string event_id;
    std::string idempotency_key;
    std::int64_t local_sequence = 0;
    std::string occurred_at;
    std::string received_at;
    WorkEventBody body;
    OverwatchAuthorityKind authority_kind = OverwatchAuthorityKind::runtime_observer;
    std::string authority_id;
    std::uint64_t redaction_count = 0;
    std::optional<TerminalReceipt> terminal_receipt;

    bool operator==(const OverwatchWorkEventRecord&) const = default;
};

struct AppendWorkEventRequest {
    std::string work_id;
    std::string idempotency_key;
    std::string actor_id;
    std::optional<std::string> occurred_at;
    WorkEventBody event;
};

struct OverwatchAuthority {
    std::string id;
    OverwatchAuthorityKind kind = OverwatchAuthorityKind::runtime_observer;
};

// The text trimmed, when 1 to 200 characters without control characters are
// left; else "<label> must contain 1 to 200 characters" or "<label> cannot
// contain control characters".
Result<std::string> normalize_overwatch_text_field(std::string_view label, std::string_view text);

// Every event of the account, by local sequence.
Result<std::vector<OverwatchWorkEventRecord>> read_overwatch_work_events(WorkspaceDatabase& db,
                                                                         std::string_view account_ref);

// The stored event: the one already held under the key when the request is the
// same, else a new one with the account's next sequence, in one immediate transaction.
Result<OverwatchWorkEventRecord> append_overwatch_work_event_record(WorkspaceDatabase& db, std::string_view account_ref,
                                                                    const AppendWorkEventRequest& request,
                                                                    const OverwatchAuthority& authority,
                                                                    const Clock& clock = system_clock());

}  // namespace orvel
