#pragma once
// A mutex that refuses further use once a holder unwound with an exception,
// so state a failed thread may have left half-changed is never read as sound.
// Holders that only read may share it (lock_shared); an exclusive holder has it
// alone. Waiters are served in arrival order (FairSharedMutex), so a stream of
// readers cannot starve a writer, nor writers a reader. Neither mode is
// re-entrant: a thread holding it in either mode never asks for it again.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/fair_shared_mutex.h"
#include "core/result.h"

namespace orvel {

class PoisonableMutex {
public:
    // name reads in the error text: "<name> lock is poisoned".
    explicit PoisonableMutex(std::string name) : name_(std::move(name)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_at_lock_(other.uncaught_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_lock_)
                owner_->poison();
        }
        // For std::condition_variable waits on a mutex nobody takes shared: a
        // sharer could come in while the wait has the lock released.
        std::unique_lock<std::mutex>& unique_lock() { return lock_; }

        // For a holder that works in steps: every thread already waiting takes
        // the lock once before this one takes it back (at once when nobody
        // waits), so a long run of steps holds no one for its whole length.
        // Fails with the poisoned text when a holder meanwhile poisoned it.
        Status yield_to_waiters_for_testing() {
            owner_->lock_.yield_for_testing(lock_);
            if (owner_->is_poisoned()) return fail(owner_->poisoned_error());
            return {};
        }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), uncaught_at_lock_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_at_lock_;
    };

    // Held in shared mode; released when dropped.
    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), uncaught_at_lock_(other.uncaught_at_lock_) {}
        SharedGuard& operator=(SharedGuard&&) = delete;
        SharedGuard(const SharedGuard&) = delete;
        ~SharedGuard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > uncaught_at_lock_) owner_->poison();
            owner_->lock_.unlock_shared();
        }

    private:
        friend class PoisonableMutex;
        explicit SharedGuard(PoisonableMutex* owner) : owner_(owner), uncaught_at_lock_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        int uncaught_at_lock_;
    };

    // Waits for the lock; fails with "<name> lock is poisoned" once poisoned.
    Result<Guard> lock() {
        auto seat = lock_.lock();
        if (is_poisoned()) return fail(poisoned_error());
        return Guard(this, std::move(seat));
    }

    // Waits for an exclusive holder and for the exclusive waiters that came
    // before; other sharers do not hold it up.
    Result<SharedGuard> lock_shared() {
        lock_.lock_shared();
        SharedGuard guard(this);
        if (is_poisoned()) return fail(poisoned_error());
        return guard;
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    // Poisoned stays poisoned for the life of the mutex.
    void poison() { poisoned_.store(true, std::memory_order_release); }
    const std::string& name() const { return name_; }
    std::string poisoned_error() const { return name_ + " lock is poisoned"; }
    // Threads waiting for it in either mode.
    std::uint64_t waiting() const { return lock_.waiting(); }

private:
    std::string name_;
    FairSharedMutex lock_;
    std::atomic<bool> poisoned_{false};
};

// A value reachable only through its poisonable lock.
template <class T>
class Poisonable {
public:
    template <class... Args>
    explicit Poisonable(std::string name, Args&&... args)
        : mutex_(std::move(name)), value_(std::forward<Args>(args)...) {}

    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        std::unique_lock<std::mutex>& unique_lock() { return guard_.unique_lock(); }

    private:
        friend class Poisonable;
        Guard(PoisonableMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        PoisonableMutex::Guard guard_;
        T* value_;
    };

    Result<Guard> lock() {
        auto guard = mutex_.lock();
        if (!guard) return fail(std::move(guard).error());
        return Guard(std::move(*guard), &value_);
    }

    PoisonableMutex& mutex() { return mutex_; }

private:
    PoisonableMutex mutex_;
    T value_;
};

}  // namespace orvel
