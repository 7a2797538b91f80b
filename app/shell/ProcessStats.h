#pragma once

#include "app/model/ProcessStatsSampler.h"

#include <QObject>

namespace ondaro {

// One main window's process figures for its status footer. Each window gets a new one, started
// when the window shows and stopped when it closes, so no timer outlives the window that read it.
class ProcessStats final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double cpuPercent READ cpuPercent NOTIFY cpuPercentChanged)
    Q_PROPERTY(double memoryBytes READ memoryBytes NOTIFY memoryBytesChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    ProcessStats(MainExecutor& main, QObject* parent = nullptr);
    ProcessStats(MainExecutor& main, ProcessStatsSampler::Sources sources, QObject* parent = nullptr);

    double cpuPercent() const { return sampler_.cpuPercent.get(); }
    double memoryBytes() const { return static_cast<double>(sampler_.memoryBytes.get()); }
    bool running() const { return sampler_.isRunning(); }

    Q_INVOKABLE void start(double seconds);
    Q_INVOKABLE void stop();

signals:
    void cpuPercentChanged();
    void memoryBytesChanged();
    void runningChanged();

private:
    void observe();

    ProcessStatsSampler sampler_;
};

} // namespace ondaro
