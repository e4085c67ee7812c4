/*
 * Keeps a small state machine per page and call number: take() records a new number as running,
 * answer() stores its envelope, and prune() later reduces it to a bare forgotten number. The map
 * of pages holds the truth, while the two queues only give the order of age and may name calls
 * that have since moved on, so their entries are checked against the map before use. The three
 * counters must follow the state changes, since the count and size limits are judged by them.
 */
#include "platform/shell/kept_answers.h"

namespace orvel::platform {

namespace {
// Reaching this triggers a sweep and is no hard cap: pages that still hold calls survive it, so
// the map can grow past it.
constexpr std::size_t kMostPages = 1024;
}

KeptAnswers::Found KeptAnswers::take(std::string_view page, std::uint64_t call, Clock::time_point now) {
    // Pruning comes first so that an answer past its time is not handed out.
    prune(now);
    auto known = pages_.find(page);
    if (known == pages_.end()) {
        // A page with no call kept is remembered for its settled mark, while pages are few.
        if (pages_.size() >= kMostPages) std::erase_if(pages_, [](const auto& entry) { return entry.second.calls.empty(); });
        known = pages_.emplace(std::string(page), Page{}).first;
    }
    auto& calls = known->second.calls;
    auto found = calls.find(call);
    if (found == calls.end()) {
        // A number the page already settled was answered and let go here.
        if (call < known->second.settled_below) return {Seen::forgotten, {}, 0};
        calls.emplace(call, Call{});
        return {Seen::new_call, {}, 0};
    }
    switch (found->second.state) {
        case State::running:
            found->second.on_stream = true;
            return {Seen::running, {}, 0};
        case State::answered: return {Seen::answered, found->second.envelope, found->second.events_sent};
        case State::forgotten: break;
    }
    return {Seen::forgotten, {}, 0};
}

bool KeptAnswers::send_on_stream(std::string_view page, std::uint64_t call) {
    auto* kept = find({std::string(page), call});
    if (!kept || kept->state != State::running) return false;
    kept->on_stream = true;
    return true;
}

bool KeptAnswers::answer(std::string_view page, std::uint64_t call, std::string envelope, std::uint64_t events_sent,
                         Clock::time_point now) {
    Key key{std::string(page), call};
    auto* kept = find(key);
    if (!kept || kept->state != State::running) return false;
    // Copied out now, because erase() or prune() below may remove the call that kept points to.
    const bool on_stream = kept->on_stream;
    if (call < pages_.find(page)->second.settled_below) {
        erase(key);
        return on_stream;
    }
    bytes_ += envelope.size();
    ++answers_;
    kept->state = State::answered;
    kept->envelope = std::move(envelope);
    kept->events_sent = events_sent;
    answered_order_.emplace_back(std::move(key), now);
    // The new answer is held to the limits too: one larger than most_bytes is forgotten right
    // here.
    prune(now);
    return on_stream;
}

void KeptAnswers::settled_below(std::string_view page, std::uint64_t call) {
    auto known = pages_.find(page);
    // The mark only rises, so a late report of a lower number changes nothing.
    if (known == pages_.end() || call <= known->second.settled_below) return;
    known->second.settled_below = call;
    auto& calls = known->second.calls;
    // The map is ordered by number, so the loop can stop at the mark. With 1 answered, 2 running
    // and 3 answered, a mark of 4 removes 1 and 3 here, and answer() removes 2 later.
    for (auto it = calls.begin(); it != calls.end() && it->first < call;) {
        // A call still running is let go once it answers.
        if (it->second.state == State::running) {
            ++it;
            continue;
        }
        // forget_answer() adds the number to numbers_ and the next line takes it off again, so an
        // answered call leaves that count unchanged.
        if (it->second.state == State::answered) forget_answer(it->second);
        if (it->second.state == State::forgotten) --numbers_;
        it = calls.erase(it);
    }
}

KeptAnswers::Call* KeptAnswers::find(const Key& key) {
    auto known = pages_.find(key.first);
    if (known == pages_.end()) return nullptr;
    auto found = known->second.calls.find(key.second);
    return found == known->second.calls.end() ? nullptr : &found->second;
}

// Only for an answered call: in another state the unsigned counters would go wrong. The size is
// subtracted before the envelope is emptied.
void KeptAnswers::forget_answer(Call& call) {
    bytes_ -= call.envelope.size();
    --answers_;
    call.envelope = std::string();
    call.state = State::forgotten;
    ++numbers_;
}

void KeptAnswers::erase(const Key& key) {
    auto known = pages_.find(key.first);
    if (known == pages_.end()) return;
    auto found = known->second.calls.find(key.second);
    if (found == known->second.calls.end()) return;
    if (found->second.state == State::answered) forget_answer(found->second);
    if (found->second.state == State::forgotten) --numbers_;
    known->second.calls.erase(found);
}

void KeptAnswers::prune(Clock::time_point now) {
    while (!answered_order_.empty()) {
        auto& [key, at] = answered_order_.front();
        auto* kept = find(key);
        if (!kept || kept->state != State::answered) {
            answered_order_.pop_front();
            continue;
        }
        const bool over = answers_ > limits_.most_answers || bytes_ > limits_.most_bytes || now - at > limits_.keep_for;
        // Entries stand in the order of answering, so the first one within the limits ends the
        // pass. With the default count of 512, a 513th answer pushes out just the oldest.
        if (!over) break;
        forget_answer(*kept);
        // The key is a reference into the front entry, so it is copied before the pop.
        forgotten_order_.push_back(key);
        answered_order_.pop_front();
    }
    // Numbers a page settled after their answers went leave stale entries behind.
    if (forgotten_order_.size() > 2 * limits_.most_numbers + 64)
        std::erase_if(forgotten_order_, [this](const Key& key) {
            auto* kept = find(key);
            return !kept || kept->state != State::forgotten;
        });
    while (numbers_ > limits_.most_numbers && !forgotten_order_.empty()) {
        auto key = std::move(forgotten_order_.front());
        forgotten_order_.pop_front();
        if (auto* kept = find(key); kept && kept->state == State::forgotten) erase(key);
    }
}

}  // namespace orvel::platform
