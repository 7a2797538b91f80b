#pragma once

// What the tests of the file streamers (MP4 family, Matroska, MPEG-TS, AVI) share: clips made by
// ffmpeg once, a fixture with a directory for what they write, the whole output of a streamer,
// what ffprobe and ffmpeg read in a written stream, and a pacing clock the test moves.

#include "core/media/MPEGTS.h"
#include "core/stream/FileStreamerFrame.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

inline std::string quoted(const std::filesystem::path& path) {
    return std::string("'").append(path.string()).append("'");
}

// A clip of ffmpeg's arguments, made the first time a test asks for it.
inline std::filesystem::path madeClip(const std::string& name, const std::string& arguments) {
    std::string error;
    const auto path = sharedClip(name, arguments, &error);
    EXPECT_EQ(error, "");
    return path;
}

inline std::filesystem::path madeClip(const std::map<std::string, std::string>& recipes,
                                      const std::string& name) {
    return madeClip(name, recipes.at(name));
}

inline Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A streamer's options with pacing off.
template <typename Options>
Options unpaced() {
    Options options;
    options.paced = false;
    return options;
}

// The latest presentation time of any PES that starts in `chunk`, on the video and audio PIDs or
// on `pid` alone; 0 for none. Packets of a PCR alone (a tune's stitched clock) are passed over.
inline std::uint64_t latestPTS(std::span<const std::uint8_t> chunk, std::optional<std::uint16_t> pid = {}) {
    std::uint64_t latest = 0;
    for (const auto& [unitPID, list] : payloadUnits(parsePackets(chunk, true))) {
        if (pid ? unitPID != *pid : unitPID != mpegts::PID_VIDEO && unitPID != mpegts::PID_AUDIO) {
            continue;
        }
        for (const auto& pes : list) {
            if (pes.size() >= 14) {
                latest = std::max(latest, timestampValue(std::span(pes).subspan(9, 5)));
            }
        }
    }
    return latest;
}

// ffmpeg's complaints while decoding every stream of a file; empty for a clean one.
inline std::string decodeErrors(const std::filesystem::path& file) {
    return run("ffmpeg -nostdin -v error -i " + quoted(file) + " -map 0 -f null - 2>&1");
}

// How many packets ffprobe reads in the file's stream `stream` ("v:0", "a").
inline int countPackets(const std::filesystem::path& file, const std::string& stream) {
    return std::stoi(run("ffprobe -v error -select_streams " + stream +
                         " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + quoted(file)));
}

// What ffprobe reads in a written stream.
struct Probe {
    struct Packet {
        std::string type; // "video", "audio"
        std::int64_t pts = -1;
        std::int64_t dts = -1;
        bool key = false;
    };
    std::string streams; // codec_name, codec_type, sample_rate and channels of each, one a line
    std::vector<Packet> packets;
    std::string errors; // what ffprobe said while reading the packets

    // The presentation times of one type's packets, in stream order.
    std::vector<std::int64_t> times(const std::string& type) const {
        std::vector<std::int64_t> out;
        for (const Packet& p : packets) {
            if (p.type == type) {
                out.push_back(p.pts);
            }
        }
        return out;
    }
};

inline Probe probe(const std::filesystem::path& file) {
    Probe result;
    result.streams =
        run("ffprobe -v error -show_entries stream=codec_type,codec_name,channels,sample_rate -of "
            "compact=p=0 " +
            quoted(file) + " 2>&1");
    const std::filesystem::path errors = file.string() + ".errors";
    std::istringstream lines(
        run("ffprobe -v error -show_entries packet=codec_type,pts,dts,flags -of csv=p=0 " + quoted(file) +
            " 2>" + quoted(errors)));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream parts(line);
        Probe::Packet packet;
        std::string pts;
        std::string dts;
        std::string flags;
        std::getline(parts, packet.type, ',');
        std::getline(parts, pts, ',');
        std::getline(parts, dts, ',');
        std::getline(parts, flags, ',');
        packet.pts = pts.empty() || pts == "N/A" ? -1 : std::stoll(pts);
        packet.dts = dts.empty() || dts == "N/A" ? -1 : std::stoll(dts);
        packet.key = flags.find('K') != std::string::npos;
        result.packets.push_back(packet);
    }
    result.errors = readAll(errors);
    return result;
}

// The pacing clock is the test's: it runs with real time from an offset the test moves.
struct TestClock {
    using Clock = FileStreamerFrame::Clock;
    std::shared_ptr<std::atomic<std::int64_t>> offsetNs = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<Clock::time_point()> function() const {
        return [offset = offsetNs] { return Clock::now() + std::chrono::nanoseconds(offset->load()); };
    }
    Clock::time_point now() const { return function()(); }
    void move(std::chrono::duration<double> by) const {
        *offsetNs += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }
};

// A pacing clock that stands still until `released` first holds when it is read, and runs with
// real time from then on: what a streamer writes before that is ahead of it by all of its length,
// however long this machine takes to make it. Read on the streamer's reading thread only.
struct HeldClock {
    using Clock = FileStreamerFrame::Clock;
    struct State {
        const Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> runsSince;
        std::function<bool()> released;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::function<Clock::time_point()> function() const {
        return [state = state] {
            const auto now = Clock::now();
            if (!state->runsSince && state->released && state->released()) {
                state->runsSince = now;
            }
            return state->runsSince ? state->start + (now - *state->runsSince) : state->start;
        };
    }
    Clock::time_point now() const { return function()(); }
    void releaseWhen(std::function<bool()> released) const { state->released = std::move(released); }
};

// cancel() before the first chunk: nothing is opened, and nothing comes.
template <typename Streamer>
void expectCancelBeforeTheFirstChunkOpensNothing(Streamer& streamer) {
    streamer.cancel();
    EXPECT_FALSE(streamer.nextChunk());
    EXPECT_FALSE(streamer.isPrepared());
}

// Of an opened streamer paced by `clock`: with the clock an hour behind the stream's start, nothing
// is due, and the reading thread waits in its pacing (a second for every chunk, an hour for the
// item's end) until cancel() ends the wait at once.
template <typename Streamer>
void expectCancelEndsAPacingWait(Streamer& streamer, const TestClock& clock) {
    using namespace std::chrono_literals;
    clock.move(-1h);
    auto reader = std::async(std::launch::async, [&] {
        while (streamer.nextChunk()) {
        }
    });
    while (!streamer.isWaiting() && reader.wait_for(5ms) == std::future_status::timeout) {
    }
    // A wait's count goes up before it stops saying it waits.
    const bool waiting = streamer.isWaiting();
    EXPECT_TRUE(waiting || streamer.pacingWaits() > 0) << "the reader waits";
    const auto cancelled = std::chrono::steady_clock::now();
    streamer.cancel();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 900ms) << "not the rest of a one-second wait";
    EXPECT_FALSE(streamer.nextChunk());
}

// The same for a streamer of `file` paced by a clock of the test's, once it has given its first
// chunk.
template <typename Streamer>
void expectCancelEndsAPacingWait(const std::filesystem::path& file) {
    TestClock clock;
    typename Streamer::Options options;
    options.now = clock.function();
    Streamer streamer(file, 0, options);
    ASSERT_TRUE(streamer.nextChunk());
    expectCancelEndsAPacingWait(streamer, clock);
}

// A fixture with a directory of its own for the streams a test writes.
class FileStreamerTest : public ::testing::Test {
protected:
    std::filesystem::path save(std::span<const std::uint8_t> bytes, const std::string& name) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The whole item, every chunk handed to `each` first; an empty chunk ("nothing yet") is a fault.
    template <typename Streamer>
    static Chunk readAll(Streamer& streamer, const std::function<void(const Chunk&)>& each = nullptr) {
        Chunk stream;
        while (auto chunk = streamer.nextChunk()) {
            EXPECT_FALSE(chunk->empty());
            if (each) {
                each(*chunk);
            }
            stream.insert(stream.end(), chunk->begin(), chunk->end());
        }
        return stream;
    }

    TempDir dir;
};

} // namespace ondaro::testing
