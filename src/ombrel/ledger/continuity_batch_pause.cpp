#include "ombrel/ledger/continuity_batch_pause.h"

namespace orvel {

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

}  // namespace orvel
