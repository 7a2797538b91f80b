#include "core/media/H264Encoder.h"

#include "core/media/Bitstream.h"
#include "core/media/FFmpegHandles.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <span>
#include <utility>

namespace ondaro {

namespace {

constexpr std::int64_t forcedKeyframeIntervalSeconds = 2;
// Until the first frame tells its duration.
constexpr std::uint32_t defaultFrameRate = 30;
constexpr std::uint32_t maxFrameRate = 240;
constexpr int x264LengthPrefixSize = 4;
// x264's constant rate factor for a still picture: flat areas cost next to nothing at any setting,
// so the edges get a quality close to transparent.
constexpr float stillPictureQuality = 18;

std::string errorText(H264Encoder::EncoderError::Kind kind, std::int32_t status) {
    const char* name =
        kind == H264Encoder::EncoderError::Kind::creationFailed ? "creationFailed" : "encodeFailed";
    return std::string(name) + "(" + std::to_string(status) + ")";
}

// The frame rate implied by one frame's duration, as a reduced fraction; absent when the duration
// is unknown or implies less than 1 or more than maxFrameRate frames a second.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frameRateOf(MediaTime duration) {
    if (!duration.isNumeric() || duration.value <= 0) {
        return std::nullopt;
    }
    std::int64_t num = duration.timescale;
    std::int64_t den = duration.value;
    const std::int64_t divisor = std::gcd(num, den);
    num /= divisor;
    den /= divisor;
    if (num < den || num > static_cast<std::int64_t>(maxFrameRate) * den) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
}

} // namespace

H264Encoder::EncoderError::EncoderError(Kind kind, std::int32_t status)
    : std::runtime_error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

struct H264Encoder::Session {
    x264_param_t param{};
    X264EncoderHandle encoder;
    ParameterSetBundle parameterSets; // SPS and PPS in Annex B form
    std::int32_t requestedWidth = 0;
    std::int32_t requestedHeight = 0;
    bool frameRateSettled = false;
    std::int64_t nextSequence = 0;
    // Times of the frames inside x264, by the sequence number passed as its pts.
    std::deque<std::pair<std::int64_t, MediaTime>> submitted;
    // Pictures of another size are scaled into this one.
    SwsContextHandle scaler;
    VideoFrame scaled;

    // Opens x264 with `param`, reading the parameter sets it will use; false when it refuses.
    bool open(const x264_param_t& settings) {
        x264_param_t copy = settings;
        X264EncoderHandle opened(x264_encoder_open(&copy));
        if (!opened) {
            return false;
        }
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(opened.get(), &nals, &count) < 0) {
            return false;
        }
        ParameterSetBundle sets{{}, x264LengthPrefixSize};
        for (int i = 0; i < count; ++i) {
            // The version SEI among the headers is left out; only SPS and PPS go before key frames.
            if ((nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) &&
                nals[i].i_payload > x264LengthPrefixSize) {
                sets.annexB.insert(sets.annexB.end(), annexBStartCode.begin(), annexBStartCode.end());
                sets.annexB.insert(sets.annexB.end(), nals[i].p_payload + x264LengthPrefixSize,
                                   nals[i].p_payload + nals[i].i_payload);
            }
        }
        encoder = std::move(opened);
        parameterSets = std::move(sets);
        param = copy;
        return true;
    }

    // The picture x264 reads for `image`: the image itself when it has the encoder's size (an odd
    // size included, of which x264 reads the even part), else a scaled copy. Null when the image
    // cannot be read or scaled.
    const VideoFrame* input(const VideoFrame& image) {
        if (!image.hasValidPlanes()) {
            return nullptr;
        }
        const bool widthFits = image.width == requestedWidth || image.width == param.i_width;
        const bool heightFits = image.height == requestedHeight || image.height == param.i_height;
        if (widthFits && heightFits) {
            return &image;
        }
        if (scaled.width != param.i_width || scaled.height != param.i_height) {
            scaled = VideoFrame::make(param.i_width, param.i_height);
        }
        scaler.reset(sws_getCachedContext(scaler.release(), image.width, image.height, AV_PIX_FMT_NV12,
                                          scaled.width, scaled.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr));
        if (!scaler) {
            return nullptr;
        }
        const std::uint8_t* const source[] = {image.luma.data(), image.chroma.data()};
        const int sourceStrides[] = {image.lumaStride, image.chromaStride};
        std::uint8_t* const destination[] = {scaled.luma.data(), scaled.chroma.data()};
        const int destinationStrides[] = {scaled.lumaStride, scaled.chromaStride};
        if (sws_scale(scaler.get(), source, sourceStrides, 0, image.height, destination,
                      destinationStrides) <= 0) {
            return nullptr;
        }
        return &scaled;
    }
};

H264Encoder::H264Encoder(std::int64_t width, std::int64_t height, std::int64_t bitRate, Tuning tuning) {
    const std::int64_t codedWidth = width / 2 * 2;
    const std::int64_t codedHeight = height / 2 * 2;
    if (codedWidth < 2 || codedHeight < 2 || width > VideoFrame::maxDimension ||
        height > VideoFrame::maxDimension || bitRate < 1000) {
        throw EncoderError(EncoderError::Kind::creationFailed, statusInvalidArgument);
    }
    auto session = std::make_unique<Session>();
    session->requestedWidth = static_cast<std::int32_t>(width);
    session->requestedHeight = static_cast<std::int32_t>(height);

    x264_param_t param;
    if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
        throw EncoderError(EncoderError::Kind::creationFailed, statusRefused);
    }
    param.i_log_level = X264_LOG_ERROR;
    param.i_bitdepth = 8;
    param.i_csp = X264_CSP_NV12;
    param.i_width = static_cast<int>(codedWidth);
    param.i_height = static_cast<int>(codedHeight);
    param.i_fps_num = defaultFrameRate;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = defaultFrameRate;
    param.i_bframe = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(std::min<std::int64_t>(bitRate / 1000, 1'000'000)); // kbit/s
    // Length-prefixed units, so that each frame is rebuilt in one form below: delimiter, parameter
    // sets on key frames, four-byte start codes throughout.
    param.b_annexb = 0;
    param.b_repeat_headers = 0;
    param.b_aud = 0;
    if (tuning == Tuning::stillPicture) {
        param.b_cabac = 0;
        param.i_frame_reference = 1;
        param.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = stillPictureQuality;
    }
    if (x264_param_apply_profile(&param, "high") < 0 || !session->open(param)) {
        throw EncoderError(EncoderError::Kind::creationFailed, statusRefused);
    }
    session_ = std::move(session);
}

H264Encoder::~H264Encoder() = default;

std::int32_t H264Encoder::codedWidth() const {
    return session_ ? session_->param.i_width : 0;
}
std::int32_t H264Encoder::codedHeight() const {
    return session_ ? session_->param.i_height : 0;
}

bool H264Encoder::keyframeDue(MediaTime pts) const {
    if (!pts.isNumeric()) {
        return false;
    }
    if (!lastForcedKeyframe_) {
        return true;
    }
    // pts - last >= 2 s, compared exactly across timescales.
    const MediaTime last = *lastForcedKeyframe_;
    const __int128 difference =
        static_cast<__int128>(pts.value) * last.timescale - static_cast<__int128>(last.value) * pts.timescale;
    return difference >=
           static_cast<__int128>(forcedKeyframeIntervalSeconds) * pts.timescale * last.timescale;
}

void H264Encoder::encode(const VideoFrame& image, MediaTime pts, MediaTime duration) {
    if (!session_) {
        return;
    }
    Session& session = *session_;
    if (!session.frameRateSettled) {
        session.frameRateSettled = true;
        const auto rate = frameRateOf(duration);
        if (rate && (rate->first != session.param.i_fps_num || rate->second != session.param.i_fps_den)) {
            x264_param_t settings = session.param;
            settings.i_fps_num = rate->first;
            settings.i_fps_den = rate->second;
            settings.i_timebase_num = rate->second;
            settings.i_timebase_den = rate->first;
            session.open(settings); // on refusal the encoder keeps the default rate
        }
    }

    const VideoFrame* picture = session.input(image);
    if (picture == nullptr) {
        throw EncoderError(EncoderError::Kind::encodeFailed, statusInvalidArgument);
    }
    const bool forceKeyframe = keyframeDue(pts);

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 copies the planes and never writes to them.
    in.img.plane[0] = const_cast<std::uint8_t*>(picture->luma.data());
    in.img.plane[1] = const_cast<std::uint8_t*>(picture->chroma.data());
    in.img.i_stride[0] = picture->lumaStride;
    in.img.i_stride[1] = picture->chromaStride;
    in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 sees a counter as its timestamp: strictly increasing whatever the caller's times do.
    const std::int64_t sequence = session.nextSequence++;
    in.i_pts = sequence;

    {
        std::lock_guard guard(lock_);
        ++inFlightCount_;
    }
    session.submitted.emplace_back(sequence, pts);

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(session.encoder.get(), &nals, &count, &in, &out);
    if (size < 0) {
        session.submitted.pop_back();
        {
            std::lock_guard guard(lock_);
            --inFlightCount_;
        }
        throw EncoderError(EncoderError::Kind::encodeFailed, statusRefused);
    }
    // Only a frame that went in moves the forced-key-frame clock: a refused one must not push the
    // next forced key frame 2 s further out.
    if (forceKeyframe) {
        lastForcedKeyframe_ = pts;
    }
    if (size > 0) {
        collectOutput(nals[0].p_payload, size, out.b_keyframe != 0, out.i_pts);
    }
}

void H264Encoder::flush() {
    if (!session_) {
        return;
    }
    Session& session = *session_;
    while (x264_encoder_delayed_frames(session.encoder.get()) > 0) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(session.encoder.get(), &nals, &count, nullptr, &out);
        if (size < 0) {
            // The frames still inside are lost; count them so that the owner's back-pressure and
            // debug line stay true.
            std::lock_guard guard(lock_);
            droppedCount_ += inFlightCount_;
            callbackCount_ += inFlightCount_;
            inFlightCount_ = 0;
            lastCallbackStatus_ = statusRefused;
            session.submitted.clear();
            return;
        }
        if (size > 0) {
            collectOutput(nals[0].p_payload, size, out.b_keyframe != 0, out.i_pts);
        }
    }
}

void H264Encoder::collectOutput(const std::uint8_t* units, int size, bool isKeyframe, std::int64_t sequence) {
    Session& session = *session_;
    MediaTime pts = MediaTime::invalid();
    while (!session.submitted.empty() && session.submitted.front().first <= sequence) {
        if (session.submitted.front().first == sequence) {
            pts = session.submitted.front().second;
        }
        session.submitted.pop_front();
    }
    const std::span<const std::uint8_t> parameterSets(session.parameterSets.annexB);
    EncodedFrame frame{annexB(std::span<const std::uint8_t>(units, static_cast<std::size_t>(size)),
                              x264LengthPrefixSize, isKeyframe ? std::optional(parameterSets) : std::nullopt,
                              true),
                       pts, isKeyframe};

    std::lock_guard guard(lock_);
    --inFlightCount_;
    ++callbackCount_;
    lastCallbackStatus_ = 0;
    pending_.push_back(std::move(frame));
}

std::vector<H264Encoder::EncodedFrame> H264Encoder::drain() {
    std::vector<EncodedFrame> taken;
    std::lock_guard guard(lock_);
    taken.swap(pending_);
    return taken;
}

std::int64_t H264Encoder::inFlightCount() const {
    std::lock_guard guard(lock_);
    return inFlightCount_;
}

std::string H264Encoder::statusText() const {
    std::lock_guard guard(lock_);
    return "cb=" + std::to_string(callbackCount_) + " dropped=" + std::to_string(droppedCount_) +
           " lastStatus=" + std::to_string(lastCallbackStatus_);
}

} // namespace ondaro
