/*
 * Tests the pacing arithmetic on made-up clock values first, then runs FFmpegChunkSource against
 * real ffmpeg and small shell scripts that imitate its failures. Media keeps clips and scripts in
 * one directory shared by the tests, and a clip is encoded when first asked for. A typical test
 * starts a source on such an executable, pulls chunks until nextChunk returns none or throws
 * StreamError, and compares the bytes or the error text. Afterwards it looks in /proc to see that
 * the child process was reaped.
 */
#include "core/stream/FFmpegChunkSource.h"

#include "core/stream/FFmpegLocator.h"
#include "core/stream/SlateStreamer.h"
#include "core/stream/StreamEngine.h"
#include "core/stream/TranscodeDecider.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace ondaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// ---- TSOutputPacer

constexpr double burst = 3.0;
// A PCR counts a 27 MHz clock.
constexpr std::uint64_t pcrPerSecond = 27'000'000;
// A 33-bit base counts 90 kHz ticks and the extension splits each into 300, so the value returns
// to zero after about 95,444 seconds, or 26.5 hours.
constexpr std::uint64_t pcrModulus = (std::uint64_t{1} << 33) * 300;

// Negative when t lies before origin, which is how packets inside the burst show up as already
// due.
double secondsFrom(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double>(t - origin).count();
}

// Due time is the first PCR's arrival plus the stream time since then, less the burst: second 0 is
// due at -3, second 3 at 0 and second 65 at 62. The PCRs start at 1,000 seconds to show that just
// their differences count.
TEST(TSOutputPacerTest, FirstSecondsGoAtOnceThenRealTime) {
    const auto t0 = Clock::now();
    TSOutputPacer pacer(1.0, burst);
    // Stream seconds since the first PCR -> due, in seconds since the first PCR was seen.
    const std::map<int, double> expected{{0, -3}, {1, -2}, {3, 0}, {5, 2}, {65, 62}};
    // The clock is fed second by second because the pacer adds up steps, and a large leap would be
    // taken for a jump that adds no time.
    for (int second = 0; second <= 65; ++second) {
        const auto pcr = 1'000 * pcrPerSecond + static_cast<std::uint64_t>(second) * pcrPerSecond;
        const auto due = secondsFrom(t0, pacer.dueTime(pcr, t0 + std::chrono::seconds(second)));
        if (const auto it = expected.find(second); it != expected.end()) {
            EXPECT_NEAR(due, it->second, 1e-6) << second;
        }
    }
}

// The end is held until it is a little inside the burst, so the engine never takes an item that
// ran the whole burst ahead for one that ended early.
TEST(TSOutputPacerTest, TheEndIsDueALittleInsideTheBurst) {
    const auto t0 = Clock::now();
    TSOutputPacer pacer(1.0, burst);
    // With no PCR seen there is no anchor to count from, so the result is empty.
    EXPECT_FALSE(pacer.endDueTime(0.5)) << "nothing to hold before the first PCR";
    for (int second = 0; second <= 10; ++second) {
        // All packets claim to arrive 50 ms after t0. The first sets the anchor, which is where
        // the 0.05 in the expected end comes from: 10 - 3 + 0.5 + 0.05 = 7.55 seconds.
        pacer.dueTime(static_cast<std::uint64_t>(second) * pcrPerSecond, t0 + std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pacer.endDueTime(0.5));
    EXPECT_NEAR(secondsFrom(t0, *pacer.endDueTime(0.5)), 10 - burst + 0.5 + 0.05, 1e-6);
}

TEST(TSOutputPacerTest, RateScalesTheStreamClock) {
    const auto t0 = Clock::now();
    // At rate 2 with no burst, 4 seconds of stream take 2 seconds. The second PCR arrives at 10
    // seconds, and that arrival must leave the schedule alone.
    TSOutputPacer pacer(2.0, 0);
    pacer.dueTime(0, t0);
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(4 * pcrPerSecond, t0 + 10s)), 2.0, 1e-6)
        << "the anchor is the first PCR's moment, not a later one";
}

TEST(TSOutputPacerTest, WrapsAndJumpsKeepTheScheduleContinuous) {
    const auto t0 = Clock::now();
    TSOutputPacer pacer(1.0, 0);
    // Starts one second before the wrap, so a PCR of one second is 2 seconds on, not a jump back
    // by a day.
    pacer.dueTime(pcrModulus - pcrPerSecond, t0);
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(pcrPerSecond, t0)), 2.0, 1e-6) << "across the 33-bit wrap";
    // The step back adds nothing but becomes the new reference, so the half second that follows
    // brings the schedule from 2.0 to 2.5.
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(0, t0)), 2.0, 1e-6) << "a backwards jump adds no time";
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(pcrPerSecond / 2, t0)), 2.5, 1e-6);
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(100 * pcrPerSecond, t0)), 2.5, 1e-6)
        << "a leap forward neither";
    // Counting resumes from the far side of the leap: 100 to 101 seconds adds one second to 2.5.
    EXPECT_NEAR(secondsFrom(t0, pacer.dueTime(101 * pcrPerSecond, t0)), 3.5, 1e-6);
}

// Builds one 188-byte transport packet that carries the given PCR. The base may use 33 bits and
// the extension 9; higher bits are lost or spill into neighbouring fields.
std::vector<std::uint8_t> packetWithPCR(std::uint64_t base, std::uint64_t extension) {
    std::vector<std::uint8_t> p(188, 0xff);
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x30; // adaptation field and payload
    // Seven bytes follow the length byte: one of flags and six of PCR. This is the shortest field
    // that can hold a PCR.
    p[4] = 7;
    p[5] = 0x10; // PCR flag
    p[6] = static_cast<std::uint8_t>(base >> 25);
    p[7] = static_cast<std::uint8_t>(base >> 17);
    p[8] = static_cast<std::uint8_t>(base >> 9);
    p[9] = static_cast<std::uint8_t>(base >> 1);
    // This byte is shared: the base's lowest bit on top, six reserved bits set to one, and the
    // extension's ninth bit at the bottom. An extension of 299, or 0x12B, puts its 1 here and 0x2B
    // in the next byte.
    p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7e | (extension >> 8));
    p[11] = static_cast<std::uint8_t>(extension);
    return p;
}

TEST(TSOutputPacerTest, ReadsPCRsOnlyFromWellFormedPackets) {
    // Close to the largest base, with the highest and the lowest bit set, so a bit dropped at
    // either end of the split changes the result. 299 is the largest extension.
    const std::uint64_t base = (std::uint64_t{1} << 33) - 5;
    EXPECT_EQ(TSOutputPacer::packetPCR(packetWithPCR(base, 299)), base * 300 + 299);
    EXPECT_EQ(TSOutputPacer::packetPCR(packetWithPCR(90'000, 0)), 90'000u * 300);

    // Takes a packet that does parse and breaks one thing in it, so a case can fail for its named
    // reason alone.
    const auto edited = [&](auto change) {
        auto p = packetWithPCR(90'000, 0);
        change(p);
        return p;
    };
    // The two length cases sit just outside the allowed range. Six bytes cannot hold the flags and
    // a PCR, and 184 would end at 4 + 1 + 184 = 189, one byte past the packet.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> without{
        {"payload only", edited([](auto& p) { p[3] = 0x10; })},
        {"no PCR flag", edited([](auto& p) { p[5] = 0x00; })},
        {"adaptation field too short", edited([](auto& p) { p[4] = 6; })},
        {"adaptation field beyond the packet", edited([](auto& p) { p[4] = 184; })},
        {"no sync byte", edited([](auto& p) { p[0] = 0x46; })},
        {"one byte short", edited([](auto& p) { p.pop_back(); })},
        {"empty", {}},
    };
    for (const auto& [name, packet] : without) {
        EXPECT_EQ(TSOutputPacer::packetPCR(packet), std::nullopt) << name;
    }
}

// ---- FFmpegChunkSource with real and fake executables

struct Tools {
    // Both paths are empty when either tool was not found.
    fs::path ffmpeg;
    fs::path ffprobe;
};

const Tools& tools() {
    // Resolved once and kept for the whole process. A missing ffprobe counts as a missing pair,
    // since the output checks need both.
    static const Tools found = [] {
        const auto resolved = FFmpegLocator::resolve(std::nullopt);
        if (!resolved || !resolved->ffprobe) {
            return Tools{};
        }
        return Tools{resolved->ffmpeg, *resolved->ffprobe};
    }();
    return found;
}

// Runs a command to its end; its output, or none when it failed.
std::optional<std::string> run(const Strings& argv, const fs::path& outputFile) {
    testing::ChildProcess child(argv, outputFile.string());
    // A start that fails, a timeout and a nonzero exit all end in the same empty result; output
    // that was written before the failure is dropped.
    if (!child.started() || child.wait(120s) != 0) {
        return std::nullopt;
    }
    std::ifstream in(outputFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Media made once per test process, on first use.
class Media {
public:
    static Media& shared() {
        static Media media;
        return media;
    }

    // The name is the recipe. A "long" prefix gives 10 seconds instead of 3, and the ending or the
    // "hevc" prefix picks the codecs, with .mkv and .avi tested first: "mpeg4.mkv" becomes 3
    // seconds of MPEG-4 and FLAC. A name used before returns the existing file.
    fs::path clip(const std::string& name) {
        // Held through the encoding too, so a second caller waits for the finished clip and does
        // not find a half-written one.
        std::lock_guard guard(lock);
        const auto path = dir / name;
        if (fs::exists(path)) {
            return path;
        }
        Strings argv{tools().ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y"};
        const auto add = [&](const Strings& more) { argv.insert(argv.end(), more.begin(), more.end()); };
        const std::string seconds = name.starts_with("long") ? "10" : "3";
        add({"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000", "-t", seconds});
        if (name.ends_with(".mkv")) {
            add({"-c:v", "mpeg4", "-c:a", "flac"});
        } else if (name.ends_with(".avi")) {
            // B-frames: AVI keeps no presentation times for the reordered pictures.
            add({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"});
        } else if (name.starts_with("hevc")) {
            add({"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt",
                 "yuv420p", "-c:a", "eac3"});
        } else {
            // The ultrafast preset turns B-frames off, so these pictures need no reordering,
            // unlike those of the AVI above.
            add({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        }
        add({path.string()});
        // The log stays beside the clip, and the case of a file that is not executable uses
        // h264.mp4.log for its purpose. A failed encoding is recorded as a test failure, but the
        // path is still returned.
        if (!run(argv, dir / (name + ".log"))) {
            ADD_FAILURE() << "could not make " << name;
        }
        return path;
    }

    fs::path script(const std::string& name, const std::string& body) {
        const auto path = dir / name;
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run. Using a name again replaces the earlier
        // script.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Makes a path and no file, which the missing executable and missing input cases depend on.
    fs::path file(const std::string& name) const { return dir / name; }

private:
    std::mutex lock;
    testing::TempDir dir;
};

// The argument list the stream engine builds for an item.
Strings itemArguments(const fs::path& media, double offset, const TranscodeDecider::Args& args) {
    return StreamEngine::itemArguments(media, offset, args, StreamEngine::initialBurst);
}

// The argument list of the engine's ffmpeg slate.
Strings slateArguments(double seconds) {
    return SlateStreamer::ffmpegArguments(seconds);
}

// Reads to the normal end. A StreamError passes through and takes the bytes collected so far with
// it, so a test that needs them after a failure keeps its own loop.
Chunk drain(FFmpegChunkSource& source) {
    Chunk all;
    while (auto chunk = source.nextChunk()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    return all;
}

// True once `pid` is neither running nor a zombie child of this process.
bool childGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // The command name stands in parentheses and may itself hold spaces or brackets, so parsing
    // starts after the last closing one. From "812 (my sh) Z 640 ..." the fields read are Z and
    // 640.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent != ::getpid(); // the number was reused by someone else's process
}

bool eventuallyGone(pid_t pid) {
    // Polls because a source may be destroyed before its child has gone; the deadline turns a
    // leaked process into a failure instead of a hang.
    const auto deadline = Clock::now() + 15s;
    while (!childGone(pid)) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class FFmpegChunkSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // paths without checking them again.
        ASSERT_FALSE(tools().ffmpeg.empty()) << "ffmpeg and ffprobe are needed (Debian package ffmpeg)";
    }

    // Format name and codec names of a transport stream, as ffprobe reads them.
    std::pair<std::string, Strings> probe(const Chunk& bytes, const std::string& name) {
        const auto path = Media::shared().file(name + ".ts");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const auto json = run({tools().ffprobe.string(), "-v", "error", "-show_entries",
                               "format=format_name:stream=codec_name", "-of", "json", path.string()},
                              Media::shared().file(name + ".json"));
        // An empty format and an empty codec list match none of the expected values, so a probe
        // that failed still fails the test.
        if (!json) {
            return {};
        }
        const auto parsed = nlohmann::json::parse(*json);
        Strings codecs;
        for (const auto& stream : parsed.at("streams")) {
            codecs.push_back(stream.at("codec_name").get<std::string>());
        }
        // Sorted so that the order of streams in the file does not matter to the comparison.
        std::sort(codecs.begin(), codecs.end());
        return {parsed.at("format").at("format_name").get<std::string>(), codecs};
    }
};

struct OutputCase {
    std::string name;
    std::string clip; // empty: the slate
    std::optional<std::string> video;
    std::optional<std::string> audio;
    double offset;
    bool pacedHere;
};

TEST_F(FFmpegChunkSourceTest, ItemsAndSlateComeOutAsTransportStreamsOfH264AndAAC) {
    const std::vector<OutputCase> cases{
        {"copied H.264 and AAC", "h264.mp4", "h264", "aac", 0, true},
        {"seek into H.264 and AAC", "h264.mp4", "h264", "aac", 1.5, true},
        {"MPEG-4 Part 2 and FLAC", "mpeg4.mkv", "mpeg4", "flac", 0, true},
        {"HEVC and E-AC-3", "hevc.mp4", "hevc", "eac3", 0.75, true},
        {"slate", "", std::nullopt, std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slate has no source codecs to decide on, so its arguments come from a duration
        // alone. Items get theirs from the same decision and builder code the engine uses, which
        // makes this a test of those arguments as well.
        const auto arguments = c.clip.empty()
                                   ? slateArguments(1.0)
                                   : itemArguments(Media::shared().clip(c.clip), c.offset,
                                                   TranscodeDecider::args(c.video, c.audio, false, 6));
        // The slate is also handed a picture through a descriptor; an item gets an empty one.
        FFmpegChunkSource source(tools().ffmpeg, arguments,
                                 c.clip.empty() ? SlateStreamer::pictureInput({}) : FileDescriptor());
        EXPECT_EQ(source.pacesOutput(), c.pacedHere);
        const auto bytes = drain(source);
        // Ten packets are more than a bare set of tables, and a remainder of zero shows that the
        // output ends on a packet boundary.
        ASSERT_GT(bytes.size(), 188u * 10);
        EXPECT_EQ(bytes.size() % 188, 0u);
        EXPECT_EQ(source.bytesProduced(), bytes.size());
        const auto [format, codecs] = probe(bytes, c.clip.empty() ? "slate" : c.clip);
        EXPECT_EQ(format, "mpegts");
        EXPECT_EQ(codecs, (Strings{"aac", "h264"}));
        EXPECT_TRUE(eventuallyGone(source.processID()));
    }
}

TEST_F(FFmpegChunkSourceTest, FailuresToStartOrToProduceAnythingAreErrors) {
    auto& media = Media::shared();
    // Both the exit status and the text on standard error have to reach the message.
    const auto exitsAtOnce = media.script("exits.sh", "echo 'no licence' >&2\nexit 3");
    // Closes standard output but stays alive, so the source sees the end of the output with no
    // exit status to go with it.
    const auto closesOutput = media.script("closes.sh", "exec sleep 30 >&-");
    const auto itemCopy = TranscodeDecider::args("h264", "aac", false, 0);
    struct ErrorCase {
        std::string name;
        fs::path executable;
        Strings arguments;
        std::string text; // a piece of the error's text
    };
    const std::vector<ErrorCase> cases{
        {"missing executable", media.file("no-such-ffmpeg"), {"-version"}, "No such file"},
        {"not executable", media.file("h264.mp4.log"), {}, "Permission denied"},
        {"exits at once", exitsAtOnce, {}, "exit status 3): no licence"},
        {"closes its output and lingers", closesOutput, {}, "closed its output"},
        {"missing input", tools().ffmpeg, itemArguments(media.file("missing.mp4"), 0, itemCopy),
         "No such file"},
        {"unknown encoder", tools().ffmpeg,
         itemArguments(media.clip("h264.mp4"), 0, {{"-c:v", "h264_videotoolbox"}, {"-c:a", "copy"}}),
         "exit status"},
    };
    // The log of this clip must exist, or the case that expects "Permission denied" would meet a
    // missing file instead.
    media.clip("h264.mp4");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction and reading share one try block, so an error may surface at either point
        // and still count.
        try {
            FFmpegChunkSource source(c.executable, c.arguments);
            const auto bytes = drain(source);
            ADD_FAILURE() << "ended normally with " << bytes.size() << " bytes";
        } catch (const StreamError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// A transport stream packet of `pid` whose payload starts with `payload` (stuffing after it).
Chunk packet(std::uint16_t pid, std::vector<std::uint8_t> payload, bool unitStart = true) {
    Chunk p(188, 0xFF);
    p[0] = 0x47;
    // The unit start flag shares this byte with the upper bits of the PID: 0x1000 gives 0x50
    // followed by 0x00. A PID must stay below 0x2000, or it would run into the flags.
    p[1] = static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid);
    p[3] = 0x10; // payload only
    // The copy has no bounds check; a payload may be at most 184 bytes long.
    std::copy(payload.begin(), payload.end(), p.begin() + 4);
    return p;
}

// What ffmpeg's muxer writes before the first PES, and PES starts of sound and of pictures.
Chunk tables() {
    // Three packets with the starts of a PAT, a PMT and an SDT. The leading zero of each payload
    // is the pointer field, and the table's id comes after it: 0x00, 0x02 and 0x42.
    Chunk bytes = packet(0x0000, {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01});
    const Chunk pmt = packet(0x1000, {0x00, 0x02, 0xB0, 0x17, 0x00, 0x01});
    const Chunk sdt = packet(0x0011, {0x00, 0x42, 0xF0, 0x25, 0x00, 0x01});
    bytes.insert(bytes.end(), pmt.begin(), pmt.end());
    bytes.insert(bytes.end(), sdt.begin(), sdt.end());
    return bytes;
}
// After the start code 00 00 01 the stream id tells the two apart: 0xC0 is sound and 0xE0 is
// pictures.
const std::vector<std::uint8_t> soundPES = {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0x05};
const std::vector<std::uint8_t> picturePES = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};

// An AVI of H.264 with B-frames once gave ffmpeg's muxer pictures without presentation times: it
// wrote its tables and stopped with an error, and the tables were taken for an item that played
// and ended early, with no word of why. Tables are no output, and an error before the first
// picture is a failure that names ffmpeg's last error line, whether paced here or not.
TEST_F(FFmpegChunkSourceTest, TablesAloneOrAnErrorBeforeTheFirstPictureAreFailures) {
    auto& media = Media::shared();
    const auto write = [&](const std::string& name, std::vector<Chunk> parts) {
        Chunk bytes;
        for (const Chunk& part : parts) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        std::ofstream(media.file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return media.file(name).string();
    };
    const auto tablesOnly = write("tables.ts", {tables()});
    // Sound and pictures both come to 5 packets, or 940 bytes: three of tables and two more. Here
    // the last one continues the sound and starts no new unit.
    const auto sound = write("sound.ts", {tables(), packet(0x0101, soundPES), packet(0x0101, {}, false)});
    const auto pictures =
        write("pictures.ts", {tables(), packet(0x0101, soundPES), packet(0x0100, picturePES)});
    // Two lines, so the test can tell whether the message quotes the last one; the text of the
    // first must not appear in it.
    const auto lines = "echo '[mpegts] first pts and dts value must be set' >&2\n"
                       "echo 'Error writing trailer of pipe:1: Invalid data found' >&2\n";
    const auto avi = media.clip("h264-b-frames.avi");
    struct Case {
        std::string name;
        fs::path executable;
        Strings arguments;
        std::optional<std::string> error; // none: the output comes out whole
        std::size_t bytes = 0;
    };
    // What came out before the end decides the outcome. Sound followed by a clean exit is a valid
    // item, but sound followed by an error is a failure. Once a picture has been written, the same
    // error still lets all 940 bytes through.
    const std::vector<Case> cases{
        {"tables, then the end", media.script("tables.sh", "cat " + tablesOnly), {}, "ended without output"},
        {"tables, then an error",
         media.script("tables-error.sh", "cat " + tablesOnly + "\n" + lines + "exit 1"),
         {},
         "ended without output (exit status 1): Error writing trailer of pipe:1: Invalid data found"},
        {"sound, then an error",
         media.script("sound-error.sh", "cat " + sound + "\n" + lines + "exit 1"),
         {},
         "ended before its first picture (exit status 1): Error writing trailer of pipe:1: Invalid data "
         "found"},
        {"sound alone, then the end", media.script("sound.sh", "cat " + sound), {}, std::nullopt, 5 * 188},
        {"pictures, then an error",
         media.script("pictures-error.sh", "cat " + pictures + "\n" + lines + "exit 1"),
         {},
         std::nullopt,
         5 * 188},
        {"ffmpeg copying reordered pictures it has no times for",
         tools().ffmpeg,
         {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", avi.string(), "-c:v", "copy", "-bsf:v",
          "h264_mp4toannexb", "-c:a", "copy", "-f", "mpegts", "pipe:1"},
         "Invalid data found when processing input"},
    };
    for (const auto& c : cases) {
        // The added options switch the source to pacing the output itself. The scripts ignore
        // their arguments, so their output is the same both times and just the way it is handed on
        // differs.
        for (const bool paced : {false, true}) {
            SCOPED_TRACE(c.name + (paced ? ", paced here" : ""));
            Strings arguments = c.arguments;
            if (paced) {
                arguments.insert(arguments.begin(), {"-readrate", "1.0", "-readrate_initial_burst", "3.0"});
            }
            FFmpegChunkSource source(c.executable, arguments);
            // Declared outside the try block so that it can still be checked after a throw: a
            // failed source must not have handed out a single byte.
            Chunk handed;
            try {
                while (auto chunk = source.nextChunk()) {
                    handed.insert(handed.end(), chunk->begin(), chunk->end());
                }
                EXPECT_FALSE(c.error) << "ended normally with " << handed.size() << " bytes";
                EXPECT_EQ(handed.size(), c.bytes);
            } catch (const StreamError& e) {
                ASSERT_TRUE(c.error) << e.what();
                const std::string text = e.what();
                EXPECT_NE(text.find(*c.error), std::string::npos) << text;
                EXPECT_EQ(text.find("first pts"), std::string::npos) << "only the last line: " << text;
                EXPECT_EQ(handed.size(), 0u) << "tables and sound are held back until a picture";
            }
        }
    }
}

TEST_F(FFmpegChunkSourceTest, EveryByteOfALargeOutputComesOutInOrder) {
    auto& media = Media::shared();
    // Far more than a pipe holds, so the child has to wait for the reader many times over.
    Chunk expected(10 * 1000 * 1000);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The pattern repeats after 65,536 bytes, so bytes lost, doubled or out of place within
        // that span break the comparison; byte 100 is 791,900 >> 8 = 3,093, cut to 21.
        expected[i] = static_cast<std::uint8_t>((i * 7919) >> 8);
    }
    const auto data = media.file("ten-megabytes.bin");
    std::ofstream(data, std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    FFmpegChunkSource source(media.script("cat.sh", "exec cat \"$1\""), {data.string()});
    EXPECT_FALSE(source.pacesOutput());
    EXPECT_EQ(drain(source), expected);
    // Asking again after the end gives the same answer and does not disturb the byte count.
    EXPECT_EQ(source.nextChunk(), std::nullopt);
    EXPECT_EQ(source.bytesProduced(), expected.size());
    EXPECT_TRUE(eventuallyGone(source.processID()));
}

TEST_F(FFmpegChunkSourceTest, AskedBurstOptionsAreTakenOutAndPacedHere) {
    auto& media = Media::shared();
    // Prints each argument it was started with on its own line, so the output shows exactly what
    // the source passed on.
    const auto echo = media.script("echo.sh", "printf '%s\\n' \"$@\"");
    const auto textOf = [](const Chunk& bytes) { return std::string(bytes.begin(), bytes.end()); };
    struct RewriteCase {
        Strings arguments;
        std::string expected;
        bool paced;
    };
    // Pacing moves here just when the rate and the burst are both given as input options with
    // readable numbers. They need not be neighbours: in the second case -ss stands between them
    // and is kept. With one of the two missing, the arguments go through unchanged.
    const std::vector<RewriteCase> cases{
        {{"-readrate", "1.0", "-readrate_initial_burst", "3.0", "-i", "in.mp4", "pipe:1"},
         "-i\nin.mp4\npipe:1\n",
         true},
        {{"-readrate_initial_burst", "2", "-ss", "4.000", "-readrate", "1.5", "-i", "x"},
         "-ss\n4.000\n-i\nx\n",
         true},
        {{"-re", "-i", "x"}, "-re\n-i\nx\n", false},
        {{"-readrate", "1.0", "-i", "x"}, "-readrate\n1.0\n-i\nx\n", false},
        // Only input options before the first "-i" are looked at; malformed values are left to ffmpeg.
        {{"-i", "-readrate", "-readrate_initial_burst", "3"},
         "-i\n-readrate\n-readrate_initial_burst\n3\n",
         false},
        {{"-readrate", "fast", "-readrate_initial_burst", "3", "-i", "x"},
         "-readrate\nfast\n-readrate_initial_burst\n3\n-i\nx\n",
         false},
    };
    for (const auto& c : cases) {
        FFmpegChunkSource source(echo, c.arguments);
        EXPECT_EQ(source.pacesOutput(), c.paced) << c.expected;
        EXPECT_EQ(textOf(drain(source)), c.expected);
    }
}

TEST_F(FFmpegChunkSourceTest, PacedItemArrivesInABurstThenAtAboutRealTime) {
    const auto clip = Media::shared().clip("long.mp4"); // 10 s
    const auto start = Clock::now();
    FFmpegChunkSource source(tools().ffmpeg,
                             itemArguments(clip, 0, TranscodeDecider::args("h264", "aac", false, 0)));
    ASSERT_TRUE(source.pacesOutput());
    // The first chunk is taken on its own to mark when the schedule started; the later wait is
    // measured from there, without ffmpeg's start-up time.
    auto first = source.nextChunk();
    ASSERT_TRUE(first && !first->empty());
    const auto firstAt = Clock::now();
    const auto bytes = drain(source);
    const auto endAt = Clock::now();
    ASSERT_GT(bytes.size(), 0u);
    // 10 s of stream less a 3 s burst: about 7 s; never much faster, and with slack for slow machines.
    const double elapsed = std::chrono::duration<double>(endAt - start).count();
    // Measured from before the start, so the lower limit shows the pacing and the upper one leaves
    // room for a slow start.
    EXPECT_GE(elapsed, 5.5);
    EXPECT_LE(elapsed, 40.0);
    // The end itself is held until it is half a second inside the burst (7.5 s after the first
    // PCR, less the last frame's own length): ending a whole burst ahead would look early.
    EXPECT_GE(std::chrono::duration<double>(endAt - firstAt).count(), 7.25);
}

TEST_F(FFmpegChunkSourceTest, CancelEndsAPendingReadAndReapsTheChild) {
    // A slate of 60 seconds is far from its end when it is cancelled, so the reader can come back
    // early just because of the cancel.
    FFmpegChunkSource source(tools().ffmpeg, slateArguments(60), SlateStreamer::pictureInput({}));
    ASSERT_TRUE(source.nextChunk());
    const pid_t pid = source.processID();
    // Reads on another thread, since cancel has to work while nextChunk is waiting there.
    auto reader = std::async(std::launch::async, [&] {
        while (auto chunk = source.nextChunk()) {
        }
        return true;
    });
    // Gives the reader time to use up what is ready and settle into a wait.
    std::this_thread::sleep_for(200ms);
    source.cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the pending read never came back";
    // A cancelled source ends like a finished one, with no chunk and no error.
    EXPECT_EQ(source.nextChunk(), std::nullopt);
    EXPECT_TRUE(eventuallyGone(pid));
    source.cancel(); // again, after the end: nothing happens
}

TEST_F(FFmpegChunkSourceTest, AChildIgnoringTerminateIsKilledAndReaped) {
    auto& media = Media::shared();
    // An ignored signal stays ignored across exec, so sleep does not react to TERM either and has
    // to be killed. The x is printed after the trap is set; once it has been read, the signal can
    // no longer arrive too early.
    const auto stubborn = media.script("stubborn.sh", "trap '' TERM\nprintf x\nexec sleep 60");
    // Two ways to the same end: an explicit cancel, repeated to show that it may be, and the
    // destructor alone.
    for (const bool cancelFirst : {true, false}) {
        pid_t pid = -1;
        {
            FFmpegChunkSource source(stubborn, {});
            EXPECT_EQ(source.nextChunk(), Chunk{'x'});
            // Kept outside the inner block because the source is gone by the time the process is
            // looked up.
            pid = source.processID();
            if (cancelFirst) {
                source.cancel();
                source.cancel();
                EXPECT_EQ(source.nextChunk(), std::nullopt);
            }
        } // destroyed without waiting for the child
        EXPECT_TRUE(eventuallyGone(pid)) << (cancelFirst ? "cancelled" : "only destroyed");
    }
}

// An ffmpeg stuck reading a file that does not answer wrote nothing, and the stream waited on it
// for good. Past the silence limit it is stopped, before its first byte or after some, and the
// source fails, so that slate plays in its place.
TEST_F(FFmpegChunkSourceTest, AnFFmpegThatWritesNothingPastItsLimitIsStoppedAndFails) {
    auto& media = Media::shared();
    for (const auto& [note, body] : std::vector<std::pair<std::string, std::string>>{
             {"silent from the start", "exec sleep 60"},
             {"silent after a byte", "printf x\nexec sleep 60"}}) {
        FFmpegChunkSource source(media.script("silent.sh", body), {});
        // Set before the first read so that it covers the wait for the first byte. The 500 ms
        // appear as "0.5 s" in the message.
        source.setSilenceLimit(500ms);
        const pid_t pid = source.processID();
        std::string failure;
        const auto start = Clock::now();
        try {
            while (source.nextChunk()) {
            }
        } catch (const StreamError& error) {
            failure = error.what();
        }
        // Well under the 60 seconds the script sleeps, so the limit must have ended the wait and
        // not the child's own exit.
        EXPECT_LT(Clock::now() - start, 10s) << note;
        EXPECT_NE(failure.find("ffmpeg wrote nothing for 0.5 s"), std::string::npos)
            << note << ": " << failure;
        EXPECT_TRUE(eventuallyGone(pid)) << note;
    }
}

// ffmpeg holds none of the descriptors this process opened without close-on-exec: a connection or
// port we closed would otherwise stay open until it exits.
TEST_F(FFmpegChunkSourceTest, FFmpegHoldsNoneOfOurDescriptors) {
    // Opened before the child starts and kept open while it runs. Their numbers go to the script
    // as arguments, and an output of just "end" means that it found none of them open.
    const testing::InheritableDescriptors ours;
    ASSERT_TRUE(ours.opened());
    FFmpegChunkSource source(Media::shared().script("descriptors.sh", testing::heldDescriptorsScript),
                             ours.numbers());
    const Chunk output = drain(source);
    EXPECT_EQ(std::string(output.begin(), output.end()), "end\n");
}

TEST_F(FFmpegChunkSourceTest, CancelAfterANaturalEndIsHarmless) {
    FFmpegChunkSource source(Media::shared().script("hello.sh", "printf hello"), {});
    // Output that is no transport stream is handed on as it comes; waiting for a first picture
    // would have turned these five bytes into an error.
    EXPECT_EQ(drain(source), (Chunk{'h', 'e', 'l', 'l', 'o'}));
    // Checked once and without polling: after a natural end the child must already be reaped when
    // nextChunk returns none. The cancels that follow then have no process left to act on.
    EXPECT_TRUE(childGone(source.processID())) << "reaped at the end of its output";
    source.cancel();
    source.cancel();
    EXPECT_EQ(source.nextChunk(), std::nullopt);
}

} // namespace
} // namespace ondaro
