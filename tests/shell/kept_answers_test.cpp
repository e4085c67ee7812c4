#include "platform/shell/kept_answers.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::platform {
namespace {

using Seen = KeptAnswers::Seen;
using namespace std::chrono_literals;

const KeptAnswers::Clock::time_point start{};

TEST(KeptAnswers, RunsANumberOnceAndAnswersItAgainFromWhatItKept) {
    KeptAnswers book;
    EXPECT_EQ(book.take("page-1", 1, start).seen, Seen::new_call);
    EXPECT_EQ(book.take("page-1", 1, start).seen, Seen::running);
    // The same number of another page is another call.
    EXPECT_EQ(book.take("page-2", 1, start).seen, Seen::new_call);
    book.answer("page-1", 1, R"({"ok":true,"value":1})", 7, start);
    auto again = book.take("page-1", 1, start + 1s);
    EXPECT_EQ(again.seen, Seen::answered);
    EXPECT_EQ(again.envelope, R"({"ok":true,"value":1})");
    EXPECT_EQ(again.events_sent, 7u);
    // An answer to a call this book never took is not kept.
    book.answer("page-3", 4, "{}", 0, start);
    EXPECT_EQ(book.take("page-3", 4, start).seen, Seen::new_call);
}

// The request that brought a call gets its answer only while nothing sent it to the stream.
TEST(KeptAnswers, SendsAnAnswerOnTheStreamOnceTheCallWasAskedAgainOrLetGo) {
    struct Case {
        const char* name;
        bool asked_again;
        bool let_go;
        bool on_stream;
    };
    const Case cases[] = {
        {"answered while its request waits", false, false, false},
        {"asked again while it ran", true, false, true},
        {"its request let go", false, true, true},
    };
    for (const auto& c : cases) {
        KeptAnswers book;
        book.take("page", 1, start);
        if (c.asked_again) {
            EXPECT_EQ(book.take("page", 1, start).seen, Seen::running) << c.name;
        }
        if (c.let_go) {
            EXPECT_TRUE(book.send_on_stream("page", 1)) << c.name;
        }
        EXPECT_EQ(book.answer("page", 1, "{}", 0, start), c.on_stream) << c.name;
        // Answered, it is no longer running: nothing is sent on the stream for it again.
        EXPECT_FALSE(book.send_on_stream("page", 1)) << c.name;
    }
}

TEST(KeptAnswers, LetsAnswersGoOnceSettledOrPastItsBoundsButRemembersTheirNumbers) {
    struct Case {
        const char* name;
        KeptAnswers::Limits limits;
        KeptAnswers::Clock::duration asked_after;
        bool settled;
        Seen second;  // of call 1, once call 2 was answered too
    };
    const Case cases[] = {
        {"within its bounds", {}, 1s, false, Seen::answered},
        {"settled by the page", {}, 1s, true, Seen::forgotten},
        {"kept too long", {.keep_for = 10s}, 11s, false, Seen::forgotten},
        {"past the count", {.most_answers = 1}, 1s, false, Seen::forgotten},
        {"past the size", {.most_bytes = 12}, 1s, false, Seen::forgotten},
        // The number goes too: asked again, the call would run afresh.
        {"past the numbers remembered", {.most_answers = 1, .most_numbers = 0}, 1s, false, Seen::new_call},
    };
    for (const auto& c : cases) {
        KeptAnswers book(c.limits);
        book.take("page", 1, start);
        book.take("page", 2, start);
        book.answer("page", 1, "ten bytes.", 0, start);
        book.answer("page", 2, "ten bytes.", 0, start);
        if (c.settled) book.settled_below("page", 2);
        EXPECT_EQ(book.take("page", 1, start + c.asked_after).seen, c.second) << c.name;
    }
}

TEST(KeptAnswers, KeepsACallStillRunningPastTheSettledMarkUntilItAnswers) {
    KeptAnswers book;
    book.take("page", 1, start);
    book.take("page", 2, start);
    book.settled_below("page", 3);
    EXPECT_EQ(book.take("page", 1, start).seen, Seen::running);
    // Settled before it answered: nothing of it is kept.
    book.answer("page", 1, "answer", 0, start);
    EXPECT_EQ(book.kept_answers_for_testing(), 0u);
    EXPECT_EQ(book.take("page", 1, start).seen, Seen::forgotten);
    book.answer("page", 2, "answer", 0, start);
    EXPECT_EQ(book.kept_answers_for_testing(), 0u);
    EXPECT_EQ(book.kept_bytes_for_testing(), 0u);
    EXPECT_EQ(book.remembered_numbers_for_testing(), 0u);
    // With none of its calls left the page's mark still holds.
    EXPECT_EQ(book.take("page", 2, start).seen, Seen::forgotten);
}

}  // namespace
}  // namespace orvel::platform
