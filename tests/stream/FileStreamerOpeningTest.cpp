#include "core/common/ItemFile.h"
#include "core/media/MediaReader.h"
#include "core/stream/AVIStreamer.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/TSStreamer.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The opening step of the file streamers (StreamChunkSource::open): what a stream makes ahead of
// its turn opens its file and reads its container's headers on the making's thread.

namespace ondaro {
namespace {

using namespace std::chrono_literals;
using testing::HangingFiles;

struct Kind {
    std::string clip;
    std::string recipe;
    std::function<std::unique_ptr<StreamChunkSource>(const std::filesystem::path&, double offset)> make;
    // How often the file is opened to play it: once, but for the MP4 family's description and
    // its pictures' and sound's readers, each a demuxer of its own.
    std::size_t openings = 1;
};

const std::string picture =
    "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4";

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"opening.mp4", picture + " -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac",
         [](const std::filesystem::path& path, double offset) {
             return std::make_unique<NativeItemStreamer>(path, offset, false, false);
         },
         3},
        {"opening.ts", picture + " -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts",
         [](const std::filesystem::path& path, double offset) {
             return std::make_unique<TSStreamer>(path, offset, testing::unpaced<TSStreamer::Options>());
         }},
        {"opening.mkv", picture + " -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac",
         [](const std::filesystem::path& path, double offset) {
             return std::make_unique<MKVStreamer>(path, offset, testing::unpaced<MKVStreamer::Options>());
         }},
        {"opening.avi", picture + " -c:v mpeg4 -q:v 5 -g 12 -vtag XVID -c:a libmp3lame -b:a 128k",
         [](const std::filesystem::path& path, double offset) {
             return std::make_unique<AVIStreamer>(path, offset, testing::unpaced<AVIStreamer::Options>());
         }},
    };
    return all;
}

// A copy of the kind's clip at `dir` / `name` and the clip's extension.
std::filesystem::path copyOf(const Kind& kind, const std::filesystem::path& dir, const std::string& name) {
    const auto clip = testing::madeClip(kind.clip, kind.recipe);
    const auto path = dir / (name + clip.extension().string());
    std::filesystem::copy_file(clip, path);
    return path;
}

// The first chunk with bytes in it.
bool firstChunk(StreamChunkSource& source) {
    for (int i = 0; i < 100; ++i) {
        const auto chunk = source.nextChunk();
        if (!chunk) {
            return false;
        }
        if (!chunk->empty()) {
            return true;
        }
    }
    return false;
}

// A source made ahead of its turn whose file does not answer fails as it is made, within the
// deadline, so that the stream knows it before the switch. So does an MP4 item whose description
// was read before (kept while its file is unchanged): its pictures' reader opens the file.
TEST(FileStreamerOpeningTest, AFileThatDoesNotAnswerFailsTheOpening) {
    struct Case {
        const Kind& kind;
        bool describedBefore = false;
    };
    std::vector<Case> cases;
    for (const Kind& kind : kinds()) {
        cases.push_back({kind});
    }
    cases.push_back({kinds().front(), true});
    for (const Case& c : cases) {
        const std::string note = c.kind.clip + (c.describedBefore ? ", described before" : "");
        const testing::TempDir dir;
        const auto stuck = copyOf(c.kind, dir.path(), "stuck");
        if (c.describedBefore) {
            ASSERT_FALSE(sharedMediaAsset(stuck)->tracks().empty()) << note;
        }
        const auto files = HangingFiles::install("stuck", HangingFiles::Where::reads, {1s, 8});
        const auto streamer = c.kind.make(stuck, 0);
        try {
            streamer->open();
            ADD_FAILURE() << note << ": opened";
        } catch (const ItemFileError& error) {
            EXPECT_TRUE(error.noAnswer()) << note << ": " << error.what();
        }
        EXPECT_EQ(files->blockedEver(), 1u) << note;
        streamer->cancel();
    }
}

// What the opening read is not read again at the first chunk: a streamer opened ahead opens its
// file as often as it must to play it, and costs it the reads and bytes of one opened at its
// first chunk, no more, from the start and part-way.
TEST(FileStreamerOpeningTest, AGoodFileOpenedAheadIsNotReadTwice) {
    for (const Kind& kind : kinds()) {
        for (const double offset : {0.0, 2.0}) {
            const std::string note = kind.clip + " at " + std::to_string(offset) + " s";
            const testing::TempDir dir;
            const auto ahead = copyOf(kind, dir.path(), "opened-ahead");
            const auto atTurn = copyOf(kind, dir.path(), "opened-at-its-turn");
            // Nothing hangs: the files' calls are counted.
            const auto files = HangingFiles::install("nothing hangs");

            const auto early = kind.make(ahead, offset);
            early->open();
            const auto opened = files->callsOn("opened-ahead");
            EXPECT_GE(opened.opens, 1u) << note << ": the opening opens the file";
            EXPECT_GT(opened.bytes, 0u) << note << ": and reads its headers";
            ASSERT_TRUE(firstChunk(*early)) << note;

            const auto late = kind.make(atTurn, offset);
            ASSERT_TRUE(firstChunk(*late)) << note;
            const auto calledAhead = files->callsOn("opened-ahead");
            const auto calledAtTurn = files->callsOn("opened-at-its-turn");
            EXPECT_EQ(calledAhead.opens, kind.openings) << note;
            EXPECT_EQ(calledAhead.opens, calledAtTurn.opens) << note;
            EXPECT_EQ(calledAhead.reads, calledAtTurn.reads) << note;
            EXPECT_EQ(calledAhead.bytes, calledAtTurn.bytes) << note;
            early->cancel();
            late->cancel();
        }
    }
}

} // namespace
} // namespace ondaro
