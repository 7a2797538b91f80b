#pragma once

namespace ondaro {

// What this machine's native pipeline can decode beyond the common codecs.
struct NativeCapabilities {
    // No hardware AV1 decoder is queried on this platform: the native decoders are software, and
    // AV1 items go through ffmpeg instead.
    static bool hardwareAV1Decode() { return false; }
};

} // namespace ondaro
