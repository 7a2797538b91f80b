/*
 * Turns a folder into bytes and back into a path, and joins relative file paths to the root
 * remembered for a folder id. The static functions touch no shared state; the two-argument resolve
 * builds on the static one and records its result in activeRoots_, which lock_ guards. fileURL and
 * rootURL give a path only after resolve or registerRoot has recorded one for the id.
 */
#include "core/library/BookmarkStore.h"

#include "core/common/PathText.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace ondaro {

namespace {

// A failed lookup reads as false, so a path that cannot be examined counts as no folder.
bool isFolder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

} // namespace

Bytes BookmarkStore::makeBookmark(const std::filesystem::path& folder) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(folder, error);
    if (error) {
        throw BookmarkError(fmt::format("cannot open the folder {}: {}", folder.string(), error.message()));
    }
    if (!isFolder(canonical)) {
        throw BookmarkError(fmt::format("{} is not a folder", canonical.string()));
    }
    const std::string text = canonical.string();
    return Bytes(text.begin(), text.end());
}

BookmarkStore::Resolved BookmarkStore::resolve(std::span<const std::uint8_t> bookmark) {
    const std::string_view text(reinterpret_cast<const char*>(bookmark.data()), bookmark.size());
    // The empty test must come first, since front() needs a character.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos ||
        !isValidUTF8(text)) {
        throw BookmarkError("the bookmark is not a folder path");
    }
    Resolved resolved{std::filesystem::path(std::string(text)), false};
    resolved.isStale = !isFolder(resolved.path);
    return resolved;
}

std::filesystem::path BookmarkStore::resolve(std::int64_t folderID, std::span<const std::uint8_t> bookmark) {
    auto resolved = resolve(bookmark);
    if (resolved.isStale) {
        throw BookmarkError(fmt::format("the folder {} is missing", resolved.path.string()));
    }
    // Locked only after the disk has been looked at, so a slow file system does not hold up other
    // threads.
    std::lock_guard lock(lock_);
    activeRoots_.insert_or_assign(folderID, resolved.path);
    return resolved.path;
}

void BookmarkStore::stopAccessing(std::int64_t folderID) {
    std::lock_guard lock(lock_);
    activeRoots_.erase(folderID);
}

void BookmarkStore::registerRoot(std::int64_t folderID, std::filesystem::path root) {
    std::lock_guard lock(lock_);
    activeRoots_.insert_or_assign(folderID, std::move(root));
}

std::optional<std::filesystem::path> BookmarkStore::rootURL(std::int64_t folderID) const {
    std::lock_guard lock(lock_);
    const auto it = activeRoots_.find(folderID);
    return it == activeRoots_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::filesystem::path> BookmarkStore::fileURL(std::int64_t folderID,
                                                            std::string_view relativePath) const {
    // Joining an absolute path with operator/ would drop the root altogether.
    if (relativePath.empty() || relativePath.front() == '/' ||
        relativePath.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Compares whole components: "a/../b" is refused at its second part, while "..a/b" passes.
    // After the last component, start becomes size + 1 and ends the loop.
    for (std::size_t start = 0; start <= relativePath.size();) {
        const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
        if (relativePath.substr(start, end - start) == "..") {
            return std::nullopt;
        }
        start = end + 1;
    }
    std::filesystem::path root;
    {
        std::lock_guard lock(lock_);
        const auto it = activeRoots_.find(folderID);
        if (it == activeRoots_.end()) {
            return std::nullopt;
        }
        root = it->second;
    }
    return root / std::filesystem::path(std::string(relativePath));
}

} // namespace ondaro
