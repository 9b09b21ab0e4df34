#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestrelon {

// A recursive lock that is granted in the order it was asked for. Requests wait their turn
// in arrival order, so under load no host request waits behind later ones.
class FairRecursiveMutex {
public:
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock lk(mutex_);
        if (owner_ == self) {
            ++depth_;
            return;
        }
        const uint64_t ticket = next_++;
        turn_.wait(lk, [&] { return serving_ == ticket; });
        owner_ = self;
        depth_ = 1;
    }
    void unlock() {
        std::lock_guard lk(mutex_);
        if (--depth_ > 0)
            return;
        owner_ = {};
        ++serving_;
        turn_.notify_all();
    }

    // Threads holding or waiting for the lock.
    uint64_t Queued() {
        std::lock_guard lk(mutex_);
        return next_ - serving_;
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::thread::id owner_;
    int depth_ = 0;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

}  // namespace kestrelon
