#pragma once

// Owning handles for the C objects of FFmpeg's libraries and of x264: each one a std::unique_ptr
// with the library's own release function, so that no code path can leak or double-free them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>

// x264.h expects the fixed-width integer types to be declared before it.
#include <x264.h>

#include <memory>

namespace ondaro {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FrameHandle = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketHandle = std::unique_ptr<AVPacket, PacketDeleter>;

struct CodecParametersDeleter {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersHandle = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// An input opened with avformat_open_input.
struct InputFormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputFormatContextHandle = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;

struct SwsContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsContextHandle = std::unique_ptr<SwsContext, SwsContextDeleter>;

struct SwrContextDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrContextHandle = std::unique_ptr<SwrContext, SwrContextDeleter>;

struct AudioFifoDeleter {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
using AudioFifoHandle = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

struct X264EncoderDeleter {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264EncoderHandle = std::unique_ptr<x264_t, X264EncoderDeleter>;

inline FrameHandle makeFrame() {
    return FrameHandle(av_frame_alloc());
}
inline PacketHandle makePacket() {
    return PacketHandle(av_packet_alloc());
}

} // namespace ondaro
