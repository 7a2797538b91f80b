#pragma once

#include <mutex>
#include <utility>

namespace ondaro {

// A value shared between the main executor and background work: reads copy the whole value out
// under the lock, writes replace it whole. There is deliberately no in-place update: a
// read-change-write from two threads can lose one change, so only one owner writes.
template <typename T>
class AtomicBox {
public:
    explicit AtomicBox(T value)
        : storage_(std::move(value)) {}

    T value() const {
        std::lock_guard lock(lock_);
        return storage_;
    }

    void setValue(T value) {
        T old;
        {
            std::lock_guard lock(lock_);
            old = std::exchange(storage_, std::move(value));
        }
        // The old value is released outside the lock.
    }

private:
    mutable std::mutex lock_;
    T storage_;
};

} // namespace ondaro
