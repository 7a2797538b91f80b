/*
 * Turns one picture into an H.264 stream that can hold it on screen: a real key frame, then tiny
 * P-frames that tell the decoder to show the previous picture again. The constructor runs
 * H264Encoder once, keeps its access unit and parses the SPS and PPS in it for the values that
 * shape a slice header. repeatedFrame() then builds further access units from those values alone,
 * without an encoder. Parsing is strict: a stream using a feature the hand-written slice header
 * does not cover is refused in the constructor, so the reader and writer here must change
 * together.
 */
#include "core/media/H264StillPicture.h"

#include "core/media/Bitstream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

namespace ondaro {

namespace {

constexpr std::uint8_t nalTypeSlice = 1;
constexpr std::uint8_t nalTypeSPS = 7;
constexpr std::uint8_t nalTypePPS = 8;
constexpr std::uint8_t nalTypeMask = 0x1F;
// nal_ref_idc 2: a reference picture, as x264 marks its P-pictures.
constexpr std::uint8_t skippedSliceHeader = (2 << 5) | nalTypeSlice;
// Slice type 5 is P with the added promise that all slices of the picture are P, which holds
// because one slice covers the whole picture.
constexpr std::uint32_t sliceTypeAllP = 5;
constexpr std::uint32_t deblockingOff = 1;
constexpr std::uint8_t emulationPrevention = 0x03;

// profile_idc values whose SPS carries the chroma format, bit depths and scaling matrices.
constexpr std::array<std::uint32_t, 13> highProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                        118, 128, 138, 139, 134, 135};

// The NAL units of an Annex B stream, start codes removed.
std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> annexB) {
    std::vector<std::span<const std::uint8_t>> units;
    std::optional<std::size_t> start;
    std::size_t i = 0;
    while (i + 3 <= annexB.size()) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            if (start) {
                std::size_t end = i;
                // Nothing is lost by trimming, as a NAL unit cannot end in a zero byte. With 00 00
                // 00 01 the match is found at the second zero, so the first one still sits before
                // i.
                while (end > *start && annexB[end - 1] == 0) {
                    --end; // the leading zero of a four-byte start code, or trailing zeros
                }
                units.push_back(annexB.subspan(*start, end - *start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code behind it and runs to the end of the input, untrimmed. A
    // start code that ends the input yields no unit.
    if (start && *start < annexB.size()) {
        units.push_back(annexB.subspan(*start));
    }
    return units;
}

// Reads the bits of a NAL unit's payload with its emulation prevention bytes taken out; every
// read is checked against the end.
class RBSPReader {
public:
    explicit RBSPReader(std::span<const std::uint8_t> payload) {
        int zeros = 0;
        for (const std::uint8_t byte : payload) {
            // The count restarts after a removed byte, so 00 00 03 00 00 03 becomes four zero
            // bytes.
            if (zeros >= 2 && byte == emulationPrevention) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.push_back(byte);
        }
    }

    std::optional<std::uint32_t> bits(int count) {
        // position_ never passes the end, so the subtraction cannot wrap. A refused read leaves
        // the position where it was, and a count of 0 gives 0.
        if (count < 0 || count > 32 || static_cast<std::size_t>(count) > bytes_.size() * 8 - position_) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++position_) {
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U);
        }
        return value;
    }

    std::optional<bool> flag() {
        const auto bit = bits(1);
        return bit ? std::optional(*bit != 0) : std::nullopt;
    }

    // Exp-Golomb, as far as 32 bits hold.
    std::optional<std::uint32_t> ue() {
        int zeros = 0;
        while (true) {
            const auto bit = bits(1);
            if (!bit) {
                return std::nullopt;
            }
            if (*bit != 0) {
                break;
            }
            // With at most 31 leading zeros the largest result is 2^32 - 2, which still fits the
            // return type.
            if (++zeros > 31) {
                return std::nullopt;
            }
        }
        const auto rest = bits(zeros);
        if (!rest) {
            return std::nullopt;
        }
        // For the bits 00101, zeros is 2 and the rest is 01, giving 4 - 1 + 1 = 4.
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }

    // Serves for signed se(v) fields too: they use the same code lengths and differ only in how
    // the number is mapped.
    bool skipUE(int count = 1) {
        for (int i = 0; i < count; ++i) {
            if (!ue()) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Packs bits from the highest bit of each byte down. Emulation prevention is not applied here;
// skippedSlice() adds it once the bytes are complete.
class RBSPWriter {
public:
    void bits(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used_ % 8 == 0) {
                bytes_.push_back(0);
            }
            bytes_.back() =
                static_cast<std::uint8_t>(bytes_.back() | (((value >> i) & 1U) << (7 - used_ % 8)));
            ++used_;
        }
    }
    void ue(std::uint64_t value) {
        // The value 4 becomes 5, binary 101, so length is 3 and two zeros go in front: 00101. The
        // 64-bit parameter keeps value + 1 from wrapping for any 32-bit input.
        const int length = std::bit_width(value + 1);
        bits(0, length - 1);
        bits(value + 1, length);
    }
    // The stop bit and the zero bits to the byte's end.
    Bytes trailed() && {
        // Only the stop bit needs writing, because each byte starts out as zero. On a byte
        // boundary it opens a new byte, 0x80.
        bits(1, 1);
        return std::move(bytes_);
    }

private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

struct SPSFields {
    std::uint32_t id = 0;
    int log2MaxFrameNum = 4;
    // Empty for picture order count type 2, where the order follows from frame_num and slice
    // headers carry no such field.
    std::optional<int> log2MaxPicOrderCntLsb;
    std::uint32_t macroblocks = 0;
};

std::optional<SPSFields> readSPS(std::span<const std::uint8_t> payload) {
    RBSPReader in(payload);
    SPSFields sps;
    const auto profile = in.bits(8);
    if (!profile || !in.bits(16)) { // constraint flags and level
        return std::nullopt;
    }
    const auto id = in.ue();
    if (!id) {
        return std::nullopt;
    }
    sps.id = *id;
    if (std::find(highProfiles.begin(), highProfiles.end(), *profile) != highProfiles.end()) {
        const auto chromaFormat = in.ue();
        if (!chromaFormat) {
            return std::nullopt;
        }
        if (*chromaFormat == 3) {
            // Separate colour planes would put a plane id in every slice header.
            const auto separatePlanes = in.flag();
            if (!separatePlanes || *separatePlanes) {
                return std::nullopt;
            }
        }
        // Bit depths of luma and chroma, qpprime_y_zero_transform_bypass_flag.
        if (!in.skipUE(2) || !in.flag()) {
            return std::nullopt;
        }
        // The lists are not parsed, so the position of the fields behind them would be unknown.
        const auto scalingMatrices = in.flag();
        if (!scalingMatrices || *scalingMatrices) {
            return std::nullopt;
        }
    }
    const auto frameNumBits = in.ue();
    const auto orderCountType = in.ue();
    // The standard caps both this field and the order count one at 12, which makes the widths 4 to
    // 16 bits.
    if (!frameNumBits || *frameNumBits > 12 || !orderCountType) {
        return std::nullopt;
    }
    sps.log2MaxFrameNum = static_cast<int>(*frameNumBits) + 4;
    if (*orderCountType == 0) {
        const auto lsbBits = in.ue();
        if (!lsbBits || *lsbBits > 12) {
            return std::nullopt;
        }
        sps.log2MaxPicOrderCntLsb = static_cast<int>(*lsbBits) + 4;
    } else if (*orderCountType != 2) {
        return std::nullopt;
    }
    const auto referenceFrames = in.ue();
    const auto gapsAllowed = in.flag();
    const auto widthInMacroblocks = in.ue();
    const auto heightInMapUnits = in.ue();
    const auto framesOnly = in.flag();
    // A skipped slice needs a reference frame to copy from. Streams that allow field coding are
    // refused because their slice headers carry an extra flag and their map units are not single
    // macroblock rows.
    if (!referenceFrames || *referenceFrames < 1 || !gapsAllowed || !widthInMacroblocks ||
        !heightInMapUnits || !framesOnly || !*framesOnly) {
        return std::nullopt;
    }
    // For 1920x1080 the fields are 119 and 67, giving 120 * 68 = 8160. Each factor fits 32 bits,
    // so the 64-bit product cannot overflow.
    const std::uint64_t macroblocks =
        (std::uint64_t{*widthInMacroblocks} + 1) * (std::uint64_t{*heightInMapUnits} + 1);
    if (macroblocks > std::numeric_limits<std::uint32_t>::max() - 1) {
        return std::nullopt;
    }
    sps.macroblocks = static_cast<std::uint32_t>(macroblocks);
    return sps;
}

struct PPSFields {
    std::uint32_t id = 0;
    std::uint32_t spsID = 0;
    bool bottomFieldPicOrderPresent = false;
    bool deblockingFilterControlPresent = false;
    bool redundantPicCountPresent = false;
};

std::optional<PPSFields> readPPS(std::span<const std::uint8_t> payload) {
    RBSPReader in(payload);
    PPSFields pps;
    const auto id = in.ue();
    const auto spsID = in.ue();
    const auto cabac = in.flag();
    const auto bottomField = in.flag();
    const auto sliceGroups = in.ue();
    // CABAC is refused because it codes skipped macroblocks one by one instead of as a run, and
    // several slice groups because their map syntax is not parsed.
    if (!id || !spsID || !cabac || *cabac || !bottomField || !sliceGroups || *sliceGroups != 0 ||
        !in.skipUE(2)) { // default reference counts: every skipped slice overrides them
        return std::nullopt;
    }
    // Weighted prediction would require a weight table in each P slice header.
    const auto weighted = in.flag();
    if (!weighted || *weighted || !in.bits(2) || !in.skipUE(3)) { // bipred; QP, QS and chroma offsets
        return std::nullopt;
    }
    const auto deblockingControl = in.flag();
    const auto constrainedIntra = in.flag();
    const auto redundantCount = in.flag();
    if (!deblockingControl || !constrainedIntra || !redundantCount) {
        return std::nullopt;
    }
    pps.id = *id;
    pps.spsID = *spsID;
    pps.bottomFieldPicOrderPresent = *bottomField;
    pps.deblockingFilterControlPresent = *deblockingControl;
    pps.redundantPicCountPresent = *redundantCount;
    return pps;
}

} // namespace

// Uses the first SPS and the first PPS, in whichever order they come, and gives nothing unless the
// PPS refers to that SPS.
std::optional<H264StillPicture::Syntax> H264StillPicture::readSyntax(std::span<const std::uint8_t> annexB) {
    std::optional<SPSFields> sps;
    std::optional<PPSFields> pps;
    for (const auto unit : nalUnits(annexB)) {
        if (unit.empty()) {
            continue;
        }
        const std::uint8_t type = unit[0] & nalTypeMask;
        if (type == nalTypeSPS && !sps) {
            sps = readSPS(unit.subspan(1));
            if (!sps) {
                return std::nullopt;
            }
        } else if (type == nalTypePPS && !pps) {
            pps = readPPS(unit.subspan(1));
            if (!pps) {
                return std::nullopt;
            }
        }
    }
    if (!sps || !pps || pps->spsID != sps->id) {
        return std::nullopt;
    }
    Syntax syntax;
    syntax.ppsID = pps->id;
    syntax.log2MaxFrameNum = sps->log2MaxFrameNum;
    syntax.log2MaxPicOrderCntLsb = sps->log2MaxPicOrderCntLsb;
    syntax.bottomFieldPicOrderPresent = pps->bottomFieldPicOrderPresent;
    syntax.deblockingFilterControlPresent = pps->deblockingFilterControlPresent;
    syntax.redundantPicCountPresent = pps->redundantPicCountPresent;
    syntax.macroblocks = sps->macroblocks;
    return syntax;
}

// n is the frame's distance from the key frame, whose own frame_num is 0, so the first repeat is 1
// and each following one adds 1. A skipped number would look like a lost reference frame to a
// decoder.
Bytes H264StillPicture::skippedSlice(const Syntax& syntax, std::uint64_t n) {
    RBSPWriter out;
    out.ue(0); // first_mb_in_slice
    out.ue(sliceTypeAllP);
    out.ue(syntax.ppsID);
    // frame_num wraps at its width: with 4 bits, n = 17 is written as 1.
    out.bits(n & ((std::uint64_t{1} << syntax.log2MaxFrameNum) - 1), syntax.log2MaxFrameNum);
    if (syntax.log2MaxPicOrderCntLsb) {
        const int lsbBits = *syntax.log2MaxPicOrderCntLsb;
        // The order count advances by 2 per frame, one for each field. With 4 bits, n = 9 gives
        // 18, written as 2.
        out.bits((2 * n) & ((std::uint64_t{1} << lsbBits) - 1), lsbBits);
        if (syntax.bottomFieldPicOrderPresent) {
            out.ue(0); // delta_pic_order_cnt_bottom, se(0)
        }
    }
    if (syntax.redundantPicCountPresent) {
        out.ue(0);
    }
    // Sets one active reference whatever default the PPS holds, so the copy is taken from the
    // previous frame.
    out.bits(1, 1); // num_ref_idx_active_override_flag
    out.ue(0);      // num_ref_idx_l0_active_minus1: the picture before
    out.bits(0, 1); // ref_pic_list_modification_flag_l0
    out.bits(0, 1); // adaptive_ref_pic_marking_mode_flag: sliding window
    out.ue(0);      // slice_qp_delta, se(0)
    if (syntax.deblockingFilterControlPresent) {
        out.ue(deblockingOff);
    }
    // One run covers the whole picture, so no macroblock data follows. The predicted motion is
    // zero from the first macroblock on, which makes each one a plain copy. A run of 8160 takes 25
    // bits.
    out.ue(syntax.macroblocks); // mb_skip_run
    const Bytes rbsp = std::move(out).trailed();

    Bytes unit(annexBStartCode.begin(), annexBStartCode.end());
    unit.push_back(skippedSliceHeader);
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        // The bytes 00 00 01 go out as 00 00 03 01, so the payload cannot imitate a start code.
        // The count may begin at zero because the header byte before it is not zero.
        if (zeros >= 2 && byte <= emulationPrevention) {
            unit.push_back(emulationPrevention);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        unit.push_back(byte);
    }
    return unit;
}

H264StillPicture::H264StillPicture(const VideoFrame& picture, MediaTime frameDuration) {
    using EncoderError = H264Encoder::EncoderError;
    // The bit rate is not used for a still picture.
    H264Encoder encoder(picture.width, picture.height, 1'000'000, H264Encoder::Tuning::stillPicture);
    // Falls back to a timescale of 1 so that the time 0 never has a zero or negative one.
    encoder.encode(picture, MediaTime{0, frameDuration.timescale > 0 ? frameDuration.timescale : 1},
                   frameDuration);
    encoder.flush();
    auto frames = encoder.drain();
    // The frame numbers of the repeats count from an IDR frame, so exactly one key frame must have
    // come out.
    if (frames.size() != 1 || !frames.front().isKeyframe) {
        throw EncoderError(EncoderError::Kind::creationFailed, H264Encoder::statusRefused);
    }
    const auto syntax = readSyntax(frames.front().annexB);
    if (!syntax) {
        throw EncoderError(EncoderError::Kind::creationFailed, H264Encoder::statusRefused);
    }
    // Moved only after readSyntax() has finished with the bytes.
    keyframe_ = std::move(frames.front().annexB);
    syntax_ = *syntax;
    width_ = encoder.codedWidth();
    height_ = encoder.codedHeight();
}

// Keeps no counter: the same n gives the same bytes, and the caller must pass consecutive values.
// The parameter sets are not repeated, so a decoder has to receive the key frame first.
Bytes H264StillPicture::repeatedFrame(std::uint64_t n) const {
    Bytes unit(annexBStartCode.begin(), annexBStartCode.end());
    unit.insert(unit.end(), h264AccessUnitDelimiter.begin(), h264AccessUnitDelimiter.end());
    const Bytes slice = skippedSlice(syntax_, n);
    unit.insert(unit.end(), slice.begin(), slice.end());
    return unit;
}

} // namespace ondaro
