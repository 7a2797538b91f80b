/*
 * Tests MKVAudioTranscoder from the tracks it accepts or refuses to the AAC packets and the debug
 * line it puts out. For real audio, clip has a sine encoded, demux takes the file apart into a
 * Track, make builds a transcoder from that description, and transcodeAll feeds it the frames; the
 * packets' clock, number and decoded sound are then held against the sine. The damage tests take
 * the same path twice, once with one frame altered. The track tests stop at the transcoder's
 * creation and use hand-written CodecPrivate bytes. The debug test runs in a child process,
 * because it changes the environment and standard output.
 */
#include "core/media/MKVAudioTranscoder.h"

#include "core/media/FFmpegHandles.h"
#include "tests/media/AudioTestSupport.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/SharedClip.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace ondaro {
namespace {

using testing::decodeADTS;
using testing::hex;
using testing::measure;
using testing::openBestStream;
using testing::OpenedStream;
using Refusal = MKVAudioTranscoder::Refusal;
using SourceCodec = MKVAudioTranscoder::SourceCodec;

// Keep this a whole number: clip casts it to int for ffmpeg's duration, while the expected packet
// count is worked out from the double.
constexpr double clipSeconds = 4;
// lavfi's sine has an amplitude of 1/8.
constexpr double sineAmplitude = 0.125;
// The same frequency stands as a literal in the lavfi input that clip builds, so the two must
// change together.
constexpr double sineFrequency = 1000;

// --- Matroska audio tracks, taken apart by libavformat ------------------------------------------

// The CodecPrivate of the file's first track entry, as the file holds it (libavformat hands FLAC's
// over without its "fLaC" marker and block header): Segment → Tracks → TrackEntry → CodecPrivate.
constexpr std::uint64_t ebmlSegment = 0x18538067;
// The IDs are written with their length marker bits, which is how readVint returns them when
// keepMarker is set.
constexpr std::uint64_t ebmlTracks = 0x1654AE6B;
constexpr std::uint64_t ebmlTrackEntry = 0xAE;
constexpr std::uint64_t ebmlCodecPrivate = 0x63A2;

// Reads one EBML variable-length integer and moves `at` past it; on failure `at` stays where it
// was. The leading zero bits of the first byte give the length, so 0x40 0x22 has one zero bit and
// is two bytes long: masking 0x40 with 0x3F leaves 0, and shifting in 0x22 gives a size of 34. IDs
// keep the marker bit (0x63 0xA2 stays 0x63A2), sizes lose it.
std::optional<std::uint64_t> readVint(std::span<const std::uint8_t> bytes, std::size_t& at, bool keepMarker) {
    // A zero first byte would mean a length of nine or more, which this reader does not take.
    // Refusing it here also keeps the shift by `length` within eight bits.
    if (at >= bytes.size() || bytes[at] == 0) {
        return std::nullopt;
    }
    const int length = std::countl_zero(bytes[at]) + 1;
    if (bytes.size() - at < static_cast<std::size_t>(length)) {
        return std::nullopt;
    }
    std::uint64_t value = keepMarker ? bytes[at] : bytes[at] & (0xFF >> length);
    // Data bits that are all ones are the reserved "unknown" size: the single byte 0xFF leaves
    // 0x7F, which equals 0xFF >> 1. For an eight-byte size the first byte holds no data bits, so 0
    // == 0 starts the test as true and the seven bytes after it decide.
    bool allOnes = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
        allOnes = allOnes && bytes[at + static_cast<std::size_t>(i)] == 0xFF;
    }
    at += static_cast<std::size_t>(length);
    // An unknown size runs to the end of the parent.
    return !keepMarker && allOnes ? std::numeric_limits<std::uint64_t>::max() : value;
}

// Finds the first direct child of `parent` with this ID and returns its payload without the
// header. The result is a view into the parent's bytes, so the buffer beneath must outlive it.
// Elements with other IDs are stepped over whole and not searched inside. An unreadable header
// ends the search just as a missing child does.
std::optional<std::span<const std::uint8_t>> child(std::span<const std::uint8_t> parent, std::uint64_t id) {
    for (std::size_t at = 0; at < parent.size();) {
        const auto elementID = readVint(parent, at, true);
        const auto size = readVint(parent, at, false);
        if (!elementID || !size) {
            return std::nullopt;
        }
        // Clamping to what is left of the parent does two jobs: an unknown size, returned as the
        // largest 64-bit value, becomes "to the end", and a size that overstates its element
        // cannot carry the view past the buffer.
        const std::size_t length = std::min<std::uint64_t>(*size, parent.size() - at);
        if (*elementID == id) {
            return parent.subspan(at, length);
        }
        // The loop moves on even for an empty element, since an ID and a size take at least one
        // byte each.
        at += length;
    }
    return std::nullopt;
}

// Reads the whole file into memory and goes down one level per ID; the EBML header in front of the
// Segment is skipped like any other sibling. A missing Segment, Tracks or TrackEntry is reported
// as a test failure, which is also how a file that could not be read shows up.
Bytes codecPrivateInFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::span<const std::uint8_t>> element = std::span(file);
    for (const std::uint64_t id : {ebmlSegment, ebmlTracks, ebmlTrackEntry}) {
        element = child(*element, id);
        if (!element) {
            ADD_FAILURE() << "no element " << std::hex << id << " in " << path;
            return {};
        }
    }
    const auto codecPrivate = child(*element, ebmlCodecPrivate);
    // No CodecPrivate is a valid answer and gives empty bytes without a failure. The bytes are
    // copied out here because the span points into `file`, which ends with this function.
    return codecPrivate ? Bytes(codecPrivate->begin(), codecPrivate->end()) : Bytes{};
}

// One block payload with its presentation time in ticks of 1/90000 second.
struct Frame {
    Bytes data;
    std::uint64_t pts90k = 0;
};

// An audio track as a Matroska demuxer hands it over: its description and its block payloads.
struct Track {
    std::string codecID;
    Bytes codecPrivate;
    double sampleRate = 0;
    std::uint64_t channels = 0;
    std::uint64_t bitDepth = 0;
    std::vector<Frame> frames;

    // The values are matched to SourceTrack by position, so their order here has to follow that
    // type's.
    MKVAudioTranscoder::SourceTrack source() const {
        return {codecID, codecPrivate, sampleRate, channels, bitDepth};
    }
};

// Several libavcodec IDs share one Matroska ID, because Matroska names only the number format and
// byte order of PCM. The 16, 24 and 32 bit little-endian codecs all become A_PCM/INT/LIT, and the
// track's bitDepth tells them apart.
std::string matroskaCodecID(AVCodecID id) {
    static const std::map<AVCodecID, std::string> ids = {{AV_CODEC_ID_FLAC, "A_FLAC"},
                                                         {AV_CODEC_ID_OPUS, "A_OPUS"},
                                                         {AV_CODEC_ID_PCM_S16LE, "A_PCM/INT/LIT"},
                                                         {AV_CODEC_ID_PCM_S24LE, "A_PCM/INT/LIT"},
                                                         {AV_CODEC_ID_PCM_S32LE, "A_PCM/INT/LIT"},
                                                         {AV_CODEC_ID_PCM_S16BE, "A_PCM/INT/BIG"},
                                                         {AV_CODEC_ID_PCM_S24BE, "A_PCM/INT/BIG"},
                                                         {AV_CODEC_ID_PCM_F32LE, "A_PCM/FLOAT/IEEE"},
                                                         {AV_CODEC_ID_PCM_F64LE, "A_PCM/FLOAT/IEEE"}};
    const auto found = ids.find(id);
    return found == ids.end() ? std::string("unknown") : found->second;
}

// Returns an empty Track when the file has no audio stream that can be opened, so callers check
// that there are frames before they use them. The CodecPrivate is read from the file's first track
// entry, which fits the clips here because they hold a single track.
Track demux(const std::filesystem::path& path) {
    Track track;
    OpenedStream opened = openBestStream(path, AVMEDIA_TYPE_AUDIO);
    if (!opened.stream) {
        return track;
    }
    const InputFormatContextHandle& input = opened.input;
    const int index = opened.index;
    const AVStream* stream = opened.stream;
    const AVCodecParameters* par = stream->codecpar;
    track.codecID = matroskaCodecID(par->codec_id);
    track.codecPrivate = codecPrivateInFile(path);
    track.sampleRate = par->sample_rate;
    track.channels = static_cast<std::uint64_t>(par->ch_layout.nb_channels);
    track.bitDepth = static_cast<std::uint64_t>(par->bits_per_coded_sample);
    PacketHandle packet = makePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            // Rescales from the stream's time base to 90 kHz: in a time base of 1/1000, a pts of
            // 96 becomes 8,640. A negative result is raised to 0 below, as the cast to unsigned
            // would otherwise turn it into a huge time.
            const auto pts = av_rescale_q(packet->pts, stream->time_base, AVRational{1, 90000});
            track.frames.push_back({Bytes(packet->data, packet->data + packet->size),
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0))});
        }
        // Runs for packets of other streams too: av_read_frame hands over a new reference at each
        // call, and one that is not released leaks. The payload was copied into the Frame before
        // this point.
        av_packet_unref(packet.get());
    }
    return track;
}

// A clip of a 1 kHz sine in every channel, made once per build tree.
Track clip(const std::string& name, const std::string& options, int rate = 48000) {
    std::string error;
    std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                          "sine=frequency=1000:sample_rate=" + std::to_string(rate) +
                                              ":duration=" + std::to_string(static_cast<int>(clipSeconds))};
    // The options are split at white space with no quoting, so no single argument in them may
    // contain a space. Cases that use the same clip name also pass the same options, which they
    // must, as the clip is shared by its name.
    std::istringstream words(options);
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    const auto path = testing::sharedClip(name + ".mka", arguments, &error);
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << error;
        return {};
    }
    return demux(path);
}

// Turns a refusal into a test failure that carries its text, and returns null. Callers still need
// their own ASSERT_NE, because a failure added here does not stop the calling test.
std::unique_ptr<MKVAudioTranscoder> make(const MKVAudioTranscoder::SourceTrack& source) {
    auto made = MKVAudioTranscoder::make(source);
    if (auto* refusal = std::get_if<Refusal>(&made)) {
        ADD_FAILURE() << "refused: " << MKVAudioTranscoder::refusalText(*refusal);
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<MKVAudioTranscoder>>(made));
}

// Feeds the frames in order and gathers what comes out, moving the clock so that the first frame
// lands on `start`. With a start of 9,000, a frame 8,640 ticks after the first goes in at 17,640.
// An empty list is fine: frames.front() is reached only inside the loop.
std::vector<MKVAudioTranscoder::Packet> transcodeAll(MKVAudioTranscoder& transcoder,
                                                     const std::vector<Frame>& frames, std::uint64_t start) {
    std::vector<MKVAudioTranscoder::Packet> packets;
    for (const auto& frame : frames) {
        for (auto& p : transcoder.transcode(frame.data, start + frame.pts90k - frames.front().pts90k, 0)) {
            packets.push_back(std::move(p));
        }
    }
    return packets;
}

std::vector<Bytes> payloads(const std::vector<MKVAudioTranscoder::Packet>& packets) {
    std::vector<Bytes> out;
    for (const auto& p : packets) {
        out.push_back(p.data);
    }
    return out;
}

// --- Real clips -------------------------------------------------------------------------------

struct FormatCase {
    std::string name;
    std::string options; // ffmpeg's, after the sine input
    int rate = 48000;
    SourceCodec codec;
    int outputRate = 48000;
    int outputChannels = 2;
    // Clears the CodecPrivate after demuxing, so the transcoder must manage with the rest of the
    // track's description and the frames themselves.
    bool dropCodecPrivate = false;
};

class MKVAudioTranscoderFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Runs one clip through the transcoder and checks the reported formats, then the timestamps, then
// the number of packets, and last the sound. Exact timestamps alone would not show lost samples,
// and a right count would not show wrong ones.
TEST_P(MKVAudioTranscoderFormatTest, TranscodesAClipToASineOfTheSameLengthOnAnExactClock) {
    const auto& c = GetParam();
    Track track = clip(c.name, c.options, c.rate);
    ASSERT_FALSE(track.frames.empty());
    if (c.dropCodecPrivate) {
        track.codecPrivate.clear();
    }
    const auto transcoder = make(track.source());
    ASSERT_NE(transcoder, nullptr);
    EXPECT_EQ(transcoder->sourceCodec(), c.codec);
    EXPECT_EQ(transcoder->outputSampleRate(), c.outputRate);
    EXPECT_EQ(transcoder->outputChannels(), c.outputChannels);

    const std::uint64_t start = 123457;
    const auto packets = transcodeAll(*transcoder, track.frames, start);
    ASSERT_FALSE(packets.empty());
    // Each packet is 1024 samples after the one before, counted from the start without a
    // truncated step adding up.
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // Multiplying before dividing keeps the rounding error below one tick. At 44.1 kHz a
        // packet lasts 2,089.8 ticks, so packet 10 is due at 20,897 ticks after the start, where
        // ten steps cut to 2,089 would give 20,890.
        ASSERT_EQ(packets[k].pts90k, start + k * AACEncoder::samplesPerPacket * 90000 / c.outputRate)
            << "packet " << k;
    }
    // Every input sample comes out: as many packets as the encoder itself gives for the same number
    // of samples, within one (it holds back its look-ahead and the last incomplete frame).
    const AACEncoder& used = transcoder->encoder();
    // The reference takes the input rate and channel count of the transcoder's own encoder, so
    // resampling or mixing ahead of the encoder does not upset the comparison.
    const auto reference =
        AACEncoder::make(used.inputSampleRate(), static_cast<std::uint32_t>(used.inputChannels()));
    ASSERT_NE(reference, nullptr);
    // Interleaved samples for the clip's length: 4 s at 48 kHz in stereo are 384,000 values.
    // Silence will do, as only the number of packets is compared.
    const std::vector<std::int16_t> silence(
        static_cast<std::size_t>(clipSeconds * used.inputSampleRate() * used.inputChannels()), 0);
    const auto expected = reference->encode(silence, 0).size();
    EXPECT_NEAR(static_cast<double>(packets.size()), static_cast<double>(expected), 1);

    const auto decoded = decodeADTS(payloads(packets), c.outputRate, c.outputChannels);
    EXPECT_EQ(decoded.sampleRate, c.outputRate);
    ASSERT_EQ(decoded.channels, c.outputChannels);
    // Each output channel is measured by itself. The source has the same sine in all its channels,
    // so a mix to stereo must keep the level as well: an RMS of 0.125 / √2, about 0.088, give or
    // take 0.0125.
    for (const auto& plane : decoded.planes) {
        const auto m = measure(plane, c.outputRate);
        EXPECT_NEAR(m.frequency, sineFrequency, 5);
        EXPECT_NEAR(m.rms, sineAmplitude / std::sqrt(2.0), 0.1 * sineAmplitude);
    }
}

// The pan filters copy the mono sine into every channel of the layout. They contain no spaces,
// which clip's splitting relies on.
const std::string stereo = "-af pan=stereo|c0=c0|c1=c0";
const std::string surround51 = "-af pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0";
const std::string surround71 = "-af pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0";

// Fields left out take FormatCase's defaults of 48 kHz and two channels out. So the 37,800 Hz clip
// is expected at 48 kHz and the 5.1 and 7.1 clips in stereo, while the 44.1 kHz and mono cases
// must spell out their output. The names become test names, so they have to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Clips, MKVAudioTranscoderFormatTest,
    ::testing::Values(
        FormatCase{"FLACStereo48k", stereo + " -c:a flac", 48000, SourceCodec::flac},
        FormatCase{"FLACMono44k1", "-c:a flac", 44100, SourceCodec::flac, 44100, 1},
        FormatCase{"FLAC24BitStereo", stereo + " -c:a flac -sample_fmt s32", 48000, SourceCodec::flac},
        FormatCase{"FLAC51MixedToStereo", surround51 + " -c:a flac", 48000, SourceCodec::flac},
        FormatCase{"FLAC71MixedToStereo", surround71 + " -c:a flac", 48000, SourceCodec::flac},
        FormatCase{"FLACOddRateResampled", stereo + " -c:a flac", 37800, SourceCodec::flac},
        FormatCase{"FLACWithoutCodecPrivate", stereo + " -c:a flac", 48000, SourceCodec::flac, 48000, 2,
                   true},
        FormatCase{"OpusStereo", stereo + " -c:a libopus -b:a 128k", 48000, SourceCodec::opus},
        FormatCase{"OpusMono", "-c:a libopus -b:a 64k", 48000, SourceCodec::opus, 48000, 1},
        FormatCase{"Opus51MixedToStereo", surround51 + " -c:a libopus -b:a 256k", 48000, SourceCodec::opus},
        FormatCase{"PCM16Stereo", stereo + " -c:a pcm_s16le", 48000, SourceCodec::pcmIntLittleEndian},
        FormatCase{"PCM24Mono", "-c:a pcm_s24le", 48000, SourceCodec::pcmIntLittleEndian, 48000, 1},
        FormatCase{"PCM32Stereo44k1", stereo + " -c:a pcm_s32le", 44100, SourceCodec::pcmIntLittleEndian,
                   44100},
        FormatCase{"PCM16BigEndian", stereo + " -c:a pcm_s16be", 48000, SourceCodec::pcmIntBigEndian},
        FormatCase{"PCM24BigEndian", "-c:a pcm_s24be", 48000, SourceCodec::pcmIntBigEndian, 48000, 1},
        FormatCase{"PCMFloat32", stereo + " -c:a pcm_f32le", 48000, SourceCodec::pcmFloat},
        FormatCase{"PCMFloat64", stereo + " -c:a pcm_f64le", 48000, SourceCodec::pcmFloat}),
    [](const auto& info) { return info.param.name; });

// --- Malformed frames -------------------------------------------------------------------------

enum class Outcome {
    silenced,  // the frame is skipped and silence of its length keeps the clock
    dropped,   // the frame gives nothing and takes no time
    unchanged, // the output is what the undamaged frame gives
};

// `damage` gets the intact payload of one frame and returns what the transcoder is given in its
// place.
struct MalformedCase {
    std::string name;
    std::string clipName;
    std::string options;
    std::function<Bytes(const Bytes&)> damage;
    Outcome outcome;
};

class MKVAudioTranscoderMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Compares a run with one damaged frame against a clean run of the same clip. The damaged frame is
// the middle one, so the decoder and encoder are already running when it arrives and enough sine
// follows to be measured.
TEST_P(MKVAudioTranscoderMalformedTest, ADamagedFrameIsSkippedAndTheRestPlays) {
    const auto& c = GetParam();
    const Track track = clip(c.clipName, c.options);
    ASSERT_GT(track.frames.size(), 20u);
    const std::size_t damagedIndex = track.frames.size() / 2;

    // The clean run has a transcoder of its own, because decoder and encoder carry state from
    // frame to frame. Both runs start at the same tick.
    const auto clean = make(track.source());
    ASSERT_NE(clean, nullptr);
    const auto cleanPackets = transcodeAll(*clean, track.frames, 9000);

    std::vector<Frame> frames = track.frames;
    // The damaged frame is a vector of its own, so that a read past its end is caught.
    frames[damagedIndex].data = c.damage(track.frames[damagedIndex].data);
    const auto transcoder = make(track.source());
    ASSERT_NE(transcoder, nullptr);
    std::vector<MKVAudioTranscoder::Packet> packets;
    ASSERT_NO_THROW(packets = transcodeAll(*transcoder, frames, 9000));

    const int rate = transcoder->outputSampleRate();
    // Gives a frame's start in output samples, counted from the first frame: 8,640 ticks at 48 kHz
    // are 4,608 samples. The damaged frame's length is the distance to its successor's start, as
    // its own bytes can no longer be relied on for it.
    const auto frameStart = [&](std::size_t i) {
        return static_cast<double>(track.frames[i].pts90k - track.frames.front().pts90k) * rate / 90000;
    };
    const double frameLength = frameStart(damagedIndex + 1) - frameStart(damagedIndex);
    switch (c.outcome) {
    case Outcome::unchanged:
        // Equal bytes need no decoding, so this outcome returns before the listening checks.
        EXPECT_EQ(payloads(packets), payloads(cleanPackets));
        return;
    case Outcome::silenced:
        EXPECT_NEAR(static_cast<double>(packets.size()), static_cast<double>(cleanPackets.size()), 1);
        break;
    case Outcome::dropped:
        // A dropped frame takes its time with it: 4,608 samples fewer in are 4.5 packets fewer
        // out.
        EXPECT_NEAR(static_cast<double>(packets.size()),
                    static_cast<double>(cleanPackets.size()) - frameLength / AACEncoder::samplesPerPacket, 1);
        break;
    }
    const auto decoded = decodeADTS(payloads(packets), rate, transcoder->outputChannels());
    ASSERT_FALSE(decoded.planes.empty());
    const auto& plane = decoded.planes.front();
    // The frames after the damaged one still play the sine.
    const auto tailFrom =
        static_cast<std::size_t>(frameStart(damagedIndex + 2)) + AACEncoder::samplesPerPacket;
    // Makes sure that more than a second of sound follows tailFrom, enough to measure a frequency
    // to within 5 Hz.
    ASSERT_LT(tailFrom + static_cast<std::size_t>(rate), plane.size());
    // The stretch measured starts 4,096 samples before tailFrom. With frames of 4,608 samples that
    // is 512 samples after the silence has ended in the encoder's delayed output.
    const auto tail = measure(
        std::vector<float>(plane.begin() + static_cast<std::ptrdiff_t>(tailFrom) - 4096, plane.end()), rate);
    EXPECT_NEAR(tail.frequency, sineFrequency, 5);
    // A silenced frame long enough to tell from the codec's overlap is quiet in its middle (the
    // encoder's output starts one frame late).
    if (c.outcome == Outcome::silenced && frameLength >= 4096) {
        // In a frame of 4,608 samples the window of 512 around the middle stays 2,048 samples, two
        // AAC packets, clear of either edge, so the sine on both sides does not leak into the sum.
        // The limit is one hundredth of the sine's amplitude.
        const auto middle = static_cast<std::size_t>(frameStart(damagedIndex) + frameLength / 2) +
                            AACEncoder::samplesPerPacket;
        double sum = 0;
        for (std::size_t i = middle - 256; i < middle + 256; ++i) {
            sum += static_cast<double>(plane[i]) * plane[i];
        }
        EXPECT_LT(std::sqrt(sum / 512), 0.01 * sineAmplitude);
    }
}

// XOR with a value other than zero always changes the byte, so the frame's checksum can no longer
// match. The frame must not be empty.
Bytes flipMiddleByte(const Bytes& frame) {
    Bytes out = frame;
    out[out.size() / 2] ^= 0x5A;
    return out;
}
Bytes firstHalf(const Bytes& frame) {
    return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
}
// A frame shorter than `n` comes back whole.
Bytes firstBytes(const Bytes& frame, std::size_t n) {
    return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(n, frame.size())));
}

const std::string flacStereo = stereo + " -c:a flac";
const std::string opusStereo = stereo + " -c:a libopus -b:a 128k";
const std::string pcm24Stereo = stereo + " -c:a pcm_s24le";

// The cases reuse a few clips and differ in the damage. Damage that reads f[0] or the middle byte
// needs a frame with content, which real clip frames have.
INSTANTIATE_TEST_SUITE_P(
    Frames, MKVAudioTranscoderMalformedTest,
    ::testing::Values(
        MalformedCase{"FLACFailsItsCRC", "FLACStereo48k", flacStereo, flipMiddleByte, Outcome::silenced},
        MalformedCase{"FLACTruncated", "FLACStereo48k", flacStereo, firstHalf, Outcome::silenced},
        MalformedCase{"FLACThreeBytes", "FLACStereo48k", flacStereo,
                      [](const Bytes& f) { return firstBytes(f, 3); }, Outcome::silenced},
        MalformedCase{"FLACNoise", "FLACStereo48k", flacStereo,
                      [](const Bytes& f) { return testing::pattern(f.size(), 7); }, Outcome::silenced},
        MalformedCase{"FLACOversized", "FLACStereo48k", flacStereo,
                      [](const Bytes& f) {
                          Bytes out = f;
                          // resize adds zeros behind an otherwise intact FLAC frame, so its size,
                          // one byte over the limit, is what sets this payload apart.
                          out.resize(MKVAudioTranscoder::maxFrameBytes + 1);
                          return out;
                      },
                      Outcome::silenced},
        MalformedCase{"FLACEmpty", "FLACStereo48k", flacStereo, [](const Bytes&) { return Bytes{}; },
                      Outcome::dropped},
        // A code-3 packet (RFC 6716, 3.2.5) without its frame count byte.
        MalformedCase{"OpusCode3WithoutCount", "OpusStereo", opusStereo,
                      [](const Bytes& f) { return Bytes{static_cast<std::uint8_t>(f[0] | 0x03)}; },
                      Outcome::silenced},
        // Code 3, 48 frames of 20 ms: more than the 120 ms a packet may hold.
        MalformedCase{"OpusTooManyFrames", "OpusStereo", opusStereo,
                      [](const Bytes& f) {
                          Bytes out = f;
                          // Setting the two low bits selects code 3 and leaves the rest of the
                          // byte, which holds the frame length and the stereo flag, as it was. The
                          // count of 48 put in after it claims 960 ms.
                          out[0] = static_cast<std::uint8_t>(f[0] | 0x03);
                          out.insert(out.begin() + 1, 48);
                          return out;
                      },
                      Outcome::silenced},
        MalformedCase{"PCMPartialSampleFrameAtTheEnd", "PCM24Stereo", pcm24Stereo,
                      [](const Bytes& f) {
                          Bytes out = f;
                          // A sample frame of 24-bit stereo takes 6 bytes, so these 5 never
                          // complete one. The output stays unchanged only if they are discarded
                          // rather than put in front of the next payload, which would shift all
                          // the samples after it.
                          out.insert(out.end(), {1, 2, 3, 4, 5});
                          return out;
                      },
                      Outcome::unchanged},
        MalformedCase{"PCMShorterThanASampleFrame", "PCM24Stereo", pcm24Stereo,
                      [](const Bytes& f) { return firstBytes(f, 5); }, Outcome::dropped}),
    [](const auto& info) { return info.param.name; });

// The limit holds for failures in a row. The first loop makes 64 failures, twice the limit, but a
// good frame after each one starts the count again. The second loop makes 31, still tolerated, and
// the next call is the 32nd and throws. The timestamps stay at 0 because only the count matters
// here.
TEST(MKVAudioTranscoderFailureTest, GivesUpOnlyAfterARunOfUndecodableFrames) {
    const Track track = clip("FLACStereo48k", flacStereo);
    ASSERT_GT(track.frames.size(), 20u);
    const auto transcoder = make(track.source());
    ASSERT_NE(transcoder, nullptr);
    const Bytes noise = testing::pattern(500);
    // Failures between good frames never add up.
    for (int i = 0; i < 2 * MKVAudioTranscoder::maxConsecutiveFailures; ++i) {
        ASSERT_NO_THROW(transcoder->transcode(noise, 0, 0));
        ASSERT_NO_THROW(transcoder->transcode(track.frames[static_cast<std::size_t>(i) % 20].data, 0, 0));
    }
    for (int i = 1; i < MKVAudioTranscoder::maxConsecutiveFailures; ++i) {
        ASSERT_NO_THROW(transcoder->transcode(noise, 0, 0)) << i;
    }
    try {
        transcoder->transcode(noise, 0, 0);
        ADD_FAILURE() << "no error after " << MKVAudioTranscoder::maxConsecutiveFailures << " failures";
    } catch (const MKVAudioTranscoder::TranscodeError& e) {
        EXPECT_STREQ(e.what(), "audio frames could not be decoded: 32 in a row");
    }
    // Given up for good: a good frame does not revive it.
    EXPECT_THROW(transcoder->transcode(track.frames.front().data, 0, 0), MKVAudioTranscoder::TranscodeError);
}

TEST(MKVAudioTranscoderFailureTest, ThePCMOfAFrameIsReadWhateverItsSize) {
    // 24-bit stereo: 6,000 and 6,005 bytes both hold 1,000 sample frames, and 5 bytes none.
    auto transcoder = make({"A_PCM/INT/LIT", {}, 48000, 2, 24});
    ASSERT_NE(transcoder, nullptr);
    std::size_t packets = 0;
    // The 48 rounds bring 1,000 sample frames each, and 48,000 / 1,024 is 46.9, hence the upper
    // bound of 46.
    for (int i = 0; i < 48; ++i) {
        packets += transcoder->transcode(testing::pattern(i % 2 == 0 ? 6000 : 6005), 0, 0).size();
        packets += transcoder->transcode(testing::pattern(5), 0, 0).size();
    }
    // 48,000 sample frames: 46 whole AAC frames, less the one the encoder holds back at the start.
    EXPECT_GE(packets, 44u);
    EXPECT_LE(packets, 46u);
}

// --- Track descriptions -------------------------------------------------------------------------

// "fLaC", the last-block flag with type 0 and length 34, then STREAMINFO: block sizes 4608,
// frame sizes unknown, 48 kHz, 2 channels, 16 bits, no sample count, no MD5.
const Bytes flacCodecPrivate =
    hex("66 4C 61 43 80 00 00 22 12 00 12 00 00 00 00 00 00 00 0B B8 02 F0 00 00 00 00"
        " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
// "OpusHead", version 1, 2 channels, pre-skip 312, 48 kHz, gain 0, mapping family 0.
const Bytes opusHead = hex("4F 70 75 73 48 65 61 64 01 02 38 01 80 BB 00 00 00 00 00");

// Takes the bytes by value, so the shared constants stay intact and calls can be nested to change
// two bytes.
Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// A track description and the verdict expected for it. A bitDepth of 0 means that the track names
// none, which is accepted even for PCM.
struct TrackCase {
    std::string name;
    std::string codecID;
    Bytes codecPrivate;
    double sampleRate;
    std::uint64_t channels;
    std::uint64_t bitDepth;
    std::optional<Refusal> refusal; // none: a transcoder is made
};

class MKVAudioTranscoderTrackTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(MKVAudioTranscoderTrackTest, IsAcceptedOrRefusedForItsReason) {
    const auto& c = GetParam();
    const auto made =
        MKVAudioTranscoder::make({c.codecID, c.codecPrivate, c.sampleRate, c.channels, c.bitDepth});
    if (c.refusal) {
        ASSERT_TRUE(std::holds_alternative<Refusal>(made));
        // Comparing the texts makes a mismatch print both reasons in words.
        EXPECT_EQ(MKVAudioTranscoder::refusalText(std::get<Refusal>(made)),
                  MKVAudioTranscoder::refusalText(*c.refusal));
    } else {
        // The streamed text is evaluated only when the assertion fails, that is, when `made` holds
        // a Refusal; std::get would throw on an accepted track.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MKVAudioTranscoder>>(made))
            << MKVAudioTranscoder::refusalText(std::get<Refusal>(made));
        EXPECT_NE(std::get<std::unique_ptr<MKVAudioTranscoder>>(made), nullptr);
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// Skips the 4 bytes of the marker and the 4 of the block header, which leaves the 34 bytes of
// STREAMINFO.
const Bytes streamInfoOnly(flacCodecPrivate.begin() + 8, flacCodecPrivate.end());

// The broken descriptions change single bytes by offset. In the FLAC data, byte 4 is the block
// type, bytes 5 to 7 its length (0x21 makes it 33), and byte 10 the high byte of the largest block
// size (0x1100 is 4,352, below the smallest of 4,608). Bytes 18 and 19 hold the upper 16 bits of
// the 20-bit sample rate, whose last four are already zero. In OpusHead, byte 8 is the version, 9
// the channel count and 18 the mapping family; family 1 calls for a table that the 19 bytes do not
// have.
INSTANTIATE_TEST_SUITE_P(
    Tracks, MKVAudioTranscoderTrackTest,
    ::testing::Values(
        TrackCase{"FLAC", "A_FLAC", flacCodecPrivate, 48000, 2, 0, std::nullopt},
        TrackCase{"FLACBareStreamInfo", "A_FLAC", streamInfoOnly, 48000, 2, 0, std::nullopt},
        TrackCase{"FLACWithoutCodecPrivate", "A_FLAC", {}, 48000, 2, 0, std::nullopt},
        TrackCase{"FLACEightChannels", "A_FLAC", flacCodecPrivate, 48000, 8, 0, std::nullopt},
        TrackCase{"Opus", "A_OPUS", opusHead, 48000, 2, 0, std::nullopt},
        TrackCase{"OpusWithoutCodecPrivate", "A_OPUS", {}, 48000, 2, 0, std::nullopt},
        TrackCase{"PCMDefaultDepth", "A_PCM/INT/LIT", {}, 44100, 1, 0, std::nullopt},
        TrackCase{"PCMBigEndian32", "A_PCM/INT/BIG", {}, 48000, 2, 32, std::nullopt},
        TrackCase{"PCMFloat64", "A_PCM/FLOAT/IEEE", {}, 48000, 2, 64, std::nullopt},
        TrackCase{"Vorbis", "A_VORBIS", {}, 48000, 2, 0, Refusal::unsupportedCodec},
        TrackCase{"TrueHD", "A_TRUEHD", {}, 48000, 2, 0, Refusal::unsupportedCodec},
        TrackCase{"PCMPrefixOnly", "A_PCM/INT", {}, 48000, 2, 16, Refusal::unsupportedCodec},
        TrackCase{"PCM8Bit", "A_PCM/INT/LIT", {}, 48000, 2, 8, Refusal::unsupportedBitDepth},
        TrackCase{"PCM20Bit", "A_PCM/INT/LIT", {}, 48000, 2, 20, Refusal::unsupportedBitDepth},
        TrackCase{"PCMHugeDepth", "A_PCM/INT/BIG", {}, 48000, 2, 1ull << 40, Refusal::unsupportedBitDepth},
        TrackCase{"PCMFloat16", "A_PCM/FLOAT/IEEE", {}, 48000, 2, 16, Refusal::unsupportedBitDepth},
        TrackCase{"PCMThreeChannels", "A_PCM/INT/LIT", {}, 48000, 3, 16, Refusal::badChannelCount},
        TrackCase{"NoChannels", "A_FLAC", flacCodecPrivate, 48000, 0, 0, Refusal::badChannelCount},
        TrackCase{"NineChannels", "A_FLAC", flacCodecPrivate, 48000, 9, 0, Refusal::badChannelCount},
        TrackCase{"AbsurdChannels", "A_OPUS", opusHead, 48000, 1ull << 40, 0, Refusal::badChannelCount},
        TrackCase{"RateNaN", "A_FLAC", flacCodecPrivate, nan, 2, 0, Refusal::badSampleRate},
        TrackCase{"RateInfinite", "A_FLAC", flacCodecPrivate, infinity, 2, 0, Refusal::badSampleRate},
        TrackCase{"RateNegative", "A_OPUS", opusHead, -48000, 2, 0, Refusal::badSampleRate},
        TrackCase{"RateZero", "A_PCM/INT/LIT", {}, 0, 2, 16, Refusal::badSampleRate},
        TrackCase{"RateBelowAudio", "A_PCM/INT/LIT", {}, 999, 2, 16, Refusal::badSampleRate},
        TrackCase{"RateAbsurd", "A_FLAC", flacCodecPrivate, 1e12, 2, 0, Refusal::badSampleRate},
        TrackCase{"FLACWrongMarker", "A_FLAC", withByte(flacCodecPrivate, 0, 'F'), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"FLACFirstBlockNotStreamInfo", "A_FLAC", withByte(flacCodecPrivate, 4, 0x84), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"FLACStreamInfoLengthWrong", "A_FLAC", withByte(flacCodecPrivate, 7, 0x21), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"FLACStreamInfoHugeLength", "A_FLAC", withByte(flacCodecPrivate, 5, 0xFF), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"FLACZeroSampleRate", "A_FLAC", withByte(withByte(flacCodecPrivate, 18, 0), 19, 0), 48000,
                  2, 0, Refusal::badCodecPrivate},
        TrackCase{"FLACMaxBlockBelowMin", "A_FLAC", withByte(flacCodecPrivate, 10, 0x11), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusWrongMagic", "A_OPUS", withByte(opusHead, 0, 'o'), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusIncompatibleVersion", "A_OPUS", withByte(opusHead, 8, 0x10), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusNoChannels", "A_OPUS", withByte(opusHead, 9, 0), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusNineChannels", "A_OPUS", withByte(opusHead, 9, 9), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusThreeChannelsWithoutMapping", "A_OPUS", withByte(opusHead, 9, 3), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusMappingTableMissing", "A_OPUS", withByte(opusHead, 18, 1), 48000, 2, 0,
                  Refusal::badCodecPrivate},
        TrackCase{"OpusSurroundWithoutCodecPrivate", "A_OPUS", {}, 48000, 6, 0, Refusal::badCodecPrivate}),
    [](const auto& info) { return info.param.name; });

// Cuts each valid CodecPrivate after every byte but the last: 41 prefixes for FLAC and 18 for
// Opus. Wherever the cut falls, the data must be refused for its CodecPrivate and not taken for a
// track that has none.
TEST(MKVAudioTranscoderCodecPrivateTest, EveryStrictPrefixIsRefused) {
    for (const auto& [codecID, full] :
         {std::pair{"A_FLAC", flacCodecPrivate}, std::pair{"A_OPUS", opusHead}}) {
        // The empty prefix is a track without CodecPrivate.
        for (std::size_t n = 1; n < full.size(); ++n) {
            const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            const auto made = MKVAudioTranscoder::make({codecID, prefix, 48000, 2, 0});
            ASSERT_TRUE(std::holds_alternative<Refusal>(made)) << codecID << " " << n << " bytes";
            EXPECT_EQ(std::get<Refusal>(made), Refusal::badCodecPrivate) << codecID << " " << n << " bytes";
        }
    }
}

TEST(MKVAudioTranscoderCodecPrivateTest, AnEmptyFrameGivesNothingAndCostsNothing) {
    auto transcoder = make({"A_FLAC", flacCodecPrivate, 48000, 2, 0});
    ASSERT_NE(transcoder, nullptr);
    // Goes to twice the failure limit: if empty frames counted as failures, the 32nd call would
    // throw.
    for (int i = 0; i < 2 * MKVAudioTranscoder::maxConsecutiveFailures; ++i) {
        EXPECT_TRUE(transcoder->transcode({}, 0, 0).empty());
    }
}

// --- Debug lines ------------------------------------------------------------------------------

// In a process of its own (the switch is read once per process): a frame the FLAC decoder refuses,
// with standard output sent where the death test reads.
void transcodeNoise(const char* debugValue) {
    if (debugValue) {
        setenv("OD_DEBUG_AUDIO", debugValue, 1);
    } else {
        unsetenv("OD_DEBUG_AUDIO");
    }
    av_log_set_level(AV_LOG_QUIET);
    // Flushing first sends text already buffered to the old standard output; after dup2 it would
    // end up in the text the test matches.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto made = MKVAudioTranscoder::make({"A_FLAC", flacCodecPrivate, 48000, 2, 0});
    auto& transcoder = std::get<std::unique_ptr<MKVAudioTranscoder>>(made);
    transcoder->transcode(testing::pattern(100), 9000, 0);
    // _Exit does not flush stdio buffers, so the debug line would be lost without this. It also
    // skips destructors and exit handlers, which might print something of their own.
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(MKVAudioTranscoderDebugDeathTest, ADecoderFailureIsPrintedOnlyWhenTheSwitchIsOne) {
    // The threadsafe style runs the test binary afresh for each child. A plain fork would inherit
    // a switch that an earlier test in this process had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors cover all the text caught, so exactly one line may appear here, and none at all
    // in the two cases below. The value "true" does not turn the switch on; only "1" is expected
    // to.
    EXPECT_EXIT(transcodeNoise("1"), ::testing::ExitedWithCode(0),
                "^AUDIO-TRANSCODER: convert error status=-[0-9]+ error=[^\n]+\n$");
    EXPECT_EXIT(transcodeNoise("true"), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(transcodeNoise(nullptr), ::testing::ExitedWithCode(0), "^$");
}

} // namespace
} // namespace ondaro
