#pragma once

#include "core/database/Connection.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace ondaro {

class BookmarkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The roots of the media folders. A bookmark's bytes are the canonical absolute path of its folder
// in UTF-8, so tests and tools can write one; resolving it checks that the folder is still there.
// The store remembers, per media folder id, the root that was resolved for it. Safe to call from
// any thread.
class BookmarkStore final {
public:
    struct Resolved {
        std::filesystem::path path;
        // The path no longer exists or is no longer a folder.
        bool isStale = false;

        bool operator==(const Resolved&) const = default;
    };

    // The bookmark of an existing folder. Throws BookmarkError when the path cannot be made
    // canonical or is not a folder.
    static Bytes makeBookmark(const std::filesystem::path& folder);

    // Throws BookmarkError when the bytes are not an absolute path in UTF-8.
    static Resolved resolve(std::span<const std::uint8_t> bookmark);

    // Resolves the bookmark and makes its folder the root of the media folder, replacing an earlier
    // one. Throws BookmarkError, leaving any earlier root in place, when the bookmark is invalid or
    // stale.
    std::filesystem::path resolve(std::int64_t folderID, std::span<const std::uint8_t> bookmark);
    // An id without a root is ignored.
    void stopAccessing(std::int64_t folderID);
    // Records `root` as the folder's root without resolving anything, replacing an earlier one.
    void registerRoot(std::int64_t folderID, std::filesystem::path root);
    // The folder's root; none when its bookmark was never resolved or no longer is.
    std::optional<std::filesystem::path> rootURL(std::int64_t folderID) const;

    // The root joined with the relative path; none when the folder has no root, or when the path is
    // empty, absolute or steps out of the root with a ".." component. Never fails.
    std::optional<std::filesystem::path> fileURL(std::int64_t folderID, std::string_view relativePath) const;

private:
    mutable std::mutex lock_;
    std::map<std::int64_t, std::filesystem::path> activeRoots_;
};

} // namespace ondaro
