#pragma once

// One uncompressed picture as the decoder gives it and the encoder takes it: NV12, 8-bit 4:2:0
// with a full-resolution luma plane and one half-resolution plane of interleaved Cb, Cr pairs,
// video range (luma 16…235). Rows may be padded: each plane has its own stride in bytes.

#include "core/media/MediaFormat.h"

#include <cstdint>

namespace ondaro {

struct VideoFrame {
    // Larger pictures are refused rather than allocated: no source the streamers play comes near.
    static constexpr std::int32_t maxDimension = 16384;

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t lumaStride = 0;   // bytes per row of `luma`
    std::int32_t chromaStride = 0; // bytes per row of `chroma`
    Bytes luma;                    // `height` rows
    Bytes chroma;                  // chromaHeight() rows of chromaWidth() Cb, Cr pairs
    MediaTime pts = MediaTime::invalid();

    std::int32_t chromaWidth() const { return (width + 1) / 2; }
    std::int32_t chromaHeight() const { return (height + 1) / 2; }

    // A black picture with rows padded to 32 bytes; an empty frame (width 0) when a dimension is
    // not within 1 … maxDimension.
    static VideoFrame make(std::int32_t width, std::int32_t height, MediaTime pts = MediaTime::invalid()) {
        VideoFrame frame;
        if (width < 1 || height < 1 || width > maxDimension || height > maxDimension) {
            return frame;
        }
        frame.width = width;
        frame.height = height;
        frame.lumaStride = (width + 31) / 32 * 32;
        frame.chromaStride = (2 * frame.chromaWidth() + 31) / 32 * 32;
        frame.luma.assign(static_cast<std::size_t>(frame.lumaStride) * height, 16);
        frame.chroma.assign(static_cast<std::size_t>(frame.chromaStride) * frame.chromaHeight(), 128);
        frame.pts = pts;
        return frame;
    }

    // The geometry is within bounds and both planes hold every row their strides promise.
    bool hasValidPlanes() const {
        if (width < 1 || height < 1 || width > maxDimension || height > maxDimension) {
            return false;
        }
        if (lumaStride < width || chromaStride < 2 * chromaWidth()) {
            return false;
        }
        const auto lumaNeeded = static_cast<std::int64_t>(lumaStride) * (height - 1) + width;
        const auto chromaNeeded =
            static_cast<std::int64_t>(chromaStride) * (chromaHeight() - 1) + 2 * chromaWidth();
        return static_cast<std::int64_t>(luma.size()) >= lumaNeeded &&
               static_cast<std::int64_t>(chroma.size()) >= chromaNeeded;
    }

    std::uint8_t* lumaRow(std::int32_t y) { return luma.data() + static_cast<std::size_t>(lumaStride) * y; }
    const std::uint8_t* lumaRow(std::int32_t y) const {
        return luma.data() + static_cast<std::size_t>(lumaStride) * y;
    }
    std::uint8_t* chromaRow(std::int32_t y) {
        return chroma.data() + static_cast<std::size_t>(chromaStride) * y;
    }
    const std::uint8_t* chromaRow(std::int32_t y) const {
        return chroma.data() + static_cast<std::size_t>(chromaStride) * y;
    }
};

} // namespace ondaro
