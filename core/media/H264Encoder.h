#pragma once

// Live H.264 encoding for the native streamers: pictures in, Annex B access units out, ready for
// the transport stream multiplexer. Built on x264 (software) set up for streaming: preset
// "veryfast", tune "zerolatency" (no lookahead, so each frame comes out of the call that submits
// it), no B-frames (decode order is presentation order), High profile, an average bit rate, and a
// forced IDR frame whenever 2 s of presentation time have passed since the last forced one.
//
// Finished frames collect in a lock-guarded list that the owner takes with drain(); the encoder
// never calls back into its owner.

#include "core/media/MediaFormat.h"
#include "core/media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

class H264Encoder {
public:
    struct EncodedFrame {
        // Access unit delimiter, then (key frames) SPS and PPS, then the frame's NAL units, each
        // behind a four-byte start code.
        Bytes annexB;
        MediaTime pts = MediaTime::invalid(); // the time given to encode()
        bool isKeyframe = false;              // an IDR frame
    };

    // Shown by its case name and status, e.g. "creationFailed(-22)".
    class EncoderError : public std::runtime_error {
    public:
        enum class Kind { creationFailed, encodeFailed };
        EncoderError(Kind kind, std::int32_t status);
        Kind kind() const { return kind_; }
        std::int32_t status() const { return status_; }

    private:
        Kind kind_;
        std::int32_t status_;
    };

    // Statuses of our own; x264 reports failure without a code.
    static constexpr std::int32_t statusInvalidArgument = -22; // a size, rate or frame out of bounds
    static constexpr std::int32_t statusRefused = -1;          // x264 refused its settings or a frame

    // What the encoder is set up for. A still picture is encoded once, and the frames that repeat
    // it are written by H264StillPicture: CAVLC, one reference picture and no weighted prediction
    // keep their headers simple, and a constant quality gives the one picture what it needs,
    // where a bit rate would budget it as one frame of many.
    enum class Tuning { live, stillPicture };

    // Throws creationFailed. An odd width or height is encoded one pixel smaller (4:2:0 H.264
    // cannot describe odd sizes); codedWidth() and codedHeight() tell the size written. A still
    // picture's bit rate is not used.
    H264Encoder(std::int64_t width, std::int64_t height, std::int64_t bitRate, Tuning tuning = Tuning::live);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Submits one picture. Its own `pts` field is not read: `pts` and `duration` are the times
    // used. A picture of another size than the encoder's is scaled to it. Throws encodeFailed for
    // a frame whose planes do not hold its geometry or that x264 refuses; nothing is kept of it.
    // The first frame's duration sets the frame rate that the rate control budgets for.
    void encode(const VideoFrame& image, MediaTime pts, MediaTime duration);

    // Emits every frame the encoder still holds; afterwards inFlightCount() is 0.
    void flush();

    // The finished frames not yet taken, in output order; the list is left empty.
    std::vector<EncodedFrame> drain();

    // Frames submitted and not yet finished.
    std::int64_t inFlightCount() const;

    // "cb=<finished> dropped=<dropped> lastStatus=<status>" for the streamers' debug line.
    std::string statusText() const;

    std::int32_t codedWidth() const;
    std::int32_t codedHeight() const;

private:
    struct Session;

    bool keyframeDue(MediaTime pts) const;
    // Takes one finished frame from x264 (its NAL units, length-prefixed and contiguous).
    void collectOutput(const std::uint8_t* units, int size, bool isKeyframe, std::int64_t sequence);

    std::unique_ptr<Session> session_;
    // Touched by the owner's thread only.
    std::optional<MediaTime> lastForcedKeyframe_; // none: negative infinity

    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<EncodedFrame> pending_;
    std::int64_t inFlightCount_ = 0;
    std::int64_t callbackCount_ = 0;
    std::int64_t droppedCount_ = 0;
    std::int32_t lastCallbackStatus_ = 0;
};

} // namespace ondaro
