/*
 * Finds an ffmpeg executable, and an ffprobe beside it when there is one, by trying candidate
 * places in a fixed order and returning the first that holds a runnable file. The bundled folder
 * comes first, then the place a user's bookmark leads to, then a list of fixed paths followed by
 * the PATH folders. A candidate that fails is passed over silently, so the caller gets an empty
 * result only after the whole list is exhausted. Nothing is cached or executed here: each call
 * looks at the file system afresh.
 */
#include "core/stream/FFmpegLocator.h"

#include "core/library/BookmarkStore.h"

#include <unistd.h>

#include <cstdlib>
#include <span>
#include <system_error>

namespace ondaro {

namespace {

namespace fs = std::filesystem;

// Directories can carry the execute bit too, hence the regular-file test. Symlinks are followed,
// and a file system error counts as "no" instead of throwing.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> runningExecutableFolder() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) {
        return std::nullopt;
    }
    return self.parent_path();
}

} // namespace

std::string_view FFmpegLocator::Resolved::rawValue(Source source) {
    switch (source) {
    case Source::bundled:
        return "bundled";
    case Source::userConfigured:
        return "userConfigured";
    case Source::wellKnownPath:
        return "wellKnownPath";
    }
    return "wellKnownPath";
}

// Compares against `rawValue`, so both directions share one spelling; a new source must also join
// this list to be read back.
std::optional<FFmpegLocator::Resolved::Source>
FFmpegLocator::Resolved::sourceFromRawValue(std::string_view raw) {
    for (const auto source : {Source::bundled, Source::userConfigured, Source::wellKnownPath}) {
        if (raw == rawValue(source)) {
            return source;
        }
    }
    return std::nullopt;
}

FFmpegLocator::Places FFmpegLocator::Places::standard() {
    Places places;
    if (const auto folder = runningExecutableFolder()) {
        // An executable in /opt/x/bin gives /opt/x/libexec/ondaro.
        places.bundleExecutables = folder->parent_path() / "libexec" / "ondaro";
    }
    places.wellKnownPaths = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
    // Only absolute PATH entries: an empty or relative one would run whatever sits in the current
    // directory.
    if (const char* path = std::getenv("PATH")) {
        const std::string_view text(path);
        for (std::size_t start = 0; start <= text.size();) {
            // Clamping `npos` to the size lets the last entry end the loop: for "/a:/b" `start`
            // goes 0, 3, 6, and 6 exceeds the size of 5. Unclamped, `end + 1` would wrap to 0 and
            // start over.
            const std::size_t end = std::min(text.find(':', start), text.size());
            const fs::path folder(std::string(text.substr(start, end - start)));
            if (folder.is_absolute()) {
                places.wellKnownPaths.push_back(folder / "ffmpeg");
            }
            start = end + 1;
        }
    }
    return places;
}

// Accepts either a folder or the executable itself, whatever its file name. A missing ffprobe
// doesn't reject the candidate.
std::optional<FFmpegLocator::Resolved> FFmpegLocator::examine(const fs::path& candidate,
                                                              Resolved::Source source) {
    std::error_code ec;
    const auto status = fs::status(candidate, ec);
    if (ec || !fs::exists(status)) {
        return std::nullopt;
    }
    std::vector<fs::path> executables;
    if (fs::is_directory(status)) {
        executables = {candidate / "ffmpeg", candidate / "bin" / "ffmpeg"};
    } else {
        executables = {candidate};
    }
    for (const auto& ffmpeg : executables) {
        if (!isExecutableFile(ffmpeg)) {
            continue;
        }
        const auto ffprobe = ffmpeg.parent_path() / "ffprobe";
        return Resolved{ffmpeg, isExecutableFile(ffprobe) ? std::optional<fs::path>(ffprobe) : std::nullopt,
                        source};
    }
    return std::nullopt;
}

std::optional<FFmpegLocator::Resolved>
FFmpegLocator::resolve(const std::optional<std::vector<std::uint8_t>>& bookmark) {
    return resolve(bookmark, Places::standard());
}

std::optional<FFmpegLocator::Resolved>
FFmpegLocator::resolve(const std::optional<std::vector<std::uint8_t>>& bookmark, const Places& places) {
    if (places.bundleExecutables) {
        const auto ffmpeg = *places.bundleExecutables / "ffmpeg";
        if (isExecutableFile(ffmpeg)) {
            const auto ffprobe = *places.bundleExecutables / "ffprobe";
            return Resolved{ffmpeg,
                            isExecutableFile(ffprobe) ? std::optional<fs::path>(ffprobe) : std::nullopt,
                            Resolved::Source::bundled};
        }
    }

    if (bookmark) {
        // Whether the bookmark is stale does not matter: the candidate is examined anyway.
        std::optional<fs::path> location;
        try {
            // A bookmark that cannot be resolved leaves `location` empty, and the search moves on
            // to the well-known paths.
            location = BookmarkStore::resolve(std::span<const std::uint8_t>(*bookmark)).path;
        } catch (const BookmarkError&) {
        }
        if (location) {
            if (auto resolved = examine(*location, Resolved::Source::userConfigured)) {
                return resolved;
            }
        }
    }

    for (const auto& candidate : places.wellKnownPaths) {
        if (auto resolved = examine(candidate, Resolved::Source::wellKnownPath)) {
            return resolved;
        }
    }
    return std::nullopt;
}

} // namespace ondaro
