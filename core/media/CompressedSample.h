#pragma once

#include "core/media/MediaFormat.h"

#include <memory>

namespace ondaro {

// One compressed sample (a video access unit or an audio frame or packet) with its timing. The
// format is shared, read-only, by every sample of a track.
struct CompressedSample {
    std::shared_ptr<const MediaFormat> format;
    Bytes data;
    MediaTime presentationTime = MediaTime::invalid();
    MediaTime decodeTime = MediaTime::invalid();
    MediaTime duration = MediaTime::invalid();
    // A sync sample can be decoded without the samples before it (a key frame).
    bool isSync = true;
};

} // namespace ondaro
