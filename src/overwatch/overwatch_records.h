#pragma once
// The records of the overwatch log as callers see them: the append request, a
// stored event, the snapshot of one unit of work, the terminal receipt and the
// append's result. camelCase keys in table order, compact, absent as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "overwatch/work_event_body.h"
#include "overwatch/work_event_enums.h"

namespace orvel {

struct AppendWorkEventRequest {
    std::string work_id;
    std::string idempotency_key;
    std::optional<std::string> occurred_at;
    std::string actor_id;
    WorkEventBody event;
};

// Never read from JSON: the command or the bridge states it.
struct WorkAuthority {
    WorkAuthorityKind kind = WorkAuthorityKind::runtime_observer;
    std::string id;
};

struct TerminalReceipt {
    std::string receipt_id;
    std::string event_id;
    std::string work_id;
    std::int64_t local_sequence = 0;
    TerminalOutcome outcome = TerminalOutcome::succeeded;
    std::string summary;
    nlohmann::json proof;
    std::string proof_hash;
    std::uint64_t redaction_count = 0;

    bool operator==(const TerminalReceipt&) const = default;
};

struct WorkEventRecord {
    std::string owner_account_ref;
    std::string work_id;
    std::string event_id;
    std::string idempotency_key;
    std::int64_t local_sequence = 0;
    std::string occurred_at;
    std::string received_at;
    WorkEventBody event;
    WorkAuthorityKind authority_kind = WorkAuthorityKind::runtime_observer;
    std::string authority_id;
    std::uint64_t redaction_count = 0;
    std::optional<TerminalReceipt> terminal_receipt;

    bool operator==(const WorkEventRecord&) const = default;
};

struct WorkSnapshot {
    std::string owner_account_ref;
    std::string work_id;
    WorkLifecycle lifecycle = WorkLifecycle::never_started;
    EvidenceState evidence = EvidenceState::unverified;
    ObservationState observation = ObservationState::observed;
    bool interrupt_requested = false;
    bool interrupt_acknowledged = false;
    std::int64_t last_local_sequence = 0;
    std::optional<std::string> last_event_id;
    std::optional<TerminalReceipt> terminal_receipt;

    bool operator==(const WorkSnapshot&) const = default;
};

struct AppendWorkEventResult {
    bool inserted = false;
    WorkEventRecord event;
    WorkSnapshot snapshot;
};

// An object (unknown keys skipped, occurredAt null as absent) or the array
// workId, idempotencyKey, occurredAt, actorId, event. Form only: limits are the log's.
Result<AppendWorkEventRequest> AppendWorkEventRequest_deserialize_value(const nlohmann::json& value);

std::string TerminalReceipt_write_json(const TerminalReceipt& receipt);
// Stored receipt text: all nine members (or a nine-element array), only white space after.
Result<TerminalReceipt> TerminalReceipt_deserialize(std::string_view text);

std::string WorkEventRecord_write_json(const WorkEventRecord& record);
std::string WorkSnapshot_write_json(const WorkSnapshot& snapshot);
std::string AppendWorkEventResult_write_json(const AppendWorkEventResult& result);

}  // namespace orvel
