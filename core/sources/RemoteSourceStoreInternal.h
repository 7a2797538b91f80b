#pragma once

// Helpers shared by the files of RemoteSourceStore; not for other users.

#include "core/common/Log.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/sources/UTF8Repair.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ondaro {

inline std::shared_ptr<spdlog::logger> sourcesLog() {
    return logger(logCategory::sources);
}

// A tuner that is this one, whatever address reached it: our own device id (in any letter case),
// or a base or lineup address on one of our host:ports.
bool isThisTuner(const HDHomeRunSource::Device& device, const TunerIdentity& me);

// One download or refresh while it runs: counted so that cancelAll can wait for it, and with its
// cancellation registered so that cancelAll can stop it.
class RemoteSourceStore::Operation {
public:
    Operation(RemoteSourceStore& store, std::shared_ptr<URLCancellation> cancellation);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // False once the store is shutting down; the operation must then do nothing.
    bool admitted() const { return admitted_; }
    const std::shared_ptr<URLCancellation>& cancellation() const { return cancellation_; }
    bool isCancelled() const { return cancellation_->isCancelled(); }

private:
    RemoteSourceStore& store_;
    std::shared_ptr<URLCancellation> cancellation_;
    bool admitted_ = false;
};

} // namespace ondaro
