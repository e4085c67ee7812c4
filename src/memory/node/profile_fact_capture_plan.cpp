/*
 * Turns one candidate fact from a conversation turn into a complete plan for storing it.
 * check_profile_fact_candidate cleans the key and value and either refuses the candidate with an
 * outcome or returns the checked fact, which plan_profile_fact_write then needs.
 * is_duplicate_profile_fact tells whether a stored record already holds that value. The plan is
 * returned as a value holding the record, the payloads for its edge and event, the expected
 * revision and the outcome to report.
 */
#include "memory/node/profile_fact_capture_plan.h"

#include <array>

#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

// Absent text becomes a JSON null, so the member is present either way.
nlohmann::json optional_text_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::variant<ProfileFactCaptureOutcome, CheckedProfileFact> check_profile_fact_candidate(
    const ProfileFactCaptureTurn& turn, const ProfileFactCandidate& candidate) {
    // The value is redacted and cut to 240 characters before the checks below, so they judge the
    // same text that would be stored.
    CheckedProfileFact fact{canonicalize_memory_fact_key(candidate.key), redact_memory_text(candidate.value, 240)};
    // A key or value can become empty through this cleaning even if the candidate's was not. That
    // counts as skipped, while the refusals below count as blocked.
    if (fact.key.empty() || fact.value.empty()) return skipped_capture_outcome("invalid_candidate");
    if (classify_sensitive_memory_text(fact.value) || contains_secret_marker(fact.value))
        return blocked_capture_outcome("secret_or_sensitive_excluded");
    // The provenance must be exactly "user_stated", and even then a source kind containing
    // "external" in any ASCII case, such as "External_Import", is refused.
    if (fact.key == "preferred_name" &&
        (candidate.provenance != "user_stated" || lower_ascii(turn.source_kind).find("external") != std::string::npos))
        return blocked_capture_outcome("preferred_name_requires_user_statement");
    return fact;
}

// Compares values only, ignoring ASCII case, so the caller must pass the record stored for the
// same key and the value as already checked. A tombstoned record never counts as a duplicate,
// which lets a deleted fact be captured again.
bool is_duplicate_profile_fact(std::string_view value, const MemoryRecord& existing) {
    if (existing.tombstone || !existing.data.is_object()) return false;
    const auto stored = existing.data.find("value");
    return stored != existing.data.end() && stored->is_string() &&
           lower_ascii(stored->get_ref<const std::string&>()) == lower_ascii(value);
}

// A known category decides alone; the key is consulted only when no category matches. Categories
// are compared whole, so "project_preference" gives a preference, not a project.
MemoryKind memory_kind_for_profile_fact(std::string_view key, std::string_view category) {
    if (category == "task" || category == "goal") return MemoryKind::task;
    for (const auto name : {"project", "infrastructure", "canonical_source", "application_context"})
        if (category == name) return MemoryKind::project;
    if (category == "opinion" || category == "decision") return MemoryKind::decision;
    if (category == "identity" || category == "owned_asset") return MemoryKind::entity;
    if (category == "relationship") return MemoryKind::relationship;
    constexpr std::array<std::string_view, 8> preference_categories = {
        "preference",         "design_preference",   "safety_preference",  "project_preference",
        "privacy_preference", "provider_preference", "communication_style", "workflow_preference"};
    for (const auto name : preference_categories)
        if (category == name) return MemoryKind::preference;

    // No key this short can match the tests below, whose shortest prefixes, "goal_" and "task_",
    // have five characters.
    if (key.size() <= 4) return MemoryKind::fact;
    // Prefixes are tested before the suffix: with an unknown category, "goal_editor_preference"
    // becomes a task, not a preference.
    if (key.starts_with("goal_") || key.starts_with("task_")) return MemoryKind::task;
    if (key.starts_with("decision_") || key.starts_with("user_opinion_")) return MemoryKind::decision;
    if (key.starts_with("family_") || key.starts_with("contact_")) return MemoryKind::relationship;
    constexpr std::string_view preference_suffix = "_preference";
    if (key.ends_with(preference_suffix) || key == "communication_style")
        return MemoryKind::preference;
    return MemoryKind::fact;
}

ProfileFactWrite plan_profile_fact_write(const ProfileFactCaptureTurn& turn, const ProfileFactCandidate& candidate,
                                         const CheckedProfileFact& fact, const std::optional<MemoryRecord>& existing,
                                         const Clock& clock) {
    ProfileFactWrite write;
    // The memory id comes from the key alone, so a new value for the same key goes to the same
    // record. The event id also takes in the value, and the receipt id is built from the event id,
    // so it has to come after it.
    const auto memory_id = profile_fact_memory_id(fact.key);
    const auto event_id = profile_fact_event_id(fact.key, fact.value);
    write.receipt_id = profile_fact_receipt_id(event_id, turn.conversation_id, turn.agent_id);
    // Worked out once and reused for the record, its data and its clock, so the copies agree.
    const auto updated_at = normalize_turn_timestamp(turn.created_at, clock);
    write.agent_node_id = agent_node_id(turn.agent_id);
    // Any word other than "high" or "low" counts as 0.7; the word itself is kept in the record's
    // data.
    const double confidence = candidate.confidence == "high" ? 0.9 : candidate.confidence == "low" ? 0.3 : 0.7;
    // A first capture is revision 1. Over an existing revision 3 the record becomes 4 and
    // expected_revision is 3, the revision this plan was based on; the original creation time is
    // carried over.
    const std::int64_t revision = existing ? existing->revision + 1 : 1;
    const auto created_at = existing ? existing->created_at : updated_at;

    auto& record = write.record;
    record.memory_id = memory_id;
    record.kind = memory_kind_for_profile_fact(fact.key, candidate.category);
    record.title = fact.key + ": " + fact.value;
    record.markdown = fact.value;
    // is_duplicate_profile_fact reads "value" back from this object, so that member must keep its
    // name and stay a string.
    record.data = nlohmann::json::object({
        {"type", "profile_fact"},
        {"key", fact.key},
        {"value", fact.value},
        {"sourceAgent", turn.agent_id},
        {"sourceConversationId", turn.conversation_id},
        {"sourceMessageId", optional_text_json(turn.source_message_id)},
        {"projectId", optional_text_json(turn.project_id)},
        {"sourceKind", turn.source_kind},
        {"provenance", candidate.provenance},
        {"scope", profile_fact_scope_text(candidate.scope)},
        {"confidence", candidate.confidence},
        {"reason", candidate.reason},
        {"receiptId", write.receipt_id},
        {"rawTranscriptExcluded", true},
        {"createdAt", created_at},
        {"updatedAt", updated_at},
        {"accountPrincipalId", turn.account_principal_id},
        {"agentId", turn.agent_id},
    });
    record.field_classification = MemoryFieldClassification::standard;
    record.tags = {"orvel-node", "profile-fact", "key:" + fact.key};
    record.links = {write.agent_node_id};
    record.project_id = turn.project_id;
    record.thread_id = turn.conversation_id;
    record.provenance.source_kind = turn.source_kind;
    record.provenance.source_id = turn.account_principal_id;
    record.provenance.origin_agent_id = turn.agent_id;
    record.provenance.origin_device_id = turn.origin_device_id;
    record.provenance.captured_at = updated_at;
    if (turn.source_message_id) record.provenance.evidence_refs = {*turn.source_message_id};
    record.confidence = confidence;
    record.assertion_state = MemoryAssertionState::active;
    // Links a changed fact to the event it replaces; a first capture leaves this unset.
    if (existing) record.correction_of = existing->event_id;
    record.revision = revision;
    // Writing over a tombstoned record makes it live again.
    record.tombstone = false;
    // The revision is part of the clock, so two revisions with the same timestamp still carry
    // different clocks.
    record.hlc = HybridLogicalClock{updated_at, revision, turn.origin_device_id};
    record.origin_device_id = turn.origin_device_id;
    record.event_id = event_id;
    record.created_at = created_at;
    record.updated_at = updated_at;
    if (existing) write.expected_revision = existing->revision;

    write.edge_payload = nlohmann::json::object(
        {{"sourceMessageId", optional_text_json(turn.source_message_id)}, {"projectId", optional_text_json(turn.project_id)}});
    // Names the fact by key and memory id and leaves its value out.
    write.event_payload = nlohmann::json::object({{"key", fact.key},
                                                  {"memoryId", memory_id},
                                                  {"sourceKind", turn.source_kind},
                                                  {"receiptId", write.receipt_id},
                                                  {"classification", "standard"}});
    // Filled in before anything is stored, so "accepted" holds only once the caller has carried
    // out the write.
    write.outcome = ProfileFactCaptureOutcome{candidate.reason, memory_id, fact.key, CaptureOutcomeStatus::accepted};
    return write;
}

}  // namespace orvel
