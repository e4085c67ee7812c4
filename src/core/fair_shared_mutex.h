#pragma once
// A shared lock that serves its waiters in arrival order. Every thread that
// asks takes a place in one line; only the thread at its head contends for the
// lock, so an exclusive waiter keeps out the sharers that came after it, a run
// of sharers at the head goes in together, and nobody starves. The exclusive
// holder holds a plain mutex (the seat), so its holder may wait on a
// std::condition_variable with it; while such a wait has the seat released, the
// head of the line may come in, sharers included.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel {

class FairSharedMutex {
public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    // Held alone until the returned seat is released.
    std::unique_lock<std::mutex> lock() {
        std::unique_lock<std::mutex> seat(seat_, std::defer_lock);
        take_in_turn(seat);
        return seat;
    }

    // Held beside other sharers until unlock_shared.
    void lock_shared() {
        wait_for_turn();
        {
            // Taking the seat, even for a moment, waits out an exclusive holder.
            std::lock_guard<std::mutex> seat(seat_);
            std::lock_guard<std::mutex> state(state_);
            ++sharers_;
        }
        pass_turn();
    }

    void unlock_shared() {
        std::lock_guard<std::mutex> state(state_);
        if (--sharers_ == 0) sharers_left_.notify_all();
    }

    // For an exclusive holder that works in steps: every thread waiting now
    // holds the lock once before this one has it back; at once when nobody waits.
    // The product's step loops end their batch when waiting() is not zero instead.
    void yield_for_testing(std::unique_lock<std::mutex>& seat) {
        {
            std::lock_guard<std::mutex> state(state_);
            if (next_ticket_ == serving_) return;
        }
        seat.unlock();
        take_in_turn(seat);
    }

    // Threads in line, not yet holding it.
    std::uint64_t waiting() const {
        std::lock_guard<std::mutex> state(state_);
        return next_ticket_ - serving_;
    }

private:
    void take_in_turn(std::unique_lock<std::mutex>& seat) {
        wait_for_turn();
        seat.lock();
        {
            std::unique_lock<std::mutex> state(state_);
            sharers_left_.wait(state, [&] { return sharers_ == 0; });
        }
        pass_turn();
    }

    void wait_for_turn() {
        std::unique_lock<std::mutex> state(state_);
        const auto ticket = next_ticket_++;
        turn_.wait(state, [&] { return serving_ == ticket; });
    }

    // The head of the line holds the lock now: the next one may contend.
    void pass_turn() {
        {
            std::lock_guard<std::mutex> state(state_);
            ++serving_;
        }
        turn_.notify_all();
    }

    std::mutex seat_;
    mutable std::mutex state_;
    std::condition_variable turn_;
    std::condition_variable sharers_left_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::uint64_t sharers_ = 0;
};

}  // namespace orvel
