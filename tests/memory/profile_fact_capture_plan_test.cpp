/*
 * Covers how a fact about the user, found in a conversation turn, is checked and turned into a
 * memory record. A candidate first passes a check that yields either a cleaned key and value or an
 * outcome with a reason. The plan then combines the turn, the candidate, the checked fact and any
 * existing record into a complete write. Planning is tested without a store, so the existing
 * record is handed in directly.
 */
#include "memory/node/profile_fact_capture_plan.h"

#include <gtest/gtest.h>

#include "memory/node/memory_detection_patterns.h"
#include "memory/store/memory_record_validation.h"

namespace orvel {
namespace {

ProfileFactCaptureTurn sample_turn() {
    ProfileFactCaptureTurn turn;
    turn.account_principal_id = "account.42";
    turn.origin_device_id = "device.desk";
    turn.agent_id = "quarn";
    turn.conversation_id = "conversation.1";
    turn.source_kind = "quarn.runtime.user_message";
    turn.text = "my name is Sam";
    // The offset is deliberate: the plan must convert this to UTC, so 10:00 at +02:00 becomes
    // 08:00Z in the record.
    turn.created_at = "2026-03-01T10:00:00+02:00";
    turn.source_message_id = "message.7";
    return turn;
}

// Runs each candidate against a turn that differs only in source kind. Skipped means there is
// nothing usable to store, while blocked means the fact is usable but not allowed.
TEST(ProfileFactCapturePlan, CandidateChecks) {
    const auto turn = sample_turn();
    struct Case {
        ProfileFactCandidate candidate;
        std::string_view source_kind;
        std::optional<CaptureOutcomeStatus> status;  // nothing: passes
        std::string_view reason;
    };
    auto unstated = create_profile_fact_candidate("preferred_name", "Sam", "r");
    // Overrides the provenance the factory set, so that this case fails on provenance alone while
    // its source kind is acceptable.
    unstated.provenance = "agent_generated";
    // A key without letters or digits and a value of spaces are skipped. The external agent case
    // is blocked by its source kind alone, and its mixed case shows that letter case does not
    // matter there. The last case passes and shows the key being normalised from "Preferred Name"
    // to "preferred_name".
    const Case cases[] = {
        {create_profile_fact_candidate("!!!", "Sam", "r"), "quarn.runtime.user_message", CaptureOutcomeStatus::skipped,
         "invalid_candidate"},
        {create_profile_fact_candidate("note", "   ", "r"), "quarn.runtime.user_message", CaptureOutcomeStatus::skipped,
         "invalid_candidate"},
        {create_profile_fact_candidate("note", "my password is x", "r"), "quarn.runtime.user_message",
         CaptureOutcomeStatus::blocked, "secret_or_sensitive_excluded"},
        {create_profile_fact_candidate("note", "had a lawsuit", "r"), "quarn.runtime.user_message",
         CaptureOutcomeStatus::blocked, "secret_or_sensitive_excluded"},
        {unstated, "quarn.runtime.user_message", CaptureOutcomeStatus::blocked,
         "preferred_name_requires_user_statement"},
        {create_profile_fact_candidate("preferred_name", "Sam", "r"), "orvel_node.EXTERNAL_agent",
         CaptureOutcomeStatus::blocked, "preferred_name_requires_user_statement"},
        {create_profile_fact_candidate("Preferred Name", "Sam", "r"), "quarn.runtime.user_message", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one source kind from carrying over into the next.
        auto varied = turn;
        varied.source_kind = c.source_kind;
        const auto checked = check_profile_fact_candidate(varied, c.candidate);
        if (!c.status) {
            ASSERT_TRUE(std::holds_alternative<CheckedProfileFact>(checked)) << c.candidate.key;
            EXPECT_EQ(std::get<CheckedProfileFact>(checked).key, "preferred_name");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ProfileFactCaptureOutcome>(checked)) << c.candidate.key;
        EXPECT_EQ(std::get<ProfileFactCaptureOutcome>(checked).status, *c.status) << c.candidate.value;
        EXPECT_EQ(std::get<ProfileFactCaptureOutcome>(checked).reason, c.reason) << c.candidate.value;
    }
}

// Either argument can settle the kind. "identity" in second place gives entity whatever the first
// is, and a first argument starting with "decision_" gives decision whatever the second is.
TEST(ProfileFactCapturePlan, KindsOfFacts) {
    EXPECT_EQ(memory_kind_for_profile_fact("communication_style", "communication_style"), MemoryKind::preference);
    EXPECT_EQ(memory_kind_for_profile_fact("goal_1a2b3c4d5e", "goal_1a2b3c4d5e"), MemoryKind::task);
    EXPECT_EQ(memory_kind_for_profile_fact("family_mother_name", "family_mother_name"), MemoryKind::relationship);
    EXPECT_EQ(memory_kind_for_profile_fact("preferred_name", "preferred_name"), MemoryKind::fact);
    // A bare "goal" in first place is not enough for a task; with "other" beside it the result
    // falls back to fact.
    EXPECT_EQ(memory_kind_for_profile_fact("goal", "other"), MemoryKind::fact);
    EXPECT_EQ(memory_kind_for_profile_fact("x", "identity"), MemoryKind::entity);
    EXPECT_EQ(memory_kind_for_profile_fact("decision_tabs", "x"), MemoryKind::decision);
    EXPECT_EQ(memory_kind_for_profile_fact("editor_preference", "x"), MemoryKind::preference);
}

TEST(ProfileFactCapturePlan, AcceptedFactWritesAValidRecord) {
    const auto turn = sample_turn();
    const auto candidate = create_profile_fact_candidate("preferred_name", "Sam", "explicit_preferred_name");
    // The clock stands at the epoch while the turn has its own time, so an epoch date in the
    // record would show that the turn's time was ignored.
    const FixedClock clock(std::chrono::system_clock::time_point{});
    // Key and value come from the checked fact, while the reason is taken from the candidate. The
    // empty optional says that no record exists yet for this key.
    const auto write = plan_profile_fact_write(turn, candidate, CheckedProfileFact{"preferred_name", "Sam"},
                                               std::nullopt, clock);
    const auto& record = write.record;
    EXPECT_EQ(record.memory_id, "profile_fact:preferred_name");
    // The event id is built from the key and a hash of the value alone, so stating the same value
    // again gives the same id.
    EXPECT_EQ(record.event_id, "profile-fact:preferred_name:" + sha256_hex_of_text("Sam"));
    // The receipt hashes event id, conversation and agent joined by colons and keeps the first 16
    // hex digits. The same fact from another conversation therefore gets another receipt.
    EXPECT_EQ(write.receipt_id,
              "orvel-receipt-" + sha256_hex_of_text(record.event_id + ":conversation.1:quarn").substr(0, 16));
    EXPECT_EQ(record.updated_at, "2026-03-01T08:00:00.000Z");
    EXPECT_EQ(record.created_at, record.updated_at);
    EXPECT_EQ(record.title, "preferred_name: Sam");
    EXPECT_EQ(record.tags, (std::vector<std::string>{"orvel-node", "profile-fact", "key:preferred_name"}));
    EXPECT_EQ(record.links, (std::vector<std::string>{"agent:quarn"}));
    EXPECT_EQ(record.revision, 1);
    // The record holds the confidence as a number, while its data below holds the word "high" for
    // the same candidate.
    EXPECT_EQ(record.confidence, 0.9);
    EXPECT_FALSE(record.correction_of);
    // A first write expects no earlier revision, so this stays empty instead of being 0.
    EXPECT_FALSE(write.expected_revision);
    EXPECT_EQ(record.provenance.evidence_refs, (std::vector<std::string>{"message.7"}));
    // The dump is compared as text, which pins the key order and the compact form as well as the
    // values. The turn names no project, and projectId is then written as null, not left out.
    EXPECT_EQ(record.data.dump(),
              R"({"accountPrincipalId":"account.42","agentId":"quarn","confidence":"high","createdAt":"2026-03-01T08:00:00.000Z","key":"preferred_name","projectId":null,"provenance":"user_stated","rawTranscriptExcluded":true,"reason":"explicit_preferred_name","receiptId":")" +
                  write.receipt_id +
                  R"(","scope":"user_global","sourceAgent":"quarn","sourceConversationId":"conversation.1","sourceKind":"quarn.runtime.user_message","sourceMessageId":"message.7","type":"profile_fact","updatedAt":"2026-03-01T08:00:00.000Z","value":"Sam"})");
    EXPECT_EQ(write.edge_payload.dump(), R"({"projectId":null,"sourceMessageId":"message.7"})");
    EXPECT_EQ(write.outcome, (ProfileFactCaptureOutcome{"explicit_preferred_name", "profile_fact:preferred_name",
                                                         "preferred_name", CaptureOutcomeStatus::accepted}));
    // Works on a copy because record is a const reference. The hash must be computed after the
    // other fields are settled and before validation.
    auto stored = record;
    stored.content_hash = compute_memory_record_content_hash(stored).value();
    const auto valid = validate_memory_record(stored, false);
    EXPECT_TRUE(valid.has_value()) << valid.error();
}

TEST(ProfileFactCapturePlan, ChangedValueRevisesTheExistingFact) {
    const auto turn = sample_turn();
    const auto candidate = create_profile_fact_candidate("preferred_name", "Samuel", "explicit_preferred_name");
    const FixedClock clock(std::chrono::system_clock::time_point{});
    // The candidate says "Samuel" but the checked fact says "Sam", and the record stores "Sam", as
    // the duplicate checks below confirm.
    auto first = plan_profile_fact_write(turn, candidate, CheckedProfileFact{"preferred_name", "Sam"}, std::nullopt,
                                         clock).record;
    // Moves the creation time away from the turn's own time; otherwise the later check could not
    // tell a kept time from a new one.
    first.created_at = "2026-01-01T00:00:00.000Z";
    // Letter case is ignored when values are compared, so "SAM" repeats the stored "Sam".
    EXPECT_TRUE(is_duplicate_profile_fact("SAM", first));
    EXPECT_FALSE(is_duplicate_profile_fact("Samuel", first));
    auto tombstoned = first;
    // A tombstoned record never counts as a duplicate here, so a fact stated again after deletion
    // is not dismissed as a repeat.
    tombstoned.tombstone = true;
    EXPECT_FALSE(is_duplicate_profile_fact("Sam", tombstoned));

    const auto second =
        plan_profile_fact_write(turn, candidate, CheckedProfileFact{"preferred_name", "Samuel"}, first, clock);
    // Existing revision 1 leads to revision 2, with 1 as the expected revision and 2 as the clock
    // counter. The correction points at the event it replaces.
    EXPECT_EQ(second.record.revision, 2);
    EXPECT_EQ(second.expected_revision, 1);
    EXPECT_EQ(second.record.correction_of, first.event_id);
    EXPECT_EQ(second.record.created_at, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(second.record.hlc.counter, 2);
    EXPECT_NE(second.record.event_id, first.event_id);
}

}  // namespace
}  // namespace orvel
