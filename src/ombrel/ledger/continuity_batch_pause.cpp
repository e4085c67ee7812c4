#include "ombrel/ledger/continuity_batch_pause.h"

#include <algorithm>
#include <cstdint>

namespace orvel {

namespace {

// A save or an append asked during a paused export waits about this long at most.
constexpr std::chrono::microseconds kPausedBatchHold{2000};

}  // namespace

namespace continuity_batch_pause {

thread_local const std::function<Status()>* current = nullptr;

}  // namespace continuity_batch_pause

ContinuityBatchPauseScope::ContinuityBatchPauseScope(std::function<Status()> pause)
    : pause_(std::move(pause)), previous_(continuity_batch_pause::current) {
    continuity_batch_pause::current = &pause_;
}

ContinuityBatchPauseScope::~ContinuityBatchPauseScope() { continuity_batch_pause::current = previous_; }

Status pause_between_continuity_batches() {
    const auto* pause = continuity_batch_pause::current;
    if (!pause || !*pause) return {};
    return (*pause)();
}

bool has_continuity_batch_pause() {
    const auto* pause = continuity_batch_pause::current;
    return pause && *pause;
}

ContinuityBatchSizer::ContinuityBatchSizer(std::size_t most)
    : most_(std::max<std::size_t>(1, most)), size_(most_), is_paused_(has_continuity_batch_pause()) {
    if (is_paused_) size_ = std::min<std::size_t>(4, most_);
}

void ContinuityBatchSizer::begin_batch() { began_ = std::chrono::steady_clock::now(); }

void ContinuityBatchSizer::end_batch() {
    if (!is_paused_) return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_);
    const auto scaled = static_cast<std::int64_t>(size_) * kPausedBatchHold.count() / std::max<std::int64_t>(1, took.count());
    size_ = static_cast<std::size_t>(std::clamp<std::int64_t>(scaled, 1, static_cast<std::int64_t>(most_)));
}

}  // namespace orvel
