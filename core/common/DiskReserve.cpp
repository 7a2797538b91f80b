/*
 * Measures a file system's free room against the reserve and takes blocks for a file before they
 * are written. takeDiskRoom looks with fstatvfs, lets DiskRoom::fits decide, and allocates with
 * fallocate, all under one lock that every caller in the process shares. diskRoomAt only looks and
 * takes no lock.
 */
#include "core/common/DiskReserve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

namespace ondaro {

namespace {

std::mutex roomLock;

DiskRoom roomOf(const struct statvfs& disk) {
    // Block counts are in units of f_frsize; f_bsize stands in where that is 0. f_bavail leaves
    // out the blocks that only privileged processes may use.
    const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    return {static_cast<std::uint64_t>(disk.f_bavail) * unit,
            diskReserve.keptOn(static_cast<std::uint64_t>(disk.f_blocks) * unit)};
}

} // namespace

std::uint64_t DiskReserve::keptOn(std::uint64_t totalBytes) const {
    // For 50 GB the share is about 500 MB, kept on top of the 64 MiB floor; from about 107 GB on,
    // the share stays at 1 GiB.
    return floorBytes + std::min(shareCapBytes, static_cast<std::uint64_t>(static_cast<double>(totalBytes) *
                                                                           shareOfFileSystem));
}

bool TakenRoom::noRoom() const {
    return error == std::errc::no_space_on_device || error.value() == EDQUOT;
}

std::optional<DiskRoom> diskRoomAt(const std::filesystem::path& path) {
    struct statvfs disk {};
    if (::statvfs(path.c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return roomOf(disk);
}

TakenRoom takeDiskRoom(int fd, std::uint64_t offset, std::uint64_t bytes) {
    TakenRoom taken;
    std::lock_guard room(roomLock);
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) {
        taken.error = {errno, std::generic_category()};
        return taken;
    }
    taken.asked = true;
    taken.room = roomOf(disk);
    constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // `offset` is compared first so that the subtraction cannot wrap; a range past the largest
    // off_t is reported as no room.
    if (!taken.room.fits(bytes) || offset > maxOffset || bytes > maxOffset - offset) {
        taken.error = std::make_error_code(std::errc::no_space_on_device);
        return taken;
    }
    // fallocate refuses a length of 0, so an empty range counts as held without asking it.
    if (bytes == 0) {
        taken.held = true;
        return taken;
    }
    int result = 0;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        // Where the file system cannot allocate ahead, neither `held` nor `error` is set: the
        // bytes fitted when looked at, but are not reserved.
        taken.held = true;
    } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
        taken.error = {errno, std::generic_category()};
    }
    return taken;
}

std::string diskSizeText(std::uint64_t bytes) {
    const auto value = static_cast<double>(bytes);
    if (bytes < 1000) {
        return fmt::format("{} bytes", bytes);
    }
    if (bytes < 1'000'000) {
        return fmt::format("{:.1f} kB", value / 1e3);
    }
    if (bytes < 1'000'000'000) {
        return fmt::format("{:.1f} MB", value / 1e6);
    }
    return fmt::format("{:.2f} GB", value / 1e9);
}

std::string diskRoomText(const DiskRoom& room) {
    return fmt::format("{} are free and {} are kept free for the rest of the data",
                       diskSizeText(room.freeBytes), diskSizeText(room.keptBytes));
}

} // namespace ondaro
