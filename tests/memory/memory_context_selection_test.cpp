/*
 * Runs the fact selection on records held in memory, with no database. SelectionFixture keeps the
 * records, suppressed keys, vectors and boundary that a store would supply, and its select() hands
 * them to select_memory_context together with a request. The cases change one of these or the
 * request and then look at the candidate pool, the selected and rejected decisions and the card.
 * Together they fix the order of the work: filter and cut to a pool, decide on each candidate, cut
 * to the limit, render.
 */
#include "memory/node/memory_context_selection.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "memory_node_fixture.h"

namespace orvel {
namespace {

// The inputs carry pointers to these members, so a change between two select() calls takes effect
// in the next one, and the fixture must outlive the call.
struct SelectionFixture {
    std::vector<MemoryRecord> records;
    SuppressedFactKeys suppressed;
    LexicalEmbeddingIndex index;
    std::optional<ContextBoundary> boundary;
    // Midnight on 1 May 2026. The turn time falls back to this clock when the request's own time
    // cannot be parsed.
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};

    MemoryContextSelectionRun select(const MemoryNodeContextRequest& request) const {
        return select_memory_context(request, {&records, &suppressed, boundary, &index}, clock);
    }
};

// Larger numbers are older: 0 gives 10:00 and 60 gives 09:00. Loops that pass a rising number thus
// fill the records newest first.
std::string nth_time(int minutes_before) {
    const auto at = parse_rfc3339("2026-05-01T10:00:00Z").value() - std::chrono::minutes(minutes_before);
    return format_rfc3339_utc_millis(at);
}

TEST(MemoryContextSelection, Limits) {
    // The pool is four times max_facts, held between 12 and 48: 3 gives 12, 8 gives 32, and 100
    // stops at 48. The fact limit is max_facts held between 1 and 12, so zero still allows one
    // fact.
    EXPECT_EQ(context_candidate_pool_size(0), 12u);
    EXPECT_EQ(context_candidate_pool_size(3), 12u);
    EXPECT_EQ(context_candidate_pool_size(8), 32u);
    EXPECT_EQ(context_candidate_pool_size(100), 48u);
    EXPECT_EQ(context_fact_limit(0), 1u);
    EXPECT_EQ(context_fact_limit(100), 12u);
    EXPECT_EQ(context_card_character_limit(0), 1u);
    EXPECT_EQ(context_card_character_limit(5000), 1600u);
    EXPECT_EQ(context_card_character_limit(1200), 1200u);
    // Either side of each bend.
    struct Case {
        std::size_t max_facts, pool, limit;
    };
    // The pool leaves its floor at 4, where 4 x 4 = 16, and reaches its ceiling at 12, where 12 x
    // 4 = 48. For 13 the product would be 52 and is cut.
    const Case cases[] = {{1, 12, 1}, {4, 16, 4}, {11, 44, 11}, {12, 48, 12}, {13, 48, 12}};
    for (const auto& c : cases) {
        EXPECT_EQ(context_candidate_pool_size(c.max_facts), c.pool) << c.max_facts;
        EXPECT_EQ(context_fact_limit(c.max_facts), c.limit) << c.max_facts;
    }
    EXPECT_EQ(context_card_character_limit(1), 1u);
    EXPECT_EQ(context_card_character_limit(1600), 1600u);
    EXPECT_EQ(context_card_character_limit(1601), 1600u);
}

TEST(MemoryContextSelection, ThePoolAndTheFinalSelectionFollowMaxFacts) {
    SelectionFixture fixture;
    // Sixty records are more than the largest pool of 48, so the cut is reached for every
    // max_facts in the table.
    for (int i = 0; i < 60; ++i)
        fixture.records.push_back(
            testing::profile_fact_record("kitten_note_" + std::to_string(i), "kittens are great", nth_time(i)));
    struct Case {
        std::size_t max_facts, candidates, selected;
    };
    const Case cases[] = {{0, 12, 1}, {3, 12, 3}, {4, 16, 4}, {12, 48, 12}, {100, 48, 12}};
    for (const auto& c : cases) {
        auto request = testing::context_request("tell me about kittens");
        request.max_facts = c.max_facts;
        const auto run = fixture.select(request);
        EXPECT_EQ(run.candidates.size(), c.candidates) << c.max_facts;
        EXPECT_EQ(run.selection.selected.size(), c.selected) << c.max_facts;
        // Each candidate in the pool ends up either selected or rejected. Records outside the pool
        // are not reported: with max_facts 100, 48 of the 60 are accounted for.
        EXPECT_EQ(run.selection.rejected.size(), c.candidates - c.selected) << c.max_facts;
        // The newest facts are kept; a short card lists exactly them (a long one is cut).
        if (!run.selection.selected.empty()) { EXPECT_EQ(run.selection.selected[0].key, "kitten_note_0"); }
        if (c.selected > 4) continue;
        std::size_t lines = 0;
        // The key kitten_note_0 is shown as "Kitten Note 0", so this prefix finds the fact lines
        // whatever their number.
        for (auto at = run.selection.card.find("\n- Kitten Note"); at != std::string::npos;
             at = run.selection.card.find("\n- Kitten Note", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.selected) << c.max_facts;
    }
}

TEST(MemoryContextSelection, IdentityQuestions) {
    // Letter case, punctuation and the hyphen in "preferred-name" must not hide the question.
    for (const auto text : {"Who am I?", "what's my name", "WHAT IS MY NAME!!", "use my preferred-name"})
        EXPECT_TRUE(is_identity_question(text)) << text;
    EXPECT_FALSE(is_identity_question("who are you"));
}

TEST(MemoryContextSelection, NameTurnCarriesTheNameIntoTheCard) {
    SelectionFixture fixture;
    fixture.records = {testing::profile_fact_record("preferred_name", "Ada")};
    const auto run = fixture.select(testing::context_request("what is my name?"));
    ASSERT_EQ(run.selection.selected.size(), 1u);
    EXPECT_EQ(run.selection.outcome, "selected_orvel_node_context");
    EXPECT_NE(run.selection.card.find("- Preferred name: Ada"), std::string::npos);
    // The name could come from the ordinary fact line alone, so the pinned heading is checked
    // separately.
    EXPECT_NE(run.selection.card.find("Pinned profile identity"), std::string::npos);
    EXPECT_TRUE(run.identity_question);
}

TEST(MemoryContextSelection, PinnedIdentityComesFirstAndSurvivesTheLimit) {
    SelectionFixture fixture;
    // The name is older than the boundary set below, so the case also shows that a boundary does
    // not keep a pinned identity fact out.
    auto name = testing::profile_fact_record("preferred_name", "Ada", "2026-01-01T00:00:00.000Z", "pellion");
    name.data["reason"] = "explicit_preferred_name";
    fixture.records = {testing::profile_fact_record("communication_style", "Prefers concise answers."), name};
    fixture.boundary = ContextBoundary{"boundary.1", "2026-04-01T00:00:00.000Z"};

    auto request = testing::context_request("hello");
    auto plain = fixture.select(request);
    ASSERT_EQ(plain.selection.selected.size(), 2u);
    EXPECT_EQ(plain.selection.selected[0].key, "communication_style");  // higher score first

    request.current_request = "Who am I?";
    // With a single place, order decides. The name loses to the other fact on score in the plain
    // turn, so it can win here only by being pinned.
    request.max_facts = 1;
    auto asked = fixture.select(request);
    ASSERT_EQ(asked.selection.selected.size(), 1u);
    EXPECT_EQ(asked.selection.selected[0].key, "preferred_name");
    EXPECT_EQ(asked.selection.selected[0].reason, "explicit_preferred_name");
    ASSERT_EQ(asked.selection.rejected.size(), 1u);
    // The other fact was good enough to be selected and only ran out of room, which this reason
    // must say.
    EXPECT_EQ(asked.selection.rejected[0].reason, "selection_limit");

    // Not user-stated: never pinned, and refused as out of scope.
    fixture.records[1].data["provenance"] = "agent_generated";
    asked = fixture.select(request);
    // Without the pin, the one place goes back to the ordinary fact.
    ASSERT_EQ(asked.selection.selected.size(), 1u);
    EXPECT_EQ(asked.selection.selected[0].key, "communication_style");
    EXPECT_EQ(asked.selection.rejected[0].reason, "scope_excluded");
}

TEST(MemoryContextSelection, NineRelevantFactsWithEightAllowed) {
    SelectionFixture fixture;
    for (int i = 0; i < 9; ++i)
        fixture.records.push_back(
            testing::profile_fact_record("kitten_note_" + std::to_string(i), "kittens are great", nth_time(i * 60)));
    const auto run = fixture.select(testing::context_request("tell me about kittens"));
    ASSERT_EQ(run.selection.selected.size(), 8u);
    ASSERT_EQ(run.selection.rejected.size(), 1u);
    EXPECT_EQ(run.selection.rejected[0].memory_id, "profile_fact:kitten_note_8");  // the oldest scores lowest
    EXPECT_EQ(run.selection.rejected[0].reason, "selection_limit");
    EXPECT_EQ(run.selection.rejected[0].rejection_reason, "selection_limit");
    // Equal neighbours pass this check too; only a score that rises along the list fails it.
    EXPECT_TRUE(std::ranges::is_sorted(run.selection.selected, std::greater<>{}, &ContextFactDecision::score));

    auto one = testing::context_request("tell me about kittens");
    one.max_facts = 0;
    EXPECT_EQ(fixture.select(one).selection.selected.size(), 1u);
}

TEST(MemoryContextSelection, PoolTakesOnlyLiveStandardProfileFacts) {
    SelectionFixture fixture;
    for (int i = 0; i < 20; ++i)
        fixture.records.push_back(
            testing::profile_fact_record("note_" + std::to_string(i), "kittens are great", nth_time(i)));
    // These are the three newest records, each ruled out in its own way, so a missed filter would
    // show at the front of the pool.
    fixture.records[0].field_classification = MemoryFieldClassification::sensitive;
    fixture.records[1].assertion_state = MemoryAssertionState::suppressed;
    fixture.records[2].data["type"] = "note";
    auto request = testing::context_request("kittens");
    // Gives the smallest pool, 3 x 4 = 12.
    request.max_facts = 3;
    const auto run = fixture.select(request);
    // Filtering has to come before the cut. If the twelve newest were taken first, nine would
    // remain; instead the pool is filled up and runs from note_3 to note_14.
    ASSERT_EQ(run.candidates.size(), 12u);
    EXPECT_EQ(run.candidates.front().record.memory_id, "profile_fact:note_3");
    EXPECT_EQ(run.candidates.back().record.memory_id, "profile_fact:note_14");
}

TEST(MemoryContextSelection, EqualTimesKeepStoreOrder) {
    SelectionFixture fixture;
    // Both records have the same time and are listed against alphabetical order, so a sort that
    // used the key to break ties would fail.
    fixture.records = {testing::profile_fact_record("b_note", "kittens"), testing::profile_fact_record("a_note", "kittens")};
    const auto run = fixture.select(testing::context_request("kittens"));
    ASSERT_EQ(run.candidates.size(), 2u);
    EXPECT_EQ(run.candidates[0].key, "b_note");
}

TEST(MemoryContextSelection, EmptyCardAndCardLimits) {
    SelectionFixture fixture;
    fixture.records = {testing::profile_fact_record("design_preference", "Prefers dark themes")};
    auto request = testing::context_request("what about lunch");
    auto run = fixture.select(request);
    EXPECT_EQ(run.selection.card, "");
    EXPECT_EQ(run.selection.outcome, "no_relevant_orvel_node_context");
    // An empty card still reports what was considered: the fact is rejected, not forgotten.
    EXPECT_EQ(run.selection.rejected.size(), 1u);

    request.current_request = "pick a theme";
    request.max_card_chars = 0;
    run = fixture.select(request);
    // A limit of 0 is raised to 1, which leaves the first letter of the heading. The card is not
    // empty, so the outcome still counts as selected.
    EXPECT_EQ(run.selection.card, "O");
    EXPECT_EQ(run.selection.outcome, "selected_orvel_node_context");
    request.max_card_chars = 5000;
    run = fixture.select(request);
    // The request asks for 5000 characters, but the upper bound of 1600 holds.
    EXPECT_LE(run.selection.card.size(), 1600u);
    EXPECT_EQ(run.selection.card.substr(0, 18), "ORVEL Node Context");

    // A card without facts still counts as context (a status note).
    request.current_request = "what about lunch";
    request.background_write_outcome = blocked_capture_outcome("secret_or_credential");
    run = fixture.select(request);
    EXPECT_TRUE(run.selection.selected.empty());
    // The outcome follows from the card having text, not from the number of selected facts.
    EXPECT_EQ(run.selection.outcome, "selected_orvel_node_context");
}

TEST(MemoryContextSelection, SuppressedKeysNeverReachTheCard) {
    SelectionFixture fixture;
    fixture.records = {testing::profile_fact_record("preferred_name", "Ada")};
    // Suppression has to beat the pin: the question is about identity and this fact would
    // otherwise go first.
    fixture.suppressed = {"preferred_name"};
    const auto run = fixture.select(testing::context_request("Who am I?"));
    EXPECT_TRUE(run.selection.selected.empty());
    EXPECT_EQ(run.selection.card.find("Ada"), std::string::npos);
    EXPECT_EQ(run.selection.rejected[0].reason, "suppressed");
}

TEST(MemoryContextSelection, VectorHitsFromTheIndex) {
    SelectionFixture fixture;
    fixture.records = {testing::profile_fact_record("pet_note", "my cat loves salmon treats")};
    // The index is keyed by the record's full memory id, prefix included; an entry under the bare
    // key would not belong to this record.
    fixture.index["profile_fact:pet_note"] = {"embedding.1",
                                              build_local_lexical_vector("my cat loves salmon treats")};
    const auto run = fixture.select(testing::context_request("salmon for the cat"));
    EXPECT_TRUE(run.request_vector_present);
    ASSERT_EQ(run.selection.selected.size(), 1u);
    EXPECT_EQ(run.candidates[0].embedding_id, "embedding.1");
    // Checks that the vector itself counts as a hit, because shared words such as "salmon" and
    // "cat" might get the fact selected without it.
    EXPECT_GE(run.candidates[0].similarity, lexical_vector_hit_threshold);
}

TEST(MemoryContextSelection, BadTurnTimeUsesTheClock) {
    SelectionFixture fixture;
    auto request = testing::context_request("hello");
    // Text that is no timestamp must not fail the turn; the expected time is the fixture's clock.
    request.turn_created_at = "yesterday";
    EXPECT_EQ(fixture.select(request).turn_time, std::chrono::sys_days{std::chrono::year{2026} / 5 / 1});
}

}  // namespace
}  // namespace orvel
