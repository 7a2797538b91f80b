#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Finds a usable ffmpeg executable, and the ffprobe beside it, in a fixed order of places: the
// application's own folder of helper executables, the location the user chose, then the usual
// installation paths and the PATH. Each call re-examines the disk and reports nothing: every
// failure moves on to the next place.
class FFmpegLocator {
public:
    struct Resolved {
        enum class Source { bundled, userConfigured, wellKnownPath };

        std::filesystem::path ffmpeg;
        std::optional<std::filesystem::path> ffprobe;
        Source source = Source::wellKnownPath;

        bool operator==(const Resolved&) const = default;

        // "bundled", "userConfigured", "wellKnownPath"; construction accepts exactly these.
        static std::string_view rawValue(Source source);
        static std::optional<Source> sourceFromRawValue(std::string_view raw);
    };

    struct Places {
        // The folder of executables shipped with the application; none when it cannot be told.
        std::optional<std::filesystem::path> bundleExecutables;
        // Candidate executables tried in order after the user's choice.
        std::vector<std::filesystem::path> wellKnownPaths;

        // The running program's "../libexec/ondaro" (the FHS place for a program's helpers), then
        // "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg" and "ffmpeg" in
        // every absolute directory of PATH.
        static Places standard();
    };

    // `bookmark` is the settings' ffmpeg bookmark: the canonical absolute path (UTF-8) of an
    // ffmpeg executable or of a folder holding "ffmpeg" or "bin/ffmpeg".
    static std::optional<Resolved> resolve(const std::optional<std::vector<std::uint8_t>>& bookmark);
    static std::optional<Resolved> resolve(const std::optional<std::vector<std::uint8_t>>& bookmark,
                                           const Places& places);

    // A candidate: a file, or a folder holding "ffmpeg" or "bin/ffmpeg"; the first executable
    // regular file wins, with the "ffprobe" of its own folder when that is executable too.
    static std::optional<Resolved> examine(const std::filesystem::path& candidate, Resolved::Source source);
};

} // namespace ondaro
