#include "ombrel/ledger/continuity_batch_pause.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace orvel {

namespace {

// A save or an append asked during a paused export waits about this long at most.
constexpr std::chrono::microseconds kPausedBatchHold{2000};
// The longest a database busy handler sleeps between two tries: a writer that
// began waiting during a batch tries again within a gap this long.
constexpr std::chrono::milliseconds kLongestGap{100};

thread_local ContinuityBatchPauseScope* current_pause = nullptr;
// When the batch now running began to hold the database, where it said so.
thread_local std::optional<std::chrono::steady_clock::time_point> holding_since;

// Never destroyed: an export thread left running at exit may still read it.
std::mutex& gap_observer_mutex = *new std::mutex;
std::function<void()>& gap_observer = *new std::function<void()>;

void observe_gap() {
    std::function<void()> observer;
    {
        std::lock_guard lock(gap_observer_mutex);
        observer = gap_observer;
    }
    if (observer) observer();
}

}  // namespace

ContinuityBatchPauseScope::ContinuityBatchPauseScope(ContinuityBatchHandOver hand_over)
    : hand_over_(std::move(hand_over)), resumed_(std::chrono::steady_clock::now()), previous_(current_pause) {
    current_pause = this;
}

ContinuityBatchPauseScope::ContinuityBatchPauseScope(std::function<Status()> retake)
    : ContinuityBatchPauseScope(ContinuityBatchHandOver{.release = nullptr, .retake = std::move(retake)}) {}

ContinuityBatchPauseScope::~ContinuityBatchPauseScope() { current_pause = previous_; }

Status ContinuityBatchPauseScope::pause() {
    // The batch's whole length, waits and preemptions included: on a busy
    // processor a batch of the same size holds the database longer.
    const auto began = holding_since && *holding_since > resumed_ ? *holding_since : resumed_;
    const auto held = std::chrono::steady_clock::now() - began;
    const bool has_written = !hand_over_.has_written || hand_over_.has_written();
    if (hand_over_.release) hand_over_.release();
    observe_gap();
    // Without a gap the next batch would begin at once: a writer whose busy
    // handler sleeps between tries would keep finding the database taken.
    if (has_written) std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(held, kLongestGap));
    auto retaken = hand_over_.retake ? hand_over_.retake() : Status{};
    resumed_ = std::chrono::steady_clock::now();
    return retaken;
}

Status pause_between_continuity_batches() {
    if (!current_pause) return {};
    return current_pause->pause();
}

bool has_continuity_batch_pause() { return current_pause != nullptr; }

void set_continuity_batch_gap_observer_for_testing(std::function<void()> observer) {
    std::lock_guard lock(gap_observer_mutex);
    gap_observer = std::move(observer);
}

ContinuityBatchSizer::ContinuityBatchSizer(std::size_t most)
    : most_(std::max<std::size_t>(1, most)), size_(most_), is_paused_(has_continuity_batch_pause()) {
    if (is_paused_) size_ = std::min<std::size_t>(4, most_);
}

void mark_continuity_batch_holding() { holding_since = std::chrono::steady_clock::now(); }

void ContinuityBatchSizer::begin_batch() {
    holding_since.reset();
    began_ = std::chrono::steady_clock::now();
}

void ContinuityBatchSizer::end_batch() {
    if (!is_paused_) return;
    const auto since = holding_since.value_or(began_);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
    const auto scaled = static_cast<std::int64_t>(size_) * kPausedBatchHold.count() / std::max<std::int64_t>(1, took.count());
    size_ = static_cast<std::size_t>(std::clamp<std::int64_t>(scaled, 1, static_cast<std::int64_t>(most_)));
}

Status run_continuity_batches(std::size_t total, std::size_t most,
                              const std::function<Status(std::size_t begin, std::size_t count)>& batch) {
    ContinuityBatchSizer sizer(most);
    std::size_t begin = 0;
    do {
        if (begin > 0) TRY(pause_between_continuity_batches());
        sizer.begin_batch();
        const auto count = std::min(sizer.size(), total - begin);
        TRY(batch(begin, count));
        sizer.end_batch();
        begin += count;
    } while (begin < total);
    return {};
}

}  // namespace orvel
