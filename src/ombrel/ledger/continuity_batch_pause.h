#pragma once
// A long export commits in bounded batches. Between two of them the thread
// that holds the account authority transition lock for the export can let the
// commands waiting for that lock go first: the sync preparation sets such a
// pause for its thread while it materialises. Where none is set (a pull, which
// holds the lock for its whole request) a batch boundary is only a commit.
#include <functional>

#include "core/result.h"

namespace orvel {

class ContinuityBatchPauseScope {
public:
    // The pause runs on this thread until the scope ends; scopes nest.
    explicit ContinuityBatchPauseScope(std::function<Status()> pause);
    ~ContinuityBatchPauseScope();
    ContinuityBatchPauseScope(const ContinuityBatchPauseScope&) = delete;
    ContinuityBatchPauseScope& operator=(const ContinuityBatchPauseScope&) = delete;

private:
    std::function<Status()> pause_;
    const std::function<Status()>* previous_;
};

// Called after a batch committed and before the next begins; its error (the
// lock poisoned, the account changed meanwhile) ends the export.
Status pause_between_continuity_batches();
// Whether this thread pauses between batches (and so keeps each one short).
bool has_continuity_batch_pause();

}  // namespace orvel
