#include "core/media/MPEGTS.h"
#include "core/stream/TSStreamer.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/SparseTransportStream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace ondaro {
namespace {

using namespace ondaro::testing;

const std::string clipArgs = "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset veryfast -g 25 "
                             "-pix_fmt yuv420p -c:a aac ";

class TSSparseFileTest : public FileStreamerTest {
protected:
    static constexpr std::uint64_t size = 256u << 20;
    static constexpr std::uint64_t spacing = 16u << 20;

    std::filesystem::path makeSparse() {
        const auto head = readBytes(madeClip("sparse-head.ts", clipArgs + "-f mpegts"));
        const auto tail = readBytes(madeClip("sparse-tail.ts", clipArgs + "-output_ts_offset 164 -f mpegts"));
        const auto path = dir / "sparse.ts";
        EXPECT_TRUE(writeSparseTransportStream(
            path, std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
            std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size()), size, spacing, 14, 10,
            2'500'000));
        return path;
    }
};

// Each start reads a bounded share of the file, however much of it is holes: the play from the
// start goes through it once, keeping its clock; a start into the holes finds no picture near its
// offset and fails as a source does; a start into the last recording plays it.
TEST_F(TSSparseFileTest, EachStartReadsABoundedShareAndKeepsItsClock) {
    const auto path = makeSparse();
    const std::uint64_t fileSize = std::filesystem::file_size(path);
    struct Case {
        double start;
        bool fails;
        std::uint64_t mostBytes;
    };
    for (const Case c :
         {Case{0, false, fileSize + fileSize / 8}, Case{60, true, 32u << 20}, Case{166, false, 32u << 20}}) {
        SCOPED_TRACE(c.start);
        auto files = HangingFiles::install("never-marked");
        TSStreamer streamer(path, c.start, unpaced<TSStreamer::Options>());
        Bytes stream;
        std::optional<TSStreamer::StreamerError::Kind> failure;
        // The most clock one chunk moves on: paced a chunk at a time, the output never waits much
        // longer than that for the next.
        std::int64_t mostTicks = 0;
        try {
            std::optional<std::int64_t> before;
            while (auto chunk = streamer.nextChunk()) {
                stream.insert(stream.end(), chunk->begin(), chunk->end());
                const auto pcrs = readClock(stream).pcrs;
                if (!pcrs.empty()) {
                    mostTicks = std::max(mostTicks, pcrs.back().value - before.value_or(pcrs.back().value));
                    before = pcrs.back().value;
                }
            }
        } catch (const TSStreamer::StreamerError& error) {
            failure = error.kind();
        }
        EXPECT_LE(files->callsOn("sparse.ts").bytes, c.mostBytes);
        if (c.fails) {
            EXPECT_EQ(failure, TSStreamer::StreamerError::Kind::noKeyFrame);
            continue;
        }
        ASSERT_EQ(failure, std::nullopt);
        // Both recordings' pictures, or the last one's, and the clock held across the holes.
        const auto save = dir / "out.ts";
        std::ofstream(save, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        EXPECT_EQ(countPackets(save, "v"), c.start == 0 ? 200 : 100);
        EXPECT_EQ(clockFaults(stream), "");
        EXPECT_LE(mostTicks, 67'500) << "one chunk moves the clock on by more than 0.75 s";
        if (c.start == 0) {
            // The holes play for as long as the file's clock says they last.
            EXPECT_NEAR(streamer.mediaSeconds(), 168, 2);
        }
    }
}

// The item files' calls, counting the bytes read, with something done once they pass a mark.
class MarkedReads final : public ItemFile::System {
public:
    MarkedReads(std::uint64_t mark, std::function<void()> atMark)
        : mark_(mark)
        , atMark_(std::move(atMark)) {}
    ssize_t pread(int fd, void* into, std::size_t count, off_t offset) override {
        const ssize_t got = ::pread(fd, into, count, offset);
        if (got > 0 && bytes_.fetch_add(static_cast<std::uint64_t>(got)) < mark_ && bytes_.load() >= mark_) {
            atMark_();
        }
        return got;
    }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    const std::uint64_t mark_;
    const std::function<void()> atMark_;
    std::atomic<std::uint64_t> bytes_{0};
};

// The engine's stop ends a search through the holes at once: the survey and the looks for a key
// frame of a start part-way, and the reads through a hole of a play from the start.
TEST_F(TSSparseFileTest, CancelEndsASearchAtOnce) {
    const auto path = makeSparse();
    struct Case {
        double start;
        std::uint64_t mark;
    };
    for (const Case c : {Case{0, 32u << 20}, Case{60, 3u << 20}, Case{60, 8u << 20}}) {
        SCOPED_TRACE(::testing::Message() << c.start << " s, at " << c.mark);
        TSStreamer streamer(path, c.start, unpaced<TSStreamer::Options>());
        const auto reads = std::make_shared<MarkedReads>(c.mark, [&] { streamer.cancel(); });
        ItemFile::useSystem(reads);
        try {
            while (streamer.nextChunk()) {
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        ItemFile::useSystem(nullptr);
        // The read that passed the mark is the last: a bounded one.
        EXPECT_LT(reads->bytes(), c.mark + (1u << 20));
    }
}

} // namespace
} // namespace ondaro
