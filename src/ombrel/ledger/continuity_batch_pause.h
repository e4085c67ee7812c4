#pragma once
// A long export commits in bounded batches. Between two of them the thread
// that holds the account authority transition lock for the export can let the
// commands waiting for that lock go first: the sync preparation sets such a
// pause for its thread while it materialises. Where none is set (a pull, which
// holds the lock for its whole request) a batch boundary is only a commit.
#include <chrono>
#include <cstddef>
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

// The size of each batch of an export of at most `most` records a batch. Where
// the thread pauses between batches, each is sized from the last to hold the
// lock about 2 ms, beginning with a few, so a command asked meanwhile waits
// about that long; elsewhere every batch is `most`.
class ContinuityBatchSizer {
public:
    explicit ContinuityBatchSizer(std::size_t most);
    std::size_t size() const { return size_; }
    // Around the work of one batch, after its pause.
    void begin_batch();
    void end_batch();

private:
    std::size_t most_;
    std::size_t size_;
    bool is_paused_;
    std::chrono::steady_clock::time_point began_;
};

}  // namespace orvel
