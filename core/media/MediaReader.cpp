#include "core/media/MediaReader.h"

#include "core/common/ItemFile.h"
#include "core/media/Bitstream.h"
#include "core/media/FFmpegHandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>

namespace ondaro {

namespace {

// Enough for real-time HD, few enough that a video and an audio output per station fit.
constexpr int videoDecoderThreads = 4;
// Larger pictures are refused by the codec before it allocates for them (8K UHD fits).
constexpr std::int64_t maxDecodedPixels = std::int64_t{8192} * 4320;
// libswresample's limit.
constexpr int maxSourceChannels = 64;
// After a seek, packets in front of the first sync sample are dropped; a track whose demuxer
// flags no sync samples would lose everything, so the search gives up after this many.
constexpr int maxLeadingPackets = 1000;
// Demuxers seek by decode time; when the sample found presents after the start, the seek is
// repeated further back, at most this many times in all.
constexpr int maxSeekAttempts = 6;
// Failures in a row from a decoder that takes no further input: it is wedged, not just refusing
// a damaged packet.
constexpr int maxDecodeErrorsInARow = 64;
// A start further out than this (about 30 years) is past the end of any file.
constexpr double maxStartSeconds = 1e9;
// Shared assets kept: stations play one item at a time each, and the descriptions are small.
constexpr std::size_t maxSharedAssets = 64;

// A path that names no regular file (a FIFO, a device, a socket), which is never handed to libavformat.
constexpr int notRegularFile = FFERRTAG('N', 'R', 'E', 'G');

std::string errorText(int code) {
    if (code == notRegularFile) {
        return "not a regular file";
    }
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

// FFmpeg keeps a four-character code with its first character in the low byte.
std::uint32_t fromCodecTag(std::uint32_t tag) {
    return ((tag & 0xFFu) << 24) | ((tag & 0xFF00u) << 8) | ((tag >> 8) & 0xFF00u) | (tag >> 24);
}

// Four printable characters, as MOV and AVI tags are; WAV and MPEG-TS keep numbers there.
bool isPrintableCode(std::uint32_t code) {
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t c = (code >> shift) & 0xFFu;
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

MediaTime mediaTime(std::int64_t value, AVRational timeBase) {
    if (value == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) {
        return MediaTime::invalid();
    }
    std::int64_t scaled = 0;
    if (__builtin_mul_overflow(value, static_cast<std::int64_t>(timeBase.num), &scaled)) {
        return MediaTime::invalid();
    }
    return {scaled, timeBase.den};
}

bool isTrackStream(const AVStream& stream) {
    const AVMediaType type = stream.codecpar->codec_type;
    return type == AVMEDIA_TYPE_AUDIO ||
           (type == AVMEDIA_TYPE_VIDEO && (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0);
}

// Only MOV and MP4 tags name a sample entry ("mov,mp4,m4a,3gp,3g2,mj2").
bool isMovFamily(const AVFormatContext& input) {
    return input.iformat != nullptr && input.iformat->name != nullptr &&
           std::string_view(input.iformat->name).find("mov") != std::string_view::npos;
}

std::span<const std::uint8_t> extradataOf(const AVCodecParameters& par) {
    if (par.extradata == nullptr || par.extradata_size <= 0) {
        return {};
    }
    return {par.extradata, static_cast<std::size_t>(par.extradata_size)};
}

// avcC and hvcC records open with version 1; Annex B extradata (MPEG-TS, AVI) with a start code.
bool hasConfigurationRecord(const AVCodecParameters& par) {
    const auto extradata = extradataOf(par);
    return !extradata.empty() && extradata[0] == 1;
}

bool isPCM(AVCodecID id) {
    return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

std::uint32_t videoSubtype(const AVCodecParameters& par, bool movFamily) {
    if (movFamily && par.codec_tag != 0) {
        return fromCodecTag(par.codec_tag);
    }
    switch (par.codec_id) {
    case AV_CODEC_ID_H264:
        if (hasConfigurationRecord(par)) {
            return fourCC("avc1");
        }
        break;
    case AV_CODEC_ID_HEVC:
        if (hasConfigurationRecord(par)) {
            return fourCC("hvc1");
        }
        break;
    case AV_CODEC_ID_MPEG4:
        return fourCC("mp4v");
    case AV_CODEC_ID_AV1:
        return fourCC("av01");
    default:
        break;
    }
    const std::uint32_t code = fromCodecTag(par.codec_tag);
    return isPrintableCode(code) ? code : 0;
}

std::uint32_t audioSubtype(const AVCodecParameters& par) {
    switch (par.codec_id) {
    case AV_CODEC_ID_AAC:
        return fourCC("aac ");
    case AV_CODEC_ID_MP3:
        return fourCC(".mp3");
    case AV_CODEC_ID_MP2:
        return fourCC(".mp2");
    case AV_CODEC_ID_MP1:
        return fourCC(".mp1");
    case AV_CODEC_ID_AC3:
        return fourCC("ac-3");
    case AV_CODEC_ID_EAC3:
        return fourCC("ec-3");
    case AV_CODEC_ID_ALAC:
        return fourCC("alac");
    case AV_CODEC_ID_DTS:
        return fourCC("dtsc");
    case AV_CODEC_ID_OPUS:
        return fourCC("opus");
    case AV_CODEC_ID_FLAC:
        return fourCC("fLaC");
    default:
        break;
    }
    if (isPCM(par.codec_id)) {
        return fourCC("lpcm");
    }
    const std::uint32_t code = fromCodecTag(par.codec_tag);
    return isPrintableCode(code) ? code : 0;
}

// Back to separate units. Parameter sets carry emulation prevention, so no start code occurs
// inside one.
std::vector<Bytes> splitAnnexB(const Bytes& bundle) {
    std::vector<Bytes> units;
    auto at = bundle.begin();
    while (at != bundle.end()) {
        at = std::search(at, bundle.end(), annexBStartCode.begin(), annexBStartCode.end());
        if (at == bundle.end()) {
            break;
        }
        at += static_cast<std::ptrdiff_t>(annexBStartCode.size());
        const auto next = std::search(at, bundle.end(), annexBStartCode.begin(), annexBStartCode.end());
        units.emplace_back(at, next);
        at = next;
    }
    return units;
}

// Only the parameter sets themselves: encoders also store SEI messages in hvcC, which have no
// place in front of every key frame.
bool isParameterSet(const Bytes& unit, bool hevc) {
    if (unit.empty()) {
        return false;
    }
    if (hevc) {
        const int type = (unit[0] >> 1) & 0x3F;
        return type >= 32 && type <= 34; // VPS, SPS, PPS
    }
    const int type = unit[0] & 0x1F;
    return type == 7 || type == 8 || type == 13; // SPS, PPS, SPS extension
}

void addRecord(MediaFormat& format, const char* atom, std::span<const std::uint8_t> record,
               std::optional<ParameterSetBundle> sets) {
    format.extensionAtoms[atom].assign(record.begin(), record.end());
    if (sets) {
        const bool hevc = std::string_view(atom) == "hvcC";
        for (Bytes& unit : splitAnnexB(sets->annexB)) {
            if (isParameterSet(unit, hevc)) {
                format.parameterSets.push_back(std::move(unit));
            }
        }
        format.nalUnitHeaderLength = sets->nalLengthSize;
    }
}

std::shared_ptr<const MediaFormat> makeFormat(const AVCodecParameters& par, MediaFormat::MediaType type,
                                              std::uint32_t subtype) {
    if (par.codec_id == AV_CODEC_ID_NONE) {
        return nullptr;
    }
    MediaFormat format;
    const auto extradata = extradataOf(par);
    if (type == MediaFormat::MediaType::video) {
        switch (par.codec_id) {
        case AV_CODEC_ID_H264:
            if (hasConfigurationRecord(par)) {
                addRecord(format, "avcC", extradata, annexBParameterSetsFromAVCC(extradata));
            }
            break;
        case AV_CODEC_ID_HEVC:
            if (hasConfigurationRecord(par)) {
                addRecord(format, "hvcC", extradata, annexBParameterSetsFromHVCC(extradata));
            }
            break;
        case AV_CODEC_ID_MPEG4:
            if (auto described = mpeg4VisualFormatDescription(extradata, par.width, par.height)) {
                format = std::move(*described);
            }
            break;
        case AV_CODEC_ID_AV1:
            if (auto described = av1FormatDescription(extradata, par.width, par.height)) {
                format = std::move(*described);
            }
            break;
        default:
            break;
        }
        format.width = std::max(par.width, 0);
        format.height = std::max(par.height, 0);
    } else {
        format.sampleRate = std::max(par.sample_rate, 0);
        format.channelCount = static_cast<std::uint32_t>(std::max(par.ch_layout.nb_channels, 0));
    }
    format.mediaType = type;
    format.codecType = subtype;
    return std::make_shared<const MediaFormat>(std::move(format));
}

// An item's file as libavformat reads it: through ItemFile, so that no read of it waits on the
// file system without a deadline. The error of the read that failed is kept for the caller.
struct FileInput {
    ItemFile file;
    std::uint64_t position = 0;
    std::optional<ItemFileError> failure;
};

constexpr int inputBufferSize = 64 * 1024;

int readInput(void* opaque, std::uint8_t* buffer, int size) {
    auto& input = *static_cast<FileInput*>(opaque);
    if (size <= 0) {
        return 0;
    }
    try {
        const std::size_t got = input.file.readAt({buffer, static_cast<std::size_t>(size)}, input.position);
        if (got == 0) {
            return AVERROR_EOF;
        }
        input.position += got;
        return static_cast<int>(got);
    } catch (const ItemFileError& error) {
        input.failure = error;
        return AVERROR(error.error());
    }
}

std::int64_t seekInput(void* opaque, std::int64_t offset, int whence) {
    auto& input = *static_cast<FileInput*>(opaque);
    const auto size = static_cast<std::int64_t>(input.file.size());
    if ((whence & AVSEEK_SIZE) != 0) {
        return size;
    }
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = static_cast<std::int64_t>(input.position);
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return AVERROR(EINVAL);
    }
    input.position = static_cast<std::uint64_t>(target);
    return target;
}

// An item's file is read alone: a container that names others (a reference movie, a playlist)
// would have them opened without a deadline.
int refuseNestedOpening(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// An opened file and the libavformat context that reads it, closed in that order.
class OpenedInput {
public:
    OpenedInput() = default;

    AVFormatContext* get() const { return context_.get(); }
    AVFormatContext* operator->() const { return context_.get(); }

    // From any thread: a read waiting for the file ends at once.
    void cancel() const {
        if (file_) {
            file_->file.cancel();
        }
    }
    // After a call of libavformat failed: rethrows the file's own error where it did not answer (or
    // was cancelled), so that nothing takes it for a damaged file.
    void rethrowUnanswered() const {
        if (file_ && file_->failure && file_->failure->noAnswer()) {
            throw *file_->failure;
        }
    }
    [[noreturn]] void fail(const std::string& name, int status) const {
        rethrowUnanswered();
        throw MediaReaderError(name + ": " + errorText(status));
    }

private:
    friend OpenedInput openInput(const std::filesystem::path& path, const AVIOInterruptCB* interrupt);
    struct IODeleter {
        void operator()(AVIOContext* io) const {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    };

    std::unique_ptr<FileInput> file_;
    std::unique_ptr<AVIOContext, IODeleter> io_;
    InputFormatContextHandle context_;
};

// Opens a local file for libavformat. Throws MediaReaderError when it cannot be opened or read
// as media, ItemFileError when it does not answer.
OpenedInput openInput(const std::filesystem::path& path, const AVIOInterruptCB* interrupt) {
    const std::string name = path.filename().string();
    std::error_code failed;
    const auto absolute = std::filesystem::absolute(path, failed);
    if (failed) {
        throw MediaReaderError(name + ": " + errorText(AVERROR(failed.value())));
    }
    OpenedInput opened;
    opened.file_ = std::make_unique<FileInput>();
    try {
        opened.file_->file = ItemFile::open(absolute);
    } catch (const ItemFileError& error) {
        if (error.kind() == ItemFileError::Kind::notRegularFile) {
            throw MediaReaderError(name + ": " + errorText(notRegularFile));
        }
        if (error.kind() == ItemFileError::Kind::failed) {
            throw MediaReaderError(name + ": " + errorText(AVERROR(error.error())),
                                   error.descriptorShortage());
        }
        throw;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(inputBufferSize));
    AVIOContext* io = buffer == nullptr ? nullptr
                                        : avio_alloc_context(buffer, inputBufferSize, 0, opened.file_.get(),
                                                             &readInput, nullptr, &seekInput);
    if (io == nullptr) {
        av_free(buffer);
        throw MediaReaderError(name + ": " + errorText(AVERROR(ENOMEM)));
    }
    opened.io_.reset(io);
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        throw MediaReaderError(name + ": " + errorText(AVERROR(ENOMEM)));
    }
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = &refuseNestedOpening;
    if (interrupt != nullptr) {
        context->interrupt_callback = *interrupt;
    }
    // The name tells the demuxers' probe the file's extension.
    // On failure avformat_open_input frees the context itself (not the reader given it).
    const int status = avformat_open_input(&context, absolute.c_str(), nullptr, nullptr);
    if (status < 0) {
        opened.fail(name, status);
    }
    opened.context_.reset(context);
    return opened;
}

int interrupted(void* cancelled) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// Where a stream ends on its own clock; absent when neither the stream nor the file says.
std::optional<std::int64_t> streamEnd(const AVFormatContext& input, const AVStream& stream) {
    std::int64_t end = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        const std::int64_t first = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
        if (!__builtin_add_overflow(first, stream.duration, &end)) {
            return end;
        }
    }
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0) {
        const std::int64_t first = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
        if (!__builtin_add_overflow(first, input.duration, &end)) {
            return av_rescale_q(end, AV_TIME_BASE_Q, stream.time_base);
        }
    }
    return std::nullopt;
}

// Whether a span of `length` from `time` ends at or before `limit`; not when either is unknown.
bool endsAtOrBefore(std::int64_t time, std::int64_t length, std::int64_t limit) {
    std::int64_t end = 0;
    return time != AV_NOPTS_VALUE && length > 0 && !__builtin_add_overflow(time, length, &end) &&
           end <= limit;
}

} // namespace

struct MediaAsset::StreamProbe {
    CodecParametersHandle parameters; // as probing completed them, for decoders
    AVRational frameRate{0, 1};       // the average rate, else the guessed base rate; 0/1 when unknown
    std::optional<std::int64_t> end;  // on the stream's clock
};

MediaAsset::MediaAsset(std::filesystem::path path)
    : path_(std::move(path)) {
    const std::string name = path_.filename().string();
    const OpenedInput input = openInput(path_, nullptr);
    if (const int status = avformat_find_stream_info(input.get(), nullptr); status < 0) {
        input.fail(name, status);
    }
    const bool movFamily = isMovFamily(*input.get());
    indexed_ = movFamily;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream& stream = *input->streams[i];
        if (!isTrackStream(stream)) {
            continue;
        }
        const AVCodecParameters& par = *stream.codecpar;
        auto probe = std::make_shared<StreamProbe>();
        probe->parameters.reset(avcodec_parameters_alloc());
        if (!probe->parameters || avcodec_parameters_copy(probe->parameters.get(), &par) < 0) {
            throw MediaReaderError(name + ": " + errorText(AVERROR(ENOMEM)));
        }
        probe->end = streamEnd(*input.get(), stream);
        MediaTrack track;
        track.trackIndex = static_cast<int>(tracks_.size());
        const bool video = par.codec_type == AVMEDIA_TYPE_VIDEO;
        track.mediaType = video ? MediaFormat::MediaType::video : MediaFormat::MediaType::audio;
        track.mediaSubtype = video ? videoSubtype(par, movFamily) : audioSubtype(par);
        track.format = makeFormat(par, track.mediaType, track.mediaSubtype);
        if (par.codec_id != AV_CODEC_ID_NONE) {
            track.codecName = avcodec_get_name(par.codec_id);
        }
        if (video) {
            track.naturalWidth = std::max(par.width, 0);
            track.naturalHeight = std::max(par.height, 0);
            if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) {
                probe->frameRate = stream.avg_frame_rate;
            } else if (stream.r_frame_rate.num > 0 && stream.r_frame_rate.den > 0) {
                probe->frameRate = stream.r_frame_rate;
            }
            if (probe->frameRate.num > 0) {
                track.nominalFrameRate = av_q2d(probe->frameRate);
            }
        }
        if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
            track.duration = mediaTime(stream.duration, stream.time_base);
        }
        tracks_.push_back(std::move(track));
        streamIndices_.push_back(static_cast<int>(i));
        probes_.push_back(std::move(probe));
    }
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        duration_ = {input->duration, AV_TIME_BASE};
    }
    if (input->start_time != AV_NOPTS_VALUE) {
        startTime_ = {input->start_time, AV_TIME_BASE};
    }
}

std::shared_ptr<const MediaAsset> sharedMediaAsset(const std::filesystem::path& path) {
    struct Shared {
        std::filesystem::path path;
        std::uint64_t size = 0;
        timespec modified{};
        std::shared_ptr<const MediaAsset> asset;
    };
    static std::mutex lock;
    static std::list<Shared> shared; // the most recently used first

    // Looked at with the reads' deadline: a file that does not answer throws.
    const ItemFile::Status status = ItemFile::status(path);
    if (!status.exists || !status.regular) {
        // The constructor says what is wrong with the file.
        return std::make_shared<const MediaAsset>(path);
    }
    const std::uint64_t size = status.size;
    const timespec modified = status.modified;
    const auto sameTime = [&](const timespec& t) {
        return t.tv_sec == modified.tv_sec && t.tv_nsec == modified.tv_nsec;
    };
    {
        const std::lock_guard guard(lock);
        const auto found =
            std::find_if(shared.begin(), shared.end(), [&](const Shared& s) { return s.path == path; });
        if (found != shared.end() && found->size == size && sameTime(found->modified)) {
            shared.splice(shared.begin(), shared, found);
            return found->asset;
        }
    }
    // Probed outside the lock, which two streams opening the same new file may both do.
    auto asset = std::make_shared<const MediaAsset>(path);
    const std::lock_guard guard(lock);
    std::erase_if(shared, [&](const Shared& s) { return s.path == path; });
    shared.push_front({path, size, modified, asset});
    if (shared.size() > maxSharedAssets) {
        shared.pop_back();
    }
    return asset;
}

std::optional<Bytes> readAttachedPicture(const std::filesystem::path& path, std::size_t maxBytes) {
    // Demuxers hand attached pictures over while reading the header, before any packet.
    OpenedInput input;
    try {
        input = openInput(path, nullptr);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream& stream = *input->streams[i];
        if ((stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            continue;
        }
        const AVPacket& picture = stream.attached_pic;
        if (picture.data == nullptr || picture.size <= 0 ||
            static_cast<std::size_t>(picture.size) > maxBytes) {
            return std::nullopt;
        }
        return Bytes(picture.data, picture.data + picture.size);
    }
    return std::nullopt;
}

struct MediaTrackOutput::State {
    std::string name; // the file's, for error texts
    Settings settings;
    bool video = false;
    const std::atomic<bool>* cancelled = nullptr;

    OpenedInput input;
    int streamIndex = 0;
    AVRational timeBase{0, 1};
    std::shared_ptr<const MediaFormat> format;
    std::optional<std::int64_t> start; // on the stream's clock

    PacketHandle packet = makePacket();
    bool packetPending = false; // `packet` holds the next packet already
    bool positioned = false;
    bool demuxerEnded = false;
    bool finished = false;
    std::optional<std::string> failure;

    // Decoded outputs.
    CodecContextHandle codec;
    FrameHandle frame = makeFrame();
    bool flushSent = false;
    int errorsInARow = 0;
    MediaTime frameDuration = MediaTime::invalid(); // when the packets carry none

    struct ScalerKey {
        int width = 0;
        int height = 0;
        int format = AV_PIX_FMT_NONE;
        bool fullRange = false;
        bool operator==(const ScalerKey&) const = default;
    };
    SwsContextHandle scaler;
    ScalerKey scalerKey;

    struct ResamplerKey {
        int format = AV_SAMPLE_FMT_NONE;
        int sampleRate = 0;
        int channels = 0;
        int order = AV_CHANNEL_ORDER_UNSPEC;
        std::uint64_t mask = 0;
        bool operator==(const ResamplerKey&) const = default;
    };
    SwrContextHandle resampler;
    ResamplerKey resamplerKey;
    int resampledChannels = 0;
    bool resamplerFlushed = false;
    std::int64_t audioEnd = AV_NOPTS_VALUE; // end of the last decoded frame

    bool isCancelled() const { return cancelled->load(); }

    // The track's next packet into `packet`; false at the end, after a read error (in `failure`)
    // and once cancelled.
    bool readPacket() {
        if (packetPending) {
            packetPending = false;
            return true;
        }
        while (!demuxerEnded) {
            av_packet_unref(packet.get());
            const int status = av_read_frame(input.get(), packet.get());
            if (isCancelled()) {
                demuxerEnded = true;
            } else if (status == AVERROR_EOF) {
                demuxerEnded = true;
            } else if (status < 0) {
                demuxerEnded = true;
                input.rethrowUnanswered();
                failure = name + ": read error (" + errorText(status) + ")";
            } else if (packet->stream_index == streamIndex && packet->data != nullptr && packet->size > 0) {
                return true;
            }
        }
        av_packet_unref(packet.get());
        return false;
    }

    // Reads on to the first sync sample; false when the track ends first.
    bool readSyncPacket() {
        for (int skipped = 0; readPacket(); ++skipped) {
            if ((packet->flags & AV_PKT_FLAG_KEY) != 0 || skipped >= maxLeadingPackets) {
                return true;
            }
        }
        return false;
    }

    // Moves to the sample at or before the start (for video the sync sample) ahead of the first
    // read. A file that cannot seek is read from the beginning, and what lies before the start is
    // dropped on the way.
    void position() {
        positioned = true;
        if (!start) {
            return;
        }
        std::int64_t target = *start;
        std::int64_t step = std::max<std::int64_t>(1, av_rescale_q(1, AVRational{1, 1}, timeBase));
        for (int attempt = 1;; ++attempt) {
            if (av_seek_frame(input.get(), streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0) {
                // Keep what an earlier attempt found, if there is one.
                packetPending = attempt > 1;
                return;
            }
            demuxerEnded = false;
            if (!readSyncPacket()) {
                // Past the last sync sample (a file without an index lands the seek on any
                // packet): it lies further back.
                if (attempt == maxSeekAttempts || isCancelled()) {
                    return;
                }
                target -= step;
                step *= 2;
                continue;
            }
            if (packet->pts == AV_NOPTS_VALUE || packet->pts <= *start || attempt == maxSeekAttempts) {
                packetPending = true;
                return;
            }
            target -= step;
            step *= 2;
        }
    }

    std::optional<ReaderSample> nextCompressed() {
        while (readPacket()) {
            if (!video && start && endsAtOrBefore(packet->pts, packet->duration, *start)) {
                continue;
            }
            ReaderSample sample;
            CompressedSample& timing = sample.timing;
            timing.format = format;
            timing.data.assign(packet->data, packet->data + packet->size);
            timing.presentationTime = mediaTime(packet->pts, timeBase);
            timing.decodeTime = mediaTime(packet->dts, timeBase);
            if (packet->duration > 0) {
                timing.duration = mediaTime(packet->duration, timeBase);
            }
            timing.isSync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            return sample;
        }
        return std::nullopt;
    }

    // Gives the codec its next packet, or the end of the stream once the packets have run out;
    // false when the codec can give nothing more.
    bool feedDecoder() {
        if (flushSent || isCancelled()) {
            return false;
        }
        if (!readPacket()) {
            if (isCancelled()) {
                return false;
            }
            flushSent = true;
            return avcodec_send_packet(codec.get(), nullptr) >= 0;
        }
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        if (sent == AVERROR(EAGAIN)) {
            // The codec wants its output taken first; the packet goes in on the next call.
            packetPending = true;
            return ++errorsInARow <= maxDecodeErrorsInARow;
        }
        // A packet the codec refuses is dropped, and the stream goes on with the next.
        if (sent == 0) {
            errorsInARow = 0;
        }
        return true;
    }

    // Runs the codec until `take` turns a frame into a sample. At the end of the codec's output,
    // `atEnd` gives what follows the last frame.
    template <typename Take, typename AtEnd>
    std::optional<ReaderSample> nextDecoded(Take&& take, AtEnd&& atEnd) {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == 0) {
                errorsInARow = 0;
                auto sample = take(*frame);
                av_frame_unref(frame.get());
                if (sample) {
                    return sample;
                }
            } else if (received == AVERROR_EOF) {
                return atEnd();
            } else if (received != AVERROR(EAGAIN)) {
                // A frame the codec could not finish.
                if (++errorsInARow > maxDecodeErrorsInARow) {
                    return std::nullopt;
                }
            } else if (!feedDecoder()) {
                return atEnd();
            }
        }
    }

    std::optional<VideoFrame> convert(const AVFrame& picture, MediaTime pts) {
        VideoFrame out = VideoFrame::make(picture.width, picture.height, pts);
        if (out.width == 0) {
            return std::nullopt;
        }
        // Only the yuvj formats mark full range by themselves.
        const ScalerKey key{picture.width, picture.height, picture.format,
                            picture.color_range == AVCOL_RANGE_JPEG};
        if (!scaler || key != scalerKey) {
            scaler.reset(sws_alloc_context());
            SwsContext* context = scaler.get();
            if (context == nullptr || av_opt_set_int(context, "srcw", key.width, 0) < 0 ||
                av_opt_set_int(context, "srch", key.height, 0) < 0 ||
                av_opt_set_int(context, "src_format", key.format, 0) < 0 ||
                av_opt_set_int(context, "dstw", key.width, 0) < 0 ||
                av_opt_set_int(context, "dsth", key.height, 0) < 0 ||
                av_opt_set_int(context, "dst_format", AV_PIX_FMT_NV12, 0) < 0 ||
                av_opt_set_int(context, "sws_flags", SWS_BILINEAR, 0) < 0 ||
                av_opt_set_int(context, "src_range", key.fullRange ? 1 : 0, 0) < 0 ||
                av_opt_set_int(context, "dst_range", 0, 0) < 0 ||
                sws_init_context(context, nullptr, nullptr) < 0) {
                scaler.reset();
                return std::nullopt;
            }
            scalerKey = key;
        }
        std::uint8_t* const destination[] = {out.luma.data(), out.chroma.data()};
        const int strides[] = {out.lumaStride, out.chromaStride};
        if (sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, destination,
                      strides) <= 0) {
            return std::nullopt;
        }
        return out;
    }

    std::optional<ReaderSample> pictureSample(const AVFrame& picture) {
        const std::int64_t pts = picture.best_effort_timestamp;
        if ((picture.flags & AV_FRAME_FLAG_CORRUPT) != 0 ||
            (start && pts != AV_NOPTS_VALUE && pts < *start)) {
            return std::nullopt;
        }
        const MediaTime time = mediaTime(pts, timeBase);
        auto converted = convert(picture, time);
        if (!converted) {
            return std::nullopt;
        }
        ReaderSample sample;
        sample.timing.presentationTime = time;
        sample.timing.duration =
            picture.pkt_duration > 0 ? mediaTime(picture.pkt_duration, timeBase) : frameDuration;
        sample.picture = std::move(converted);
        return sample;
    }

    bool ensureResampler(const AVFrame& audio) {
        const AVChannelLayout& layout = audio.ch_layout;
        const int channels = layout.nb_channels;
        if (channels < 1 || channels > maxSourceChannels || audio.sample_rate <= 0) {
            return false;
        }
        const bool known = layout.order == AV_CHANNEL_ORDER_NATIVE && av_channel_layout_check(&layout) != 0;
        const ResamplerKey key{audio.format, audio.sample_rate, channels, layout.order,
                               known ? layout.u.mask : 0};
        if (resampler && key == resamplerKey) {
            return true;
        }
        resampler.reset();
        AVChannelLayout input{};
        if (known) {
            av_channel_layout_from_mask(&input, layout.u.mask);
        } else {
            // Channels in no stated order are taken in the usual order for their count.
            av_channel_layout_default(&input, channels);
        }
        // A mono source is converted as mono; spreading it to two channels is a plain copy.
        const int outChannels = channels == 1 ? 1 : settings.channels;
        AVChannelLayout output{};
        av_channel_layout_default(&output, outChannels);
        SwrContext* context = nullptr;
        const int allocated =
            swr_alloc_set_opts2(&context, &output, AV_SAMPLE_FMT_S16, audio.sample_rate, &input,
                                static_cast<AVSampleFormat>(audio.format), audio.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        av_channel_layout_uninit(&output);
        resampler.reset(context);
        // A downmix of loud surround channels must not add up past full scale.
        if (allocated < 0 || !resampler || av_opt_set_double(context, "rematrix_maxval", 1.0, 0) < 0 ||
            swr_init(context) < 0) {
            resampler.reset();
            return false;
        }
        resamplerKey = key;
        resampledChannels = outChannels;
        return true;
    }

    // Converts `frames` input frames (none: what the resampler still holds) into a sample.
    std::optional<ReaderSample> resample(const std::uint8_t** input, int frames, std::int64_t pts) {
        const int capacity = swr_get_out_samples(resampler.get(), frames);
        if (capacity <= 0) {
            return std::nullopt;
        }
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(capacity) * resampledChannels);
        std::uint8_t* output[] = {reinterpret_cast<std::uint8_t*>(pcm.data())};
        const int converted = swr_convert(resampler.get(), output, capacity, input, frames);
        if (converted <= 0) {
            return std::nullopt;
        }
        pcm.resize(static_cast<std::size_t>(converted) * resampledChannels);
        ReaderSample sample;
        if (resampledChannels < settings.channels) {
            std::vector<std::int16_t> spread(pcm.size() * 2);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                spread[2 * i] = pcm[i];
                spread[2 * i + 1] = pcm[i];
            }
            pcm.swap(spread);
        }
        sample.pcm = std::move(pcm);
        sample.channels = settings.channels;
        sample.sampleRate = resamplerKey.sampleRate;
        sample.timing.presentationTime = mediaTime(pts, timeBase);
        sample.timing.duration = MediaTime{converted, resamplerKey.sampleRate};
        return sample;
    }

    std::optional<ReaderSample> audioSample(const AVFrame& audio) {
        if (audio.nb_samples <= 0 || audio.sample_rate <= 0) {
            return std::nullopt;
        }
        const std::int64_t pts = audio.best_effort_timestamp;
        const std::int64_t length =
            av_rescale_q(audio.nb_samples, AVRational{1, audio.sample_rate}, timeBase);
        std::int64_t end = 0;
        audioEnd = pts != AV_NOPTS_VALUE && !__builtin_add_overflow(pts, length, &end) ? end : AV_NOPTS_VALUE;
        if (start && endsAtOrBefore(pts, length, *start)) {
            return std::nullopt;
        }
        if (!ensureResampler(audio)) {
            return std::nullopt;
        }
        return resample(const_cast<const std::uint8_t**>(audio.extended_data), audio.nb_samples, pts);
    }

    std::optional<ReaderSample> flushResampler() {
        if (resamplerFlushed || !resampler || isCancelled()) {
            return std::nullopt;
        }
        resamplerFlushed = true;
        return resample(nullptr, 0, audioEnd);
    }
};

MediaTrackOutput::MediaTrackOutput(const MediaAsset& asset, int trackIndex, Settings settings,
                                   std::optional<double> startSeconds)
    : state_(std::make_unique<State>()) {
    const std::string name = asset.path().filename().string();
    if (trackIndex < 0 || static_cast<std::size_t>(trackIndex) >= asset.tracks().size()) {
        throw MediaReaderError(name + ": no track " + std::to_string(trackIndex));
    }
    const MediaTrack& track = asset.tracks()[static_cast<std::size_t>(trackIndex)];
    const bool video = track.mediaType == MediaFormat::MediaType::video;
    if (settings.kind == Kind::decodedVideo && !video) {
        throw MediaReaderError(name + ": track " + std::to_string(trackIndex) + " is not video");
    }
    if (settings.kind == Kind::decodedAudio && video) {
        throw MediaReaderError(name + ": track " + std::to_string(trackIndex) + " is not audio");
    }
    if (settings.kind == Kind::decodedAudio && (settings.channels < 1 || settings.channels > 2)) {
        throw MediaReaderError(name + ": cannot mix audio to " + std::to_string(settings.channels) +
                               " channels");
    }

    State& state = *state_;
    state.name = name;
    state.settings = settings;
    state.video = video;
    state.cancelled = &cancelled_;
    state.format = track.format;
    if (!state.packet || !state.frame) {
        throw MediaReaderError(name + ": " + errorText(AVERROR(ENOMEM)));
    }
    const AVIOInterruptCB interrupt{&interrupted, &cancelled_};
    state.input = openInput(asset.path(), &interrupt);
    // Probing decodes pictures to learn what a header leaves out. Where the index times every
    // packet, the demuxer hands over the same packets unprobed, and the asset's probe tells the rest.
    int status = 0;
    if (!asset.indexed_) {
        status = avformat_find_stream_info(state.input.get(), nullptr);
        if (status < 0) {
            state.input.fail(name, status);
        }
    }
    const MediaAsset::StreamProbe& probe = *asset.probes_[static_cast<std::size_t>(trackIndex)];
    state.streamIndex = asset.streamIndices_[static_cast<std::size_t>(trackIndex)];
    const AVMediaType expectedType = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    if (static_cast<unsigned>(state.streamIndex) >= state.input->nb_streams ||
        state.input->streams[state.streamIndex]->codecpar->codec_type != expectedType) {
        throw MediaReaderError(name + ": the file has changed");
    }
    AVStream* stream = state.input->streams[state.streamIndex];
    for (unsigned i = 0; i < state.input->nb_streams; ++i) {
        if (static_cast<int>(i) != state.streamIndex) {
            state.input->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    state.timeBase = stream->time_base;

    if (settings.kind != Kind::compressed) {
        const AVCodecParameters& par = *probe.parameters;
        const char* codecName = avcodec_get_name(par.codec_id);
        if (video && (par.width > VideoFrame::maxDimension || par.height > VideoFrame::maxDimension)) {
            throw MediaReaderError(name + ": " + std::to_string(par.width) + "x" +
                                   std::to_string(par.height) + " pictures are too large");
        }
        // dav1d decodes AV1 in software; FFmpeg's own AV1 decoder only drives hardware.
        const AVCodec* decoder =
            par.codec_id == AV_CODEC_ID_AV1 ? avcodec_find_decoder_by_name("libdav1d") : nullptr;
        if (decoder == nullptr) {
            decoder = avcodec_find_decoder(par.codec_id);
        }
        if (decoder == nullptr) {
            throw MediaReaderError(name + ": no decoder for " + codecName);
        }
        state.codec.reset(avcodec_alloc_context3(decoder));
        if (!state.codec) {
            throw MediaReaderError(name + ": " + errorText(AVERROR(ENOMEM)));
        }
        AVCodecContext* context = state.codec.get();
        status = avcodec_parameters_to_context(context, &par);
        if (status >= 0) {
            context->pkt_timebase = stream->time_base;
            context->thread_count = video ? videoDecoderThreads : 1;
            context->max_pixels = maxDecodedPixels;
            status = avcodec_open2(context, decoder, nullptr);
        }
        if (status < 0) {
            throw MediaReaderError(name + ": cannot decode " + codecName + " (" + errorText(status) + ")");
        }
        if (probe.frameRate.num > 0 && probe.frameRate.den > 0) {
            state.frameDuration = MediaTime{probe.frameRate.den, probe.frameRate.num};
        }
    }

    if (startSeconds && *startSeconds > 0) { // NaN is no start
        const double seconds = std::min(*startSeconds, maxStartSeconds);
        state.start = av_rescale_q_rnd(std::llround(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, state.timeBase,
                                       static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
        state.finished = probe.end && *state.start >= *probe.end;
    }
}

MediaTrackOutput::~MediaTrackOutput() = default;

std::optional<ReaderSample> MediaTrackOutput::copyNextSample() {
    State& state = *state_;
    if (state.finished || cancelled_.load()) {
        return std::nullopt;
    }
    if (!state.positioned) {
        state.position();
    }
    std::optional<ReaderSample> sample;
    switch (state.settings.kind) {
    case Kind::compressed:
        sample = state.nextCompressed();
        break;
    case Kind::decodedVideo:
        sample = state.nextDecoded([&state](const AVFrame& picture) { return state.pictureSample(picture); },
                                   [] { return std::optional<ReaderSample>(); });
        break;
    case Kind::decodedAudio:
        sample = state.nextDecoded([&state](const AVFrame& audio) { return state.audioSample(audio); },
                                   [&state] { return state.flushResampler(); });
        break;
    }
    if (state.failure && !error_) {
        error_ = state.failure;
    }
    if (cancelled_.load()) {
        sample.reset();
    }
    if (!sample) {
        state.finished = true;
    }
    return sample;
}

void MediaTrackOutput::cancelReading() {
    cancelled_.store(true);
    state_->input.cancel();
}

} // namespace ondaro
