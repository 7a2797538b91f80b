#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace ondaro {

// A property of the app model that tells its observers when it changes. Anyone may read it and
// observe it; only `Owner`, the object that holds it, may change it, so a screen cannot write
// past the model's operations. Values with equality notify only when the new value differs;
// `setAlways` notifies on every write (for values that have no meaningful equality). Used on the
// main thread only.
template <typename T, typename Owner>
class Observed {
public:
    using Observer = std::function<void(const T&)>;

    Observed() = default;
    explicit Observed(T initial)
        : value_(std::move(initial)) {}
    // Assigning a whole property would change it behind the owner's back.
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    // Observers live as long as the property; a front end adds its own once at start.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

private:
    friend Owner;

    void set(T value) {
        if constexpr (requires(const T& a, const T& b) { a == b; }) {
            if (value == value_) {
                return;
            }
        }
        setAlways(std::move(value));
    }

    void setAlways(T value) {
        value_ = std::move(value);
        notify();
    }

    // Changes a large value in place where a fresh copy would cost more than the change:
    // `change` edits the value and returns whether it changed anything; only then are the
    // observers told.
    template <typename Change>
    void update(Change change) {
        if (change(value_)) {
            notify();
        }
    }

    void notify() {
        for (const auto& observer : observers_) {
            observer(value_);
        }
    }

    T value_{};
    std::vector<Observer> observers_;
};

} // namespace ondaro
