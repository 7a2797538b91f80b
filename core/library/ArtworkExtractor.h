#pragma once

// Gives a media item a small JPEG picture for the guides and screens. Sources, in order; the first
// that gives a picture wins:
//   1. episodes only: a show picture ("poster", "folder", "cover", "show" .jpg/.jpeg/.png) in the
//      file's folder, its parent or its grandparent, made once into a shared "series-<hash>.jpg";
//   2. the picture attached to the file (cover art);
//   3. a picture beside the file ("<stem>-thumb", "<stem>-poster", "<stem>"), else the show picture;
//   4. a frame decoded in-process at the seek time;
//   5. a frame grabbed by ffmpeg at the seek time, when its location is known.
// Pictures are written as "<item id>.jpg", no side larger than 600 pixels, through a temporary file
// and a rename: a crash never leaves half a JPEG under the final name. A picture the artwork folder
// will not take (a full or read-only disk, a folder that is not ours, a failing one) is not a file
// without artwork: the look ends there and says why, to be made again once writing works.
//
// Threading: no mutable state; calls for different items may run at once, each blocking its caller.

#include "core/media/MediaFormat.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace ondaro {

class ArtworkExtractor {
public:
    static constexpr int maxPictureSide = 600;
    // Picture files and attached pictures larger than this are not read; pictures with more pixels
    // than this are refused before they are decoded.
    static constexpr std::size_t maxImageBytes = 32u << 20;
    static constexpr std::int64_t maxImagePixels = std::int64_t{64} << 20;
    static constexpr std::chrono::milliseconds defaultFFmpegTimeLimit{60000};

    // Creates `artworkDirectory` with its parents; a failure shows later, as writes that fail.
    ArtworkExtractor(std::filesystem::path artworkDirectory, std::optional<std::filesystem::path> ffmpegURL,
                     std::chrono::milliseconds ffmpegTimeLimit = defaultFFmpegTimeLimit);

    std::filesystem::path artworkDirectory;
    // Absent: no ffmpeg frame grab.
    std::optional<std::filesystem::path> ffmpegURL;
    std::chrono::milliseconds ffmpegTimeLimit;
    // A stop ends a running frame grab at once (a shutdown).
    std::stop_token stop;

    // What came of one look for a picture.
    struct Result {
        // The picture's name inside artworkDirectory.
        std::optional<std::string> name;
        // Set when the look ended without an answer, to be tried again: a picture could not be
        // stored (the folder's error), a file-system error or want of memory stopped it. Without
        // a name or an error no source gave a picture.
        std::error_code error;
        // With a folder's error, the folder that would not take a file: artworkDirectory, or the
        // temporary folder where ffmpeg grabs frames.
        std::filesystem::path errorFolder;

        bool operator==(const Result&) const = default;
    };
    // What came of writing one picture.
    struct Written {
        bool written = false;
        // Set when there was a picture and the folder would not take it.
        std::error_code storeError;

        explicit operator bool() const { return written; }
    };

    // The picture for an item. Never throws. `duration` is the probed length in seconds, if known.
    // The series picture is looked for no higher than `root`, the library folder the file belongs
    // to, when it is given.
    Result artwork(const std::filesystem::path& file, std::int64_t itemID, std::optional<double> duration,
                   bool isEpisode, const std::optional<std::filesystem::path>& root = std::nullopt) const;

    // The steps, each on its own.
    static std::optional<std::filesystem::path>
    findSeriesImage(const std::filesystem::path& file,
                    const std::optional<std::filesystem::path>& root = std::nullopt);
    static std::optional<std::filesystem::path> findSidecarImage(const std::filesystem::path& file);
    // "series-" + the first 20 hex digits of the SHA-256 of the picture's path + ".jpg".
    static std::string seriesArtworkName(const std::filesystem::path& picture);
    // Whether the name is one this extractor gives: an item's "<id>.jpg" or a series picture's.
    static bool isArtworkFileName(std::string_view name);
    // Whether the name is that of a picture's temporary file, ".<artwork name>.<16 hex digits>.tmp",
    // which only a write that broke off (a crash, a power cut) leaves behind.
    static bool isLeftOverTemporary(std::string_view name);
    // Makes the shared file unless it exists already: its name, nothing when the picture cannot be
    // read or decoded, or the folder's error when it cannot be stored.
    Result makeSeriesArtworkName(const std::filesystem::path& picture) const;
    static std::optional<Bytes> embeddedArtwork(const std::filesystem::path& file);
    // Decodes a JPEG, PNG or BMP picture, turns it as its EXIF orientation says and writes it as
    // a JPEG of at most maxPictureSide on its longer side.
    static Written makeThumbnail(std::span<const std::uint8_t> data, const std::filesystem::path& target);
    // Decodes the frame at `seconds` of the file's first video track and writes it as makeThumbnail
    // does.
    static Written grabFrame(const std::filesystem::path& file, double seconds,
                             const std::filesystem::path& target);
    // ffmpeg's JPEG of the frame at `seconds`, at most 600 pixels wide; its temporary file is gone
    // when this returns. When there is none and the temporary folder is out of room, `refused` (if
    // given) says so, with that folder.
    std::optional<Bytes> extractFrame(const std::filesystem::path& file, double seconds,
                                      Result* refused = nullptr) const;
    // A quarter of the way in, at least 1 s and at most 600 s; 15 s when the length is unknown.
    static double seekTime(std::optional<double> duration);
};

} // namespace ondaro
