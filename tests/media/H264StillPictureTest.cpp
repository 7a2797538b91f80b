#include "core/media/H264StillPicture.h"

#include "core/media/FFmpegHandles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro {
namespace {

// Four vertical stripes of colour: edges inside macroblocks, flat areas between them.
VideoFrame stripes(int width, int height) {
    VideoFrame frame = VideoFrame::make(width, height);
    constexpr std::uint8_t luma[] = {180, 145, 63, 28};
    constexpr std::uint8_t cb[] = {128, 147, 193, 212};
    constexpr std::uint8_t cr[] = {128, 44, 204, 120};
    for (int x = 0; x < width; ++x) {
        frame.lumaRow(0)[x] = luma[x * 4 / width];
    }
    for (int x = 0; x < frame.chromaWidth(); ++x) {
        frame.chromaRow(0)[2 * x] = cb[2 * x * 4 / width];
        frame.chromaRow(0)[2 * x + 1] = cr[2 * x * 4 / width];
    }
    for (int y = 1; y < height; ++y) {
        std::copy_n(frame.lumaRow(0), width, frame.lumaRow(y));
    }
    for (int y = 1; y < frame.chromaHeight(); ++y) {
        std::copy_n(frame.chromaRow(0), 2 * frame.chromaWidth(), frame.chromaRow(y));
    }
    return frame;
}

// What libavcodec says while decoding: any warning or error about the stream, and the gaps in
// frame_num it fills in silently (at debug level), which a frame counted wrongly would cause.
class DecoderMessages {
public:
    DecoderMessages()
        : level_(av_log_get_level()) {
        av_log_set_level(AV_LOG_DEBUG);
        av_log_set_callback(&DecoderMessages::record);
    }
    ~DecoderMessages() {
        av_log_set_callback(&av_log_default_callback);
        av_log_set_level(level_);
    }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    static std::vector<std::string> taken() {
        std::lock_guard guard(lock());
        return std::exchange(messages(), {});
    }

private:
    static std::mutex& lock() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& messages() {
        static std::vector<std::string> instance;
        return instance;
    }
    static void record(void*, int level, const char* format, va_list arguments) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        if (level > AV_LOG_WARNING && std::string_view(text).find("gap") == std::string_view::npos) {
            return;
        }
        std::lock_guard guard(lock());
        messages().emplace_back(text);
    }

    int level_;
};

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes luma; // rows of `width` bytes
    Bytes chroma;
    bool whole = false;
};

// Decodes each access unit on its own, as a player does, refusing anything damaged.
std::vector<Decoded> decode(const std::vector<Bytes>& accessUnits) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    CodecContextHandle context(avcodec_alloc_context3(codec));
    context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
    context->thread_count = 1;
    EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    std::vector<Decoded> out;
    const auto receive = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            Decoded picture;
            picture.width = frame->width;
            picture.height = frame->height;
            picture.whole = frame->decode_error_flags == 0 && (frame->flags & AV_FRAME_FLAG_CORRUPT) == 0;
            for (int y = 0; y < frame->height; ++y) {
                const std::uint8_t* row =
                    frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
                picture.luma.insert(picture.luma.end(), row, row + frame->width);
            }
            for (int plane : {1, 2}) {
                for (int y = 0; y < (frame->height + 1) / 2; ++y) {
                    const std::uint8_t* row =
                        frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
                    picture.chroma.insert(picture.chroma.end(), row, row + (frame->width + 1) / 2);
                }
            }
            out.push_back(std::move(picture));
            av_frame_unref(frame.get());
        }
    };
    for (const Bytes& unit : accessUnits) {
        EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(unit.size())), 0);
        std::copy(unit.begin(), unit.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        receive();
    }
    avcodec_send_packet(context.get(), nullptr);
    receive();
    return out;
}

struct StillCase {
    int width;
    int height;
    int codedWidth;
    int codedHeight;
    // Skipped frames after the first key frame, and after it is sent again.
    int firstRun;
    int secondRun;
};

void PrintTo(const StillCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height;
}

class H264StillPictureDecodeTest : public ::testing::TestWithParam<StillCase> {};

// Every frame decodes whole, without a word from the decoder, as the picture that was encoded:
// the key frame, the skipped frames after it, the key frame sent again and the count restarting.
TEST_P(H264StillPictureDecodeTest, EveryFrameDecodesWholeAsTheKeyFrame) {
    const StillCase& c = GetParam();
    const VideoFrame source = stripes(c.width, c.height);
    const H264StillPicture still(source, MediaTime{1, 25});
    EXPECT_EQ(still.width(), c.codedWidth);
    EXPECT_EQ(still.height(), c.codedHeight);

    std::vector<Bytes> units{Bytes(still.keyframe().begin(), still.keyframe().end())};
    for (int n = 1; n <= c.firstRun; ++n) {
        units.push_back(still.repeatedFrame(static_cast<std::uint64_t>(n)));
        EXPECT_LE(units.back().size(), 32u) << "frame " << n;
    }
    units.emplace_back(still.keyframe().begin(), still.keyframe().end());
    for (int n = 1; n <= c.secondRun; ++n) {
        units.push_back(still.repeatedFrame(static_cast<std::uint64_t>(n)));
    }

    const DecoderMessages listening;
    const auto pictures = decode(units);
    EXPECT_EQ(DecoderMessages::taken(), std::vector<std::string>{});
    ASSERT_EQ(pictures.size(), units.size());
    const Decoded& first = pictures.front();
    EXPECT_EQ(first.width, c.codedWidth);
    EXPECT_EQ(first.height, c.codedHeight);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i].whole) << "picture " << i;
        EXPECT_TRUE(pictures[i].luma == first.luma && pictures[i].chroma == first.chroma) << "picture " << i;
    }
    // The key frame shows the stripes.
    for (int stripe = 0; stripe < 4; ++stripe) {
        const int x = (2 * stripe + 1) * c.codedWidth / 8;
        const int y = c.codedHeight / 2;
        EXPECT_NEAR(first.luma[static_cast<std::size_t>(y * c.codedWidth + x)], source.lumaRow(y)[x], 3)
            << "stripe " << stripe;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, H264StillPictureDecodeTest,
    ::testing::Values(
        // frame_num wraps past what the SPS counts.
        StillCase{64, 48, 64, 48, 600, 3},
        // Cropped to a height that is no whole number of macroblocks; odd sizes one pixel less.
        StillCase{1920, 1080, 1920, 1080, 3, 2}, StillCase{161, 91, 160, 90, 5, 5}));

// A slice whose fields run to many zero bits (frame_num and the order count both wrapping to 0,
// a skip run of 2^20 macroblocks) must break every 00 00 0x with an emulation prevention byte, or
// a decoder would take it for a start code or the end of the unit.
TEST(H264StillPictureTest, SkippedSlicesNeverHoldAStartCode) {
    struct Case {
        int log2MaxFrameNum;
        std::optional<int> log2MaxPicOrderCntLsb;
        std::uint32_t macroblocks;
        std::uint64_t n;
    };
    const std::vector<Case> cases{
        {16, 16, 1u << 20, 1u << 16},
        {16, 16, 1, 1u << 16},
        {16, 16, 8160, 1u << 15},
        {4, std::nullopt, 1u << 20, 16},
        {16, std::nullopt, 1u << 20, 1u << 16},
    };
    for (const Case& c : cases) {
        H264StillPicture::Syntax syntax;
        syntax.log2MaxFrameNum = c.log2MaxFrameNum;
        syntax.log2MaxPicOrderCntLsb = c.log2MaxPicOrderCntLsb;
        syntax.macroblocks = c.macroblocks;
        const Bytes unit = H264StillPicture::skippedSlice(syntax, c.n);
        ASSERT_GT(unit.size(), 5u);
        EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 4), (Bytes{0, 0, 0, 1}));
        EXPECT_NE(unit.back(), 0) << "the stop bit ends the unit";
        // Never 00 00 00, 01 or 02; 00 00 03 only as an escape, in front of a byte that needs it.
        for (std::size_t i = 4; i + 2 < unit.size(); ++i) {
            if (unit[i] == 0 && unit[i + 1] == 0) {
                EXPECT_GE(unit[i + 2], 3)
                    << "at " << i << ", " << c.macroblocks << " macroblocks, frame " << c.n;
                EXPECT_TRUE(unit[i + 2] != 3 || (i + 3 < unit.size() && unit[i + 3] <= 3)) << "at " << i;
            }
        }
    }
}

// The payloads of an Annex B stream's NAL units (header byte first), emulation prevention bytes
// taken out.
std::vector<Bytes> nalUnits(std::span<const std::uint8_t> annexB) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= annexB.size(); ++i) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) {
            --end; // the zero in front of a four-byte start code
        }
        Bytes unit;
        int zeros = 0;
        for (std::size_t i = starts[k]; i < end; ++i) {
            if (zeros >= 2 && annexB[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = annexB[i] == 0 ? zeros + 1 : 0;
            unit.push_back(annexB[i]);
        }
        units.push_back(std::move(unit));
    }
    return units;
}

// Reads a NAL unit's fields after its header byte: u(n) and ue(v). Reading past the end sets
// `overrun` and gives 0.
class FieldReader {
public:
    explicit FieldReader(const Bytes& unit)
        : unit_(unit) {}

    std::uint64_t u(int bits) {
        std::uint64_t value = 0;
        for (int i = 0; i < bits; ++i) {
            const std::size_t byte = 1 + position_ / 8;
            if (byte >= unit_.size()) {
                overrun = true;
                return 0;
            }
            value = (value << 1) | ((unit_[byte] >> (7 - position_ % 8)) & 1);
            ++position_;
        }
        return value;
    }
    std::uint64_t ue() {
        int zeros = 0;
        while (!overrun && u(1) == 0 && zeros < 32) {
            ++zeros;
        }
        return (std::uint64_t{1} << zeros) - 1 + u(zeros);
    }

    bool overrun = false;

private:
    const Bytes& unit_;
    std::size_t position_ = 0;
};

// The opening fields of a slice header, as a decoder reads them with the stream's SPS.
struct SliceStart {
    std::uint64_t firstMacroblock = 0;
    std::uint64_t sliceType = 0;
    std::uint64_t ppsID = 0;
    std::uint64_t frameNum = 0;
    std::optional<std::uint64_t> picOrderCntLsb;
};

struct SequenceFields {
    int log2MaxFrameNum = 0;
    std::optional<int> log2MaxPicOrderCntLsb;
};

// log2_max_frame_num and the order count's bits from an SPS without scaling matrices.
std::optional<SequenceFields> sequenceFields(const Bytes& sps) {
    FieldReader in(sps);
    const auto profile = in.u(8);
    in.u(16); // constraint flags, level_idc
    in.ue();  // seq_parameter_set_id
    constexpr std::uint64_t highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(highProfiles), std::end(highProfiles), profile) != std::end(highProfiles)) {
        if (in.ue() == 3) { // chroma_format_idc
            in.u(1);
        }
        in.ue();            // bit_depth_luma_minus8
        in.ue();            // bit_depth_chroma_minus8
        in.u(1);            // qpprime_y_zero_transform_bypass_flag
        if (in.u(1) != 0) { // seq_scaling_matrix_present_flag
            return std::nullopt;
        }
    }
    SequenceFields fields;
    fields.log2MaxFrameNum = static_cast<int>(in.ue()) + 4;
    if (in.ue() == 0) { // pic_order_cnt_type
        fields.log2MaxPicOrderCntLsb = static_cast<int>(in.ue()) + 4;
    }
    if (in.overrun) {
        return std::nullopt;
    }
    return fields;
}

SliceStart sliceStart(const Bytes& slice, const SequenceFields& sequence) {
    FieldReader in(slice);
    SliceStart start;
    start.firstMacroblock = in.ue();
    start.sliceType = in.ue();
    start.ppsID = in.ue();
    start.frameNum = in.u(sequence.log2MaxFrameNum);
    if ((slice[0] & 0x1F) == 5) {
        in.ue(); // idr_pic_id
    }
    if (sequence.log2MaxPicOrderCntLsb) {
        start.picOrderCntLsb = in.u(*sequence.log2MaxPicOrderCntLsb);
    }
    EXPECT_FALSE(in.overrun) << "the slice header is cut short";
    return start;
}

// A skipped frame is a reference picture, so each one's frame_num is one more than the picture
// before, modulo MaxFrameNum, counted from the key frame's 0: a decoder that keeps references by
// frame_num would otherwise hold two pictures of one number.
TEST(H264StillPictureTest, SkippedFramesCountFrameNumFromTheKeyFrame) {
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{320, 240}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const H264StillPicture still(stripes(width, height), MediaTime{1, 25});
        std::optional<SequenceFields> sequence;
        std::optional<std::uint64_t> ppsID;
        std::optional<SliceStart> key;
        for (const Bytes& unit : nalUnits(still.keyframe())) {
            ASSERT_FALSE(unit.empty());
            switch (unit[0] & 0x1F) {
            case 7:
                sequence = sequenceFields(unit);
                break;
            case 8:
                ppsID = FieldReader(unit).ue();
                break;
            case 5:
                ASSERT_TRUE(sequence) << "the SPS comes before the picture";
                key = sliceStart(unit, *sequence);
                break;
            default:
                break;
            }
        }
        ASSERT_TRUE(sequence && ppsID && key);
        EXPECT_EQ(key->frameNum, 0u);
        const std::uint64_t maxFrameNum = std::uint64_t{1} << sequence->log2MaxFrameNum;
        for (std::uint64_t n = 1; n <= 2 * maxFrameNum + 1; ++n) {
            const auto units = nalUnits(still.repeatedFrame(n));
            ASSERT_EQ(units.size(), 2u) << "a delimiter and one slice, frame " << n;
            const Bytes& slice = units[1];
            ASSERT_EQ(slice[0] & 0x1F, 1) << "frame " << n;
            EXPECT_NE(slice[0] & 0x60, 0) << "frame " << n << " is a reference picture";
            const SliceStart start = sliceStart(slice, *sequence);
            EXPECT_EQ(start.firstMacroblock, 0u) << "frame " << n;
            EXPECT_EQ(start.sliceType % 5, 0u) << "frame " << n << " is a P slice";
            EXPECT_EQ(start.ppsID, *ppsID) << "frame " << n;
            EXPECT_EQ(start.frameNum, n % maxFrameNum) << "frame " << n;
            if (sequence->log2MaxPicOrderCntLsb) {
                const std::uint64_t maxLsb = std::uint64_t{1} << *sequence->log2MaxPicOrderCntLsb;
                EXPECT_EQ(start.picOrderCntLsb, (2 * n) % maxLsb) << "frame " << n;
            }
        }
    }
}

TEST(H264StillPictureTest, ReadsTheSyntaxOfItsOwnParameterSetsAndRefusesWhatItCannotFollow) {
    const H264StillPicture still(stripes(320, 240), MediaTime{1, 50});
    const Bytes keyframe(still.keyframe().begin(), still.keyframe().end());
    const auto syntax = H264StillPicture::readSyntax(keyframe);
    ASSERT_TRUE(syntax);
    EXPECT_EQ(syntax->macroblocks, 20u * 15);
    EXPECT_EQ(syntax->ppsID, 0u);
    EXPECT_TRUE(syntax->deblockingFilterControlPresent);

    // Where each unit starts: the parameter sets come right after the delimiter.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 <= keyframe.size(); ++i) {
        if (keyframe[i] == 0 && keyframe[i + 1] == 0 && keyframe[i + 2] == 0 && keyframe[i + 3] == 1) {
            starts.push_back(i);
        }
    }
    ASSERT_GE(starts.size(), 4u);
    ASSERT_EQ(keyframe[starts[1] + 4] & 0x1F, 7) << "SPS second";
    ASSERT_EQ(keyframe[starts[2] + 4] & 0x1F, 8) << "PPS third";
    const auto prefix = [&](std::size_t length) {
        return Bytes(keyframe.begin(), keyframe.begin() + static_cast<std::ptrdiff_t>(length));
    };

    // The live encoder's stream is CABAC-coded: its skipped frames would need a CABAC coder.
    H264Encoder live(320, 240, 1'000'000);
    live.encode(stripes(320, 240), MediaTime{0, 25}, MediaTime{1, 25});
    live.flush();
    const auto liveFrames = live.drain();
    ASSERT_EQ(liveFrames.size(), 1u);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> refused{
        {"nothing", {}},
        {"no PPS", prefix(starts[2])},
        {"SPS cut short", prefix(starts[1] + 9)},
        {"PPS cut short", prefix(starts[2] + 6)},
        {"no SPS",
         [&] {
             Bytes bytes = keyframe;
             bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(starts[1]),
                         bytes.begin() + static_cast<std::ptrdiff_t>(starts[2]));
             return bytes;
         }()},
        {"CABAC", liveFrames.front().annexB},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(H264StillPicture::readSyntax(c.bytes), std::nullopt) << c.name;
    }
}

} // namespace
} // namespace ondaro
