#pragma once
// The answers of a page's numbered calls, kept by the browser shell so that a page whose event
// stream dropped while a call ran still gets the answer: the page asks again under the same
// number, and a number this book has is answered from it, or joins the run still going, and is
// never run twice. A page is known by the name of its stream, random to each load of it.
//
// Bounded: an answer is kept until the page says it has it (every call below a number settled),
// for `keep_for` at most, and within a count and a size over all pages; past those only the
// number is remembered, so a page asking for it again hears that the answer is gone rather
// than having the call run again. Not thread-safe: the shell holds its lock around it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::platform {

// What a page asking again for a call whose answer is no longer kept hears; the page's own
// words for a call cut off, so its screens treat both alike.
inline constexpr std::string_view kLostAnswerText =
    "ORVEL OS browser shell lost this call's answer when its connection closed; try again.";

// How the page refuses a call that reached no app to answer it, when the app may have had it.
inline constexpr std::string_view kStoppedBeforeAnswerText =
    "ORVEL OS stopped before it answered: start it again, then check whether this was done before trying once more.";

class KeptAnswers {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t most_answers = 512;
        std::size_t most_bytes = 64 * 1024 * 1024;
        // Numbers remembered after their answers went, over all pages.
        std::size_t most_numbers = 16384;
        Clock::duration keep_for = std::chrono::minutes(5);
    };

    enum class Seen { new_call, running, answered, forgotten };
    struct Found {
        Seen seen = Seen::new_call;
        std::string envelope;           // when answered
        std::uint64_t events_sent = 0;  // when answered: the events pushed before the answer
    };

    KeptAnswers() = default;
    explicit KeptAnswers(Limits limits) : limits_(limits) {}

    // What the book has of the page's call; a call it has not seen is recorded as running. A
    // running call asked for again has its answer sent on the page's stream from then on: the
    // page waits for it there, whatever became of the request that brought it.
    Found take(std::string_view page, std::uint64_t call, Clock::time_point now);
    // The request that brought a running call no longer waits for its answer (it was answered
    // to come on the stream, or its connection went): the answer goes to the page's stream.
    // False when the call is not running here.
    bool send_on_stream(std::string_view page, std::uint64_t call);
    // The answer of a call taken here, kept unless the page said it has it already. True when
    // it goes on the page's stream, false when on the request that brought the call.
    bool answer(std::string_view page, std::uint64_t call, std::string envelope, std::uint64_t events_sent,
                Clock::time_point now);
    // The page has every answer of a call numbered below `call`, or no longer waits for it.
    void settled_below(std::string_view page, std::uint64_t call);

    std::size_t kept_answers_for_testing() const { return answers_; }
    std::size_t kept_bytes_for_testing() const { return bytes_; }
    std::size_t remembered_numbers_for_testing() const { return numbers_; }

private:
    enum class State { running, answered, forgotten };
    struct Call {
        State state = State::running;
        bool on_stream = false;
        std::string envelope;
        std::uint64_t events_sent = 0;
    };
    struct Page {
        std::map<std::uint64_t, Call> calls;
        std::uint64_t settled_below = 0;
    };
    using Key = std::pair<std::string, std::uint64_t>;

    Call* find(const Key& key);
    void forget_answer(Call& call);
    void erase(const Key& key);
    void prune(Clock::time_point now);

    Limits limits_;
    std::map<std::string, Page, std::less<>> pages_;
    // Oldest first; an entry whose call has moved on since is skipped when it comes up.
    std::deque<std::pair<Key, Clock::time_point>> answered_order_;
    std::deque<Key> forgotten_order_;
    std::size_t answers_ = 0;
    std::size_t bytes_ = 0;
    std::size_t numbers_ = 0;
};

}  // namespace orvel::platform
