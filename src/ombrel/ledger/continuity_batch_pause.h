#pragma once
// A long export commits in batches. Where the thread that runs it pauses
// between batches (the sync preparation sets such a pause for its thread while
// it materialises), a batch ends as soon as anyone waits for what the export
// holds (the account authority transition lock, the database) or once it has
// held them a while, and the pause after it lets the waiters go first. Where
// nobody waits the next batch begins at once: the export never idles. Where no
// pause is set (a pull, which holds the lock for its whole request) a batch
// takes all it was given and a batch boundary is only a commit.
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
    // Whether anyone waits for what the export holds now.
    std::function<bool()> is_awaited;
    // With the lock let go: lets the writers waiting for the database in before
    // the export takes it again. Returns at once when none waits.
    std::function<void()> let_writers_in;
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
    // run_with_continuity_hold_let_go's work, in this scope.
    Status let_go_for(const std::function<Status()>& work);
    bool should_end_batch() const;

private:
    ContinuityBatchHandOver hand_over_;
    // When the batch now running began: the end of the last pause.
    std::chrono::steady_clock::time_point resumed_;
    ContinuityBatchPauseScope* previous_;
};

// The longest a paused batch holds the lock and the database while nobody
// waits: long enough that a commit's flush to disk costs little beside the
// events, short enough that the flush a writer who comes waits for stays short.
inline constexpr std::chrono::milliseconds kPausedContinuityBatchHold{10};

// Called after a batch committed and before the next begins: lets go of the
// lock, lets the writers waiting for the database in, and takes the lock back
// behind whoever asked for it meanwhile. Its error (the lock poisoned, the
// account changed meanwhile) ends the export.
Status pause_between_continuity_batches();
// Whether this thread pauses between batches.
bool has_continuity_batch_pause();

// Runs `work` where the thread pauses between batches, with what the export
// holds let go, and takes it back as a pause does, behind whoever asked
// meanwhile and with the account found the same: for a long read a step makes
// that needs no hold, an account change meanwhile being found as the hold is
// taken back. A failed retake's error comes before the work's. Without a
// pause: the work's own error, run under whatever the caller holds.
Status run_with_continuity_hold_let_go(const std::function<Status()>& work);

// Asked by a batch after each record it wrote: whether to commit now. Where
// the thread pauses, once anyone waits for what the export holds or the batch
// has held the database kPausedContinuityBatchHold; elsewhere never.
bool should_end_continuity_batch();

// Runs in every pause from now on, on the export's thread, with the lock let go
// and before the writers are let in; nothing to stop it.
void set_continuity_batch_gap_observer_for_testing(std::function<void()> observer);

// Said by a batch once it holds the database (its transaction begun): what it
// did before (a credential store's round trip) kept no writer out, so its
// length does not count that.
void mark_continuity_batch_holding();

// `batch(begin, count)` over `total` items in turn, in runs of at most `most`
// (each one or more batches of its own), with a pause between two. The
// installation signing key is read once for the whole of it. An empty run is
// one empty batch; a failure ends it, keeping the batches committed before.
Status run_continuity_batches(std::size_t total, std::size_t most,
                              const std::function<Status(std::size_t begin, std::size_t count)>& batch);

}  // namespace orvel
