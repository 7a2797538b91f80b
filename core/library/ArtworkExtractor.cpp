/*
 * Finds one picture for a library item and stores it as a JPEG in the artwork folder, trying
 * sources in a fixed order until one yields a file. Picture sources give encoded bytes that are
 * decoded, shrunk, turned upright, encoded again and renamed into place, while a frame decoded in
 * this process joins that path as raw planes. A source that gives nothing passes control to the
 * next one, but a folder that refuses the file ends the search, and its error goes back with the
 * result. Names follow fixed patterns, so finished files and interrupted writes can be recognised
 * by name alone.
 */
#include "core/library/ArtworkExtractor.h"

#include "core/common/DiskReserve.h"
#include "core/common/FileDescriptor.h"
#include "core/common/ItemFile.h"
#include "core/common/PathText.h"
#include "core/common/Subprocess.h"
#include "core/common/SystemRandom.h"
#include "core/media/FFmpegHandles.h"
#include "core/media/MediaReader.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
}

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <vector>

namespace ondaro {

namespace {

namespace fs = std::filesystem;

// The order is the preference: the search stops at the first file that exists, so a jpg hides a
// png of the same base name.
constexpr std::array<const char*, 3> imageExtensions{"jpg", "jpeg", "png"};
// Tried in this order inside one folder before the search moves up, so a "show" picture beside the
// media wins over a "poster" one folder higher.
constexpr std::array<const char*, 4> seriesImageNames{"poster", "folder", "cover", "show"};
// The media file's folder, its parent and its grandparent.
constexpr int seriesImageLevels = 3;
// Shared by the code that builds a series name and the code that recognises one. With another
// value, files stored under the old length would no longer count as artwork.
constexpr std::size_t seriesHashDigits = 20;

// Used when the duration is unknown; a known one gives a quarter of itself, kept between the two
// bounds below.
constexpr double defaultSeekSeconds = 15;
constexpr double seekFraction = 0.25;
constexpr double minSeekSeconds = 1;
constexpr double maxSeekSeconds = 600;

// FFmpeg's JPEG quantiser scale (2 best … 31 worst); 4 looks like a lossy quality of about 0.8.
constexpr int jpegQuantiser = 4;

// EXIF orientations: 1 as stored; 2–4 mirrored or turned half way; 5–8 turned a quarter (width
// and height change places).
constexpr int firstQuarterTurnOrientation = 5;
constexpr int lastOrientation = 8;

// Pictures beside the media live where the media does, and are looked at and read with the same
// deadline: one that does not answer is no picture.
bool isRegularFile(const fs::path& path) {
    // A folder or a FIFO with a matching name is not a picture either, since only a regular file
    // passes.
    try {
        return ItemFile::status(path).regular;
    } catch (const ItemFileError&) {
        return false;
    }
}

// Gives the whole file or nothing: an empty file, one above the limit and one that cannot be read
// all look the same to the caller, which then goes on without it.
std::optional<Bytes> readFile(const fs::path& path, std::size_t maxBytes) {
    try {
        ItemFile file = ItemFile::open(path);
        if (file.size() == 0 || file.size() > maxBytes) {
            return std::nullopt;
        }
        Bytes bytes(static_cast<std::size_t>(file.size()));
        // The buffer has the size seen at opening, so a smaller count means the tail is missing; a
        // cut picture is dropped, not decoded.
        if (file.readAt(bytes, 0) != bytes.size()) {
            return std::nullopt; // shrunk
        }
        return bytes;
    } catch (const ItemFileError&) {
        return std::nullopt;
    }
}

// Reads errno, so it must run straight after the failed call. The callers below store its value
// before they unlink, because unlink may change errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Written beside the target and renamed over it: readers see the old file or the whole new one.
// The folder's error when it would not take the file, ENOSPC also when the file would leave less
// than the disk's reserve free.
std::error_code writeFileAtomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    // The longest text is 21 characters, a dot, 16 digits and ".tmp", plus the terminating zero.
    // isLeftOverTemporary depends on this exact shape, so the two must change together.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(SystemRandom()()));
    // The same folder means the same file system, which rename needs in order to replace the
    // target in one step.
    const fs::path temporary =
        target.parent_path() / std::string(".").append(target.filename().string()).append(suffix);
    {
        // O_EXCL makes the open fail if the name is already there, so two writers cannot share one
        // temporary. The enclosing block ends the descriptor's life before the rename.
        const FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!file.valid()) {
            return lastError();
        }
        // Room for the full size is asked for before the first byte; an error here skips both the
        // writing and the fsync and goes straight to the clean-up.
        std::error_code error = takeDiskRoom(file.get(), 0, bytes.size()).error;
        std::size_t done = 0;
        // One write may take only part of the data: after 300 of 1000 bytes the next call starts
        // at offset 300 and asks for 700.
        while (done < bytes.size() && !error) {
            const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            // A result of zero sets no errno and would repeat for ever, so it is turned into a
            // plain I/O error.
            if (wrote <= 0) {
                error = wrote < 0 ? lastError() : std::make_error_code(std::errc::io_error);
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        // The data must reach the disk before the rename does; otherwise a crash could leave the
        // final name on an empty or partial file.
        if (!error && ::fsync(file.get()) != 0) {
            error = lastError();
        }
        if (error) {
            ::unlink(temporary.c_str());
            return error;
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::error_code error = lastError();
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

// A frame grab writes a few hundred kilobytes; a folder with less than this free cannot take one.
constexpr std::uint64_t frameGrabRoom = 1u << 20;

// ENOSPC when the folder's file system has no room left for a frame grab.
std::error_code roomError(const fs::path& folder) {
    struct statvfs disk {};
    // If the file system cannot be asked, no shortage is reported, since nothing shows that there
    // is one.
    if (::statvfs(folder.c_str(), &disk) != 0) {
        return {};
    }
    // f_bavail counts in units of f_frsize; f_bsize stands in where the system leaves that at
    // zero.
    const std::uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    // f_bavail leaves out blocks kept for the superuser. With 4096-byte units, 255 free blocks are
    // 1044480 bytes and too few, while 256 are exactly 1048576 and enough. The cast keeps the
    // product in 64 bits.
    if (static_cast<std::uint64_t>(disk.f_bavail) * unit < frameGrabRoom) {
        return std::make_error_code(std::errc::no_space_on_device);
    }
    return {};
}

// Which decoder a picture file needs, by its signature.
AVCodecID imageCodec(std::span<const std::uint8_t> data) {
    static constexpr std::array<std::uint8_t, 3> jpeg{0xFF, 0xD8, 0xFF};
    static constexpr std::array<std::uint8_t, 8> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto startsWith = [&](std::span<const std::uint8_t> magic) {
        // The length is compared first, so data shorter than the signature is never read past its
        // end.
        return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
    };
    if (startsWith(jpeg)) {
        return AV_CODEC_ID_MJPEG;
    }
    if (startsWith(png)) {
        return AV_CODEC_ID_PNG;
    }
    if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') {
        return AV_CODEC_ID_BMP;
    }
    return AV_CODEC_ID_NONE;
}

// Decodes one whole picture held in memory and gives null for every failure, an unknown signature
// included. The size limit is tested before the size is narrowed to int for the packet.
FrameHandle decodeImage(std::span<const std::uint8_t> data) {
    const AVCodecID id = imageCodec(data);
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_decoder(id) : nullptr;
    if (codec == nullptr || data.size() > ArtworkExtractor::maxImageBytes) {
        return nullptr;
    }
    CodecContextHandle context(avcodec_alloc_context3(codec));
    if (!context) {
        return nullptr;
    }
    // The decoder checks this against the header's size before it allocates the picture.
    context->max_pixels = ArtworkExtractor::maxImagePixels;
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    // The packet gets its own copy because FFmpeg's decoders may read past the end of their input;
    // av_new_packet adds the zeroed padding they need, which the caller's span does not promise.
    if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
        return nullptr;
    }
    std::memcpy(packet->data, data.data(), data.size());
    if (avcodec_send_packet(context.get(), packet.get()) < 0) {
        return nullptr;
    }
    // The null packet says that no more input follows, so a decoder that holds its picture back
    // hands it over instead of asking for more data.
    avcodec_send_packet(context.get(), nullptr);
    if (avcodec_receive_frame(context.get(), frame.get()) < 0 || frame->width <= 0 || frame->height <= 0) {
        return nullptr;
    }
    return frame;
}

// FFmpeg passes the EXIF tag along as text in the frame's metadata. A missing tag, text that is no
// number (atoi gives 0) and values outside 1 to 8 all mean "as stored", so orient receives only
// values it handles.
int exifOrientation(const AVFrame& frame) {
    const AVDictionaryEntry* entry = av_dict_get(frame.metadata, "Orientation", nullptr, 0);
    if (entry == nullptr || entry->value == nullptr) {
        return 1;
    }
    const int value = std::atoi(entry->value);
    return value >= 1 && value <= lastOrientation ? value : 1;
}

// The largest size within maxPictureSide on both sides with the same shape; never larger than the
// source.
std::pair<int, int> fittedSize(int width, int height) {
    // The longer side sets the scale, and the 1.0 stops small pictures from growing. Were the
    // limit 600, 1920x1080 would give a scale of 0.3125 and a size of 600x338, as 337.5 rounds up.
    const double scale =
        std::min(1.0, static_cast<double>(ArtworkExtractor::maxPictureSide) / std::max(width, height));
    // A very long, thin picture can round to zero on its short side, which the scaler and the
    // encoder would refuse; one pixel is kept.
    return {std::max(1, static_cast<int>(std::lround(width * scale))),
            std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// The pixel vector holds exactly width * height * 3 bytes whenever an image passes between
// functions; orient sizes its output and indexes its source by that rule.
struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // 3 bytes a pixel, rows unpadded
};

// Turns and mirrors an upright-stored picture as its EXIF orientation says.
RGBImage orient(const RGBImage& source, int orientation) {
    if (orientation <= 1) {
        return source;
    }
    // Only the quarter turns exchange the sides. The byte count stays the same either way, so the
    // output can take the source's size.
    const bool swap = orientation >= firstQuarterTurnOrientation;
    RGBImage out;
    out.width = swap ? source.height : source.width;
    out.height = swap ? source.width : source.height;
    out.pixels.resize(source.pixels.size());
    const int w = source.width;
    const int h = source.height;
    // The loops walk the output and look up each source pixel, so each output pixel is written
    // exactly once whatever the orientation.
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // Where the output pixel (x, y) comes from in the stored picture.
            int sx = x;
            int sy = y;
            // Take a stored picture 4 wide and 3 high with orientation 6: the output is 3 by 4,
            // its pixel (0, 0) comes from (0, 2), the stored bottom left, and (2, 0) comes from
            // (0, 0). That is a quarter turn clockwise; 8 is the opposite turn, while 5 and 7
            // mirror across the diagonals.
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y;
                sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y;
                sy = x;
                break;
            default:
                break;
            }
            // The cast makes the row offset a size_t product before the column is added, so large
            // pictures do not overflow int.
            std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3],
                        &source.pixels[(static_cast<std::size_t>(sy) * w + sx) * 3], 3);
        }
    }
    return out;
}

// Converts any pixel format swscale accepts to packed RGB at the fitted size, so the steps after
// it deal with one layout only. The planes and strides must match the format and stay alive during
// the call.
std::optional<RGBImage> scaledRGB(const std::uint8_t* const planes[], const int strides[],
                                  AVPixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const auto [outWidth, outHeight] = fittedSize(width, height);
    SwsContextHandle scaler(sws_getContext(width, height, format, outWidth, outHeight, AV_PIX_FMT_RGB24,
                                           SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) {
        return std::nullopt;
    }
    RGBImage image;
    image.width = outWidth;
    image.height = outHeight;
    const std::size_t size = static_cast<std::size_t>(outWidth) * outHeight * 3;
    // swscale's vector code may touch bytes past the last row: room for it, cut off afterwards.
    image.pixels.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::uint8_t* destination[] = {image.pixels.data()};
    const int destinationStride[] = {outWidth * 3};
    // sws_scale returns the number of rows it wrote; fewer than the full height would leave part
    // of the picture black, so it counts as failure.
    if (sws_scale(scaler.get(), planes, strides, 0, height, destination, destinationStride) != outHeight) {
        return std::nullopt;
    }
    // Back to the exact size, as orient copies the byte count of its source.
    image.pixels.resize(size);
    return image;
}

// Encodes a single still picture through FFmpeg's video interface, which is why a time base and a
// timestamp are set although neither matters to the result.
std::optional<Bytes> encodeJPEG(const RGBImage& image) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecContextHandle context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    FrameHandle frame = makeFrame();
    PacketHandle packet = makePacket();
    if (!context || !frame || !packet) {
        return std::nullopt;
    }
    context->width = image.width;
    context->height = image.height;
    // JPEG stores full-range colour, 0 to 255 for brightness too. The context, the frame and the
    // converter below must all name this same format.
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = {1, 1};
    // This flag selects a fixed quantiser in place of a bit rate. The quality is given in lambda
    // units, FF_QP2LAMBDA for each step of the scale, and the frame is given the same value.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * jpegQuantiser;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    frame->width = image.width;
    frame->height = image.height;
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->quality = context->global_quality;
    frame->pts = 0;
    // The buffer's layout follows from the size and format set just above, so they must come
    // first. FFmpeg chooses the row alignment, and the conversion therefore uses the frame's own
    // line sizes.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return std::nullopt;
    }
    SwsContextHandle converter(sws_getContext(image.width, image.height, AV_PIX_FMT_RGB24, image.width,
                                              image.height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr,
                                              nullptr, nullptr));
    if (!converter) {
        return std::nullopt;
    }
    // swscale's vector code reads past the last row of its source: it gets a padded copy.
    std::vector<std::uint8_t> padded(image.pixels.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::copy(image.pixels.begin(), image.pixels.end(), padded.begin());
    const std::uint8_t* source[] = {padded.data()};
    const int sourceStride[] = {image.width * 3};
    sws_scale(converter.get(), source, sourceStride, 0, image.height, frame->data, frame->linesize);
    // The null frame after the picture ends the stream, so the encoder gives its packet at once
    // and does not wait for more frames.
    if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_send_frame(context.get(), nullptr) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0 || packet->size <= 0) {
        return std::nullopt;
    }
    return Bytes(packet->data, packet->data + packet->size);
}

// The result tells two failures apart: an empty one means the picture could not be converted, so
// another source may still work, while one with an error means the folder refused the finished
// file.
ArtworkExtractor::Written writePicture(const std::uint8_t* const planes[], const int strides[],
                                       AVPixelFormat format, int width, int height, int orientation,
                                       const fs::path& target) {
    const auto scaled = scaledRGB(planes, strides, format, width, height);
    if (!scaled) {
        return {};
    }
    // Turning after scaling moves far fewer pixels, and it cannot break the size limit, because
    // that limit is the same for both sides.
    const auto jpeg = encodeJPEG(orient(*scaled, orientation));
    if (!jpeg) {
        return {};
    }
    const std::error_code error = writeFileAtomically(target, *jpeg);
    return {!error, error};
}

// The standard upper-case text form of a random (version 4) UUID.
std::string randomUUID() {
    SystemRandom random;
    std::array<std::uint8_t, 16> bytes{};
    // Two 64-bit random words fill the 16 bytes.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    // These two lines fix the version and variant bits and leave the rest random: a byte of FF
    // becomes 4F here and BF on the next line, so the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

} // namespace

ArtworkExtractor::ArtworkExtractor(fs::path artworkDirectory, std::optional<fs::path> ffmpegURL,
                                   std::chrono::milliseconds ffmpegTimeLimit)
    : artworkDirectory(std::move(artworkDirectory))
    , ffmpegURL(std::move(ffmpegURL))
    , ffmpegTimeLimit(ffmpegTimeLimit) {
    std::error_code ignored;
    // The member must be named through this, since the parameter of the same name has been moved
    // from. A failure is not reported here; if the folder is missing, the first attempt to store a
    // picture returns the error.
    fs::create_directories(this->artworkDirectory, ignored);
}

// Runs through the sources from the most specific to the costliest: the shared series picture for
// episodes, the embedded picture, a picture file nearby, a frame decoded here, and last a frame
// from the ffmpeg program. A result with neither name nor error means that no source had a
// picture; exceptions derived from std::exception become results too.
ArtworkExtractor::Result ArtworkExtractor::artwork(const fs::path& file, std::int64_t itemID,
                                                   std::optional<double> duration, bool isEpisode,
                                                   const std::optional<fs::path>& root) const {
    try {
        const std::string name = std::to_string(itemID) + ".jpg";
        const fs::path destination = artworkDirectory / name;
        // A picture the folder would not take ends the look: every later source writes there too.
        const auto made = [&](const Written& written) -> std::optional<Result> {
            if (written) {
                return Result{name, {}, {}};
            }
            if (written.storeError) {
                return Result{std::nullopt, written.storeError, artworkDirectory};
            }
            return std::nullopt;
        };
        // Episodes that find the same series picture all get the same stored file, named after
        // that picture and not after the item.
        if (isEpisode) {
            if (const auto series = findSeriesImage(file, root)) {
                // A picture that exists but cannot be read or decoded gives neither name nor
                // error, and the episode goes on to its own sources.
                if (auto shared = makeSeriesArtworkName(*series); shared.name || shared.error) {
                    return shared;
                }
            }
        }
        if (const auto embedded = embeddedArtwork(file)) {
            if (auto result = made(makeThumbnail(*embedded, destination))) {
                return *result;
            }
        }
        // A picture named after the media file wins over one for the whole folder. Here even a
        // series picture is stored under the item's own name.
        auto picture = findSidecarImage(file);
        if (!picture) {
            picture = findSeriesImage(file, root);
        }
        if (picture) {
            // If the chosen picture turns out unusable, the search moves on to frames; it does not
            // try a second picture file.
            if (const auto bytes = readFile(*picture, maxImageBytes)) {
                if (auto result = made(makeThumbnail(*bytes, destination))) {
                    return *result;
                }
            }
        }
        const double seconds = seekTime(duration);
        if (auto result = made(grabFrame(file, seconds, destination))) {
            return *result;
        }
        // Stays empty unless extractFrame finds its temporary folder short of room, so the final
        // return means either "no picture" or "no room to make one".
        Result grabRefused;
        if (const auto frame = extractFrame(file, seconds, &grabRefused)) {
            if (auto result = made(makeThumbnail(*frame, destination))) {
                return *result;
            }
        }
        return grabRefused;
    } catch (const std::system_error& error) {
        // A file-system error: the item is not without a picture, the look did not finish.
        return Result{std::nullopt, error.code(), {}};
    } catch (const std::bad_alloc&) {
        return Result{std::nullopt, std::make_error_code(std::errc::not_enough_memory), {}};
    } catch (const std::exception&) {
        return Result{};
    }
}

// The nearest folder wins. For "/tv/Show/Season 1/e.mkv" without a root, the search covers
// "/tv/Show/Season 1", "/tv/Show" and "/tv", with 12 names in each; with a root it ends at the
// first folder that is not within it.
std::optional<fs::path> ArtworkExtractor::findSeriesImage(const fs::path& file,
                                                          const std::optional<fs::path>& root) {
    fs::path folder = file.parent_path();
    for (int level = 0; level < seriesImageLevels && (!root || isWithin(folder, *root)); ++level) {
        for (const char* name : seriesImageNames) {
            for (const char* extension : imageExtensions) {
                const fs::path candidate = folder / (std::string(name) + "." + extension);
                if (isRegularFile(candidate)) {
                    return candidate;
                }
            }
        }
        if (!folder.has_relative_path()) {
            break; // the root has no parent
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

// For "Film.mkv" this tries "Film-thumb", then "Film-poster", then "Film", each with every
// extension before the next base name, in the media file's own folder only.
std::optional<fs::path> ArtworkExtractor::findSidecarImage(const fs::path& file) {
    const std::string stem = file.stem().string();
    const fs::path folder = file.parent_path();
    for (const std::string& base : {stem + "-thumb", stem + "-poster", stem}) {
        for (const char* extension : imageExtensions) {
            const fs::path candidate = folder / (base + "." + extension);
            if (isRegularFile(candidate)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

// Matches only names that writeFileAtomically makes for artwork. In
// ".42.jpg.0123456789abcdef.tmp", 28 characters long, the second separator is at index 7, the
// digits start at 8, and "42.jpg" between them must itself be an artwork name.
bool ArtworkExtractor::isLeftOverTemporary(std::string_view name) {
    constexpr std::string_view extension = ".tmp";
    constexpr std::size_t hexDigits = 16;
    // "." + the artwork name + "." + the digits + ".tmp"
    if (!name.starts_with('.') || !name.ends_with(extension) ||
        name.size() < 1 + 1 + hexDigits + extension.size()) {
        return false;
    }
    const std::string_view digits = name.substr(name.size() - extension.size() - hexDigits, hexDigits);
    const std::size_t dot = name.size() - extension.size() - hexDigits - 1;
    return name[dot] == '.' &&
           std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           isArtworkFileName(name.substr(1, dot - 1));
}

// Accepts the two forms stored here: decimal digits for an item, or the series prefix with exactly
// 20 lower-case hex digits. A series stem of any other length is refused, and so is an empty stem.
bool ArtworkExtractor::isArtworkFileName(std::string_view name) {
    constexpr std::string_view extension = ".jpg";
    constexpr std::string_view seriesPrefix = "series-";
    if (!name.ends_with(extension)) {
        return false;
    }
    std::string_view stem = name.substr(0, name.size() - extension.size());
    const bool series = stem.starts_with(seriesPrefix);
    if (series) {
        stem.remove_prefix(seriesPrefix.size());
        return stem.size() == seriesHashDigits && std::all_of(stem.begin(), stem.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    }
    return !stem.empty() &&
           std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The hash covers the text of the path, not the picture's content, so one path gives the same name
// on each call, and two spellings of a path give two names.
std::string ArtworkExtractor::seriesArtworkName(const fs::path& picture) {
    const std::string path = picture.string();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(path.data(), path.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        // When called through artwork, this ends the search with an empty result, as it is no
        // std::system_error.
        throw std::runtime_error("SHA-256 is not available");
    }
    std::string hex;
    char pair[3];
    // Each byte gives two digits, so 10 of the 32 digest bytes are enough for the 20 kept.
    for (unsigned int i = 0; i < length && hex.size() < seriesHashDigits; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return "series-" + hex.substr(0, seriesHashDigits) + ".jpg";
}

ArtworkExtractor::Result ArtworkExtractor::makeSeriesArtworkName(const fs::path& picture) const {
    const std::string name = seriesArtworkName(picture);
    const fs::path target = artworkDirectory / name;
    // A stored file under this name settles the matter: the source picture is not opened again, so
    // later episodes of the series cost one status check.
    if (isRegularFile(target)) {
        return {name, {}, {}};
    }
    const auto bytes = readFile(picture, maxImageBytes);
    if (!bytes) {
        return {};
    }
    const Written written = makeThumbnail(*bytes, target);
    if (written) {
        return {name, {}, {}};
    }
    // Only a refusal by the folder is passed on as an error; an undecodable picture leaves the
    // result empty so that the caller can try elsewhere.
    return written.storeError ? Result{std::nullopt, written.storeError, artworkDirectory} : Result{};
}

std::optional<Bytes> ArtworkExtractor::embeddedArtwork(const fs::path& file) {
    return readAttachedPicture(file, maxImageBytes);
}

// Decodes the bytes and hands the frame's planes on in the decoder's own pixel format; the frame
// must live until writePicture returns, as the planes belong to it.
ArtworkExtractor::Written ArtworkExtractor::makeThumbnail(std::span<const std::uint8_t> data,
                                                          const fs::path& target) {
    const FrameHandle frame = decodeImage(data);
    if (!frame) {
        return {};
    }
    return writePicture(frame->data, frame->linesize, static_cast<AVPixelFormat>(frame->format), frame->width,
                        frame->height, exifOrientation(*frame), target);
}

// Takes the first picture the reader delivers for the given time, without starting another
// process. Exceptions derived from std::exception end as an empty result, so a file this reader
// cannot handle still gets its chance with ffmpeg.
ArtworkExtractor::Written ArtworkExtractor::grabFrame(const fs::path& file, double seconds,
                                                      const fs::path& target) {
    try {
        const MediaAsset asset(file);
        const auto& tracks = asset.tracks();
        const auto video = std::find_if(tracks.begin(), tracks.end(), [](const MediaTrack& track) {
            return track.mediaType == MediaFormat::MediaType::video && track.format;
        });
        if (video == tracks.end()) {
            return {};
        }
        MediaTrackOutput output(asset, video->trackIndex, {MediaTrackOutput::Kind::decodedVideo}, seconds);
        const auto sample = output.copyNextSample();
        if (!sample || !sample->picture || !sample->picture->hasValidPlanes()) {
            return {};
        }
        const VideoFrame& picture = *sample->picture;
        // NV12 has two planes, brightness and interleaved colour. Both pointers lead into the
        // sample, which therefore has to outlive the call below.
        const std::uint8_t* planes[] = {picture.luma.data(), picture.chroma.data()};
        const int strides[] = {picture.lumaStride, picture.chromaStride};
        return writePicture(planes, strides, AV_PIX_FMT_NV12, picture.width, picture.height, 1, target);
    } catch (const std::exception&) {
        return {};
    }
}

// Runs ffmpeg to write one frame to a temporary file and reads it back as encoded bytes, which the
// caller decodes like any other picture. The refusal is filled in only when there are no bytes and
// the temporary folder is short of room; a null pointer skips that check.
std::optional<Bytes> ArtworkExtractor::extractFrame(const fs::path& file, double seconds,
                                                    Result* refused) const {
    // ffmpeg would wait on a FIFO, or on a file that does not answer, until its time limit, and
    // read a device until then.
    if (!ffmpegURL) {
        return std::nullopt;
    }
    try {
        ItemFile::checkReadable(file);
    } catch (const ItemFileError&) {
        return std::nullopt;
    }
    std::error_code failed;
    // The random name keeps runs at the same time apart. On failure the folder part is empty, so
    // the error must be tested before the path is used.
    const fs::path temporary = fs::temp_directory_path(failed) / ("od-frame-" + randomUUID() + ".jpg");
    if (failed) {
        return std::nullopt;
    }
    char seek[32];
    std::snprintf(seek, sizeof seek, "%.1f", seconds);
    SubprocessOptions options;
    options.timeLimit = ffmpegTimeLimit;
    options.captureOutput = false;
    options.stop = stop;
    // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding everything before that
    // point. The filter limits the width to 600 without enlarging, and -2 picks an even height
    // that keeps the shape: 1920x1080 becomes 600x338.
    const SubprocessResult run =
        runSubprocess(*ffmpegURL,
                      {"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", seek, "-i", file.string(),
                       "-frames:v", "1", "-vf", "scale='min(600,iw)':-2", "-q:v", "4", temporary.string()},
                      options);
    std::optional<Bytes> bytes;
    if (run.succeeded()) {
        bytes = readFile(temporary, maxImageBytes);
    }
    // Runs after success and failure alike, since a stopped or failed run may leave a partial
    // file; an error in removing it, such as no file being there, does not affect the result.
    fs::remove(temporary, failed);
    // ffmpeg says nothing of why it failed; a full temporary folder is one reason worth telling.
    if (!bytes && refused != nullptr) {
        if (const std::error_code error = roomError(temporary.parent_path())) {
            *refused = Result{std::nullopt, error, temporary.parent_path()};
        }
    }
    return bytes;
}

// A duration of 3600 seconds gives 900, cut to 600; 40 gives 10; 2 gives 0.5, raised to 1. Zero
// and negative durations also end at 1, and an infinite one at 600.
double ArtworkExtractor::seekTime(std::optional<double> duration) {
    const double seconds = duration ? std::min(*duration * seekFraction, maxSeekSeconds) : defaultSeekSeconds;
    // NaN compares false with everything, so what min and max return for it would depend on the
    // order of their arguments; it is caught by name.
    if (std::isnan(seconds)) {
        return minSeekSeconds;
    }
    return std::max(minSeekSeconds, seconds);
}

} // namespace ondaro
