#pragma once

#include "core/database/LibraryRecords.h"

#include <sys/stat.h>

#include <filesystem>

namespace ondaro::testing {

// An item row the start-up scan leaves alone: its size and modification time are the file's, as
// the scan would have stored them. A row that does not match is taken for a changed file and is
// probed again (and off the air meanwhile); a row whose file is missing is deleted.
inline void matchFile(MediaItemRecord& item, const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return;
    }
    item.fileSize = static_cast<std::int64_t>(info.st_size);
    item.modifiedAt = dateFromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                          static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

// A folder whose drive is not there: its rows stay in the library and their items cannot be
// opened, which is how a station meets a file it cannot play.
inline MediaFolderRecord offlineFolder(const std::filesystem::path& where) {
    const std::string path = (where / "offline-drive").string();
    return MediaFolderRecord{std::nullopt, Bytes(path.begin(), path.end()), path, std::nullopt, false};
}

} // namespace ondaro::testing
