/*
 * Turns a picture file into PNG bytes whose longer side is at most a given length. The file is
 * decoded to a single frame, a size is chosen from that frame's dimensions, and the frame is
 * scaled to RGBA and encoded in memory. A step that fails hands back an empty handle or optional,
 * which ends the chain.
 */
#include "app/model/StationLogo.h"

#include "core/media/FFmpegHandles.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

namespace ondaro::StationLogo {

namespace {

// Only the still-picture demuxers: a video file is not a logo, even though its first frame decodes.
bool isStillPicture(const AVInputFormat& format) {
    const std::string_view name = format.name == nullptr ? "" : format.name;
    return name == "image2" || name.ends_with("_pipe");
}

FrameHandle decodePicture(const std::filesystem::path& image) {
    std::error_code error;
    // The overload with an error code reports a missing file without throwing. The size limit
    // applies before FFmpeg opens the file.
    const auto size = std::filesystem::file_size(image, error);
    if (error || size == 0 || size > maxFileBytes) {
        return nullptr;
    }
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, image.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    // The handle takes over only after success, since a failed open frees the context itself.
    InputFormatContextHandle input(opened);
    // The order matters: reading the stream info may already decode data, so the demuxer is
    // checked first.
    if (input->iformat == nullptr || !isStillPicture(*input->iformat) ||
        avformat_find_stream_info(input.get(), nullptr) < 0) {
        return nullptr;
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) {
        return nullptr;
    }
    CodecContextHandle context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), input->streams[stream]->codecpar) < 0) {
        return nullptr;
    }
    // The decoder checks this against the header's size before it allocates the picture.
    context->max_pixels = maxPixels;
    // One picture gains nothing from frame threads, which would only delay its output.
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    if (!packet || !frame) {
        return nullptr;
    }
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == stream;
        const int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
        // The decoder keeps its own reference to the data, so the packet is released here, ahead
        // of the returns below, and is ready for the next read.
        av_packet_unref(packet.get());
        if (sent < 0) {
            return nullptr;
        }
        // No frame yet is not a failure: the decoder may want more input, so the loop reads on.
        if (ours && avcodec_receive_frame(context.get(), frame.get()) >= 0) {
            return frame->width > 0 && frame->height > 0 ? std::move(frame) : nullptr;
        }
    }
    // A null packet tells the decoder that the input has ended, which brings out a frame it was
    // still holding back.
    avcodec_send_packet(context.get(), nullptr);
    if (avcodec_receive_frame(context.get(), frame.get()) < 0 || frame->width <= 0 || frame->height <= 0) {
        return nullptr;
    }
    return frame;
}

std::optional<Bytes> encodePNG(const AVFrame& picture, int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    CodecContextHandle context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    FrameHandle frame = makeFrame();
    PacketHandle packet = makePacket();
    if (!context || !frame || !packet) {
        return std::nullopt;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    // A video encoder needs a time base to open; with a single frame at time 0 its value has no
    // effect on the picture.
    context->time_base = {1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_RGBA;
    frame->pts = 0;
    // The buffer is laid out from the width, height and format, so they have to be set before this
    // call.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return std::nullopt;
    }
    SwsContextHandle scaler(sws_getContext(picture.width, picture.height,
                                           static_cast<AVPixelFormat>(picture.format), width, height,
                                           AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    // Scaling and conversion to RGBA happen in one pass. The result is the number of rows written,
    // so anything but the full height counts as failure.
    if (!scaler || sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, frame->data,
                             frame->linesize) != height) {
        return std::nullopt;
    }
    // The null frame ends the input, so the encoder gives out its packet now and does not wait for
    // more frames.
    if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_send_frame(context.get(), nullptr) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0 || packet->size <= 0) {
        return std::nullopt;
    }
    // Copied out because the packet's memory goes with its handle on return.
    return Bytes(packet->data, packet->data + packet->size);
}

} // namespace

std::optional<std::pair<int, int>> fittedSize(int width, int height, int maxSide) {
    if (width <= 0 || height <= 0 || maxSide <= 0) {
        return std::nullopt;
    }
    // The cap of 1.0 keeps small pictures at their own size. With a limit of 256, 1000 by 500
    // becomes 256 by 128. The lower bound of 1 covers very thin pictures: 300 by 1 with a limit of
    // 100 would otherwise round to a height of 0.
    const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(width, height));
    return std::pair{std::max(1, static_cast<int>(std::lround(width * scale))),
                     std::max(1, static_cast<int>(std::lround(height * scale)))};
}

std::optional<Bytes> scaledPNGData(const std::filesystem::path& image, int maxSide) {
    const FrameHandle picture = decodePicture(image);
    if (!picture) {
        return std::nullopt;
    }
    const auto size = fittedSize(picture->width, picture->height, maxSide);
    if (!size) {
        return std::nullopt;
    }
    return encodePNG(*picture, size->first, size->second);
}

// The name depends on the id alone, so a station gets the same one each time: 12 gives
// "station-12.png".
std::string fileName(std::int64_t stationID) {
    return "station-" + std::to_string(stationID) + ".png";
}

} // namespace ondaro::StationLogo
