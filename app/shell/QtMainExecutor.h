#pragma once

#include "app/model/MainExecutor.h"

#include <QObject>

namespace ondaro {

// The GUI thread as the app model's executor: each job is a queued call on an object that lives
// on that thread, so jobs run one at a time, in order, between the window system's events.
// Construct on the GUI thread; it must outlive everything that posts to it. Jobs still queued
// when it is destroyed are dropped.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    void post(std::function<void()> job) override;

private:
    QObject context_;
};

} // namespace ondaro
