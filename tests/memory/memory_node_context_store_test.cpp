/*
 * Follows one turn through context selection: facts are captured into a signed-in account's
 * database, a request selects the ones that fit into a card, and an injection trace of that choice
 * is stored as a memory node event. The tests check the returned card and trace and also count the
 * stored rows with SQL. One test hands build_memory_injection_trace a selection made by hand, to
 * check its counts without the scoring. Context boundaries and suppression events are written
 * straight into the store, since they change what a later selection may use.
 */
#include "memory/node/memory_node_context_store.h"

#include <cmath>

#include <gtest/gtest.h>

#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_graph.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_node_text.h"
#include "memory/session/captured_memory_services.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory_node_fixture.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

// The per-turn selection over a signed-in account's memory database.
class MemoryNodeContextStore : public ::testing::Test {
protected:
    // The calls below name account.42, so the signed-in account has to be 42. Each test gets a
    // fixture object of its own and therefore starts without facts.
    void SetUp() override { ASSERT_TRUE(memory.sign_in(42)); }

    // Store access goes through the active session, so this works only between sign-in and
    // sign-out. The result of the operation is handed back as it is, for the caller to check.
    template <class Operation>
    auto in_session(Operation&& operation) {
        return with_active_memory_session(*memory.state, std::forward<Operation>(operation));
    }
    std::int64_t count(const std::string& sql) {
        const auto value = in_session(
            [&](ActiveMemorySession& session) { return session.store.query_scalar<std::int64_t>(sql); });
        EXPECT_TRUE(value) << value.error();
        // On failure the result is -1, which no COUNT can give, so a broken query cannot pass as
        // an expected 0.
        return value.value_or(-1);
    }
    std::int64_t trace_events() {
        return count("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'memory.injection.trace'");
    }
    // ASSERT macros need a function returning void, and they leave only this helper, not the test
    // that called it. Requiring the accepted status keeps a text that was not recognised as a fact
    // from turning up later as a puzzling selection failure.
    void capture(const std::string& text, const std::string& message_id) {
        const auto outcome = capture_turn_profile_facts_for_account(
            *memory.state, "account.42",
            {"quarn", "conversation.1", message_id, "quarn.runtime.user_message", text, {}});
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_EQ(outcome->status, CaptureOutcomeStatus::accepted) << text << ": " << outcome->reason;
    }
    // A helper that returns a value cannot use ASSERT, so an error is reported with EXPECT and the
    // test goes on with a default result.
    MemoryNodeContextResult select(const MemoryNodeContextRequest& request) {
        auto result = read_memory_node_context_for_account(*memory.state, "account.42", request);
        EXPECT_TRUE(result) << result.error();
        return result.value_or(MemoryNodeContextResult{});
    }

    testing::MemorySessionFixture memory;
};

TEST_F(MemoryNodeContextStore, AnEmptyCardWritesNothingAndATurnIsTracedOnce) {
    capture("I like the neon green theme", "message.1");
    // The stored fact is about a theme and the question about lunch, so nothing is relevant. The
    // card stays empty and no trace is returned or stored.
    auto request = testing::context_request("what about lunch");
    auto lunch = select(request);
    EXPECT_EQ(lunch.selection.card, "");
    EXPECT_EQ(lunch.selection.outcome, "no_relevant_orvel_node_context");
    EXPECT_FALSE(lunch.trace);
    EXPECT_EQ(trace_events(), 0);

    // No message id: the seed's middle part is empty and the row's message id NULL.
    request.current_request = "pick a theme";
    const auto first = select(request);
    ASSERT_TRUE(first.trace);
    const auto digest = sha256_hex_of_text(request.current_request);
    // The event id comes only from the conversation id, the message id and the hash of the request
    // text. The turn time is not part of it, which is what makes a repeated turn recognisable.
    const auto event_id = "memory-injection:" + sha256_hex_of_text("conversation.1::" + digest);
    EXPECT_EQ(first.trace->event_id, event_id);
    // The trace id is derived from the event id and shortened to 24 hex digits, so equal events
    // have equal trace ids.
    EXPECT_EQ(first.trace->trace_id, "trace:" + sha256_hex_of_text(event_id).substr(0, 24));
    EXPECT_EQ(first.trace->card_hash, sha256_hex_of_text(first.selection.card));
    // Length is counted in Unicode characters and not in bytes, so a card with non-ASCII text has
    // fewer than its byte size.
    EXPECT_EQ(first.trace->final_card_char_count, count_unicode_scalars(first.selection.card));
    EXPECT_EQ(first.trace->current_request_label, "pick a theme");
    EXPECT_EQ(first.trace->current_request_hash, digest);
    EXPECT_EQ(first.trace->query_text_hash, digest);
    EXPECT_EQ(first.trace->selected_fact_keys, std::vector<std::string>{"design_preference"});
    EXPECT_EQ(first.trace->selected_local_facts_count, 1u);
    EXPECT_EQ(first.trace->vector_index_status, "available");
    EXPECT_EQ(first.trace->vector_fallback_reason, "");
    // The row is checked in SQL because NULL and empty text differ there, both in the column and
    // in the payload. Its created_at is the time of the turn, not the time of writing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events WHERE event_type = 'memory.injection.trace' "
                    "AND message_id IS NULL AND json_extract(payload_json, '$.sourceMessageId') IS NULL "
                    "AND event_id = '" + event_id + "' AND created_at = '2026-05-01T10:00:00.000Z'"),
              1);

    // The same turn again: equal ids, still one stored trace, the first one.
    request.turn_created_at = "2026-05-01T11:00:00.000Z";
    const auto second = select(request);
    ASSERT_TRUE(second.trace);
    EXPECT_EQ(second.trace->event_id, first.trace->event_id);
    EXPECT_EQ(second.trace->trace_id, first.trace->trace_id);
    EXPECT_EQ(trace_events(), 1);

    // Another message id is another turn.
    request.source_message_id = "message.2";
    const auto third = select(request);
    ASSERT_TRUE(third.trace);
    EXPECT_NE(third.trace->event_id, first.trace->event_id);
    EXPECT_EQ(trace_events(), 2);
    const auto latest = read_memory_injection_trace(*memory.state).value();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->event_id, third.trace->event_id);
    EXPECT_EQ(latest->source_message_id, std::optional<std::string>("message.2"));
}

TEST_F(MemoryNodeContextStore, ASensitiveRequestIsTracedByItsHashOnly) {
    // No fact is captured in this test, so whatever the trace holds comes from the request and its
    // outcome alone.
    auto request = testing::context_request("my password is hunter2");
    request.background_write_outcome = blocked_capture_outcome("secret_or_credential");
    const auto result = select(request);
    ASSERT_TRUE(result.trace);
    EXPECT_EQ(result.trace->current_request_label, "[sensitive request omitted]");
    EXPECT_EQ(result.trace->current_request_hash, sha256_hex_of_text("my password is hunter2"));
    // Nothing loaded: the index is empty and nothing scores.
    EXPECT_EQ(result.trace->vector_index_status, "vector_index_empty");
    EXPECT_EQ(result.trace->vector_fallback_reason, "vector_index_empty");
    EXPECT_EQ(result.trace->top_similarity_score, 0.0);
    EXPECT_EQ(result.trace->selected_lexical_hits_count, 0u);
    EXPECT_TRUE(result.trace->selected_vector_candidate_ids.empty());
    // The search covers the payload of every event and not just the trace, so the text may not
    // have been stored by another event either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events WHERE payload_json LIKE '%hunter2%'"), 0);
    EXPECT_EQ(result.selection.card.find("hunter2"), std::string::npos);
}

TEST_F(MemoryNodeContextStore, TraceCountsAndProviderComputeLists) {
    capture("I like the neon green theme", "message.1");
    ASSERT_EQ(count("SELECT COUNT(*) FROM memory_node_embeddings"), 1);
    // The flag is set directly in the table. The run built below knows nothing of it, so a stale
    // count of 1 shows that the trace reads this number from the store.
    ASSERT_TRUE(in_session([](ActiveMemorySession& session) {
        return session.store.run("UPDATE memory_node_embeddings SET is_stale = 1");
    }));

    // These four candidates exist only in this object and not in the database. One is selected,
    // two are rejected by a boundary and one by suppression, so each count in the trace has a
    // different source.
    MemoryContextSelectionRun run;
    for (const auto* id : {"profile_fact:a", "profile_fact:b", "profile_fact:c", "profile_fact:d"}) {
        ContextFactCandidate candidate;
        candidate.record.memory_id = id;
        candidate.source_agent = "quarn";
        run.candidates.push_back(candidate);
    }
    run.candidates[0].similarity = 0.5;
    run.candidates[0].embedding_id = "embedding.a";
    // NaN compares false with every number, so a careless maximum could keep it. The top score has
    // to come out as 0.5, from the first candidate.
    run.candidates[1].similarity = std::nan("");
    // The ellipsis is one character but three bytes in UTF-8, so the expected length is 6 where a
    // byte count would give 8.
    run.selection.card = "card \u2026";
    run.selection.selected = {{"profile_fact:a", "a", "explicit", "", 0.9, 0.5, true}};
    run.selection.rejected = {{"profile_fact:b", "b", "", "rejected_reset_suppressed", 0.1, 0.0, false},
                              {"profile_fact:c", "c", "", "rejected_reset_suppressed", 0.1, 0.0, false},
                              {"profile_fact:d", "d", "", "suppressed", 0.1, 0.0, false}};
    run.request_vector_present = true;

    auto request = testing::context_request("theme");
    request.provider_compute_requested = true;
    const ContextBoundary boundary{"boundary.9", "2026-04-01T00:00:00.000Z"};
    // Takes the request as an argument so that the same run and boundary can be traced under
    // different provider settings.
    const auto build = [&](const MemoryNodeContextRequest& r) {
        return in_session([&](ActiveMemorySession& session) {
                   return build_memory_injection_trace(session.store, r, run, boundary, 3);
               })
            .value();
    };
    auto trace = build(request);
    EXPECT_EQ(trace.reset_suppressed_candidates_count, 2u);
    EXPECT_EQ(trace.reset_boundary_vector_filtered_count, 2u);
    EXPECT_EQ(trace.suppressed_vector_filtered_count, 1u);
    EXPECT_EQ(trace.rejected_local_candidates_count, 3u);
    // Reasons are listed once per rejected fact, in their order and with repeats, so the list is
    // as long as the rejected count of 3.
    EXPECT_EQ(trace.rejection_reasons, (std::vector<std::string>{"rejected_reset_suppressed",
                                                                 "rejected_reset_suppressed", "suppressed"}));
    EXPECT_EQ(trace.stale_embedding_count, 1u);
    EXPECT_TRUE(trace.context_boundary_active);
    EXPECT_EQ(trace.reset_epoch_id, "boundary.9");
    EXPECT_EQ(trace.final_card_char_count, 6u);
    EXPECT_EQ(trace.top_similarity_score, 0.5);
    EXPECT_EQ(trace.selected_lexical_hits_count, 1u);
    // The selection holds only memory ids. The embedding id is found through the candidate with
    // the same id, here profile_fact:a.
    EXPECT_EQ(trace.selected_vector_candidate_ids, std::vector<std::string>{"embedding.a"});
    EXPECT_EQ(trace.selected_source_agents, std::vector<std::string>{"quarn"});
    EXPECT_EQ(trace.vector_index_status, "available");
    // Requested without candidates: every candidate is listed as not proposed.
    EXPECT_FALSE(trace.provider_compute_used);
    EXPECT_TRUE(trace.provider_compute_attempted);
    EXPECT_EQ(trace.provider_compute_fallback_reason, "provider_compute_not_run");
    EXPECT_TRUE(trace.selected_provider_compute_candidate_ids.empty());
    EXPECT_EQ(trace.rejected_provider_compute_candidate_ids,
              (std::vector<std::string>{"profile_fact:a", "profile_fact:b", "profile_fact:c", "profile_fact:d"}));

    // Candidates supplied without the request: listed as selected, none rejected.
    request.provider_compute_requested = false;
    request.provider_compute_candidates = std::vector<ProviderComputeCandidate>{{"profile_fact:c", 0.7, ""}};
    trace = build(request);
    EXPECT_TRUE(trace.provider_compute_used);
    EXPECT_FALSE(trace.provider_compute_attempted);
    EXPECT_EQ(trace.provider_compute_fallback_reason, "local_only");
    EXPECT_EQ(trace.selected_provider_compute_candidate_ids, std::vector<std::string>{"profile_fact:c"});
    EXPECT_TRUE(trace.rejected_provider_compute_candidate_ids.empty());
    // Requested with one candidate: the others are the rejected ones.
    request.provider_compute_requested = true;
    trace = build(request);
    // With c proposed, the rest of a to d remains, in the order of the run's candidates.
    EXPECT_EQ(trace.rejected_provider_compute_candidate_ids,
              (std::vector<std::string>{"profile_fact:a", "profile_fact:b", "profile_fact:d"}));
}

// A boundary holds back facts older than itself for one conversation. The design preference gets
// through all the same, while the current task is held back.
TEST_F(MemoryNodeContextStore, ABoundaryHidesOlderFactsButNotStableOnes) {
    capture("I like the neon green theme", "message.1");
    capture("my task is reviewing the docs.", "message.2");
    // The dates cover three cases: 2000 lies before the captured facts, 2999 after them, and the
    // latest of all belongs to another conversation. The newest boundary of the request's own
    // conversation has to win, which is boundary.new and not boundary.other.
    ASSERT_TRUE(in_session([](ActiveMemorySession& session) {
        return session.store.run(
            "INSERT INTO memory_node_context_boundaries (boundary_id, conversation_id, created_at) "
            "VALUES ('boundary.old', 'conversation.1', '2000-01-01T00:00:00.000Z'), "
            "('boundary.new', 'conversation.1', '2999-01-01T00:00:00.000Z'), "
            "('boundary.other', 'conversation.2', '2999-06-01T00:00:00.000Z')");
    }));
    const auto result = select(testing::context_request("pick a theme while reviewing the docs"));
    ASSERT_TRUE(result.trace);
    ASSERT_EQ(result.selection.selected.size(), 1u);
    EXPECT_EQ(result.selection.selected[0].key, "design_preference");
    ASSERT_EQ(result.selection.rejected.size(), 1u);
    EXPECT_EQ(result.selection.rejected[0].rejection_reason, "rejected_reset_suppressed");
    // The trace and the card both name the boundary that was applied, so a missing fact can be
    // followed back to it.
    EXPECT_EQ(result.trace->reset_epoch_id, "boundary.new");
    EXPECT_EQ(result.trace->reset_suppressed_candidates_count, 1u);
    EXPECT_NE(result.selection.card.find("neon green"), std::string::npos);
    EXPECT_EQ(result.selection.card.find("reviewing the docs"), std::string::npos);
    EXPECT_NE(result.selection.card.find("- reset epoch: boundary.new"), std::string::npos);

    // Without the boundary the task is relevant again.
    auto other = testing::context_request("pick a theme while reviewing the docs");
    // No boundary was written for conversation.3, so both facts are selected, although the request
    // text is the same.
    other.conversation_id = "conversation.3";
    EXPECT_EQ(select(other).selection.selected.size(), 2u);
}

TEST_F(MemoryNodeContextStore, SuppressionInOneMillisecondEndsSuppressedAndSurvivesARestart) {
    capture("my name is Ada", "message.1");
    // Suppress, restore and suppress again with one timestamp.
    for (const bool suppressed : {true, false, true})
        ASSERT_TRUE(in_session([&](ActiveMemorySession& session) {
            return append_profile_fact_suppression_event(
                session.store, ProfileFactSuppressionRequest{"preferred_name", suppressed, "not for prompts",
                                                             session.owner.principal_id, "quarn", std::nullopt,
                                                             "2026-05-23T10:11:12.345Z"});
        }));
    // The pattern matches the restore event as well, so 3 means that none of them was dropped as a
    // duplicate of another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_events WHERE event_type LIKE 'profile.fact.%suppressed'"), 3);

    // A new session over the same files: the fold is read from the event log again.
    ASSERT_TRUE(memory.sign_out());
    ASSERT_TRUE(memory.sign_in(42));
    // The question asks for the very fact that is suppressed, so its absence from the card comes
    // from the suppression and not from low relevance.
    auto request = testing::context_request("what is my name?");
    request.background_write_outcome = skipped_capture_outcome("duplicate_noop");
    const auto result = select(request);
    EXPECT_EQ(result.selection.card.find("Ada"), std::string::npos) << result.selection.card;
    ASSERT_EQ(result.selection.rejected.size(), 1u);
    EXPECT_EQ(result.selection.rejected[0].rejection_reason, "suppressed");
    ASSERT_TRUE(result.trace);
    EXPECT_EQ(result.trace->suppressed_vector_filtered_count, 1u);

    // The graph still lists the suppressed fact and flags it, while the user profile document
    // leaves it out. Suppression hides a fact from use but does not delete it.
    const auto graph = read_memory_node_graph(*memory.state).value();
    ASSERT_EQ(graph.nodes.size(), 1u);
    EXPECT_TRUE(graph.nodes[0].suppressed);
    EXPECT_EQ(graph.counts.suppressed_fact_count, 1u);
    EXPECT_TRUE(build_user_profile_document(*memory.state).value().facts.empty());
}

}  // namespace
}  // namespace orvel
