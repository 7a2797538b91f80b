/*
 * Checks how MediaProber finds a media file's duration, codec names and picture size, from single
 * name lookups and ffprobe's JSON up to whole files. Clips come from ffmpeg by way of clip(), and
 * tests that need a damaged, joined, renamed or patched file write it to a temporary directory, so
 * the shared clips stay as they were made. Shell scripts standing in for ffprobe give an answer
 * that no clip could give, which shows which reader replied. Expected values go through
 * expectResult, which allows slack only in the duration. Two tests also change state of the whole
 * process, the library logger and libav's log callback, so they count on tests running one after
 * another.
 */
#include "core/library/MediaProber.h"

#include "core/common/Log.h"
#include "core/media/Bitstream.h"
#include "core/media/LibavLog.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only tests about real output use this path; those about the order of the readers put a script in
// its place, so that the source of an answer is certain.
const fs::path realFFprobe = "/usr/bin/ffprobe";

// Gives one complete ffmpeg input, not an output option, so it has to come before the codec
// options in a recipe. The defaults make a 320x240 picture, the size most expected results name.
std::vector<std::string> video(double seconds, const std::string& size = "320x240", int rate = 25) {
    return {"-f", "lavfi", "-i",
            "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                ":duration=" + std::to_string(seconds)};
}

// A recipe with two audio tracks uses a different frequency for each. Like video(), this is a
// whole input and takes the next input number in the order it is listed.
std::vector<std::string> sine(double seconds, int frequency = 440) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) +
                ":sample_rate=48000:duration=" + std::to_string(seconds)};
}

// Keeps the order of the parts, which matters because ffmpeg numbers inputs as they appear: in the
// recipe for probe.mkv the picture is 0 and the two tones are 1 and 2, and its -map options rely
// on that. Taking an initializer_list lets plain braced options stand beside calls to video() and
// sine().
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Media made by ffmpeg, once per build tree.
fs::path clip(const std::string& name) {
    // Built on the first call and kept for the run. The lengths, sizes and codecs here are what
    // the expected results further down are written against, so a changed recipe needs its
    // expectations changed too.
    static const std::map<std::string, std::vector<std::string>> recipes{
        {"probe.mp4", join({video(2), sine(2), {"-c:v", "libx264", "-c:a", "aac"}})},
        {"probe.mov", join({video(2), sine(2), {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}})},
        // Opus first, AC-3 second: the engine's codec wins over track order.
        {"probe.mkv", join({video(2),
                            sine(2),
                            sine(2, 880),
                            {"-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a:0", "libopus",
                             "-c:a:1", "ac3"}})},
        {"probe.webm",
         join({video(1, "160x120"),
               sine(1),
               {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}})},
        {"probe.avi",
         join({video(2, "176x144"), sine(2), {"-c:v", "mpeg4", "-vtag", "XVID", "-c:a", "libmp3lame"}})},
        {"probe.ts", join({video(2), sine(2), {"-c:v", "libx264", "-c:a", "aac"}})},
        {"second.ts", join({video(3), sine(3, 880), {"-c:v", "libx264", "-c:a", "aac"}})},
        // Written as a live stream: Info carries no Duration, and no reader can tell the length.
        {"noduration.mkv", join({video(2, "160x120"), {"-c:v", "libx264", "-live", "1"}})},
    };
    std::string error;
    // A name without a recipe makes at() throw std::out_of_range, so a misspelt clip name ends the
    // test at once.
    const fs::path path = testing::sharedClip(name, recipes.at(name), &error);
    // This does not stop the caller: after a failed ffmpeg run the path is still returned, and
    // later failures in the same test may only follow from this one.
    EXPECT_TRUE(error.empty()) << error;
    return path;
}

// Width and height may be left out for results without a picture size. The values are passed on by
// position, so their order has to stay that of ProbeResult: duration, video, audio, width, height.
ProbeResult result(double duration, std::optional<std::string> video, std::optional<std::string> audio,
                   std::optional<std::int64_t> width = std::nullopt,
                   std::optional<std::int64_t> height = std::nullopt) {
    return {duration, std::move(video), std::move(audio), width, height};
}

// Durations are compared within `tolerance`; everything else exactly.
void expectResult(const std::optional<ProbeResult>& actual, const std::optional<ProbeResult>& expected,
                  double tolerance = 0.1) {
    // ASSERT_EQ returns from this helper only, so a caller's loop goes on with its next case. It
    // also guards the dereferences below, since past the next check both optionals hold a value.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!expected) {
        return;
    }
    EXPECT_NEAR(actual->duration, expected->duration, tolerance);
    // Comparing the results as they are would fail on any tiny difference in duration. The copy
    // takes over the expected duration, so that == judges only the remaining members, and a member
    // added to the comparison later is covered without a change here.
    ProbeResult sameDuration = *actual;
    sameDuration.duration = expected->duration;
    EXPECT_EQ(sameDuration, *expected)
        << "video " << actual->videoCodec.value_or("-") << " audio " << actual->audioCodec.value_or("-")
        << " " << actual->width.value_or(-1) << "x" << actual->height.value_or(-1);
}

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator reads raw characters without skipping whitespace, and the empty braces
    // are the end iterator. A file that cannot be opened gives no bytes and no error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // probe that follows sees the whole file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

fs::path writeScript(const fs::path& path, const std::string& body) {
    // The temporary stream closes the script before anyone runs it; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A newly written file has no execute permission, and without it the prober could not start
    // the script.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// --- Names ----------------------------------------------------------------------------------------

struct NameCase {
    // Selects the lookup function under test; the strings used in the table have to match those
    // compared in the test body.
    const char* kind;
    std::string code;
    std::string name;
};

class MediaProberNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MediaProberNameTest, NamesCodecsAsTheRestOfTheSystemComparesThem) {
    const NameCase& c = GetParam();
    // Copied into a std::string because == on two const char pointers would compare addresses, not
    // text.
    const std::string kind = c.kind;
    // Stays empty if no branch knows the kind. No row expects an empty name, so a misspelt kind
    // fails instead of passing unnoticed.
    std::string name;
    if (kind == "mkvVideo") {
        name = MediaProber::matroskaVideoCodecName(c.code);
    } else if (kind == "mkvAudio") {
        name = MediaProber::matroskaAudioCodecName(c.code);
    } else if (kind == "aviVideo") {
        name = MediaProber::aviVideoCodecName(c.code);
    } else if (kind == "readerVideo") {
        // The media reader's codes are numbers, so the text is packed by fourCC() first; the
        // Matroska and AVI lookups take the text itself.
        name = MediaProber::videoCodecName(fourCC(c.code));
    } else if (kind == "readerAudio") {
        name = MediaProber::audioCodecName(fourCC(c.code));
    }
    EXPECT_EQ(name, c.name) << kind << " " << c.code;
}

// Rows come in pairs that pin a rule and its limit. An unlisted code comes back lower-cased, as
// V_THEORA gives v_theora. A_AAC/MPEG4/LC is still aac, while A_PCM/FLOAT/IEEE is not folded into
// pcm. The same text can differ by source: avc1 is h264 from the media reader but stays avc1 from
// an AVI file, where only AVC1 is listed.
INSTANTIATE_TEST_SUITE_P(
    Tables, MediaProberNameTest,
    ::testing::Values(
        NameCase{"mkvVideo", "V_MPEG4/ISO/AVC", "h264"}, NameCase{"mkvVideo", "V_MPEGH/ISO/HEVC", "hevc"},
        NameCase{"mkvVideo", "V_AV1", "av01"}, NameCase{"mkvVideo", "V_MS/VFW/FOURCC", "vfw"},
        NameCase{"mkvVideo", "V_THEORA", "v_theora"},
        NameCase{"mkvVideo", "V_MPEG4/ISO/ASP", "v_mpeg4/iso/asp"}, NameCase{"mkvAudio", "A_AAC", "aac"},
        NameCase{"mkvAudio", "A_AAC/MPEG4/LC", "aac"}, NameCase{"mkvAudio", "A_EAC3", "eac3"},
        NameCase{"mkvAudio", "A_MPEG/L3", "mp3"}, NameCase{"mkvAudio", "A_PCM/INT/LIT", "pcm"},
        NameCase{"mkvAudio", "A_PCM/FLOAT/IEEE", "a_pcm/float/ieee"}, NameCase{"aviVideo", "XVID", "mpeg4"},
        NameCase{"aviVideo", "3IV2", "mpeg4"}, NameCase{"aviVideo", "MP43", "msmpeg4v3"},
        NameCase{"aviVideo", "AVC1", "h264"}, NameCase{"aviVideo", "MJPG", "jpeg"},
        // Keys are case-sensitive: only the listed spellings are known.
        NameCase{"aviVideo", "Xvid", "xvid"}, NameCase{"aviVideo", "avc1", "avc1"},
        NameCase{"aviVideo", "WMV3", "wmv3"}, NameCase{"readerVideo", "avc1", "h264"},
        NameCase{"readerVideo", "AVC3", "h264"}, NameCase{"readerVideo", "dvhe", "hevc"},
        NameCase{"readerVideo", "hev1", "hevc"}, NameCase{"readerVideo", "mp4v", "mpeg4"},
        NameCase{"readerVideo", "apco", "prores"}, NameCase{"readerVideo", "av01", "av01"},
        NameCase{"readerAudio", "aac ", "aac"}, NameCase{"readerAudio", "mp4a", "aac"},
        NameCase{"readerAudio", "ac-3", "ac3"}, NameCase{"readerAudio", "ec-3", "eac3"},
        NameCase{"readerAudio", ".mp3", "mp3"}, NameCase{"readerAudio", "lpcm", "pcm"},
        NameCase{"readerAudio", "fLaC", "flac"}));

// A plain TEST can share the suite name because the parameterised one is registered under its
// prefix, as Tables/MediaProberNameTest. Unknown tags become wave-0x and four lower-case hex
// digits, zeros included, so 0x0161 gives wave-0x0161 and 0xFFFE gives wave-0xfffe.
TEST(MediaProberNameTest, AVIAudioIsNamedByItsFormatTag) {
    const std::vector<std::pair<std::uint16_t, std::string>> cases{
        {0x0001, "pcm"}, {0x0055, "mp3"},         {0x00FF, "aac"},         {0x1600, "aac"},
        {0x2000, "ac3"}, {0x0161, "wave-0x0161"}, {0x0000, "wave-0x0000"}, {0xFFFE, "wave-0xfffe"}};
    for (const auto& [tag, name] : cases) {
        EXPECT_EQ(MediaProber::aviAudioCodecName(tag), name) << tag;
    }
}

TEST(MediaProberNameTest, FourCCTextIsTrimmedAndRefusesWhatIsNotText) {
    // Spaces are cut at either end, while the hyphen inside ac-3 stays.
    EXPECT_EQ(MediaProber::fourCCString(fourCC("aac ")), "aac");
    EXPECT_EQ(MediaProber::fourCCString(fourCC(" mp3")), "mp3");
    EXPECT_EQ(MediaProber::fourCCString(fourCC("ac-3")), "ac-3");
    // The byte 0x80 lies outside ASCII, and one such byte is enough to refuse the whole code,
    // though the other three are letters.
    EXPECT_EQ(MediaProber::fourCCString(0x80616163), "");
    // No code at all is no name, not four NUL characters.
    EXPECT_EQ(MediaProber::fourCCString(0), "");
    // Four spaces are valid text, but trimming leaves nothing of them.
    EXPECT_EQ(MediaProber::fourCCString(fourCC("    ")), "");
}

TEST(MediaProberNameTest, PreferredAudioCodecTakesTheFirstTheEnginePlays) {
    using Names = std::vector<std::string>;
    // The first track the engine plays wins: ac3 is taken over the earlier dts, and mp3 over aac
    // because it comes first, not because it ranks higher. When none is playable, as with truehd
    // and flac, the first name is reported all the same. Only an empty list gives no codec.
    EXPECT_EQ(MediaProber::preferredAudioCodec(Names{"dts", "ac3"}), "ac3");
    EXPECT_EQ(MediaProber::preferredAudioCodec(Names{"truehd", "flac"}), "truehd");
    EXPECT_EQ(MediaProber::preferredAudioCodec(Names{"opus", "mp3", "aac"}), "mp3");
    EXPECT_EQ(MediaProber::preferredAudioCodec(Names{}), std::nullopt);
}

// --- ffprobe's output ----------------------------------------------------------------------------

struct FFprobeOutputCase {
    // Becomes part of the test's name, so it has to be unique in the table and may hold only
    // letters, digits and underscores.
    const char* name;
    std::string json;
    // Without a value the whole output must be refused, not merely the part that is wrong.
    std::optional<ProbeResult> expected;
};

class MediaProberFFprobeOutputTest : public ::testing::TestWithParam<FFprobeOutputCase> {};

TEST_P(MediaProberFFprobeOutputTest, DecodesOrRefusesTheWholeOutput) {
    // Nothing is measured here, only parsed from text, so the tolerance covers no more than
    // floating-point rounding.
    expectResult(MediaProber::parseFFprobeOutput(GetParam().json), GetParam().expected, 1e-9);
}

// Shared by several refused outputs, so that a good video stream is present and the refusal can
// come only from the part the case breaks.
const std::string h264Stream = R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080})";

// The accepted cases show what is picked: eac3 over an earlier pcm_s16le, and the first video
// stream that has a name, with its own size, so 640x360 and not the 10x20 of the nameless one.
// Duration is a must and has to be a JSON string that is wholly a finite number above zero: "1e1"
// gives 10, but 5.0 without quotes, "5.0s" and "inf" are refused. The last case nests 100000
// arrays, where a parser that recursed without a limit could run out of stack.
INSTANTIATE_TEST_SUITE_P(
    Outputs, MediaProberFFprobeOutputTest,
    ::testing::Values(
        FFprobeOutputCase{"typical",
                          R"({"streams":[)" + h264Stream +
                              R"(,{"codec_type":"audio","codec_name":"pcm_s16le","extra":[1]},
                                  {"codec_type":"audio","codec_name":"eac3"}],
                              "format":{"duration":"12.500000","format_name":"mpegts"}})",
                          result(12.5, "h264", "eac3", 1920, 1080)},
        FFprobeOutputCase{"firstVideoWithoutName",
                          R"({"streams":[{"codec_type":"video","width":10,"height":20},
                                         {"codec_type":"video","codec_name":"hevc","width":640,"height":360},
                                         {"codec_type":"video","codec_name":"mjpeg","width":1,"height":1}],
                              "format":{"duration":"3"}})",
                          result(3, "hevc", std::nullopt, 640, 360)},
        FFprobeOutputCase{"noStreams", R"({"format":{"duration":"1e1"}})",
                          result(10, std::nullopt, std::nullopt)},
        FFprobeOutputCase{"nullsAreAbsent",
                          R"({"streams":[{"codec_type":null},{"codec_type":"audio","codec_name":null},
                                         {"codec_type":"audio","codec_name":"mp2"}],
                              "format":{"duration":"2.0"}})",
                          result(2, std::nullopt, "mp2")},
        FFprobeOutputCase{"streamWithoutType",
                          R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"4"}})",
                          result(4, std::nullopt, std::nullopt)},
        FFprobeOutputCase{"durationNA", R"({"streams":[)" + h264Stream + R"(],"format":{"duration":"N/A"}})",
                          std::nullopt},
        FFprobeOutputCase{"durationWithLeadingSpace", R"({"format":{"duration":" 5.0"}})", std::nullopt},
        FFprobeOutputCase{"durationWithTrailingText", R"({"format":{"duration":"5.0s"}})", std::nullopt},
        FFprobeOutputCase{"durationAsNumber", R"({"format":{"duration":5.0}})", std::nullopt},
        FFprobeOutputCase{"durationZero", R"({"format":{"duration":"0.000"}})", std::nullopt},
        FFprobeOutputCase{"durationNegative", R"({"format":{"duration":"-3"}})", std::nullopt},
        FFprobeOutputCase{"durationInfinite", R"({"format":{"duration":"inf"}})", std::nullopt},
        FFprobeOutputCase{"durationNaN", R"({"format":{"duration":"nan"}})", std::nullopt},
        FFprobeOutputCase{"noFormat", R"({"streams":[)" + h264Stream + "]}", std::nullopt},
        FFprobeOutputCase{"widthAsString",
                          R"({"streams":[{"codec_type":"video","codec_name":"h264","width":"1920"}],
                              "format":{"duration":"5"}})",
                          std::nullopt},
        // A wrong type fails the decode even in a stream the result would not use.
        FFprobeOutputCase{"laterStreamBroken",
                          R"({"streams":[)" + h264Stream + R"(,{"codec_type":"video","height":1.5}],
                              "format":{"duration":"5"}})",
                          std::nullopt},
        FFprobeOutputCase{"streamsNotArray", R"({"streams":{},"format":{"duration":"5"}})", std::nullopt},
        FFprobeOutputCase{"streamNotObject", R"({"streams":[1],"format":{"duration":"5"}})", std::nullopt},
        FFprobeOutputCase{"notAnObject", R"([{"format":{"duration":"5"}}])", std::nullopt},
        FFprobeOutputCase{"truncated", R"({"streams":[)" + h264Stream + R"(],"format":{"durat)",
                          std::nullopt},
        FFprobeOutputCase{"garbage", "\x01\xff not json at all", std::nullopt},
        FFprobeOutputCase{"empty", "", std::nullopt},
        FFprobeOutputCase{"deeplyNested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Real files ----------------------------------------------------------------------------------

struct FileCase {
    std::string clip;
    // When false, the prober is given no ffprobe at all, so its own readers have to answer.
    bool withFFprobe;
    std::optional<ProbeResult> expected;
};

class MediaProberFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(MediaProberFileTest, ReportsDurationCodecsAndSize) {
    const FileCase& c = GetParam();
    const MediaProber prober(c.withFFprobe ? std::optional<fs::path>(realFFprobe) : std::nullopt);
    // Containers round track lengths to whole frames or audio packets, so a clip made for 2
    // seconds may be told slightly longer or shorter.
    expectResult(prober.probe(clip(c.clip)), c.expected, 0.15);
}

// The pcm and ac3 rows show names from a container's own tables: pcm_s16le in the MOV is reported
// as pcm, and the Matroska clip gives its second track, ac3, instead of opus.
INSTANTIATE_TEST_SUITE_P(Clips, MediaProberFileTest,
                         ::testing::Values(FileCase{"probe.mp4", false, result(2, "h264", "aac", 320, 240)},
                                           FileCase{"probe.mov", false, result(2, "mpeg4", "pcm", 320, 240)},
                                           FileCase{"probe.mkv", false, result(2, "h264", "ac3", 320, 240)},
                                           FileCase{"probe.webm", false, result(1, "vp9", "opus", 160, 120)},
                                           FileCase{"probe.avi", false, result(2, "mpeg4", "mp3", 176, 144)},
                                           // Without ffprobe the media reader names what it holds
                                           // as ffprobe would.
                                           FileCase{"probe.ts", false, result(2, "h264", "aac", 320, 240)},
                                           // ffprobe's own names pass through.
                                           FileCase{"probe.ts", true, result(2, "h264", "aac", 320, 240)},
                                           FileCase{"probe.mp4", true, result(2, "h264", "aac", 320, 240)},
                                           // No reader can tell its length.
                                           FileCase{"noduration.mkv", false, std::nullopt},
                                           FileCase{"noduration.mkv", true, std::nullopt}),
                         [](const auto& info) {
                             // Some clips are listed twice, with and without ffprobe, and the
                             // suffix keeps their names apart: probe_ts and probe_ts_ffprobe.
                             std::string name = info.param.clip + (info.param.withFFprobe ? "_ffprobe" : "");
                             // GoogleTest does not accept a dot in a parameter name.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Two recordings joined end to end (`cat probe.ts second.ts`): the second's clock starts again
// where the first's did, and ffprobe and the media reader both tell the span of one of them. The
// file plays both, and is listed so.
TEST(MediaProberJoinedTest, ARecordingJoinedToAnotherIsListedAtWhatBothPlay) {
    testing::TempDir dir;
    Bytes joined = readBytes(clip("probe.ts"));
    const Bytes second = readBytes(clip("second.ts"));
    // Transport streams are made of self-contained packets, so plain concatenation gives a
    // playable file, with no header to correct.
    joined.insert(joined.end(), second.begin(), second.end());
    for (const std::string name : {"joined.ts", "joined.m2ts"}) {
        writeBytes(dir / name, joined);
        for (const bool withFFprobe : {false, true}) {
            SCOPED_TRACE(name + (withFFprobe ? " with ffprobe" : " without"));
            const MediaProber prober(withFFprobe ? std::optional<fs::path>(realFFprobe) : std::nullopt);
            // The parts last 2 and 3 seconds, so the answer must be near 5. The slack of 0.3 takes
            // in the rounding of both parts yet is far too small to let the length of either one
            // pass.
            expectResult(prober.probe(dir / name), result(5, "h264", "aac", 320, 240), 0.3);
        }
    }
}

// --- The order of the readers ----------------------------------------------------------------------

// Files named as each case needs, and stand-ins for ffprobe whose answers are easy to tell apart.
class MediaProberOrderTest : public ::testing::Test {
protected:
    // copy_file throws if the target exists, so within one test a name can be placed only once.
    // Copying lets the extension differ from the content without touching the shared clip.
    fs::path place(const std::string& clipName, const std::string& name) {
        const fs::path path = dir_ / name;
        fs::copy_file(clip(clipName), path);
        return path;
    }
    // 20000 equal bytes hold no container signature, whatever the extension promises.
    fs::path garbage(const std::string& name) {
        const fs::path path = dir_ / name;
        writeBytes(path, Bytes(20000, 0x5A));
        return path;
    }
    // The prober starts the script as a program, so its arguments, exit status and output can all
    // be controlled from the body. The quoted 'JSON' marker in the bodies keeps the shell from
    // expanding anything in the answer.
    fs::path fakeFFprobe(const std::string& name, const std::string& body) {
        return writeScript(dir_ / name, body);
    }
    // Answers every file with the same made-up streams.
    fs::path answeringFFprobe() { return fakeFFprobe("answering", "cat <<'JSON'\n" + fakeAnswer + "\nJSON"); }

    // No clip has the codec name fake, a 7x5 picture or a length of 99.5 seconds, so this answer
    // cannot be mistaken for one read from a file.
    const std::string fakeAnswer =
        R"({"streams":[{"codec_type":"video","codec_name":"fake","width":7,"height":5}],"format":{"duration":"99.5"}})";
    // The decoded form of fakeAnswer; the two have to be changed together.
    const ProbeResult fakeResult = result(99.5, "fake", std::nullopt, 7, 5);
    testing::TempDir dir_;
};

TEST_F(MediaProberOrderTest, TheExtensionChoosesWhichReaderGoesFirst) {
    const MediaProber prober(answeringFFprobe());
    struct Case {
        fs::path file;
        std::optional<ProbeResult> expected;
    };
    // Each expected value names the reader that must win. Movie.mp4 and Movie.bin hold the same
    // bytes, yet the first gives 2 seconds of h264 and the second the fake answer, so only the
    // extension decided.
    const std::vector<Case> cases{
        // The extension is compared lower-cased.
        {place("probe.mkv", "Movie.MKV"), result(2, "h264", "ac3", 320, 240)},
        {place("probe.avi", "Movie.Avi"), result(2, "mpeg4", "mp3", 176, 144)},
        {place("probe.mp4", "Movie.mp4"), result(2, "h264", "aac", 320, 240)},
        {place("probe.ts", "Movie.ts"), fakeResult},
        {place("probe.mp4", "Movie.bin"), fakeResult},
        {place("probe.mp4", "noextension"), fakeResult},
        // A Matroska file without a length falls to ffprobe.
        {place("noduration.mkv", "Live.mkv"), fakeResult},
        // Files their own readers cannot read.
        {garbage("broken.mp4"), fakeResult},
        {garbage("broken.avi"), fakeResult},
        {garbage("broken.webm"), fakeResult},
        // A Matroska file under an AVI name: the AVI demuxer refuses it, the fake answers first.
        {place("probe.mkv", "wrong.avi"), fakeResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        expectResult(prober.probe(c.file), c.expected);
    }
}

TEST_F(MediaProberOrderTest, FFprobeGetsExactlyItsArguments) {
    // The path is put between single quotes in the script, so the directory's name must not
    // contain one itself.
    const fs::path argsFile = dir_ / "args";
    // Writes one argument per line and then answers as usual, so the probe succeeds and the
    // arguments can be read back afterwards.
    const MediaProber prober(fakeFFprobe("recording", "printf '%s\\n' \"$@\" > '" + argsFile.string() +
                                                          "'\ncat <<'JSON'\n" + fakeAnswer + "\nJSON"));
    // Quotes and spaces would split or alter the name if the command went through a shell; it has
    // to arrive as a single argument.
    const fs::path file = place("probe.ts", "Name with 'quotes' and spaces.ts");
    // Getting the fake answer proves that the script ran to its end, and so that the argument file
    // has been written.
    expectResult(prober.probe(file), fakeResult);
    std::ifstream in(argsFile);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(in, line);) {
        arguments.push_back(line);
    }
    const std::vector<std::string> expected{"-v",           "quiet",         "-print_format", "json",
                                            "-show_format", "-show_streams", file.string()};
    EXPECT_EQ(arguments, expected);
}

// Whatever goes wrong with ffprobe, the next reader still answers, and nothing hangs.
TEST_F(MediaProberOrderTest, AFailingFFprobeHandsOverToTheMediaReader) {
    const fs::path ts = place("probe.ts", "show.ts");
    const fs::path broken = garbage("broken.mov");
    // Two of these print a perfectly good answer and must still be refused, one for its exit
    // status and one because it never ends. The exec makes sleep or yes replace the shell, so the
    // process the prober started is itself the one that hangs, not a child that would outlive it
    // and hold the pipe open.
    const std::vector<std::pair<std::string, std::string>> fakes{
        {"exitsNonZero", "cat <<'JSON'\n" + fakeAnswer + "\nJSON\nexit 1"},
        {"printsGarbage", "head -c 3000 /dev/urandom"},
        {"printsNothing", "exit 0"},
        {"printsEndlessly", "exec yes '{'"},
        {"hangs", "exec sleep 60"},
        {"hangsAfterAnswering", "cat <<'JSON'\n" + fakeAnswer + "\nJSON\nexec sleep 60"},
    };
    for (const auto& [name, body] : fakes) {
        SCOPED_TRACE(name);
        // The short limit keeps the hanging scripts cheap; left to themselves they would hold up
        // each probe for a minute.
        const MediaProber prober(fakeFFprobe(name, body), 500ms);
        const auto fromReader = prober.probe(ts);
        ASSERT_TRUE(fromReader.has_value());
        // The duration alone would tell as well, 2 against 99.5, but this names the cause: an
        // answer from a failed ffprobe was used.
        EXPECT_NE(fromReader->videoCodec, "fake");
        EXPECT_NEAR(fromReader->duration, 2, 0.15);
        // A platform-format file that the media reader cannot read has no reader left.
        EXPECT_FALSE(prober.probe(broken).has_value());
    }
    // A program that cannot be started counts like one that fails: the .ts still gets its answer
    // from the media reader.
    const MediaProber missing(dir_ / "no-such-ffprobe");
    EXPECT_TRUE(missing.probe(ts).has_value());
    EXPECT_FALSE(missing.probe(broken).has_value());
}

TEST_F(MediaProberOrderTest, NothingWhenNoReaderCanReadTheFile) {
    const MediaProber prober;
    for (const auto& name : {"broken.mp4", "broken.mkv", "broken.avi", "broken.ts"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(prober.probe(garbage(name)).has_value());
    }
    // An empty file, a missing one and a directory must give an empty result too, not an
    // exception, which would fail the test here.
    writeBytes(dir_ / "empty.m4a", {});
    EXPECT_FALSE(prober.probe(dir_ / "empty.m4a").has_value());
    EXPECT_FALSE(prober.probe(dir_ / "missing.mkv").has_value());
    EXPECT_FALSE(prober.probe(dir_.path()).has_value());
}

// A FIFO, a socket or a link to a device in a media file's place gives nothing, and at once, in
// every reader's order: no reader waits on it, ffprobe included, which would wait on a FIFO until
// its time limit.
TEST(MediaProberNonRegularTest, WhatIsNoRegularFileGivesNothingAtOnce) {
    using namespace std::chrono_literals;
    const testing::TempDir dir;
    // The real ffprobe is used because a script that never opens its argument could not show
    // whether a FIFO is waited on.
    const MediaProber prober(realFFprobe);
    // The extension decides which reader goes first, so each kind of entry is tried under four of
    // them.
    for (const std::string extension : {".mkv", ".avi", ".mp4", ".ts"}) {
        const testing::NonRegularFiles others(dir.path(), extension);
        // Without this check, a kind that could not be created would be left out of the loop and
        // the test would pass without having tried it.
        ASSERT_EQ(others.entries().size(), others.kinds);
        for (const auto& entry : others.entries()) {
            // Both start out holding a value, so the checks for nothing below pass only if the
            // probes really ran and assigned an empty result.
            std::optional<ProbeResult> probed{ProbeResult{}};
            std::optional<ProbeResult> fromFFprobe{ProbeResult{}};
            EXPECT_TRUE(others.returnsWithin(10s,
                                             [&] {
                                                 probed = prober.probe(entry.path);
                                                 // Called directly as well, since probe() might turn
                                                 // the entry away before ffprobe's turn and so say
                                                 // nothing about this method.
                                                 fromFFprobe = prober.probeWithFFprobe(entry.path);
                                             }))
                << entry.kind << " " << extension;
            EXPECT_FALSE(probed) << entry.kind << " " << extension;
            EXPECT_FALSE(fromFFprobe) << entry.kind << " " << extension;
        }
    }
}

// What libav says about a broken file goes to the log, once per file and with its name, never to
// the terminal; libav's messages are routed as the binary routes them at start.
TEST_F(MediaProberOrderTest, LibavComplaintsGoToTheLogOncePerFileNotToStderr) {
    installLibavLogRouting();
    auto library = logger(logCategory::library);
    std::ostringstream log;
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The logger outlives this test, so its level and a copy of its sinks are kept for putting
    // back.
    const auto level = library->level();
    const auto sinks = library->sinks();
    library->sinks() = {sink}; // the console sink would write the log's own lines to stderr
    // Lets debug lines through, so that a message logged at a low level is not missed by the
    // search below.
    library->set_level(spdlog::level::debug);
    writeBytes(dir_ / "empty.mp4", {});
    const fs::path files[] = {dir_ / "empty.mp4", garbage("corrupt.mkv")};
    const MediaProber prober;
    ::testing::internal::CaptureStderr();
    for (const auto& file : files) {
        EXPECT_FALSE(prober.probe(file).has_value());
    }
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    // Restored before the text is examined. The temporary sink refers to the local stream log,
    // which is gone when the test returns, so it must not stay in the logger. Only non-fatal
    // checks stand before this point, so a failed one does not skip it.
    library->sinks() = sinks;
    library->set_level(level);

    // These are words from libav's own complaints about an MP4 and a Matroska file; either on the
    // terminal would mean a message went round the log.
    EXPECT_EQ(terminal.find("moov atom"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("EBML"), std::string::npos) << terminal;
    const std::string text = log.str();
    for (const auto& file : files) {
        const std::string line = "libav while probing " + file.string() + ":";
        const auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        // If the line was not found at all, first + 1 wraps round to 0 and this search finds
        // nothing either, so only the check above fails and the report stays clear.
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "one line per file: " << text;
    }
    // The file's name alone is not enough: the reason libav gave has to be in the log as well.
    EXPECT_NE(text.find("moov atom not found"), std::string::npos) << text;
}

// Atomic because libav calls its callback on whichever thread is logging, here possibly the
// probe's worker.
std::atomic<int> ownCallbackLines{0};

// Has the signature av_log_set_callback asks for. It counts calls and leaves the message
// unformatted.
void countLibavLine(void*, int, const char*, va_list) {
    ++ownCallbackLines;
}

// libav's callback is set once, at start, by whoever runs the process: a probe on a worker thread,
// while streams may be logging through it, never replaces it.
TEST(MediaProberLibavCallbackTest, AProbeLeavesLibavsCallbackAsTheProcessSetIt) {
    testing::TempDir dir;
    std::ofstream(dir / "broken.mp4", std::ios::binary) << "not a film at all";
    av_log_set_callback(countLibavLine);
    // Joined at once, so the probe is over before the counter is read.
    std::thread([&] { EXPECT_FALSE(MediaProber().probe(dir / "broken.mp4").has_value()); }).join();
    // The probe may itself have logged through the callback, so the count is taken afterwards and
    // only the one line sent next is measured. Had the probe put in another callback, that line
    // would not be counted.
    const int before = ownCallbackLines.load();
    av_log(nullptr, AV_LOG_ERROR, "said after the probe\n");
    EXPECT_EQ(ownCallbackLines.load(), before + 1);
    // From here on libav has its own default callback, so a test that relies on the log routing
    // has to install it itself, as the one above does.
    av_log_set_callback(av_log_default_callback);
}

// Truncated copies of every clip: a result or nothing, never a crash or a hang.
TEST_F(MediaProberOrderTest, TruncatedFilesGiveAResultOrNothing) {
    const MediaProber prober;
    for (const auto& name : {"probe.mp4", "probe.mkv", "probe.avi", "probe.webm", "probe.mov"}) {
        const Bytes whole = readBytes(clip(name));
        // The cuts run from a single byte, through the first headers, to a file that lacks only
        // its last byte. The clip has to be at least 200 bytes long for the fixed sizes to be
        // valid.
        for (const std::size_t size :
             {std::size_t{1}, std::size_t{12}, std::size_t{200}, whole.size() / 3, whole.size() - 1}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
            const fs::path path =
                dir_ / ("cut-" + std::to_string(size) + fs::path(name).extension().string());
            writeBytes(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
            if (const auto probed = prober.probe(path)) {
                // A partial file may well give a result, but a length of zero or less, or NaN, is
                // no result and must have been turned into nothing.
                EXPECT_GT(probed->duration, 0);
            }
        }
    }
}

// --- AVI stream headers ----------------------------------------------------------------------------

// Copies of the AVI clip with stream header fields rewritten: the video "strh" (scale, rate,
// length), the video "strf" (biCompression) and the audio "strf" (wFormatTag).
class MediaProberAVITest : public ::testing::Test {
protected:
    void SetUp() override { bytes_ = readBytes(clip("probe.avi")); }

    // On a miss this records a failure and returns the size of the data. A later write at that
    // offset goes through at(), which throws, so nothing is written outside the buffer.
    std::size_t find(const std::string& text, std::size_t from = 0) const {
        const auto at = std::search(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.end(),
                                    text.begin(), text.end());
        EXPECT_NE(at, bytes_.end()) << text;
        return static_cast<std::size_t>(at - bytes_.begin());
    }
    // Where the "strh" payload of the stream of `type` begins: its fccType.
    std::size_t streamHeader(const std::string& type) const {
        // A chunk is a 4-byte id, a 4-byte size and then the payload, so the type stands 8 bytes
        // after the id and ends at 12. For "auds" the video's header is passed over first;
        // searching on from at + 4 steps past the id just seen, so the loop advances until it
        // matches or runs out of data.
        for (std::size_t at = find("strh");; at = find("strh", at + 4)) {
            if (at + 12 > bytes_.size()) {
                return bytes_.size();
            }
            if (std::equal(type.begin(), type.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + 8))) {
                return at + 8;
            }
        }
    }
    static void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
        // AVI stores numbers with the lowest byte first: 1001, or 0x3E9, is written as E9 03 00
        // 00.
        for (int i = 0; i < 4; ++i) {
            bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // Offsets of the fields, from the start of the stream header's fccType.
    static constexpr std::size_t scaleOffset = 20;
    static constexpr std::size_t rateOffset = 24;
    static constexpr std::size_t lengthOffset = 32;

    // A field without a value keeps what ffmpeg wrote, so each test changes only what it is about.
    std::optional<ProbeResult> probeWith(std::optional<std::uint32_t> scale,
                                         std::optional<std::uint32_t> rate,
                                         std::optional<std::uint32_t> frames, std::string fourCCText = "",
                                         std::optional<std::uint16_t> formatTag = std::nullopt) {
        // Patches go into a copy, so they do not add up over several calls in one test. They
        // overwrite bytes in place without changing the length, which is why offsets found in
        // bytes_ are right for the copy too.
        Bytes copy = bytes_;
        const std::size_t vids = streamHeader("vids");
        if (scale) {
            put32(copy, vids + scaleOffset, *scale);
        }
        if (rate) {
            put32(copy, vids + rateOffset, *rate);
        }
        if (frames) {
            put32(copy, vids + lengthOffset, *frames);
        }
        if (!fourCCText.empty()) {
            // The first "strf" after the video's "strh" belongs to the same stream. Past its 8
            // bytes of id and size lies a BITMAPINFOHEADER, whose biCompression is at offset 16.
            const std::size_t bitmap = find("strf", vids) + 8;
            // Always copies four bytes, so the text given must have at least four characters.
            std::memcpy(&copy.at(bitmap + 16), fourCCText.data(), 4);
        }
        if (formatTag) {
            const std::size_t wave = find("strf", streamHeader("auds")) + 8;
            // wFormatTag is the first field of the audio format, again with the low byte first:
            // 0x0161 becomes 61 01.
            copy.at(wave) = static_cast<std::uint8_t>(*formatTag);
            copy.at(wave + 1) = static_cast<std::uint8_t>(*formatTag >> 8);
        }
        const fs::path path = dir_ / ("patched-" + std::to_string(count_++) + ".avi");
        writeBytes(path, copy);
        // Asks the AVI reader directly, so that no other reader can step in and hide a refusal or
        // a wrong value.
        return MediaProber::probeAVI(path);
    }

    Bytes bytes_;
    testing::TempDir dir_;
    int count_ = 0;
};

TEST_F(MediaProberAVITest, DurationComesFromRateScaleAndFrameCount) {
    // Frames times scale over rate: 1000 * 1001 / 30000 is about 33.37 seconds. The clip itself
    // holds only 2 seconds, so the figure must come from the header alone.
    expectResult(probeWith(1001, 30000, 1000), result(1000.0 * 1001 / 30000, "mpeg4", "mp3", 176, 144), 1e-9);
    // No scale: 25 frames a second.
    expectResult(probeWith(0, 30000, 1000), result(40, "mpeg4", "mp3", 176, 144), 1e-9);
    // With a rate of zero there is nothing to divide by, and with no frames the length would be
    // zero; neither counts as a duration, so there is no result.
    expectResult(probeWith(1, 0, 1000), std::nullopt);
    expectResult(probeWith(1, 25, 0), std::nullopt);
}

TEST_F(MediaProberAVITest, CodecsComeFromTheFourCCAndTheFormatTag) {
    const struct {
        std::string fourCC;
        std::uint16_t formatTag;
        std::string video;
        std::string audio;
    } cases[] = {
        {"DIV3", 0x0161, "msmpeg4v3", "wave-0x0161"},
        {"H264", 0x2000, "h264", "ac3"},
        {"MJPG", 0x0001, "jpeg", "pcm"},
        {"Abcd", 0x00FF, "abcd", "aac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourCC);
        const auto probed = probeWith(std::nullopt, std::nullopt, std::nullopt, c.fourCC, c.formatTag);
        ASSERT_TRUE(probed.has_value());
        EXPECT_EQ(probed->videoCodec, c.video);
        EXPECT_EQ(probed->audioCodec, c.audio);
    }
}

} // namespace
} // namespace ondaro
