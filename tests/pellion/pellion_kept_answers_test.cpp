/*
 * Feeds turn events into a PellionKeptAnswers with record and reads the turn back with take, to
 * pin down what is kept, for which account and for how long. An event names its account,
 * conversation and turn, and take answers with the phase, joined text, message, sequence number
 * and wholeness that the earlier events add up to. Both calls are given the time, so an answer can
 * be moved past its limit without sleeping. The limits on time, count and bytes come from the
 * tested header's constants, so the cases follow when those change.
 */
#include <gtest/gtest.h>

#include <string>

#include "pellion/turns/pellion_kept_answers.h"

namespace orvel {
namespace {

// An hour into the clock, so a time before it is still a time.
const auto kept_answers_start = PellionKeptAnswers::Clock::time_point{} + std::chrono::hours(1);

TEST(PellionKeptAnswers, KeepsARunningAnswerAndAnEndedOneForEveryPageThatCollectsIt) {
    PellionKeptAnswers kept;
    const auto at = kept_answers_start;
    // record returns the event's number within its turn, counted from 1, which take later reports
    // as seq.
    EXPECT_EQ(kept.record("account.1", "conv", "turn", "started", std::nullopt, std::nullopt, at), 1u);
    EXPECT_EQ(kept.record("account.1", "conv", "turn", "delta", "The newest instruc", std::nullopt, at), 2u);
    // No ending event has come yet, so the turn reads as running. Taking it does not use it up:
    // the next delta is added to this same text and the count goes on from 2.
    auto running = kept.take("account.1", "conv", "turn", at);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->phase, "running");
    EXPECT_EQ(running->text, "The newest instruc");
    EXPECT_EQ(running->seq, 2u);
    // Another account, or another conversation, gets nothing of it.
    EXPECT_FALSE(kept.take("account.2", "conv", "turn", at));
    EXPECT_FALSE(kept.take("account.1", "conv-2", "turn", at));

    // The pieces are joined with nothing between them, "instruc" and "tion" giving one word. With
    // started, two deltas and finished the sequence reaches 4.
    kept.record("account.1", "conv", "turn", "delta", "tion wins.", std::nullopt, at);
    kept.record("account.1", "conv", "turn", "finished", std::nullopt, std::nullopt, at);
    auto ended = kept.take("account.1", "conv", "turn", at);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->phase, "finished");
    EXPECT_EQ(ended->text, "The newest instruction wins.");
    EXPECT_TRUE(ended->is_whole);
    EXPECT_EQ(ended->seq, 4u);
    // Two pages that collect one finished turn both get it whole.
    auto again = kept.take("account.1", "conv", "turn", at + std::chrono::minutes(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->phase, "finished");
    EXPECT_EQ(again->text, "The newest instruction wins.");
    EXPECT_FALSE(kept.take("account.2", "conv", "turn", at));

    // A turn may begin with its error. The reason lands in message, apart from the answer's text.
    kept.record("account.1", "conv", "failed", "error", std::nullopt, "The model stopped.", at);
    auto failed = kept.take("account.1", "conv", "failed", at);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->phase, "error");
    EXPECT_EQ(failed->message, "The model stopped.");
}

TEST(PellionKeptAnswers, MemoryStaysBounded) {
    const auto at = kept_answers_start;
    struct Case {
        const char* what;
        std::chrono::minutes later;
        bool kept;
    };
    // An ended answer nobody took goes once its time is up; a running one stays however long it runs.
    for (auto [what, later, is_kept] : {Case{"just ended", std::chrono::minutes(0), true},
                                        Case{"ended a while ago", pellion_kept_answer_after_end - std::chrono::minutes(1), true},
                                        Case{"ended long ago", pellion_kept_answer_after_end, false}}) {
        // A fresh store for each case, so that every one starts from an answer that ended at the
        // same moment.
        PellionKeptAnswers kept;
        kept.record("account.1", "conv", "ended", "finished", std::nullopt, std::nullopt, at);
        kept.record("account.1", "conv", "running", "started", std::nullopt, std::nullopt, at);
        // The limit itself is already too late: one minute before it the answer is still finished,
        // exactly at it expired. An expired turn still gives a value, so the phase and not an
        // empty result tells the two apart.
        auto ended = kept.take("account.1", "conv", "ended", at + later);
        ASSERT_TRUE(ended) << what;
        EXPECT_EQ(ended->phase, is_kept ? "finished" : "expired") << what;
        EXPECT_TRUE(kept.take("account.1", "conv", "running", at + later + std::chrono::hours(5))) << what;
    }

    // Each account keeps so many answers; the oldest ended one makes room first, and another
    // account's are not touched.
    PellionKeptAnswers kept;
    kept.record("account.2", "conv", "theirs", "started", std::nullopt, std::nullopt, at);
    kept.record("account.1", "conv", "running", "started", std::nullopt, std::nullopt, at);
    // Counting starts at 1 because the running answer already fills one place. The account is then
    // exactly full, and "newest" is the one too many.
    for (std::size_t index = 1; index < pellion_kept_answers_per_account; ++index)
        kept.record("account.1", "conv", "ended-" + std::to_string(index), "finished", std::nullopt, std::nullopt, at);
    kept.record("account.1", "conv", "newest", "started", std::nullopt, std::nullopt, at);
    // A full account.1 plus the single answer of account.2.
    EXPECT_EQ(kept.size(), pellion_kept_answers_per_account + 1);
    // "running" was recorded before "ended-1" but is passed over because it has not ended. The
    // ended ones share one time, so the order of recording decides between them.
    EXPECT_EQ(kept.take("account.1", "conv", "ended-1", at)->phase, "evicted");
    EXPECT_EQ(kept.take("account.1", "conv", "ended-2", at)->phase, "finished");
    EXPECT_TRUE(kept.take("account.1", "conv", "running", at));
    EXPECT_TRUE(kept.take("account.1", "conv", "newest", at));
    EXPECT_TRUE(kept.take("account.2", "conv", "theirs", at));

    // An answer past the byte bound keeps its first part, cut on a character, and says it is not whole.
    PellionKeptAnswers long_one;
    // One byte is left below the bound. The next piece begins with a character of two bytes in
    // UTF-8, which would be split, so it is dropped whole. The later "b" would fit in that byte
    // but is not added either, as the text would then have a gap. The sequence still counts all
    // three events.
    long_one.record("account.1", "conv", "long", "delta", std::string(pellion_kept_answer_bytes - 1, 'a'), std::nullopt, at);
    long_one.record("account.1", "conv", "long", "delta", "\u00e9 and more", std::nullopt, at);
    long_one.record("account.1", "conv", "long", "delta", "b", std::nullopt, at);
    auto cut = long_one.take("account.1", "conv", "long", at);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text.size(), pellion_kept_answer_bytes - 1);
    EXPECT_FALSE(cut->is_whole);
    EXPECT_EQ(cut->seq, 3u);
}

TEST(PellionKeptAnswers, ATurnOfOneAccountIsNeverAnothersWhateverIdItWasGiven) {
    PellionKeptAnswers kept;
    const auto at = kept_answers_start;
    kept.record("account.1", "conv", "turn", "started", std::nullopt, std::nullopt, at);
    kept.record("account.1", "conv", "turn", "delta", "Mine.", std::nullopt, at);
    // Another account's turn under the same conversation and turn id is a turn of its own.
    EXPECT_EQ(kept.record("account.2", "conv", "turn", "started", std::nullopt, std::nullopt, at), 1u);
    EXPECT_EQ(kept.record("account.2", "conv", "turn", "delta", "Theirs.", std::nullopt, at), 2u);
    kept.record("account.2", "conv", "turn", "finished", std::nullopt, std::nullopt, at);
    // The other account's finish must not end this turn or touch its text.
    auto mine = kept.take("account.1", "conv", "turn", at);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->phase, "running");
    EXPECT_EQ(mine->text, "Mine.");
    EXPECT_EQ(mine->seq, 2u);
    auto theirs = kept.take("account.2", "conv", "turn", at);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->phase, "finished");
    EXPECT_EQ(theirs->text, "Theirs.");
}

TEST(PellionKeptAnswers, SaysWhatBecameOfATurnNoLongerKept) {
    const auto at = kept_answers_start;
    PellionKeptAnswers kept;
    kept.record("account.1", "conv", "old", "delta", "An answer", std::nullopt, at);
    kept.record("account.1", "conv", "old", "finished", std::nullopt, std::nullopt, at);
    // The phase outlives the text: a page learns that the answer expired, but gets none of it.
    auto expired = kept.take("account.1", "conv", "old", at + pellion_kept_answer_after_end);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->phase, "expired");
    EXPECT_EQ(expired->text, "");
    // Only to its own account; a turn never kept stays unknown.
    EXPECT_FALSE(kept.take("account.2", "conv", "old", at + pellion_kept_answer_after_end));
    EXPECT_FALSE(kept.take("account.1", "conv", "never", at + pellion_kept_answer_after_end));

    // With no ended answer left to make room, a running one has to go, and "first" is the oldest.
    kept.record("account.1", "conv", "first", "delta", "Room", std::nullopt, at);
    for (std::size_t index = 0; index < pellion_kept_answers_per_account; ++index)
        kept.record("account.1", "conv", "later-" + std::to_string(index), "started", std::nullopt, std::nullopt, at);
    auto evicted = kept.take("account.1", "conv", "first", at);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->phase, "evicted");
    EXPECT_EQ(evicted->text, "");

    // What is remembered of gone turns is bounded too.
    for (std::size_t index = 0; index < pellion_gone_answers_remembered + pellion_kept_answers_per_account; ++index)
        kept.record("account.1", "conv", "crowd-" + std::to_string(index), "started", std::nullopt, std::nullopt, at);
    // The loop pushes out more turns after "first" than are remembered, so its trace is gone and
    // it reads like a turn never kept.
    EXPECT_FALSE(kept.take("account.1", "conv", "first", at));
    // The size counts kept answers, not the remembered traces of gone ones.
    EXPECT_EQ(kept.size(), pellion_kept_answers_per_account);
}

}  // namespace
}  // namespace orvel
