// A value behind a mutual-exclusion lock that becomes unusable for good when a holder
// leaves its scope by an exception: the value may then be half changed, so from that
// moment every lock() answers nothing (and leaves the lock free again).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace forklume_lib::platform::util {

template <class T>
class PoisoningMutex {
public:
    // Holds the lock; unlocks on destruction, poisoning the lock when it is destroyed
    // by the unwinding of an exception thrown while it was held.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisoningMutex;
        explicit Guard(PoisoningMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisoningMutex* owner_;
        int exceptions_;
    };

    template <class... A>
    explicit PoisoningMutex(A&&... args) : value_(std::forward<A>(args)...) {}
    PoisoningMutex(const PoisoningMutex&) = delete;
    PoisoningMutex& operator=(const PoisoningMutex&) = delete;

    // The held lock, or nothing when the lock is poisoned.
    std::optional<Guard> lock() {
        mutex_.lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_.unlock();
            return std::nullopt;
        }
        return std::optional<Guard>(Guard(this));
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace forklume_lib::platform::util
