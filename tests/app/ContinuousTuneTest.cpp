#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/media/MPEGTS.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// The items of one station, each with a picture size of its own so that a recording shows which
// one it carries: every container the native pipeline plays (MP4 with x264's B-pyramid, Matroska
// with FLAC audio, MPEG-TS passed through, AVI with MPEG-4 video and MP3), an item only ffmpeg
// plays (MPEG-2 video in Matroska), a file that is missing (slate fills its slot) and MP3 after
// AAC. Durations are not binary fractions.
struct Item {
    std::string file;
    std::string size;
    double seconds;
    std::string container;
    std::string videoCodec;
    std::string audioCodec;
    std::string args;
};
// In the station's order: an ordered station plays its items by title.
const std::vector<Item> items = {
    {"flac.mkv", "400x224", 6.5, "mkv", "h264", "flac", "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a flac"},
    {"missing.mp4", "1280x720", 2.2, "mp4", "h264", "aac", ""},
    {"mp3.mp4", "352x288", 4.5, "mp4", "h264", "mp3", "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a libmp3lame"},
    {"mpeg2.mkv", "320x240", 3.0, "mkv", "mpeg2video", "aac", "-c:v mpeg2video -c:a aac"},
    {"pyramid.mp4", "640x360", 4.021, "mp4", "h264", "aac", "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a aac"},
    {"transport.ts", "480x270", 4.005, "ts", "h264", "aac", "-c:v libx264 -g 30 -pix_fmt yuv420p -c:a aac"},
    {"xvid.avi", "512x288", 3.5, "avi", "mpeg4", "mp3", "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame"},
};
constexpr int captureSeconds = 34;

// What a client reads of a tune, packet by packet: the PCRs and where the discontinuity
// indicator stands.
struct TransportScan {
    std::vector<double> pcrSeconds;
    std::vector<std::uint16_t> flaggedPIDs; // of packets with the discontinuity indicator
    std::map<std::uint16_t, std::size_t> firstPacketOfPID;
    std::vector<std::size_t> flaggedPackets;
    std::size_t packets = 0;
};

TransportScan scan(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TransportScan result;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= bytes.size(); at += mpegts::TS_PACKET_SIZE) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        if (p[0] != mpegts::TS_SYNC_BYTE) {
            ADD_FAILURE() << "lost sync at byte " << at;
            break;
        }
        const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const std::size_t index = result.packets++;
        result.firstPacketOfPID.try_emplace(pid, index);
        if ((p[3] & 0x20) == 0 || p[4] == 0) {
            continue;
        }
        if (p[5] & mpegts::AF_DISCONTINUITY) {
            result.flaggedPIDs.push_back(pid);
            result.flaggedPackets.push_back(index);
        }
        if ((p[5] & mpegts::AF_PCR) && p[4] >= 7) {
            const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                       (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
            result.pcrSeconds.push_back(static_cast<double>(base) / 90000.0);
        }
    }
    return result;
}

// "video" or "audio" with each packet's decode time, in stream order.
std::map<std::string, std::vector<double>> decodeTimes(const std::filesystem::path& file) {
    std::map<std::string, std::vector<double>> result;
    std::istringstream lines(
        run("ffprobe -v error -show_entries packet=codec_type,dts_time -of csv=p=0 " + quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.substr(comma + 1).rfind("N/A", 0) == 0) {
            continue;
        }
        result[line.substr(0, comma)].push_back(std::stod(line.substr(comma + 1)));
    }
    return result;
}

// The picture sizes of the decoded frames in order, each run of one size once.
std::vector<std::string> sizeRuns(const std::filesystem::path& file) {
    std::vector<std::string> runs;
    std::istringstream lines(run("ffprobe -v error -select_streams v -show_entries frame=width,height -of "
                                 "csv=p=0:s=x " +
                                 quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == 'x') {
            line.pop_back();
        }
        if (!line.empty() && (runs.empty() || runs.back() != line)) {
            runs.push_back(line);
        }
    }
    return runs;
}

// The pids of the ffmpeg processes whose command line names `file`.
std::set<int> ffmpegReading(const std::string& file) {
    std::set<int> pids;
    // Processes come and go while /proc is read: an entry that vanishes must not throw.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = readAll(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.rfind("ffmpeg ", 0) == 0 || cmdline.find("/ffmpeg ") != std::string::npos) {
            if (cmdline.find(file) != std::string::npos) {
                pids.insert(std::stoi(name));
            }
        }
    }
    return pids;
}

// One station of the items above, tuned through the real binary by the clients that media
// servers and players are built on.
class ContinuousTune : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = std::make_unique<TempDir>();
        for (const Item& item : items) {
            if (item.args.empty()) {
                continue;
            }
            std::string error;
            const auto made =
                sharedClip(item.file,
                           "-f lavfi -i testsrc2=size=" + item.size +
                               ":rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " +
                               std::to_string(item.seconds) + " " + item.args,
                           &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / item.file);
            // The second station's own copy, so that the ffmpeg children of each tune can be told apart.
            std::filesystem::copy_file(made, media->path() / ("b-" + item.file));
        }
        // The missing file is there for the start-up scan, which keeps its row, and goes before
        // the tune (folders are not watched here): the engine meets a file it cannot open.
        for (const std::string prefix : {"", "b-"}) {
            std::filesystem::copy_file(media->path() / (prefix + items[4].file),
                                       media->path() / (prefix + items[1].file));
        }
    }
    static void TearDownTestSuite() { media.reset(); }

    void SetUp() override {
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        settings.watchFoldersEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(media->path()),
                                     media->path().string(), std::nullopt, false};
            insertRecord(db, folder);
            // Station 300 is recorded; 301, the same items from their own copies, is read by ffmpeg
            // and a player at the same time.
            for (const std::string prefix : {"", "b-"}) {
                StationRecord station;
                station.guideNumber = prefix.empty() ? "300" : "301";
                station.name = "Continuous " + station.guideNumber;
                // A little into the first item, so that the tune starts mid-item.
                station.anchorDate = currentDate() - Seconds(2);
                insertRecord(db, station);
                for (std::size_t i = 0; i < items.size(); ++i) {
                    MediaItemRecord item;
                    const auto file = media->path() / (prefix + items[i].file);
                    item.folderId = *folder.id;
                    item.relativePath = prefix + items[i].file;
                    matchFile(item, file);
                    item.title = items[i].file;
                    item.duration = items[i].seconds;
                    item.container = items[i].container;
                    item.videoCodec = items[i].videoCodec;
                    item.audioCodec = items[i].audioCodec;
                    item.probeStatus = "ok";
                    insertRecord(db, item);
                    StationItemRecord entry{std::nullopt, *station.id, *item.id,
                                            static_cast<std::int64_t>(i)};
                    insertRecord(db, entry);
                }
            }
        });
    }

    void launch() {
        app = std::make_unique<ChildProcess>(std::vector<std::string>{ONDARO_BINARY, "--headless",
                                                                      "--data-dir", data.string(), "--port",
                                                                      std::to_string(port)},
                                             (dir / "app.log").string());
        ASSERT_TRUE(app->started());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = httpRequest(port, "GET", "/discover.json", 2s);
                r && r->status == 200 && readAll(dir / "app.log").find("[SCAN]") != std::string::npos) {
                for (const std::string prefix : {"", "b-"}) {
                    std::filesystem::remove(media->path() / (prefix + items[1].file));
                }
                return;
            }
            ASSERT_FALSE(app->wait(0ms)) << "the application ended early:\n" << readAll(dir / "app.log");
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the tuner never answered";
    }

    std::string url(const std::string& channel) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/auto/v" + channel;
    }

    static inline std::unique_ptr<TempDir> media;
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    std::uint16_t port = freeTCPPort();
    std::unique_ptr<ChildProcess> app;
};

TEST_F(ContinuousTune, ATuneIsOneStreamOnOneClockAcrossEveryKindOfBoundary) {
    launch();
    const auto capture = dir / "capture.ts";
    const auto ffmpegLog = dir / "ffmpeg.txt";
    const auto mpvLog = dir / "mpv.txt";
    const std::string seconds = std::to_string(captureSeconds);
    // Three viewers at once, each with its own engine: a recording, ffmpeg decoding everything,
    // and a player.
    // Joined on every way out of the test, a failed check included.
    std::jthread clients([&] {
        run("curl -s --max-time " + seconds + " -o " + quoted(capture) + " " + url("300") +
            " & ffmpeg -nostdin -v error -i " + url("301") + " -t 29 -f null - >" + quoted(ffmpegLog) +
            " 2>&1 & mpv --no-config --no-terminal --vo=null --ao=null --log-file=" + quoted(mpvLog) +
            " "
            "--length=" +
            std::to_string(captureSeconds - 4) + " " + url("301") + " >/dev/null 2>&1; wait");
    });
    // ffmpeg children reading each item, over the time the clients read.
    std::map<std::string, std::set<int>> children;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(captureSeconds + 2);
    while (std::chrono::steady_clock::now() < until) {
        // The whole path: other tests may run ffmpeg on files of the same name meanwhile.
        for (const Item& item : items) {
            const auto now = ffmpegReading((media->path() / item.file).string());
            children[item.file].insert(now.begin(), now.end());
        }
        std::this_thread::sleep_for(100ms);
    }
    clients.join();

    // Every item once per cycle, in order, with the slate in the missing file's slot. An engine
    // that runs late (a loaded machine) moves on to where the timeline stands, which may skip
    // that short slot. A failed item is followed by at least 5 s of slate, which covers the
    // missing file's 2.2 s and most of the 4.5 s item after it: on a loaded machine the rest of
    // that item may be gone too. An item that plays whole is never skipped.
    const auto runs = sizeRuns(capture);
    ASSERT_GE(runs.size(), 5u) << ::testing::PrintToString(runs);
    const std::string slate = items[1].size;
    std::map<std::string, std::string> following;
    for (std::size_t i = 0; i < items.size(); ++i) {
        following[items[i].size] = items[(i + 1) % items.size()].size;
    }
    bool ranLate = false;
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        const std::string& expected = following[runs[i]];
        if (runs[i + 1] != expected) {
            const bool slateSkipped = expected == slate && runs[i + 1] == following[slate];
            const bool coveredBySlate = runs[i] == slate && runs[i + 1] == following[expected];
            EXPECT_TRUE(slateSkipped || coveredBySlate)
                << "run " << i << " of " << ::testing::PrintToString(runs);
            ranLate = true;
        }
    }
    // A slate cut short where the engine ran late ends its audio and video apart by up to its
    // encoder's delay, and the next item starts after the later of the two.
    const double largestGap = ranLate ? 1.0 : 0.5;
    EXPECT_GE(std::set<std::string>(runs.begin(), runs.end()).size(), items.size() - 1);

    // One clock: decode times and PCRs only rise, without a gap a player would stall on.
    for (const auto& [kind, times] : decodeTimes(capture)) {
        ASSERT_GT(times.size(), 100u) << kind;
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i], times[i - 1]) << kind << " packet " << i;
            EXPECT_LT(times[i] - times[i - 1], largestGap) << kind << " packet " << i;
        }
    }
    const auto transport = scan(capture);
    ASSERT_GT(transport.pcrSeconds.size(), 100u);
    for (std::size_t i = 1; i < transport.pcrSeconds.size(); ++i) {
        EXPECT_GT(transport.pcrSeconds[i], transport.pcrSeconds[i - 1]) << "PCR " << i;
        EXPECT_LT(transport.pcrSeconds[i] - transport.pcrSeconds[i - 1], largestGap) << "PCR " << i;
    }
    // The discontinuity indicator marks the start of the tune only: each PID's first packet.
    for (std::size_t i = 0; i < transport.flaggedPackets.size(); ++i) {
        EXPECT_EQ(transport.flaggedPackets[i], transport.firstPacketOfPID.at(transport.flaggedPIDs[i]))
            << "PID " << transport.flaggedPIDs[i];
    }

    // A remux keeps every second: nothing overlaps and nothing is stretched.
    const auto remux = dir / "remux.mp4";
    run("ffmpeg -nostdin -v error -i " + quoted(capture) + " -c copy -y " + quoted(remux));
    const double captured =
        std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(capture)));
    const double remuxed =
        std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(remux)));
    EXPECT_NEAR(remuxed, captured, 0.5);

    EXPECT_EQ(readAll(ffmpegLog), "") << "ffmpeg decodes the live tune without a complaint";

    // ffmpeg plays only what the native pipeline cannot: one child per MPEG-2 item crossed (the
    // last one may have started as the recording ended), none for any other item.
    const Item& ffmpegItem = items[3];
    const auto ffmpegRuns = static_cast<std::size_t>(std::count(runs.begin(), runs.end(), ffmpegItem.size));
    EXPECT_GE(children[ffmpegItem.file].size(), ffmpegRuns);
    EXPECT_LE(children[ffmpegItem.file].size(), ffmpegRuns + 1);
    for (const Item& item : items) {
        if (&item != &ffmpegItem) {
            EXPECT_EQ(children[item.file].size(), 0u) << item.file;
        }
    }

    const std::string player = readAll(mpvLog);
    EXPECT_THAT(player, HasSubstr("Video --vid=1")) << player;
    EXPECT_THAT(player, Not(HasSubstr("Invalid video timestamp"))) << player;
    if (!ranLate) {
        EXPECT_THAT(player, Not(HasSubstr("Invalid audio PTS"))) << player;
    }
    // A machine too loaded to make the stream in real time drains the player's buffer, and after
    // such a stall mpv may warn of desynchronisation for reasons of its own timing.
    if (player.find("Enter buffering") == std::string::npos) {
        EXPECT_THAT(player, Not(HasSubstr("Audio/Video desynchronisation"))) << player;
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

} // namespace
