#include "core/media/VideoDecoder.h"

#include "core/media/Bitstream.h"
#include "core/media/FFmpegHandles.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <span>

namespace ondaro {

namespace {

// Larger pictures are refused by the codec before it allocates for them (8K UHD fits).
constexpr std::int64_t maxDecodedPixels = std::int64_t{8192} * 4320;
// Presentation times of samples whose pictures have not come out yet; a sample that yields no
// picture leaves its entry behind, so the oldest go beyond this many.
constexpr std::size_t maxPendingTimes = 64;

std::string errorText(VideoDecoder::DecoderError::Kind kind, std::int32_t status) {
    const char* name =
        kind == VideoDecoder::DecoderError::Kind::creationFailed ? "creationFailed" : "decodeFailed";
    return std::string(name) + "(" + std::to_string(status) + ")";
}

[[noreturn]] void fail(VideoDecoder::DecoderError::Kind kind, int status) {
    throw VideoDecoder::DecoderError(kind, static_cast<std::int32_t>(status));
}

// Presentation order: numeric times by value across timescales; a time that is not numeric
// sorts after every numeric one.
bool presentsBefore(const VideoFrame& a, const VideoFrame& b) {
    if (!a.pts.isNumeric()) {
        return false;
    }
    if (!b.pts.isNumeric()) {
        return true;
    }
    return static_cast<__int128>(a.pts.value) * b.pts.timescale <
           static_cast<__int128>(b.pts.value) * a.pts.timescale;
}

// A length-prefixed access unit in Annex B form; absent unless its units tile it exactly (a
// truncated or garbled sample) or when it holds no unit.
std::optional<Bytes> annexBAccessUnit(std::span<const std::uint8_t> data, int nalLengthSize) {
    Bytes out;
    out.reserve(data.size() + 16);
    const auto prefix = static_cast<std::size_t>(nalLengthSize);
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < prefix) {
            return std::nullopt;
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < prefix; ++i) {
            length = (length << 8) | data[at + i];
        }
        at += prefix;
        if (length > data.size() - at) {
            return std::nullopt;
        }
        if (length > 0) {
            out.insert(out.end(), annexBStartCode.begin(), annexBStartCode.end());
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        at += length;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

const Bytes* atom(const MediaFormat& format, const char* name) {
    const auto found = format.extensionAtoms.find(name);
    return found == format.extensionAtoms.end() ? nullptr : &found->second;
}

struct DecoderChoice {
    const AVCodec* codec = nullptr;
    Bytes extradata;
    int nalLengthSize = 0; // 0: samples go to the codec as they are
};

DecoderChoice chooseDecoder(const MediaFormat& format) {
    DecoderChoice choice;
    const std::uint32_t type = format.codecType;
    if (type == fourCC("avc1") || type == fourCC("avc3") || isHEVCCodecTag(type)) {
        std::optional<ParameterSetBundle> sets;
        if (isHEVCCodecTag(type)) {
            sets = hevcAnnexBParameterSets(format);
        } else {
            sets = h264AnnexBParameterSets(format);
            if (!sets || sets->annexB.empty()) {
                if (const Bytes* avcC = atom(format, "avcC")) {
                    sets = annexBParameterSetsFromAVCC(*avcC);
                }
            }
        }
        if (!sets || sets->annexB.empty() || sets->nalLengthSize < 1 || sets->nalLengthSize > 4) {
            fail(VideoDecoder::DecoderError::Kind::creationFailed, VideoDecoder::statusMissingParameterSets);
        }
        choice.codec = avcodec_find_decoder(isHEVCCodecTag(type) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        choice.extradata = std::move(sets->annexB);
        choice.nalLengthSize = sets->nalLengthSize;
    } else if (type == fourCC("mp4v")) {
        choice.codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
        if (const Bytes* esds = atom(format, "esds")) {
            if (auto config = readESDS(*esds)) {
                choice.extradata = std::move(config->decoderSpecificInfo);
            }
        }
        // Without a configuration the decoder reads the headers in front of the first key frame.
    } else if (type == fourCC("av01")) {
        // dav1d decodes in software; FFmpeg's own AV1 decoder only drives hardware.
        choice.codec = avcodec_find_decoder_by_name("libdav1d");
        if (choice.codec == nullptr) {
            choice.codec = avcodec_find_decoder(AV_CODEC_ID_AV1);
        }
        if (const Bytes* av1C = atom(format, "av1C")) {
            choice.extradata = *av1C;
        }
    }
    if (choice.codec == nullptr) {
        fail(VideoDecoder::DecoderError::Kind::creationFailed, AVERROR_DECODER_NOT_FOUND);
    }
    return choice;
}

} // namespace

VideoDecoder::DecoderError::DecoderError(Kind kind, std::int32_t status)
    : std::runtime_error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

struct VideoDecoder::Session {
    CodecContextHandle codec;
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    SwsContextHandle converter;
    int nalLengthSize = 0;
    // The codec carries a counter as each packet's timestamp; the sample's own time is found here
    // when its picture comes out.
    std::int64_t nextSequence = 0;
    std::map<std::int64_t, MediaTime> times;

    MediaTime takeTime(std::int64_t sequence) {
        const auto found = times.find(sequence);
        if (found == times.end()) {
            return MediaTime::invalid();
        }
        const MediaTime time = found->second;
        times.erase(found);
        return time;
    }

    // The codec's picture as NV12; absent when it cannot be converted.
    std::optional<VideoFrame> convert(const AVFrame& picture, MediaTime pts) {
        VideoFrame out = VideoFrame::make(picture.width, picture.height, pts);
        if (out.width == 0) {
            return std::nullopt;
        }
        converter.reset(sws_getCachedContext(
            converter.release(), picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
            out.width, out.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!converter) {
            return std::nullopt;
        }
        std::uint8_t* const destination[] = {out.luma.data(), out.chroma.data()};
        const int strides[] = {out.lumaStride, out.chromaStride};
        if (sws_scale(converter.get(), picture.data, picture.linesize, 0, picture.height, destination,
                      strides) <= 0) {
            return std::nullopt;
        }
        return out;
    }
};

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::configure(const std::shared_ptr<const MediaFormat>& format) {
    if (session_ && sourceFormat_ && (sourceFormat_ == format || *sourceFormat_ == *format)) {
        return;
    }
    if (session_) {
        // The old codec's held-back pictures belong to the stream too.
        flushCodec(reorderBuffer_);
        session_.reset();
    }

    DecoderChoice choice = chooseDecoder(*format);
    auto session = std::make_unique<Session>();
    session->codec.reset(avcodec_alloc_context3(choice.codec));
    if (!session->codec || !session->packet || !session->frame) {
        fail(DecoderError::Kind::creationFailed, AVERROR(ENOMEM));
    }
    AVCodecContext* context = session->codec.get();
    if (!choice.extradata.empty()) {
        context->extradata =
            static_cast<std::uint8_t*>(av_mallocz(choice.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            fail(DecoderError::Kind::creationFailed, AVERROR(ENOMEM));
        }
        std::memcpy(context->extradata, choice.extradata.data(), choice.extradata.size());
        context->extradata_size = static_cast<int>(choice.extradata.size());
    }
    context->width = std::clamp(format->width, 0, VideoFrame::maxDimension);
    context->height = std::clamp(format->height, 0, VideoFrame::maxDimension);
    context->max_pixels = maxDecodedPixels;
    // Slice threads only: frame threads would hold pictures back beyond the sample that made them.
    context->thread_count = 0;
    context->thread_type = FF_THREAD_SLICE;
    const int opened = avcodec_open2(context, choice.codec, nullptr);
    if (opened < 0) {
        fail(DecoderError::Kind::creationFailed, opened);
    }
    session->nalLengthSize = choice.nalLengthSize;
    session_ = std::move(session);
    sourceFormat_ = format;
}

std::vector<VideoFrame> VideoDecoder::decode(const CompressedSample& sample) {
    std::vector<VideoFrame> result;
    if (!sample.format) {
        return result;
    }
    configure(sample.format);
    if (!session_) {
        return result;
    }
    Session& session = *session_;

    std::optional<Bytes> converted;
    std::span<const std::uint8_t> data(sample.data);
    if (session.nalLengthSize > 0) {
        converted = annexBAccessUnit(data, session.nalLengthSize);
        if (!converted) {
            fail(DecoderError::Kind::decodeFailed, AVERROR_INVALIDDATA);
        }
        data = *converted;
    }
    // An empty packet would tell the codec that the stream has ended.
    if (data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        fail(DecoderError::Kind::decodeFailed, AVERROR_INVALIDDATA);
    }
    AVPacket* packet = session.packet.get();
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(data.size())) < 0) {
        fail(DecoderError::Kind::decodeFailed, AVERROR(ENOMEM));
    }
    std::memcpy(packet->data, data.data(), data.size());
    const std::int64_t sequence = session.nextSequence++;
    packet->pts = sequence;
    if (sample.isSync) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }

    std::vector<VideoFrame> decoded;
    int sent = avcodec_send_packet(session.codec.get(), packet);
    if (sent == AVERROR(EAGAIN)) {
        // Pictures are taken after every packet, so this is not expected; make room and retry.
        receiveFrames(decoded);
        sent = avcodec_send_packet(session.codec.get(), packet);
    }
    av_packet_unref(packet);
    if (sent < 0) {
        fail(DecoderError::Kind::decodeFailed, sent);
    }
    session.times.emplace(sequence, sample.presentationTime);
    while (session.times.size() > maxPendingTimes) {
        session.times.erase(session.times.begin());
    }
    receiveFrames(decoded);

    for (auto& frame : decoded) {
        reorderBuffer_.push_back(std::move(frame));
    }
    std::stable_sort(reorderBuffer_.begin(), reorderBuffer_.end(), presentsBefore);
    const auto excess = static_cast<std::int64_t>(reorderBuffer_.size()) - reorderDepth;
    if (excess > 0) {
        result.insert(result.end(), std::make_move_iterator(reorderBuffer_.begin()),
                      std::make_move_iterator(reorderBuffer_.begin() + excess));
        reorderBuffer_.erase(reorderBuffer_.begin(), reorderBuffer_.begin() + excess);
    }
    return result;
}

void VideoDecoder::receiveFrames(std::vector<VideoFrame>& into) {
    Session& session = *session_;
    AVFrame* picture = session.frame.get();
    for (;;) {
        const int received = avcodec_receive_frame(session.codec.get(), picture);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return;
        }
        if (received < 0) {
            fail(DecoderError::Kind::decodeFailed, received);
        }
        const MediaTime pts = session.takeTime(picture->pts);
        // A picture the codec marks as damaged is lost, as are those that cannot be converted.
        if ((picture->flags & AV_FRAME_FLAG_CORRUPT) == 0) {
            if (auto frame = session.convert(*picture, pts)) {
                into.push_back(std::move(*frame));
            }
        }
        av_frame_unref(picture);
    }
}

void VideoDecoder::flushCodec(std::vector<VideoFrame>& into) {
    if (!session_) {
        return;
    }
    if (avcodec_send_packet(session_->codec.get(), nullptr) == 0) {
        try {
            receiveFrames(into);
        } catch (const DecoderError&) {
            // What came out before the failure is kept; the rest of the stream's tail is lost.
        }
    }
    avcodec_flush_buffers(session_->codec.get());
    session_->times.clear();
}

std::vector<VideoFrame> VideoDecoder::drainReorderBuffer() {
    flushCodec(reorderBuffer_);
    std::stable_sort(reorderBuffer_.begin(), reorderBuffer_.end(), presentsBefore);
    std::vector<VideoFrame> drained;
    drained.swap(reorderBuffer_);
    return drained;
}

} // namespace ondaro
