#pragma once
// A long export commits in bounded batches. Between two of them the thread
// that holds the account authority transition lock for the export lets the
// commands waiting for that lock go first, and leaves the database alone for a
// while: the sync preparation sets such a pause for its thread while it
// materialises. Where none is set (a pull, which holds the lock for its whole
// request) a batch boundary is only a commit.
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/result.h"

namespace orvel {

// What the export lets go of between two batches.
struct ContinuityBatchHandOver {
    // Lets go of what the export holds (the lock).
    std::function<void()> release;
    // Takes it back behind whoever asked meanwhile and checks that the account
    // is the same.
    std::function<Status()> retake;
    // Whether the export wrote since the last pause: a stretch that only read
    // kept no writer out, so no gap follows it. Where empty, every pause waits.
    std::function<bool()> has_written;
};

class ContinuityBatchPauseScope {
public:
    // The pause runs on this thread until the scope ends; scopes nest.
    explicit ContinuityBatchPauseScope(ContinuityBatchHandOver hand_over);
    // A pause that holds nothing to let go of.
    explicit ContinuityBatchPauseScope(std::function<Status()> retake);
    ~ContinuityBatchPauseScope();
    ContinuityBatchPauseScope(const ContinuityBatchPauseScope&) = delete;
    ContinuityBatchPauseScope& operator=(const ContinuityBatchPauseScope&) = delete;

    Status pause();

private:
    ContinuityBatchHandOver hand_over_;
    // When the batch now ending began: the end of the last pause.
    std::chrono::steady_clock::time_point resumed_;
    ContinuityBatchPauseScope* previous_;
};

// Called after a batch committed and before the next begins. With the lock let
// go, and after a batch that wrote, it waits as long as the batch took (at most
// the longest sleep of a database busy handler), so the export holds the
// database at most about half the time and a writer polling for it meanwhile
// finds it free; its error (the lock poisoned, the account changed meanwhile)
// ends the export.
Status pause_between_continuity_batches();
// Whether this thread pauses between batches (and so keeps each one short).
bool has_continuity_batch_pause();

// Runs in every pause from now on, on the export's thread, with the lock let go
// and before the wait; nothing to stop it.
void set_continuity_batch_gap_observer_for_testing(std::function<void()> observer);

// Said by a batch once it holds the database (its transaction begun): what it
// did before (a credential store's round trip) kept no writer out, so neither
// its size nor the gap after it counts that.
void mark_continuity_batch_holding();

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

// `batch(begin, count)` over `total` items in turn, in batches of at most
// `most` sized as ContinuityBatchSizer sizes them, with a pause between two.
// An empty run is one empty batch; a failure ends it, keeping the batches
// committed before.
Status run_continuity_batches(std::size_t total, std::size_t most,
                              const std::function<Status(std::size_t begin, std::size_t count)>& batch);

}  // namespace orvel
