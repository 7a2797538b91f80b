#pragma once

// The room every large write of the tuner (the published guide, guide downloads, artwork) leaves
// free on the file system it writes to, for the database and everything else there. A writer takes
// its room before it writes: the blocks become its file's own, so that what another writer sees as
// free is really free, and writers look and take one at a time, so that two never count the same
// bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ondaro {

// A floor and a share of the file system's size, the share capped so that a large disk with room
// to spare still takes the write.
struct DiskReserve {
    std::uint64_t floorBytes;
    double shareOfFileSystem;
    std::uint64_t shareCapBytes;

    // What is kept free on a file system of `totalBytes`.
    std::uint64_t keptOn(std::uint64_t totalBytes) const;
};
inline constexpr DiskReserve diskReserve{64ull << 20, 0.01, 1ull << 30};

// One look at the room of a file system.
struct DiskRoom {
    std::uint64_t freeBytes = 0;
    // The reserve of this file system.
    std::uint64_t keptBytes = 0;

    bool fits(std::uint64_t bytes) const { return bytes <= freeBytes && freeBytes - bytes >= keptBytes; }
};

// What came of taking room for a write.
struct TakenRoom {
    // ENOSPC (or EDQUOT) when the bytes do not fit beside the reserve, else the disk's own error.
    std::error_code error;
    // False when the file system could not even be asked how much room it has.
    bool asked = false;
    // The blocks are the file's own; false where the file system cannot hold blocks ahead of a
    // write, and the room was only looked at.
    bool held = false;
    // The room as it was seen before the bytes were taken.
    DiskRoom room;

    bool noRoom() const;
};

// The room of the file system that holds `path`; none when it cannot be asked.
std::optional<DiskRoom> diskRoomAt(const std::filesystem::path& path);

// Takes room for the bytes [offset, offset + bytes) of the open file `fd` when they fit beside the
// reserve; the file keeps its size. Blocks held past the end of the file go back when it is
// truncated to its size (or to less), or when it is removed.
TakenRoom takeDiskRoom(int fd, std::uint64_t offset, std::uint64_t bytes);

// A size as people read it: "512 bytes", "12.3 kB", "65.5 MB", "1.25 GB".
std::string diskSizeText(std::uint64_t bytes);

// "… are free and … are kept free for the rest of the data", for the texts of refused writes.
std::string diskRoomText(const DiskRoom& room);

} // namespace ondaro
