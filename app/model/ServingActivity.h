#pragma once

#include <memory>
#include <string>

namespace ondaro {

// Keeps the machine from sleeping while the tuner serves: a logind sleep and idle inhibitor,
// held as long as the object lives. Where there is no system bus or logind refuses, it holds
// nothing and says so in `isHeld()`.
class ServingActivity {
public:
    static constexpr const char* reason = "Serving virtual TV channels";

    ServingActivity();
    ~ServingActivity();
    ServingActivity(const ServingActivity&) = delete;
    ServingActivity& operator=(const ServingActivity&) = delete;

    bool isHeld() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace ondaro
