#include <gtest/gtest.h>

#include "memory/session/captured_memory_services.h"
#include "memory/session/identity_documents.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

TEST(TurnFactCaptureStore, ATurnBecomesAProfileFactOnce) {
    testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto captured = capture_memory_access(memory.state).value();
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
        const auto outcome = captured.capture_turn_profile_facts(turn(c.text, "message." + std::to_string(++message)));
        ASSERT_TRUE(outcome) << c.text << ": " << outcome.error();
        EXPECT_EQ(outcome->status, c.status) << c.text;
        EXPECT_EQ(outcome->reason, c.reason) << c.text;
    }

    const auto document = build_user_profile_document(*memory.state).value();
    ASSERT_EQ(document.facts.size(), 1u);
    EXPECT_EQ(document.facts[0].key, "preferred_name");
    EXPECT_EQ(document.facts[0].value, "Ada");
    EXPECT_EQ(document.facts[0].source, "quarn");

    const auto counts = read_memory_node_counts_for_account(*memory.state, "account.42").value();
    EXPECT_EQ(counts.node_count, 1u);
    EXPECT_EQ(counts.edge_count, 1u);
    // One update event and the two skipped decisions.
    EXPECT_EQ(counts.event_count, 3u);

    // After the account changes, the captured access writes nothing.
    ASSERT_TRUE(memory.sign_in(43));
    EXPECT_EQ(captured.capture_turn_profile_facts(turn("call me Grace", "message.9")).error(),
              "memory authorization denied: captured account does not match the active memory session");
    EXPECT_TRUE(build_user_profile_document(*memory.state).value().facts.empty());
}

}  // namespace
}  // namespace orvel
