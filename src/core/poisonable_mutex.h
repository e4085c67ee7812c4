#pragma once
// A mutex that refuses further use once a holder unwound with an exception,
// so state a failed thread may have left half-changed is never read as sound.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
        // For std::condition_variable waits; the guard keeps ownership.
        std::unique_lock<std::mutex>& unique_lock() { return lock_; }

        // For a holder that works in steps: every thread already waiting takes
        // the lock once before this one takes it back (at once when nobody
        // waits), so a long run of steps holds no one for its whole length.
        // Fails with the poisoned text when a holder meanwhile poisoned it.
        Status yield_to_waiters() {
            const auto waiting = owner_->waiting_.load(std::memory_order_acquire);
            if (waiting == 0) return {};
            const auto taken = owner_->taken_.load(std::memory_order_acquire);
            lock_.unlock();
            while (owner_->taken_.load(std::memory_order_acquire) - taken < waiting &&
                   owner_->waiting_.load(std::memory_order_acquire) > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            lock_.lock();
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

    // Waits for the lock; fails with "<name> lock is poisoned" once poisoned.
    Result<Guard> lock() {
        waiting_.fetch_add(1, std::memory_order_acq_rel);
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        taken_.fetch_add(1, std::memory_order_acq_rel);
        if (is_poisoned()) return fail(poisoned_error());
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    // Poisoned stays poisoned for the life of the mutex.
    void poison() { poisoned_.store(true, std::memory_order_release); }
    const std::string& name() const { return name_; }
    std::string poisoned_error() const { return name_ + " lock is poisoned"; }

private:
    std::string name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    // Threads blocked in lock(), and how many times lock() has returned: what
    // yield_to_waiters waits on.
    std::atomic<std::uint64_t> waiting_{0};
    std::atomic<std::uint64_t> taken_{0};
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
