/*
 * Runs AVIDemuxer over two kinds of input: small files assembled byte by byte, some of them
 * damaged on purpose, and clips made by ffmpeg whose packets ffprobe lists independently. The
 * demuxer parses in its constructor, taking the chunk list from the idx1 index when that is usable
 * and from a scan of the movi list otherwise, and the tests hold both routes to the same offsets
 * and ordinals. Refusals arrive as a DemuxerError with a kind and a message. Seeking sets a cursor
 * into the chunk list, and payloads are read separately, one chunk at a time.
 */
#include "core/media/AVIDemuxer.h"

#include "tests/media/AVIWriter.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using Chunk = AVIDemuxer::Chunk;
using Kind = AVIDemuxer::DemuxerError::Kind;

// Three video and two audio chunks, in file order. Flag 0x10 is the key frame bit of an idx1
// entry, so the second video chunk is the only one of the three that is not a key frame. The
// 33-byte audio payloads are odd on purpose: RIFF pads them to an even length, and a reader that
// forgot the pad byte would miss the next chunk.
std::vector<Data> threeFrames() {
    return {{"00dc", pattern(100, 1), 0x10},
            {"01wb", pattern(33, 2), 0},
            {"00dc", pattern(50, 3), 0},
            {"00db", pattern(20, 4), 0x10},
            {"01wb", pattern(33, 5), 0}};
}

class AVIDemuxerFixture : public ::testing::Test {
protected:
    // The stream is closed when this returns, so the bytes are on disk before a caller opens the
    // path. Writing the same name again replaces the earlier file, which the tests that loop over
    // many inputs rely on.
    std::filesystem::path write(const Bytes& bytes, const std::string& name = "clip.avi") {
        const auto path = dir_ / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    TempDir dir_;
};

// Opens the file only to see it refused. When nothing is thrown the failure is recorded first, so
// the notAVI returned at the end cannot let a case that expects notAVI pass unnoticed.
Kind errorKind(const std::filesystem::path& path, std::string* message = nullptr) {
    try {
        AVIDemuxer demuxer(path);
    } catch (const AVIDemuxer::DemuxerError& e) {
        if (message) {
            *message = e.what();
        }
        return e.kind();
    }
    ADD_FAILURE() << "no error for " << path;
    return Kind::notAVI;
}

// ---- Hand-written files ---------------------------------------------------------------------------

TEST_F(AVIDemuxerFixture, RelativeAndAbsoluteIndexOffsetsGiveTheSamePayloads) {
    // The offsets in idx1 may count from the movi list or from the start of the file, and both
    // kinds are in use. The demuxer has to find out which it has, and either way fileOffset must
    // name the first payload byte, past the 8-byte chunk header.
    const auto relative = buildAVI({videoList(), audioList()}, threeFrames(), IndexMode::relative);
    const auto absolute = buildAVI({videoList(), audioList()}, threeFrames(), IndexMode::absolute);
    for (const auto* built : {&relative, &absolute}) {
        AVIDemuxer demuxer(write(built->file));
        ASSERT_EQ(demuxer.chunks().size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            const auto& c = demuxer.chunks()[i];
            EXPECT_EQ(c.fileOffset, built->payloadOffsets[i]) << i;
            EXPECT_EQ(demuxer.readChunk(c), threeFrames()[i].payload) << i;
        }
    }
}

TEST_F(AVIDemuxerFixture, IndexFlagsCodesAndOrdinals) {
    AVIDemuxer demuxer(write(buildAVI({videoList(), audioList()}, threeFrames(), IndexMode::relative).file));
    struct Expected {
        int stream;
        bool video;
        bool key;
        std::uint32_t ordinal;
        std::uint32_t size;
    };
    // Audio is a key frame whatever its flags; 00db and 00dc share stream 0's ordinals.
    const std::vector<Expected> expected{{0, true, true, 0, 100},
                                         {1, false, true, 0, 33},
                                         {0, true, false, 1, 50},
                                         {0, true, true, 2, 20},
                                         {1, false, true, 1, 33}};
    // ASSERT, because the loop below indexes chunks() by the expected count and would run past the
    // end of a shorter list.
    ASSERT_EQ(demuxer.chunks().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = demuxer.chunks()[i];
        EXPECT_EQ(c.streamIndex, expected[i].stream) << i;
        EXPECT_EQ(c.isVideo, expected[i].video) << i;
        EXPECT_EQ(c.isKeyframe, expected[i].key) << i;
        EXPECT_EQ(c.ordinal, expected[i].ordinal) << i;
        EXPECT_EQ(c.size, expected[i].size) << i;
    }
    EXPECT_EQ(demuxer.cursor, 0u);
}

TEST_F(AVIDemuxerFixture, StreamFields) {
    // Audio comes first here, so the stream indices must follow the order of the headers and not
    // the type. The negative height marks a bitmap stored top row first; the demuxer reports its
    // magnitude, 480. The rate is 30000 / 1001, about 29.97.
    AVIDemuxer demuxer(write(buildAVI({audioList(), videoList(1001, 30000, bitmapInfo(640, -480, "DX50"))},
                                      threeFrames(), IndexMode::relative)
                                 .file));
    ASSERT_TRUE(demuxer.video());
    ASSERT_TRUE(demuxer.audio());
    EXPECT_EQ(demuxer.audio()->streamIndex, 0);
    EXPECT_EQ(demuxer.video()->streamIndex, 1);
    EXPECT_EQ(demuxer.video()->fourCC, "DX50");
    EXPECT_EQ(demuxer.video()->width, 640);
    EXPECT_EQ(demuxer.video()->height, 480);
    EXPECT_EQ(demuxer.video()->rate, 30000);
    EXPECT_EQ(demuxer.video()->scale, 1001);
    EXPECT_NEAR(demuxer.video()->frameRate(), 29.97, 0.001);
    EXPECT_EQ(demuxer.video()->totalFrames, 3u);
    EXPECT_FALSE(demuxer.video()->extradata);
    EXPECT_EQ(demuxer.audio()->formatTag, 0x55);
    EXPECT_EQ(demuxer.audio()->channels, 2);
    EXPECT_EQ(demuxer.audio()->sampleRate, 44100u);
    EXPECT_EQ(demuxer.audio()->avgBytesPerSecond, 16000u);
}

TEST_F(AVIDemuxerFixture, VideoFormatSizes) {
    // A bitmap header is 40 bytes, so with its one extra byte this is 41. Cutting it to 39 leaves
    // an incomplete header and the stream is ignored, 40 is complete with no extradata, and 41
    // yields the single byte 0xAB.
    const Bytes full = bitmapInfo(320, 240, "XVID", {0xAB});
    struct Case {
        std::size_t strfSize;
        bool qualifies;
        std::size_t extradata; // 0: absent
    };
    for (const Case c : {Case{39, false, 0}, Case{40, true, 0}, Case{41, true, 1}}) {
        const Bytes strf(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.strfSize));
        const auto path = write(buildAVI({videoList(1, 25, strf)}, threeFrames(), IndexMode::relative).file);
        // The ignored stream was the only one in the file, so the refusal is reported as a missing
        // video stream and not as a bad format.
        if (!c.qualifies) {
            std::string message;
            EXPECT_EQ(errorKind(path, &message), Kind::unsupported);
            EXPECT_EQ(message, "no video stream");
            continue;
        }
        AVIDemuxer demuxer(path);
        EXPECT_EQ(demuxer.video()->extradata.has_value(), c.extradata > 0) << c.strfSize;
        if (c.extradata > 0) {
            EXPECT_EQ(*demuxer.video()->extradata, Bytes{0xAB});
        }
    }
}

TEST_F(AVIDemuxerFixture, RefusedFiles) {
    struct Case {
        std::string name;
        Bytes bytes;
        Kind kind;
        std::string message;
    };
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(4096);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(random());
    }
    // The RIFF size is 0, yet the expected message is about the movi list. The demuxer must
    // therefore have read the video stream in hdrl in spite of that size, and it checks for a
    // video stream before it checks for movi.
    const auto noMovi = concat({text("RIFF"), le32(0), text("AVI "), list("hdrl", {videoList()})});
    const std::vector<Case> cases{
        {"wave", concat({text("RIFF"), le32(4), text("WAVE")}), Kind::notAVI, "not an AVI file"},
        {"short", text("RIFF\x04\0\0\0AVI"), Kind::notAVI, "not an AVI file"},
        {"empty", {}, Kind::notAVI, "not an AVI file"},
        {"noise", noise, Kind::notAVI, "not an AVI file"},
        {"header only", concat({text("RIFF"), le32(4), text("AVI ")}), Kind::unsupported, "no video stream"},
        {"audio only", buildAVI({audioList()}, threeFrames(), IndexMode::relative).file, Kind::unsupported,
         "no video stream"},
        {"no movi", noMovi, Kind::unsupported, "no movi list"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(errorKind(write(c.bytes, "refused.avi"), &message), c.kind) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // A file that cannot be opened is reported with the same kind as one that is not AVI.
    EXPECT_EQ(errorKind(dir_ / "missing.avi"), Kind::notAVI);
}

TEST_F(AVIDemuxerFixture, WithoutUsableIndexTheMoviListIsScanned) {
    // Chunks grouped in a rec list are found too, every one a key frame, ordinals in file order.
    std::vector<Data> data = threeFrames();
    auto plain = buildAVI({videoList(), audioList()}, data, IndexMode::relative);
    // The index's codes renamed: the movi chunks keep theirs.
    Bytes unknownCodes = plain.file;
    // An idx1 entry is 16 bytes: code, flags, offset and size, four bytes each. The 8 skips the
    // chunk's own header, so entry 2 starts at idx1At + 8 + 32, and overwriting its first four
    // bytes changes the code alone.
    for (std::size_t entry = 0; entry < data.size(); ++entry) {
        const auto code = text("ix00");
        std::copy(code.begin(), code.end(),
                  unknownCodes.begin() + static_cast<std::ptrdiff_t>(plain.idx1At + 8 + entry * 16));
    }
    // The same file with the index pointing past the end of the movi list.
    Bytes outside = plain.file;
    for (std::size_t entry = 0; entry < data.size(); ++entry) {
        // The last 8 steps over the code and the flags to the entry's offset field.
        const std::size_t at = plain.idx1At + 8 + entry * 16 + 8;
        // This lies far past the end of the small file whether it is taken as relative or as
        // absolute, so neither reading can rescue an entry.
        const auto far = le32(0x7FFFFF00u);
        std::copy(far.begin(), far.end(), outside.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const auto none = buildAVI({videoList(), audioList()}, data, IndexMode::none);

    for (const auto& [name, file] : std::vector<std::pair<std::string, Bytes>>{
             {"no index", none.file}, {"unknown codes", unknownCodes}, {"outside", outside}}) {
        AVIDemuxer demuxer(write(file));
        ASSERT_EQ(demuxer.chunks().size(), data.size()) << name;
        std::uint32_t videoOrdinal = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            const auto& c = demuxer.chunks()[i];
            // Without the index there are no flags to consult, so even the third chunk, whose
            // flags are 0, has to come out as a key frame.
            EXPECT_TRUE(c.isKeyframe) << name << " " << i;
            // The offsets of the indexed file hold for all three variants, since the edits keep
            // its length and the index comes after the movi list.
            EXPECT_EQ(c.fileOffset, plain.payloadOffsets[i]) << name << " " << i;
            if (c.isVideo) {
                EXPECT_EQ(c.ordinal, videoOrdinal++) << name << " " << i;
            }
        }
    }
}

TEST_F(AVIDemuxerFixture, RecListsAreSteppedInto) {
    const Bytes hdrl = list("hdrl", {chunk("avih", Bytes(56, 0)), videoList(), audioList()});
    // The 7-byte audio payload is odd, so the end of this list is also a test of padding inside a
    // rec list.
    const Bytes rec = list("rec ", {chunk("00dc", pattern(10)), chunk("01wb", pattern(7))});
    const Bytes movi =
        list("movi", {rec, chunk("00dc", pattern(12)), list("rec ", {chunk("00dc", pattern(9))})});
    const Bytes body = concat({text("AVI "), hdrl, movi});
    AVIDemuxer demuxer(write(concat({text("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body})));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got; // size, ordinal
    for (const auto& c : demuxer.chunks()) {
        got.emplace_back(c.size, c.ordinal);
    }
    // The video ordinals run on across list boundaries: sizes 10, 12 and 9 get 0, 1 and 2. The
    // audio chunk counts separately and gets 0.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 0}, {7, 0}, {12, 1}, {9, 2}}));
}

TEST_F(AVIDemuxerFixture, IndexEntriesOutsideTheMoviListAreSkippedButKeepTheirFrameNumber) {
    auto built =
        buildAVI({videoList()}, {{"00dc", pattern(10)}, {"00dc", pattern(10)}, {"00dc", pattern(10)}},
                 IndexMode::relative);
    // The second entry points far past the file; the third is too large for what remains.
    const auto far = le32(0xFFFFFF00u);
    // From the start of idx1: 8 for the chunk header, 16 for the first entry, 8 for the code and
    // flags. The value is close to 4 GiB, so a 32-bit sum with the position of the movi list could
    // wrap round to an offset that looks valid.
    std::copy(far.begin(), far.end(),
              built.file.begin() + static_cast<std::ptrdiff_t>(built.idx1At + 8 + 16 + 8));
    // Field 12 of the third entry is its size. Added to an offset in 32 bits it would wrap as
    // well, so the range check has to be done in wider arithmetic.
    const auto huge = le32(0xFFFFFFF0u);
    std::copy(huge.begin(), huge.end(),
              built.file.begin() + static_cast<std::ptrdiff_t>(built.idx1At + 8 + 32 + 12));
    AVIDemuxer demuxer(write(built.file));
    // One usable entry is enough to keep the index. Had the demuxer gone back to scanning, it
    // would have found all three chunks, as the movi list itself is intact.
    ASSERT_EQ(demuxer.chunks().size(), 1u);
    EXPECT_EQ(demuxer.chunks()[0].fileOffset, built.payloadOffsets[0]);

    auto last = buildAVI({videoList()}, {{"00dc", pattern(10)}, {"00dc", pattern(10)}, {"00dc", pattern(10)}},
                         IndexMode::relative);
    std::copy(far.begin(), far.end(),
              last.file.begin() + static_cast<std::ptrdiff_t>(last.idx1At + 8 + 16 + 8));
    AVIDemuxer kept(write(last.file));
    ASSERT_EQ(kept.chunks().size(), 2u);
    // The ordinal stands for the frame's time, so the lost second entry must still use up number
    // 1. If the third frame became 1, everything after the gap would play one frame early.
    EXPECT_EQ(kept.chunks()[1].ordinal, 2u);
    EXPECT_EQ(kept.chunks()[1].fileOffset, last.payloadOffsets[2]);
}

TEST_F(AVIDemuxerFixture, HugeSizesAreNotFollowed) {
    // A data chunk claiming 4 GiB in a file without an index, an idx1 and a hdrl claiming more than
    // the file: nothing is allocated for them and the parse ends cleanly.
    const Bytes hdrl = list("hdrl", {chunk("avih", Bytes(56, 0)), videoList()});
    // The third argument sets the size written in the chunk header, while only four payload bytes
    // follow. The first chunk is sound and must survive the bad one behind it.
    const Bytes movi = list("movi", {chunk("00dc", pattern(10)), chunk("00dc", pattern(4), 0xFFFFFFF0u)});
    const Bytes body = concat({text("AVI "), hdrl, movi, text("idx1"), le32(0xFFFFFFF0u), Bytes(20, 0)});
    AVIDemuxer demuxer(write(concat({text("RIFF"), le32(0xFFFFFFFFu), body})));
    ASSERT_EQ(demuxer.chunks().size(), 1u);
    EXPECT_EQ(demuxer.chunks()[0].size, 10u);

    Bytes bigHeaders = concat(
        {text("RIFF"), le32(0), text("AVI "), text("LIST"), le32(0xFFFFFFF0u), text("hdrl"), videoList()});
    // The message is not checked here: only the kind matters, whichever of the missing parts the
    // demuxer reports.
    EXPECT_EQ(errorKind(write(bigHeaders, "big.avi")), Kind::unsupported);
}

TEST_F(AVIDemuxerFixture, ChunksOverTheCapAreLeftOut) {
    // A chunk that the file does hold but that is larger than any frame: the file is sparse.
    const std::uint32_t big = static_cast<std::uint32_t>(AVIDemuxer::maxChunkSize + 2);
    const Bytes hdrl = list("hdrl", {chunk("avih", Bytes(56, 0)), videoList()});
    // The list size is made up of 4 for the movi code, 8 for each of the two chunk headers, 10 for
    // the first payload and big for the second.
    const Bytes body = concat({text("AVI "), hdrl, text("LIST"), le32(big + 4 + 8 + 8 + 10), text("movi"),
                               chunk("00dc", pattern(10)), text("00dc"), le32(big)});
    const auto path = write(concat({text("RIFF"), le32(0), body}));
    // Growing the file supplies the second payload without writing it. The chunk then ends exactly
    // at the end of the file, so a bounds check alone would accept it.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + big);
    AVIDemuxer demuxer(path);
    ASSERT_EQ(demuxer.chunks().size(), 1u);
    EXPECT_EQ(demuxer.chunks()[0].size, 10u);
}

TEST_F(AVIDemuxerFixture, StreamListNestingIsBounded) {
    // A stream list a level or two down is read; thousands of levels are not followed.
    const auto nested = [](int depth) {
        const Bytes inner = videoList();
        Bytes out;
        // Writes the headers from the outermost inwards, each 12 bytes long. The list at a given
        // level holds the inner list and its own and all deeper headers, less the 8 bytes its size
        // does not count: level 1 gives inner.size() + 4. Depth 1 adds no header, and depth 20000
        // adds 19999 of them, enough to endanger the stack of a parser that recursed through them
        // all.
        for (int level = depth - 1; level >= 1; --level) {
            const Bytes header =
                concat({text("LIST"), le32(static_cast<std::uint32_t>(inner.size() + 12 * level - 8)),
                        text("strl")});
            out.insert(out.end(), header.begin(), header.end());
        }
        return concat({out, inner});
    };
    for (const auto& [depth, found] :
         std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {20000, false}}) {
        const auto path = write(buildAVI({nested(depth)}, threeFrames(), IndexMode::relative).file);
        if (found) {
            AVIDemuxer demuxer(path);
            EXPECT_TRUE(demuxer.video()) << depth;
        } else {
            EXPECT_EQ(errorKind(path), Kind::unsupported) << depth;
        }
    }
}

TEST_F(AVIDemuxerFixture, EveryTruncationEndsCleanly) {
    const auto built = buildAVI({videoList(), audioList()}, threeFrames(), IndexMode::relative);
    // Each length may end in one of two ways: a DemuxerError, which the empty handler accepts, or
    // a shorter but correct list. Any other exception fails the test. Flags are left uncompared,
    // because a file cut before its index is usable gets scanned and then marks every chunk as a
    // key frame.
    for (std::size_t length = 0; length < built.file.size(); ++length) {
        const Bytes cut(built.file.begin(), built.file.begin() + static_cast<std::ptrdiff_t>(length));
        const auto path = write(cut);
        try {
            AVIDemuxer demuxer(path);
            // What is listed is a prefix of the whole file's chunks, and lies in the file.
            ASSERT_LE(demuxer.chunks().size(), built.payloadOffsets.size()) << length;
            for (std::size_t i = 0; i < demuxer.chunks().size(); ++i) {
                const auto& c = demuxer.chunks()[i];
                EXPECT_EQ(c.fileOffset, built.payloadOffsets[i]) << length;
                EXPECT_LE(c.fileOffset + c.size, length) << length;
                EXPECT_EQ(demuxer.readChunk(c), threeFrames()[i].payload) << length;
            }
        } catch (const AVIDemuxer::DemuxerError&) {
        }
    }
}

TEST_F(AVIDemuxerFixture, LaterRIFFPartsAreNotRead) {
    // The AVIX part has a video chunk with the same code as the first part's, so a parser that ran
    // on into it would list two chunks.
    const Bytes avix =
        concat({text("RIFF"), le32(26), text("AVIX"), list("movi", {chunk("00dc", pattern(10))})});
    AVIDemuxer demuxer(
        write(buildAVI({videoList()}, {{"00dc", pattern(10)}}, IndexMode::relative, {avix}).file));
    EXPECT_EQ(demuxer.chunks().size(), 1u);
}

TEST_F(AVIDemuxerFixture, Seek) {
    // 25 fps, key frames at 0, 250 and 300, an audio chunk after every frame.
    std::vector<Data> data;
    // Frame f is chunk 2f and its audio is chunk 2f + 1, so the key frames 0, 250 and 300 sit at
    // cursors 0, 500 and 600.
    for (int frame = 0; frame < 320; ++frame) {
        data.push_back({"00dc", Bytes{1}, (frame == 0 || frame == 250 || frame == 300) ? 0x10u : 0u});
        data.push_back({"01wb", Bytes{2}, 0});
    }
    const auto path = write(buildAVI({videoList(), audioList()}, data, IndexMode::relative).file);
    struct Case {
        double seconds;
        std::size_t cursor;
    };
    // The time becomes a frame, and the cursor goes to the last key frame at or before it. 10 s is
    // frame 250, hence 500; 9.99 s is still frame 249 and falls back to 0; 11.5 s is frame 287 and
    // gives 500. Times past the end stop at the last key frame. Negative and NaN times go to the
    // start, and 1e300 must be limited before it is converted, since an integer cannot hold it.
    for (const Case c : {Case{10, 500}, Case{9.99, 0}, Case{0, 0}, Case{11.5, 500}, Case{12, 600},
                         Case{100, 600}, Case{-5, 0}, Case{std::nan(""), 0}, Case{1e300, 600}}) {
        AVIDemuxer demuxer(path);
        // A starting value that no row expects shows that seek really sets the cursor, even when
        // the answer is 0.
        demuxer.cursor = 7;
        demuxer.seek(c.seconds);
        EXPECT_EQ(demuxer.cursor, c.cursor) << c.seconds;
    }
}

TEST_F(AVIDemuxerFixture, ZeroRateOrScaleNeverDividesByZero) {
    struct Case {
        std::uint32_t scale;
        std::uint32_t rate;
        double frameRate;
        std::size_t cursorAfterSeek; // from 7
    };
    std::vector<Data> data(30, Data{"00dc", Bytes{1}, 0x10});
    // There is no audio and every frame is a key frame, so the cursor equals the target frame.
    // With a scale of 0, one second at the fallback of 25 fps is chunk 25. A rate of 0 over a
    // scale of 1 also reports 25 fps, but seek leaves the cursor at 7.
    for (const Case c : {Case{1, 0, 25, 7}, Case{0, 25, 25, 25}, Case{0, 0, 25, 25}}) {
        AVIDemuxer demuxer(write(buildAVI({videoList(c.scale, c.rate)}, data, IndexMode::relative).file));
        EXPECT_EQ(demuxer.video()->frameRate(), c.frameRate);
        demuxer.cursor = 7;
        demuxer.seek(1);
        EXPECT_EQ(demuxer.cursor, c.cursorAfterSeek) << c.scale << "/" << c.rate;
    }
}

TEST(AVIDemuxerFrameRateTest, ARateThatIsNotAPositiveNumberIsTwentyFive) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double rate;
        double scale;
        double frameRate;
    };
    // It is the quotient that must be finite and positive, not just its parts: 1e308 / 1e-308
    // overflows to infinity and 25 / infinity is 0, so both fall back to 25.
    for (const Case c : {Case{30000, 1001, 30000.0 / 1001}, Case{25, 1, 25}, Case{0, 1, 25}, Case{25, 0, 25},
                         Case{-25, 1, 25}, Case{25, -1, 25}, Case{nan, 1, 25}, Case{25, nan, 25},
                         Case{inf, 1, 25}, Case{25, inf, 25}, Case{inf, inf, 25}, Case{1e308, 1e-308, 25}}) {
        AVIDemuxer::VideoStream video;
        video.rate = c.rate;
        video.scale = c.scale;
        EXPECT_DOUBLE_EQ(video.frameRate(), c.frameRate) << c.rate << "/" << c.scale;
    }
}

// A super index: header (4 longs per entry, index of indexes, entry count, chunk id), then one
// 16-byte entry per ix## chunk.
Bytes superIndex(const std::vector<std::uint64_t>& offsets,
                 std::optional<std::uint32_t> count = std::nullopt) {
    // The header is 24 bytes: 2 for the longs per entry, 2 for the types, 4 for the count, 4 for
    // the chunk id and 12 reserved. A count passed in replaces the true one, so a test can make
    // the header lie about its entries.
    Bytes out =
        concat({le16(4), Bytes{0, 0}, le32(count.value_or(static_cast<std::uint32_t>(offsets.size()))),
                text("00dc"), Bytes(12, 0)});
    // Each offset is 64 bits wide, written low half first, and is followed by a size and a
    // duration.
    for (const std::uint64_t offset : offsets) {
        out = concat({out, le32(static_cast<std::uint32_t>(offset)),
                      le32(static_cast<std::uint32_t>(offset >> 32)), le32(32), le32(25)});
    }
    return chunk("indx", out);
}

TEST_F(AVIDemuxerFixture, OpenDMLFilesAreToldApart) {
    const auto avix = [](std::uint32_t declared) {
        return concat(
            {text("RIFF"), le32(declared), text("AVIX"), list("movi", {chunk("00dc", pattern(10))})});
    };
    const auto withIndex = [](const Bytes& indx) {
        return list("strl", {chunk("strh", streamHeader("vids", 1, 25, 3)),
                             chunk("strf", bitmapInfo(320, 240, "XVID")), indx});
    };
    // The two checks see different things. The static one, given a path, reports a second AVIX
    // part but not a super index; the parsed demuxer reports either, the latter when an entry
    // points beyond the first part. That is why one row expects false and then true.
    struct Case {
        std::string name;
        std::vector<Bytes> streams;
        std::vector<Bytes> after; // top-level chunks after the first RIFF part
        bool staticCheck;
        bool parsed;
    };
    const std::vector<Case> cases{
        {"plain", {videoList()}, {}, false, false},
        {"second RIFF part", {videoList()}, {avix(26)}, true, true},
        // A second part whose size runs past the file is still a second part.
        {"truncated second part", {videoList()}, {avix(1u << 30)}, true, true},
        {"other chunk after the first part", {videoList()}, {chunk("JUNK", pattern(20))}, false, false},
        {"RIFF of another form after it",
         {videoList()},
         {concat({text("RIFF"), le32(4), text("WAVE")})},
         false,
         false},
        {"super index beyond the first part", {withIndex(superIndex({100, 1ull << 31}))}, {}, false, true},
        {"super index inside the first part", {withIndex(superIndex({100, 200}))}, {}, false, false},
        // The entry count claims more entries than the chunk holds: only those held are read.
        {"super index with a bogus count", {withIndex(superIndex({100}, 0xFFFFFFFFu))}, {}, false, false},
        {"empty super index", {withIndex(superIndex({}))}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built built = buildAVI(c.streams, threeFrames(), IndexMode::relative);
        // The parts are appended without touching the size in the first RIFF header, so that size
        // still ends where the first part does and leads to whatever follows.
        for (const auto& part : c.after) {
            built.file = concat({built.file, part});
        }
        const auto path = write(built.file);
        EXPECT_EQ(AVIDemuxer::isOpenDML(path), c.staticCheck);
        AVIDemuxer demuxer(path);
        EXPECT_EQ(demuxer.isOpenDML(), c.parsed);
        // The count includes the two 01wb chunks, although these files declare no audio stream.
        EXPECT_EQ(demuxer.chunks().size(), threeFrames().size()) << "the first part reads as before";
    }
    // Files that are not AVI, or too short to say, are not OpenDML.
    EXPECT_FALSE(AVIDemuxer::isOpenDML(dir_.path() / "missing.avi"));
    EXPECT_FALSE(AVIDemuxer::isOpenDML(write(text("RIFF"), "short.avi")));
    // An AVIX part counts only behind an AVI one; here it follows a WAVE file.
    EXPECT_FALSE(
        AVIDemuxer::isOpenDML(write(concat({text("RIFF"), le32(4), text("WAVE"), avix(26)}), "wave.avi")));
}

// ---- Files made by ffmpeg, against ffprobe's view ------------------------------------------------------

struct ProbePacket {
    std::uint64_t dts = 0;
    std::uint32_t size = 0;
    std::uint64_t pos = 0;
    bool key = false;
};

// Returns what the command prints to standard output. The exit status is dropped and a pipe that
// fails to open gives an empty string, so callers notice a failed command only by its missing
// output. The buffer does not limit line length, as longer lines arrive in pieces and are joined.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

std::vector<ProbePacket> probePackets(const std::filesystem::path& path, const std::string& stream) {
    std::istringstream lines(run("ffprobe -v error -select_streams " + stream +
                                 " -show_entries packet=dts,size,pos,flags -of csv=p=0 '" + path.string() +
                                 "'"));
    std::vector<ProbePacket> packets;
    for (std::string line; std::getline(lines, line);) {
        char flags[8] = {};
        unsigned long long dts = 0, pos = 0;
        unsigned size = 0;
        // Lines without all four fields, such as a packet with no timestamp or position, are left
        // out. They then show up as a difference in the packet count.
        if (std::sscanf(line.c_str(), "%llu,%u,%llu,%7s", &dts, &size, &pos, flags) == 4) {
            packets.push_back({dts, size, pos, flags[0] == 'K'});
        }
    }
    return packets;
}

// The name serves as both the clip's file name and, with its dashes replaced, the test's name. An
// empty audioTag means that the clip must have no audio stream.
struct ClipCase {
    std::string name;
    std::string arguments;
    std::string fourCC;
    std::optional<std::uint16_t> audioTag;
};

class AVIDemuxerClipTest : public ::testing::TestWithParam<ClipCase> {};

const std::string videoSource = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 ";
const std::string audioSource = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 ";

std::filesystem::path makeClip(const ClipCase& c) {
    std::string error;
    const auto path = sharedClip(c.name + ".avi", c.arguments, &error);
    // EXPECT and not ASSERT, because an ASSERT cannot return from a function that has a value to
    // give back.
    EXPECT_TRUE(std::filesystem::exists(path)) << error;
    return path;
}

// Compares one stream's chunks with ffprobe's packets in order. Pass indexed as false for a file
// without idx1, where each chunk counts as a key frame whatever ffprobe says. For video the
// ordinal must equal the dts, which at one tick per frame is the frame number; empty chunks are
// filtered out here but have still used up their ordinal.
void expectMatchesProbe(AVIDemuxer& demuxer, const std::filesystem::path& path, bool isVideo,
                        const std::string& selector, bool indexed) {
    const auto packets = probePackets(path, selector);
    ASSERT_FALSE(packets.empty());
    std::vector<Chunk> chunks;
    for (const auto& c : demuxer.chunks()) {
        // ffmpeg writes an empty chunk for a dropped frame and reads none for it.
        if (c.isVideo == isVideo && c.size > 0) {
            chunks.push_back(c);
        }
    }
    ASSERT_EQ(chunks.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(chunks[i].fileOffset, packets[i].pos) << i;
        EXPECT_EQ(chunks[i].size, packets[i].size) << i;
        if (isVideo) {
            EXPECT_EQ(chunks[i].ordinal, packets[i].dts) << i;
            EXPECT_EQ(chunks[i].isKeyframe, indexed ? packets[i].key : true) << i;
        }
    }
}

TEST_P(AVIDemuxerClipTest, MatchesFFprobe) {
    const auto& c = GetParam();
    const auto path = makeClip(c);
    AVIDemuxer demuxer(path);
    ASSERT_TRUE(demuxer.video());
    EXPECT_EQ(demuxer.video()->fourCC, c.fourCC);
    EXPECT_EQ(demuxer.video()->width, 160);
    EXPECT_EQ(demuxer.video()->height, 120);
    EXPECT_DOUBLE_EQ(demuxer.video()->frameRate(), 25);
    // ffmpeg reserves room for a super index in every file and fills it only past a gigabyte.
    EXPECT_FALSE(demuxer.isOpenDML());
    EXPECT_FALSE(AVIDemuxer::isOpenDML(path));
    const auto frames =
        run("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 '" +
            path.string() + "'");
    // ffprobe may end the number with a comma or a newline, so the text is cut at the first of
    // either.
    EXPECT_EQ(std::to_string(demuxer.video()->totalFrames), frames.substr(0, frames.find_first_of("\n,")));
    expectMatchesProbe(demuxer, path, true, "v:0", true);
    EXPECT_EQ(demuxer.audio().has_value(), c.audioTag.has_value());
    if (c.audioTag) {
        EXPECT_EQ(demuxer.audio()->formatTag, *c.audioTag);
        EXPECT_EQ(demuxer.audio()->sampleRate, 44100u);
        expectMatchesProbe(demuxer, path, false, "a:0", true);
    }
    // Every key frame is a place to start from.
    demuxer.seek(2);
    ASSERT_LT(demuxer.cursor, demuxer.chunks().size());
    const auto& start = demuxer.chunks()[demuxer.cursor];
    EXPECT_TRUE(start.isVideo && start.isKeyframe);
    EXPECT_LE(start.ordinal, 50u);
    // Two seconds at 25 fps is frame 50. The clips are encoded with at most 12 frames between key
    // frames, so the nearest one at or before it lies within 39 to 50.
    EXPECT_GT(start.ordinal, 50u - 12);
    const Bytes payload = demuxer.readChunk(start);
    EXPECT_EQ(payload.size(), start.size);
}

TEST_P(AVIDemuxerClipTest, WithoutItsIndexTheSameChunksAreFound) {
    const auto& c = GetParam();
    const auto path = makeClip(c);
    AVIDemuxer indexed(path);
    // ffmpeg writes idx1 last; cut it off a copy.
    std::ifstream in(path, std::ios::binary);
    const Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = "idx1";
    // Searches backwards for the last match, since the same four bytes could also turn up by
    // chance inside a payload.
    const auto at = std::search(whole.rbegin(), whole.rend(), marker.rbegin(), marker.rend());
    ASSERT_NE(at, whole.rend());
    // The reverse iterator stands on the marker's last character, so its distance from rend() is
    // the offset just past the marker. For a marker at 100 that is 104, and taking off its length
    // gives 100.
    const auto idx1 = static_cast<std::size_t>(whole.rend() - at) - marker.size();
    TempDir dir;
    const auto cut = dir / "cut.avi";
    // The temporary stream is closed at the end of this statement, before the cut file is opened.
    // The RIFF header keeps its old size and now claims more than the file holds, which the
    // demuxer has to tolerate.
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(idx1));
    AVIDemuxer scanned(cut);
    ASSERT_EQ(scanned.chunks().size(), indexed.chunks().size());
    for (std::size_t i = 0; i < scanned.chunks().size(); ++i) {
        const auto& a = scanned.chunks()[i];
        const auto& b = indexed.chunks()[i];
        EXPECT_EQ(a.fileOffset, b.fileOffset) << i;
        EXPECT_EQ(a.size, b.size) << i;
        EXPECT_EQ(a.ordinal, b.ordinal) << i;
        EXPECT_EQ(a.isVideo, b.isVideo) << i;
        EXPECT_TRUE(a.isKeyframe) << i;
    }
    expectMatchesProbe(scanned, cut, true, "v:0", false);
}

// The option -g 12 belongs to the seek check in MatchesFFprobe, so a longer interval here would
// break its bounds. The second clip has the same codec as the first under another tag, which shows
// that fourCC is read from the file. Tags 0x55 and 0x01 are MP3 and PCM.
INSTANTIATE_TEST_SUITE_P(Clips, AVIDemuxerClipTest,
                         ::testing::Values(ClipCase{"avi-mpeg4-mp3",
                                                    videoSource + audioSource +
                                                        "-c:v mpeg4 -g 12 -c:a libmp3lame -b:a 128k -f avi",
                                                    "FMP4", 0x55},
                                           ClipCase{"avi-mpeg4-pcm",
                                                    videoSource + audioSource +
                                                        "-c:v mpeg4 -g 12 -vtag XVID -c:a pcm_s16le -f avi",
                                                    "XVID", 0x01},
                                           ClipCase{"avi-h264", videoSource + "-c:v libx264 -g 12 -f avi",
                                                    "H264", std::nullopt}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace ondaro
