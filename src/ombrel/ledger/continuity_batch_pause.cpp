/*
 * Lets a long run of batches give way to others between commits. Scopes form a stack on each
 * thread, and the free functions act on the innermost one, or behave as if there were no pause
 * when the thread has none. The runner pauses between its runs, while a batch asks for itself
 * whether to end early, measured from the last pause or from its own mark, whichever is later.
 */
#include "ombrel/ledger/continuity_batch_pause.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "ombrel/identity/installation_signing_key.h"

namespace orvel {

namespace {

// The innermost scope on this thread. Each destructor puts back the one before it, so scopes must
// end on the thread that made them, in reverse order.
thread_local ContinuityBatchPauseScope* current_pause = nullptr;
// When the batch now running began to hold the database, where it said so.
thread_local std::optional<std::chrono::steady_clock::time_point> holding_since;

// Never destroyed: an export thread left running at exit may still read it.
std::mutex& gap_observer_mutex = *new std::mutex;
std::function<void()>& gap_observer = *new std::function<void()>;

// Copies the observer under the mutex and calls it outside, so an observer may replace itself
// without deadlock.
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

// The order matters: writers can get in only after the release and before the retake. The batch's
// clock restarts even when the retake fails.
Status ContinuityBatchPauseScope::pause() {
    if (hand_over_.release) hand_over_.release();
    observe_gap();
    // Nobody waits, nothing to wait for: the next batch begins at once.
    if (hand_over_.let_writers_in) hand_over_.let_writers_in();
    auto retaken = hand_over_.retake ? hand_over_.retake() : Status{};
    resumed_ = std::chrono::steady_clock::now();
    holding_since.reset();
    return retaken;
}

Status ContinuityBatchPauseScope::let_go_for(const std::function<Status()>& work) {
    if (hand_over_.release) hand_over_.release();
    // The work's error is held back until the retake has been tried, so a failed work still leaves
    // the hold taken back.
    auto done = work();
    auto retaken = hand_over_.retake ? hand_over_.retake() : Status{};
    resumed_ = std::chrono::steady_clock::now();
    holding_since.reset();
    if (!retaken) return retaken;
    return done;
}

bool ContinuityBatchPauseScope::should_end_batch() const {
    if (hand_over_.is_awaited && hand_over_.is_awaited()) return true;
    // The batch's whole length from its transaction's start, waits and
    // preemptions included: on a busy processor it holds the database longer.
    const auto began = holding_since && *holding_since > resumed_ ? *holding_since : resumed_;
    return std::chrono::steady_clock::now() - began >= kPausedContinuityBatchHold;
}

Status pause_between_continuity_batches() {
    if (!current_pause) return {};
    return current_pause->pause();
}

bool has_continuity_batch_pause() { return current_pause != nullptr; }

Status run_with_continuity_hold_let_go(const std::function<Status()>& work) {
    if (!current_pause) return work();
    return current_pause->let_go_for(work);
}

bool should_end_continuity_batch() { return current_pause && current_pause->should_end_batch(); }

void set_continuity_batch_gap_observer_for_testing(std::function<void()> observer) {
    std::lock_guard lock(gap_observer_mutex);
    gap_observer = std::move(observer);
}

void mark_continuity_batch_holding() { holding_since = std::chrono::steady_clock::now(); }

Status run_continuity_batches(std::size_t total, std::size_t most,
                              const std::function<Status(std::size_t begin, std::size_t count)>& batch) {
    InstallationSigningKeyHold signing_key;
    // With zero the count would stay 0 and the loop would never advance.
    most = std::max<std::size_t>(1, most);
    std::size_t begin = 0;
    do {
        if (begin > 0) TRY(pause_between_continuity_batches());
        // For 7 items in runs of at most 3 the calls are (0, 3), (3, 3) and (6, 1), with a pause
        // before the second and the third.
        const auto count = std::min(most, total - begin);
        TRY(batch(begin, count));
        begin += count;
    } while (begin < total);
    return {};
}

}  // namespace orvel
