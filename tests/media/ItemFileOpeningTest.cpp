// Every reader of a media file, given what is no regular file in the file's place, says it cannot
// read it, and says so at once: a FIFO opened as a file is waits for a writer without end, and a
// device reads without end.

#include "core/media/AVIDemuxer.h"
#include "core/media/EBMLReader.h"
#include "core/media/MKVDemuxer.h"
#include "core/media/MediaReader.h"
#include "core/media/TSFileClock.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `read` refused the file: it threw, or answered none.
template <typename Read>
std::function<bool(const fs::path&)> refuses(Read read) {
    return [read](const fs::path& path) {
        try {
            return !read(path);
        } catch (const std::exception&) {
            return true;
        }
    };
}

// One second of H.264 in Matroska, which every reader below can read.
fs::path openingClip(std::string& error) {
    return testing::sharedClip(
        "opening.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p", &error);
}

TEST(ItemFileOpening, EveryReaderRefusesWhatIsNoRegularFileAtOnce) {
    const testing::TempDir dir;
    std::string error;
    const fs::path clip = openingClip(error);
    ASSERT_EQ(error, "");

    struct Reader {
        std::string name;
        std::function<bool(const fs::path&)> refused;
    };
    const std::vector<Reader> readers{
        {"EBMLReader", refuses([](const fs::path& path) { return EBMLReader(path).fileSize() > 0; })},
        {"MKVDemuxer", refuses([](const fs::path& path) { return !MKVDemuxer(path).tracks().empty(); })},
        {"AVIDemuxer", refuses([](const fs::path& path) { return AVIDemuxer(path).video().has_value(); })},
        {"AVIDemuxer::isOpenDML", refuses([](const fs::path& path) { return AVIDemuxer::isOpenDML(path); })},
        {"MediaAsset", refuses([](const fs::path& path) { return !MediaAsset(path).tracks().empty(); })},
        {"sharedMediaAsset",
         refuses([](const fs::path& path) { return !sharedMediaAsset(path)->tracks().empty(); })},
        {"readAttachedPicture",
         refuses([](const fs::path& path) { return readAttachedPicture(path, 1 << 20).has_value(); })},
        // An output opens its asset's file again: the file was read, and has been replaced since.
        {"MediaTrackOutput", refuses([&](const fs::path& path) {
             const fs::path item = dir / ("item-" + path.filename().string());
             fs::copy_file(clip, item, fs::copy_options::overwrite_existing);
             const MediaAsset asset(item);
             fs::remove(item);
             fs::create_symlink(path, item);
             MediaTrackOutput output(asset, 0,
                                     MediaTrackOutput::Settings{MediaTrackOutput::Kind::compressed});
             const bool read = output.copyNextSample().has_value();
             fs::remove(item);
             return read;
         })}};

    // The readers read the clip itself, so that a refusal below is the kind of file's doing.
    for (const Reader& reader : readers) {
        if (reader.name.starts_with("AVI") || reader.name == "readAttachedPicture") {
            continue; // a Matroska clip is no AVI, and it has no picture attached
        }
        EXPECT_FALSE(reader.refused(clip)) << reader.name;
    }

    const testing::NonRegularFiles others(dir.path(), ".mkv");
    ASSERT_EQ(others.entries().size(), others.kinds);
    for (const auto& entry : others.entries()) {
        for (const Reader& reader : readers) {
            bool refused = false;
            EXPECT_TRUE(others.returnsWithin(10s, [&] { refused = reader.refused(entry.path); }))
                << reader.name << " waited on a " << entry.kind;
            EXPECT_TRUE(refused) << reader.name << " read a " << entry.kind;
        }
    }
}

// A file on a share whose server went away is regular, and its reads never return. Every reader
// of a media file gives up on it at the read's deadline, naming the file and saying it did not
// answer, rather than wait for good; one that never throws says nothing.
TEST(ItemFileOpening, EveryReaderGivesUpOnAFileThatDoesNotAnswer) {
    const testing::TempDir dir;
    std::string error;
    const fs::path clip = openingClip(error);
    ASSERT_EQ(error, "");
    struct Reader {
        std::string name;
        std::function<void(const fs::path&)> read;
        bool throws = true;
    };
    std::optional<MediaAsset> described; // of the output's file, before it stopped answering
    const std::vector<Reader> readers{
        {"EBMLReader", [](const fs::path& path) { EBMLReader(path).readElementID(); }},
        {"MKVDemuxer", [](const fs::path& path) { MKVDemuxer demuxer(path); }},
        {"AVIDemuxer", [](const fs::path& path) { AVIDemuxer demuxer(path); }},
        {"AVIDemuxer::isOpenDML", [](const fs::path& path) { AVIDemuxer::isOpenDML(path); }},
        {"MediaAsset", [](const fs::path& path) { MediaAsset asset(path); }},
        {"sharedMediaAsset", [](const fs::path& path) { sharedMediaAsset(path); }},
        {"TSFileClock::brokenClockSeconds",
         [](const fs::path& path) { TSFileClock::brokenClockSeconds(path); }},
        {"MediaTrackOutput",
         [&](const fs::path&) {
             MediaTrackOutput output(*described, 0,
                                     MediaTrackOutput::Settings{MediaTrackOutput::Kind::compressed});
             output.copyNextSample();
         }},
        {"readAttachedPicture", [](const fs::path& path) { readAttachedPicture(path, 1 << 20); }, false},
    };
    for (const Reader& reader : readers) {
        fs::copy_file(clip, dir / ("stuck-" + reader.name + ".mkv"));
    }
    described.emplace(dir / "stuck-MediaTrackOutput.mkv");
    const auto files =
        testing::HangingFiles::install("stuck-", testing::HangingFiles::Where::reads, {1s, 100});
    for (const Reader& reader : readers) {
        const fs::path file = dir / ("stuck-" + reader.name + ".mkv");
        std::optional<std::string> failure;
        const auto start = std::chrono::steady_clock::now();
        try {
            reader.read(file);
        } catch (const ItemFileError& error) {
            failure = error.what();
            EXPECT_TRUE(error.noAnswer()) << reader.name << ": " << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << reader.name << " waited on the file";
        if (reader.throws) {
            ASSERT_TRUE(failure) << reader.name << " took the file for another kind";
            EXPECT_EQ(*failure, file.filename().string() + " did not answer within 1 s") << reader.name;
        } else {
            EXPECT_FALSE(failure) << reader.name;
        }
    }
    EXPECT_EQ(files->blockedEver(), readers.size()) << "one read a reader, stuck";
}

} // namespace
} // namespace ondaro
