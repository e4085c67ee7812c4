/*
 * Holds the rules and JSON forms of the records kept beside memory itself: conflicts, share
 * policies, receipts and cognition jobs. One part decides which of two versions of a record wins,
 * another normalises a policy's scopes and later matches records against them. The writers turn
 * each record into JSON text, and the outcome writer embeds the text made by the job and receipt
 * writers. Nothing here touches the database.
 */
#include "memory/store/memory_side_records.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/continuity_identifier.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/strict_utc_timestamp.h"
#include "memory/store/memory_record_validation.h"

namespace orvel {

std::string MemoryConflict_write_json(const MemoryConflict& conflict) {
    return JsonRecordWriter()
        .text("conflictId", conflict.conflict_id)
        .text("memoryId", conflict.memory_id)
        .text("existingEventId", conflict.existing_event_id)
        .text("incomingEventId", conflict.incoming_event_id)
        .integer("existingRevision", conflict.existing_revision)
        .integer("incomingRevision", conflict.incoming_revision)
        .text("winnerEventId", conflict.winner_event_id)
        .text("rule", conflict.rule)
        .text("createdAt", conflict.created_at)
        .finish();
}

// Revision decides first, and a tombstone wins a tie in revision. The second value of the result
// is false only when the arriving revision is strictly higher; in every other case it is true.
Result<MemoryVersionRanking> rank_memory_versions(const MemoryRecord& held, const MemoryRecord& arriving) {
    constexpr auto held_wins = MemoryVersionWinner::held;
    constexpr auto arriving_wins = MemoryVersionWinner::arriving;
    // A tombstone does not block later revisions: held deleted at 3 against arriving live at 4
    // falls through to the revision test, and the arriving version wins. At 3 against 3 the held
    // tombstone wins, even if the arriving one is a tombstone too.
    if (held.tombstone && held.revision >= arriving.revision) return MemoryVersionRanking{held_wins, true};
    if (arriving.tombstone && arriving.revision >= held.revision)
        return MemoryVersionRanking{arriving_wins, arriving.revision == held.revision};
    if (arriving.revision > held.revision) return MemoryVersionRanking{arriving_wins, false};
    if (arriving.revision < held.revision) return MemoryVersionRanking{held_wins, true};

    // Reached only for equal revisions with no tombstone, so a malformed wall time fails the
    // ranking only in that case. Left is the arriving version and right the held one.
    const auto left = TRY(parse_strict_utc_timestamp("left.hlc.wallTime", arriving.hlc.wall_time));
    const auto right = TRY(parse_strict_utc_timestamp("right.hlc.wallTime", held.hlc.wall_time));
    // Time, counter, device id and event id are compared in turn, and the first difference decides
    // for the greater value. Swapping the two versions picks the same one, so two devices that
    // each hold one of them agree.
    const auto winner = [&]() {
        if (left != right) return left > right ? arriving_wins : held_wins;
        if (arriving.hlc.counter != held.hlc.counter)
            return arriving.hlc.counter > held.hlc.counter ? arriving_wins : held_wins;
        if (arriving.origin_device_id != held.origin_device_id)
            return arriving.origin_device_id > held.origin_device_id ? arriving_wins : held_wins;
        if (arriving.event_id != held.event_id) return arriving.event_id > held.event_id ? arriving_wins : held_wins;
        // Equal in all four, so the held version stays and a repeated arrival replaces nothing.
        return held_wins;
    }();
    return MemoryVersionRanking{winner, true};
}

std::string MemoryAgentSharePolicy_write_json(const MemoryAgentSharePolicy& policy) {
    return JsonRecordWriter()
        .text("agentId", policy.agent_id)
        .boolean("sharingEnabled", policy.sharing_enabled)
        .text_list("scopes", policy.scopes)
        .integer("policyRevision", policy.policy_revision)
        .text("updatedByPrincipalId", policy.updated_by_principal_id)
        .text("updatedByDeviceId", policy.updated_by_device_id)
        .text("updatedAt", policy.updated_at)
        .finish();
}

// Carries the same seven members as the text writer above, and a member added to one has to be
// added to the other. nlohmann::json keeps object keys sorted, so policyRevision comes before
// scopes here.
nlohmann::json MemoryAgentSharePolicy_serialize(const MemoryAgentSharePolicy& policy) {
    return nlohmann::json{{"agentId", policy.agent_id},
                          {"sharingEnabled", policy.sharing_enabled},
                          {"scopes", policy.scopes},
                          {"policyRevision", policy.policy_revision},
                          {"updatedByPrincipalId", policy.updated_by_principal_id},
                          {"updatedByDeviceId", policy.updated_by_device_id},
                          {"updatedAt", policy.updated_at}};
}

Result<std::vector<std::string>> normalize_memory_share_scopes(bool sharing_enabled,
                                                               const std::vector<std::string>& scopes) {
    // Turning sharing off drops the scopes without checking them, so a malformed list cannot stop
    // it.
    if (!sharing_enabled) return std::vector<std::string>{};
    auto kept = TRY(apply_memory_list_rule("scope", scopes, 160, false));
    // Tested after the list rule, because a list of blanks such as " " is empty only once they are
    // dropped.
    if (kept.empty()) return fail("enabled memory sharing requires at least one scope");
    for (const auto& scope : kept) {
        if (scope == "all") continue;
        // Only the first colon splits the scope: "project:a:b" has the prefix "project" and hands
        // "a:b" to the identifier check. A scope with no colon, other than "all", is refused.
        const auto colon = scope.find(':');
        const auto invalid = fail(fmt::format("invalid memory policy scope: {}", scope));
        if (colon == std::string::npos) return invalid;
        const std::string_view prefix = std::string_view(scope).substr(0, colon);
        const std::string_view rest = std::string_view(scope).substr(colon + 1);
        if (prefix == "kind") {
            if (!memory_kind_from_text(rest)) return invalid;
        } else if (prefix == "memory" || prefix == "project") {
            TRY(check_continuity_contract_identifier("policy.scope", rest));
        } else {
            return invalid;
        }
    }
    return kept;
}

bool is_record_shared_with_agent(const MemoryAgentSharePolicy& policy, const MemoryRecord& record) {
    // This comes before the scopes, so even "all" does not share a sensitive or quarantined
    // record.
    if (!policy.sharing_enabled || record.field_classification != MemoryFieldClassification::standard) return false;
    const std::string kind_scope = fmt::format("kind:{}", memory_kind_to_string(record.kind));
    const std::string memory_scope = "memory:" + record.memory_id;
    // A record without a project has no project scope to compare, so it can match only by "all",
    // its kind or its id.
    const std::optional<std::string> project_scope =
        record.project_id ? std::optional<std::string>("project:" + *record.project_id) : std::nullopt;
    // One matching scope is enough. The comparison is exact, so "project:ab" does not cover a
    // record of project "abc".
    return std::any_of(policy.scopes.begin(), policy.scopes.end(), [&](const std::string& scope) {
        return scope == "all" || scope == kind_scope || scope == memory_scope || (project_scope && scope == *project_scope);
    });
}

std::string_view cognition_kind_to_string(CognitionKind kind) {
    // The enum value is the index into the name table, and both parsers below cast an index back,
    // so the table and the enum must keep the same order.
    return cognition_kind_names[static_cast<std::size_t>(kind)];
}

nlohmann::json CognitionKind_serialize_for_testing(CognitionKind kind) {
    return std::string(cognition_kind_to_string(kind));
}

Result<CognitionKind> CognitionKind_deserialize_value(const nlohmann::json& value) {
    return static_cast<CognitionKind>(TRY(value_variant(value, cognition_kind_names)));
}

// Matches the stored text exactly, case included, and names the database in its error, unlike the
// parser for JSON values above.
Result<CognitionKind> parse_stored_cognition_kind(std::string_view text) {
    for (std::size_t i = 0; i < cognition_kind_names.size(); ++i)
        if (cognition_kind_names[i] == text) return static_cast<CognitionKind>(i);
    return fail(fmt::format("unknown cognition kind in database: {}", text));
}

std::string MemoryReceipt_write_json(const MemoryReceipt& receipt) {
    return JsonRecordWriter()
        .text("receiptId", receipt.receipt_id)
        .text("action", receipt.action)
        .text("status", receipt.status)
        .optional_text("targetId", receipt.target_id)
        .optional_text("inputHash", receipt.input_hash)
        .optional_text("outputHash", receipt.output_hash)
        .value("proof", receipt.proof)
        .text("createdAt", receipt.created_at)
        .finish();
}

std::string CognitionJob_write_json(const CognitionJob& job) {
    JsonRecordWriter writer;
    writer.text("jobId", job.job_id)
        .text("agentId", job.agent_id)
        .text("kind", cognition_kind_to_string(job.kind))
        .value("payload", job.payload)
        .text("inputHash", job.input_hash)
        .text("status", job.status);
    // A job without output still gets the key, with null, so a reader finds the same keys in each
    // job.
    if (job.output) writer.value("output", *job.output);
    else writer.null("output");
    return writer.optional_text("outputHash", job.output_hash)
        .optional_text("receiptId", job.receipt_id)
        .text("createdAt", job.created_at)
        .optional_text("completedAt", job.completed_at)
        .optional_text("error", job.error)
        .finish();
}

std::string CognitionJobOutcome_write_json(const CognitionJobOutcome& outcome) {
    return JsonRecordWriter()
        .text("jobId", outcome.job_id)
        .text("status", outcome.status)
        .raw("job", outcome.job ? CognitionJob_write_json(*outcome.job) : "null")
        .raw("receipt", outcome.receipt ? MemoryReceipt_write_json(*outcome.receipt) : "null")
        .optional_text("error", outcome.error)
        .finish();
}

}  // namespace orvel
