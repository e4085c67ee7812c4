/*
 * Feeds user turns to the profile fact capture through a fixture's memory session and checks what
 * ends up in the store. Three of the tests sign in as account 42 and then capture an access that
 * stays bound to that account, so the sign-in has to come first. The last test calls the functions
 * that take the account id as an argument. Results are read back by other routes, namely the
 * profile document, the node counts, the stored trace and plain SQL, so an outcome that reports
 * success without a matching write is noticed.
 */
#include <gtest/gtest.h>

#include "memory/session/captured_memory_services.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

TEST(TurnFactCaptureStore, ATurnBecomesAProfileFactOnce) {
    // The cases run in order against one store, since the second is a duplicate only because the
    // first was accepted.
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto captured = testing::capture_memory_access(memory.state).value();
    // The agent id is blank on purpose. The stored fact must still name quarn as its source
    // further down, so a blank id has to be replaced before the write.
    auto turn = [](std::string text, std::string message_id) {
        return TurnProfileFactInput{"  ", "conversation.one", std::move(message_id), "quarn.runtime.user_message",
                                    std::move(text), {}};
    };

    struct Case {
        std::string text;
        CaptureOutcomeStatus status;
        std::string_view reason;
    };
    const Case cases[] = {
        {"my name is Ada", CaptureOutcomeStatus::accepted, "explicit_preferred_name"},
        {"My name is ADA", CaptureOutcomeStatus::skipped, "duplicate_noop"},
        {"what is the weather like?", CaptureOutcomeStatus::skipped, "not_memory_worthy"},
    };
    int message = 0;
    for (const auto& c : cases) {
        // Every turn gets a new message id, message.1 to message.3. The second turn is therefore a
        // duplicate because of its fact, not because the same message was seen twice.
        const auto outcome = captured.capture_turn_profile_facts(turn(c.text, "message." + std::to_string(++message)));
        // Stops the test on an error, because the checks below read through the outcome.
        ASSERT_TRUE(outcome) << c.text << ": " << outcome.error();
        EXPECT_EQ(outcome->status, c.status) << c.text;
        EXPECT_EQ(outcome->reason, c.reason) << c.text;
    }

    const auto document = build_user_profile_document(*memory.state).value();
    ASSERT_EQ(document.facts.size(), 1u);
    EXPECT_EQ(document.facts[0].key, "preferred_name");
    // The duplicate said ADA, so the comparison ignores case and the first spelling stays in
    // place.
    EXPECT_EQ(document.facts[0].value, "Ada");
    EXPECT_EQ(document.facts[0].source, "quarn");

    // Signing in as 42 gives the account id account.42, which is the form the store is queried
    // with.
    const auto counts = read_memory_node_counts_for_account(*memory.state, "account.42").value();
    EXPECT_EQ(counts.node_count, 1u);
    EXPECT_EQ(counts.edge_count, 1u);
    // One update event and the two skipped decisions.
    EXPECT_EQ(counts.event_count, 3u);

    // After the account changes, the captured access writes nothing.
    ASSERT_TRUE(memory.sign_in(43));
    // The access still belongs to account 42 while 43 is active. The call must return an error,
    // not a skipped outcome, so that a caller can tell a refusal from a turn with nothing to keep.
    EXPECT_EQ(captured.capture_turn_profile_facts(turn("call me Grace", "message.9")).error(),
              "memory authorization denied: captured account does not match the active memory session");
    // Reads as account 43, which shows both that Grace was not written and that Ada from account
    // 42 does not leak into this profile.
    EXPECT_TRUE(build_user_profile_document(*memory.state).value().facts.empty());
}

TEST(TurnFactCaptureStore, ACapturedNameReachesTheNextTurnsCardWithOneTrace) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto captured = testing::capture_memory_access(memory.state).value();
    ASSERT_TRUE(captured.capture_turn_profile_facts(
        {"quarn", "conversation.one", "message.1", "quarn.runtime.user_message", "my name is Ada", {}}));

    MemoryNodeContextRequest request;
    request.agent_id = "quarn";
    request.agent_name = "Quarn";
    request.runtime_kind = "native";
    request.conversation_id = "conversation.one";
    request.current_request = "what is my name?";
    // Differs from the message that stated the name, so the card is built for a later turn. The
    // same request object is sent twice below, which is what makes the second read a repeat.
    request.source_message_id = "message.2";
    request.turn_created_at = "2026-05-23T10:11:12.345Z";

    const auto first = captured.read_memory_node_context(request);
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(first->selection.card.find("Ada"), std::string::npos) << first->selection.card;
    // The trace is optional, so its presence is checked before its fields are read.
    ASSERT_TRUE(first->trace);
    EXPECT_EQ(first->trace->selected_fact_keys, std::vector<std::string>{"preferred_name"});
    // 64 characters is the length of a SHA-256 digest written in hex.
    EXPECT_EQ(first->trace->card_hash.size(), 64u);

    // The same turn again stores nothing new; the stored trace is the first one.
    const auto second = captured.read_memory_node_context(request).value();
    EXPECT_EQ(second.trace->event_id, first->trace->event_id);
    EXPECT_EQ(second.trace->trace_id, first->trace->trace_id);
    const auto stored = read_memory_injection_trace(*memory.state).value();
    // The outer value() covers a failed read, while this check covers a successful read that found
    // no trace.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->event_id, first->trace->event_id);
    // One event comes from the capture and one from the first card. The repeated read would make
    // it three if it stored its own trace.
    EXPECT_EQ(read_memory_node_counts_for_account(*memory.state, "account.42").value().event_count, 2u);
}

// Covers recovery from a half-finished write: the fact record exists, but the edge and embedding
// that go with it are gone.
TEST(TurnFactCaptureStore, ADuplicateRestoresAMissingProjection) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto captured = testing::capture_memory_access(memory.state).value();
    // The text is fixed and only the message id varies, so every call after the first meets an
    // existing fact.
    auto capture = [&](std::string message_id) {
        return captured.capture_turn_profile_facts(
            {"quarn", "conversation.one", std::move(message_id), "quarn.runtime.user_message", "my name is Ada", {}});
    };
    // Runs a counting query inside the active session, because the store is reached through the
    // session object.
    auto rows = [&](const std::string& sql) {
        return with_active_memory_session(*memory.state, [&](ActiveMemorySession& session) {
                   return session.store.query_scalar<std::int64_t>(sql);
               })
            .value();
    };
    ASSERT_EQ(capture("message.1").value().status, CaptureOutcomeStatus::accepted);
    // As if the write had stopped after the record.
    ASSERT_TRUE(with_active_memory_session(*memory.state, [](ActiveMemorySession& session) -> Status {
        // Only the edges and embeddings are removed. The fact's node stays, so the next capture
        // takes the duplicate path and not the path for a new fact.
        TRY(session.store.run("DELETE FROM memory_node_edges"));
        return session.store.run("DELETE FROM memory_node_embeddings");
    }));
    const auto again = capture("message.2").value();
    // The outcome does not mention the repair. It reads like any other duplicate, and only the row
    // counts below show that the missing rows are back.
    EXPECT_EQ(again.reason, "duplicate_noop");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_node_edges WHERE to_node_id = 'profile_fact:preferred_name'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_node_embeddings WHERE source_node_id = 'profile_fact:preferred_name' "
                   "AND is_stale = 0"),
              1);
    // A projected fact is left as it is.
    const auto events = rows("SELECT COUNT(*) FROM memory_node_events");
    // Counts edges that were not updated after creation. An edge rewritten later would drop out,
    // so an equal count after the third capture points to an untouched edge.
    const auto edge_time = rows("SELECT COUNT(*) FROM memory_node_edges WHERE updated_at = created_at");
    EXPECT_EQ(capture("message.3").value().reason, "duplicate_noop");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_node_events"), events + 1);  // the skipped decision only
    EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_node_edges WHERE updated_at = created_at"), edge_time);
}

TEST(TurnFactCaptureStore, ExternalTextPassesTheGateFirst) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    // Plain small talk with no fact in it, from an agent other than quarn.
    const TurnProfileFactInput chatter{"helper", "conversation.ext", "message.1", "ignored", "hello there", {}};
    const auto outcome = capture_external_agent_profile_facts_for_account(*memory.state, "account.42", chatter);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, CaptureOutcomeStatus::skipped);
    // The reason differs from the not_memory_worthy given to the user's own turns, so it shows
    // which stage turned the text away.
    EXPECT_EQ(outcome->reason, "external_tier1b_gate_rejected");
    // The same chatter sent for another account gives an error instead of the gate's skip, so the
    // account mismatch takes precedence over the gate result.
    EXPECT_EQ(capture_external_agent_profile_facts_for_account(*memory.state, "account.7", chatter).error(),
              "memory authorization denied: captured account does not match the active memory session");
    // Proposals that trace back to no reviewed message are dropped without a trace.
    const auto proposed = capture_provider_proposed_facts_for_account(*memory.state, "account.42", {}, {});
    ASSERT_TRUE(proposed) << proposed.error();
    // Having nothing to store counts as success with an empty list, so callers need not treat it
    // as a failure.
    EXPECT_TRUE(proposed->empty());
}

}  // namespace
}  // namespace orvel
