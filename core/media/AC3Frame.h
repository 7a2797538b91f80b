#pragma once

// Headers of AC-3 and E-AC-3 syncframes (ATSC A/52 and its Annex E), and the cutting of a run of
// bytes into whole syncframes. A syncframe opens with the sync word 0x0B 0x77; the fields read are
//   AC-3:   crc1 (16 bits), fscod (2), frmsizecod (6), bsid (5), bsmod (3), acmod (3), then
//           cmixlev (2, when acmod is odd and not 1), surmixlev (2, when acmod has a surround
//           channel), dsurmod (2, when acmod is 2) and lfeon (1).
//   E-AC-3: strmtyp (2), substreamid (3), frmsiz (11, the frame's 16-bit words minus one),
//           fscod (2), numblkscod (2), acmod (3), lfeon (1), bsid (5).
// bsid sits in the top five bits of byte 5 in both; above 10 the frame is E-AC-3.
//
// Pure functions over byte buffers; nothing is kept between calls.

#include "core/media/MediaFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondaro::AC3Frame {

// Bytes 0x0B 0x77 in stream order.
inline constexpr std::uint16_t syncWord = 0x0B77;

// The bytes a header needs: sync word, crc1 or the E-AC-3 frame size, and bytes 4 to 6.
inline constexpr std::size_t headerSize = 7;

// Audio frames (samples per channel) in one syncframe: six blocks of 256.
inline constexpr std::uint32_t samplesPerSyncframe = 1536;

struct Header {
    double sampleRate = 0;          // Hz: 48000, 44100 or 32000
    std::uint32_t channelCount = 0; // full-bandwidth channels of acmod, plus one with LFE
    int frameSize = 0;              // bytes, sync word included; never less than headerSize
    std::uint32_t framesPerPacket = samplesPerSyncframe;

    bool operator==(const Header&) const = default;
};

// The header of the syncframe that starts at `offset`; absent when fewer than headerSize bytes
// remain there, the sync word is missing, the sample-rate code is 3 (reserved; E-AC-3's reduced
// rates are not supported), an AC-3 frame-size code is above 37, or an E-AC-3 frame would be
// shorter than its own header. The frame itself may run past the end of `data`: compare
// frameSize with what is there.
std::optional<Header> parseHeader(std::span<const std::uint8_t> data, std::size_t offset);

struct Split {
    std::vector<Bytes> frames;   // each whole syncframe, a copy of its bytes, in order
    std::optional<Header> first; // the first frame's header; absent when no frame was found
};

// Every whole syncframe of `data`, in order. Bytes that start no valid header are skipped one at a
// time (a lone 0x0B 0x77 inside other data included); a frame that runs past the end of `data`
// ends the split and is not returned. Later headers are not compared with the first, and CRCs are
// not checked.
Split split(std::span<const std::uint8_t> data);

} // namespace ondaro::AC3Frame
