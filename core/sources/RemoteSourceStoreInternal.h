#pragma once

// Helpers shared by the files of RemoteSourceStore; not for other users.

#include "core/common/DiskReserve.h"
#include "core/common/FileDescriptor.h"
#include "core/common/Log.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/sources/UTF8Repair.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ondaro {

inline std::shared_ptr<spdlog::logger> sourcesLog() {
    return logger(logCategory::sources);
}

// A tuner that is this one, whatever address reached it: our own device id (in any letter case),
// or a base or lineup address on one of our host:ports.
bool isThisTuner(const HDHomeRunSource::Device& device, const TunerIdentity& me);

// A guide download on its way to the source's guide file: written beside it as it arrives, so that
// it is never whole in memory, and moved in place whole by commit(), so that a reader sees the old
// file or the new one. Without a commit the file goes with the object. Its room on the disk is
// taken ahead, a step at a time, beside the disk's reserve (core/common/DiskReserve.h): a guide
// without end stops where the reserve begins, not at the disk's last byte.
class GuideDownloadFile {
public:
    // Room taken ahead of the bytes written.
    static constexpr std::uint64_t roomStep = 1 << 20;

    // Throws std::system_error when no file can be made beside `target`.
    explicit GuideDownloadFile(std::filesystem::path target);
    ~GuideDownloadFile();
    GuideDownloadFile(const GuideDownloadFile&) = delete;
    GuideDownloadFile& operator=(const GuideDownloadFile&) = delete;

    // The disk's error, or none once the bytes are written; ENOSPC also when they would leave less
    // than the reserve free.
    std::error_code append(std::span<const std::uint8_t> bytes);
    // Empties the file for another try of the download.
    std::error_code restart();
    // Flushes the file to the disk and moves it over the target.
    std::error_code commit();
    // Why an error of this file's kept the guide from the disk, as the source's status says it.
    std::string reason(std::error_code error) const;

    // Whether a name is one this class writes beside `target`, left by a run that ended mid-way.
    static bool isLeftOver(std::string_view name);

private:
    std::filesystem::path target_;
    std::string aside_;
    FileDescriptor fd_;
    bool committed_ = false;
    std::uint64_t written_ = 0;
    // Where the room taken so far ends.
    std::uint64_t roomEnd_ = 0;
    // The disk as seen when the reserve refused the last append.
    std::optional<DiskRoom> refused_;
};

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
