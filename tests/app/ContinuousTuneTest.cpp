#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/library/MediaIndexer.h"
#include "core/media/MPEGTS.h"
#include "core/stream/StreamEngine.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/SharedClip.h"
#include "tests/support/StillPictures.h"
#include "tests/support/TempDir.h"
#include "tests/support/TuneCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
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
// Whether the application runs at release speed, where a stream's lead over the wall clock is a
// measure of the stream rather than of the machine.
#ifdef ONDARO_RELEASE_SPEED
constexpr bool releaseSpeed = true;
#else
constexpr bool releaseSpeed = false;
#endif

// Of the recording, on the stream's own clock.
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
        if (const auto pcr = packetPCR(p)) {
            result.pcrSeconds.push_back(*pcr);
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

// The decoded pictures of each run of one picture size, in order: (size, pictures).
std::vector<std::pair<std::string, int>> sizeRunLengths(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, int>> runs;
    std::istringstream lines(run("ffprobe -v error -select_streams v -show_entries frame=width,height -of "
                                 "csv=p=0:s=x " +
                                 quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == 'x') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (runs.empty() || runs.back().first != line) {
            runs.emplace_back(line, 0);
        }
        ++runs.back().second;
    }
    return runs;
}

// The MD5 of a file's first decoded picture at or after `seconds` on its own clock.
std::string pictureMD5(const std::filesystem::path& file, double seconds) {
    return run("ffmpeg -nostdin -v error -copyts -i " + quoted(file) + " -map 0:v:0 -vf \"select='gte(t," +
               std::to_string(seconds - 0.0005) + ")'\" -frames:v 1 -f md5 - 2>&1");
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

    // Starts the application, behind `wrapper` when one is given (`withoutFFmpeg()`), and waits
    // for its first scan, after which the missing file goes.
    void launch(std::vector<std::string> wrapper = {}) {
        wrapper.insert(wrapper.end(), {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port",
                                       std::to_string(port)});
        app = std::make_unique<ChildProcess>(wrapper, (dir / "app.log").string());
        ASSERT_TRUE(app->started());
        // The start-up scan probes every item of the folder and makes its artwork, which a loaded
        // machine running sanitized builds may take minutes for.
        const auto deadline = std::chrono::steady_clock::now() + 180s;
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

    // Moves a station's timeline so that a tune now lands `offset` seconds into it; the anchor set.
    Date anchorAt(const std::string& station, double offset) {
        DatabaseManager manager(data / "db.sqlite");
        Date anchor;
        manager.dbQueue()->write([&](Connection& db) {
            anchor = currentDate() - Seconds(offset);
            db.execute("UPDATE station SET anchorDate = ? WHERE guideNumber = ?", anchor, station);
        });
        return anchor;
    }

    // A tune read on the stream's own clock, with where its station's timeline was anchored and
    // when the request went out.
    struct Tuned {
        TimedCapture capture;
        Date anchor;
        Date requested;
    };

    // Tunes `station` `offset` seconds into its timeline and reads `seconds` of the stream. The
    // tune looks the timeline up between the request and its first bytes, which a busy machine
    // may take longer for than a case's window: a case whose tune must land before `landBefore`
    // seconds (the end of the slot it opens in) is tuned again on a fresh anchor when its first
    // bytes came after that and its first pictures are not of `opensWith`'s size. Twelve tries
    // at most; the last is read whatever it shows.
    Tuned tuneAt(const std::string& station, double offset, double seconds,
                 double landBefore = std::numeric_limits<double>::infinity(),
                 const std::string& opensWith = {}) {
        constexpr int tries = 12;
        for (int attempt = 1;; ++attempt) {
            // Connected before the anchor moves, so that the request goes out right after it.
            TuneReader reader(port);
            Tuned tuned;
            tuned.anchor = anchorAt(station, offset);
            tuned.requested = currentDate();
            reader.request("/auto/v" + station);
            if (std::isfinite(landBefore) && attempt < tries) {
                reader.readUntil(std::min(seconds, 1.0), captureLimit(1.0));
                const auto first = reader.capture().firstBytes();
                const double sent = (tuned.requested - tuned.anchor).count();
                if (!first || sent + *first > landBefore) {
                    const auto start = dir / "tune-start.ts";
                    const auto& body = reader.capture().body;
                    std::ofstream(start, std::ios::binary)
                        .write(reinterpret_cast<const char*>(body.data()),
                               static_cast<std::streamsize>(body.size()));
                    const auto runs = sizeRuns(start);
                    if (runs.empty() || runs.front() != opensWith) {
                        std::cout << "tune " << attempt << " of " << station << " may have landed after "
                                  << landBefore << " s: it was sent " << sent
                                  << " s in, its first bytes came " << first.value_or(-1)
                                  << " s later; tuned again\n";
                        continue;
                    }
                }
            }
            reader.readUntil(seconds, captureLimit(seconds));
            tuned.capture = reader.take();
            return tuned;
        }
    }

    // A station of files of the media folder found by a scan, not probed yet: the start-up scan
    // probes them.
    void addUnprobedStation(Connection& db, const std::string& number,
                            const std::vector<std::string>& files) {
        StationRecord station;
        station.guideNumber = number;
        station.name = "Station " + number;
        station.anchorDate = currentDate();
        insertRecord(db, station);
        for (std::size_t i = 0; i < files.size(); ++i) {
            MediaItemRecord item;
            item.folderId = 1;
            item.relativePath = files[i];
            matchFile(item, media->path() / files[i]);
            item.title = files[i];
            item.container = std::filesystem::path(files[i]).extension().string().substr(1);
            insertRecord(db, item);
            StationItemRecord link{std::nullopt, *station.id, *item.id, static_cast<std::int64_t>(i)};
            insertRecord(db, link);
        }
    }

    // The listed lengths of `files`, once the library has probed every one.
    std::map<std::string, double> probedLengths(const std::vector<std::string>& files) {
        std::map<std::string, double> lengths;
        const auto deadline = std::chrono::steady_clock::now() + 240s;
        while (std::chrono::steady_clock::now() < deadline) {
            lengths.clear();
            DatabaseManager manager(data / "db.sqlite");
            manager.dbQueue()->read([&](Connection& db) {
                for (const auto& item : fetchRecords<MediaItemRecord>(db, "")) {
                    if (item.probeStatus == "ok" && item.duration &&
                        std::find(files.begin(), files.end(), item.relativePath) != files.end()) {
                        lengths[item.relativePath] = *item.duration;
                    }
                }
                return 0;
            });
            if (lengths.size() == files.size()) {
                return lengths;
            }
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "the items were not probed: " << ::testing::PrintToString(lengths);
        return lengths;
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
    // Three viewers at once, each with its own engine: a recording, ffmpeg decoding everything,
    // and a player. ffmpeg times the decoded pictures on the transport's clock: on the frame rate
    // it guesses (29.97 for these 30-fps items), a Matroska item's millisecond times could share a
    // tick now and then, and its null muxer would take that for times going backwards.
    // Joined on every way out of the test, a failed check included.
    std::atomic<bool> clientsDone = false;
    std::jthread clients([&] {
        std::jthread recording([&] {
            const auto body = captureTune(port, "/auto/v300", captureSeconds).body;
            std::ofstream(capture, std::ios::binary)
                .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        });
        run("ffmpeg -nostdin -v error -i " + url("301") + " -t 29 -enc_time_base:v -1 -f null - >" +
            quoted(ffmpegLog) +
            " 2>&1 & mpv --no-config --no-terminal --vo=null --ao=null --log-file=" + quoted(mpvLog) +
            " --length=" + std::to_string(captureSeconds - 4) + " " + url("301") + " >/dev/null 2>&1; wait");
        recording.join();
        clientsDone = true;
    });
    // ffmpeg children reading each item, over the time the clients read.
    std::map<std::string, std::set<int>> children;
    while (!clientsDone) {
        // The whole path: other tests may run ffmpeg on files of the same name meanwhile.
        for (const Item& item : items) {
            const auto now = ffmpegReading((media->path() / item.file).string());
            children[item.file].insert(now.begin(), now.end());
        }
        std::this_thread::sleep_for(100ms);
    }
    clients.join();

    // Every item once per cycle, in order, with the slate in the missing file's slot, to that
    // slot's end: it takes the size of the item before it, and shows as the rest of that item's
    // run; a tune that opens in that slot takes the size of the item after it. An engine that runs
    // late (a loaded machine) moves on to where the timeline stands, which may skip that short
    // slot, or the rest of the item after it. An item that plays whole is never skipped.
    const auto runs = sizeRuns(capture);
    ASSERT_GE(runs.size(), 5u) << ::testing::PrintToString(runs);
    std::vector<std::string> played;
    for (const Item& item : items) {
        if (!item.args.empty()) {
            played.push_back(item.size);
        }
    }
    const std::string beforeSlate = items[0].size;
    std::map<std::string, std::string> following;
    for (std::size_t i = 0; i < played.size(); ++i) {
        following[played[i]] = played[(i + 1) % played.size()];
    }
    bool ranLate = false;
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        const std::string& expected = following[runs[i]];
        if (runs[i + 1] != expected) {
            const bool coveredBySlate = runs[i] == beforeSlate && runs[i + 1] == following[expected];
            EXPECT_TRUE(coveredBySlate) << "run " << i << " of " << ::testing::PrintToString(runs);
            ranLate = true;
        }
    }
    // A slate cut short where the engine ran late ends its audio and video apart by up to its
    // encoder's delay, and the next item starts after the later of the two.
    const double largestGap = ranLate ? 1.0 : 0.5;
    EXPECT_GE(std::set<std::string>(runs.begin(), runs.end()).size(), played.size());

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

// ---- Tunes that land where an item's source must start earlier

// A station of 6-s items made with x264's defaults, whose only key frame is the first picture, of
// every kind of boundary the issue found broken: Matroska after MP4, MPEG-TS then AVI with MP3, a
// 29.97 fps item with 44.1 kHz sound, and a missing file that slate fills.
const std::vector<Item> keyFrameItems = {
    {"k1.mp4", "640x360", 6, "mp4", "h264", "aac", "-c:v libx264 -g 1000 -pix_fmt yuv420p -c:a aac"},
    {"k2.mkv", "480x270", 6, "mkv", "h264", "aac", "-c:v libx264 -g 1000 -pix_fmt yuv420p -c:a aac"},
    {"k3.ts", "400x224", 6, "ts", "h264", "aac", "-c:v libx264 -g 1000 -pix_fmt yuv420p -c:a aac"},
    {"k4.avi", "512x288", 6, "avi", "mpeg4", "mp3", "-c:v mpeg4 -vtag XVID -g 1000 -q:v 4 -c:a libmp3lame"},
    {"k5.mp4", "426x240", 6, "mp4", "h264", "aac", "-c:v libx264 -g 1000 -pix_fmt yuv420p -c:a aac"},
    {"k6.mp4", "1280x720", 6, "mp4", "h264", "aac", ""},
};

// Matroska items a tune lands in well past a key frame: key frames at 0, 10 and 20 s, and a minute
// of x264's defaults, whose last key frame is at 50 s. Each is followed on its station by an item
// of a picture size of its own.
const std::vector<Item> leadInItems = {
    {"lead-gop10.mkv", "448x252", 21, "mkv", "h264", "aac",
     "-c:v libx264 -preset veryfast -g 250 -x264-params scenecut=0 -pix_fmt yuv420p -c:a aac"},
    {"lead-minute.mkv", "384x216", 60, "mkv", "h264", "aac", "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
    {"lead-next.mp4", "288x160", 8, "mp4", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
};

// Each PID's PES timestamps in stream order, PCRs with the time their packet arrived, and the
// versions and contents of the PMT, read packet by packet.
struct TimedScan {
    std::map<std::uint16_t, std::vector<std::pair<double, double>>> pesTimes; // (pts, dts) in seconds
    std::vector<std::pair<double, double>> pcrs;                              // (pcr, arrival)
    std::set<std::pair<int, std::string>> pmts;                               // (version, content)
    std::set<std::pair<int, int>>
        audioFormats; // (sample rate, channels) of each audio PES's first ADTS header
};

// How far the stream ran ahead of the wall clock at the least (its PCRs against when their packets
// arrived), once it had most of its burst in; none where it never had.
std::optional<double> leastLeadOnceBuffered(const TimedScan& scan) {
    if (scan.pcrs.empty()) {
        return std::nullopt;
    }
    const auto [firstPCR, firstArrival] = scan.pcrs.front();
    std::optional<double> leastLead;
    for (const auto& [pcr, arrival] : scan.pcrs) {
        const double lead = (pcr - firstPCR) - (arrival - firstArrival);
        if (leastLead || lead >= 2.5) {
            leastLead = std::min(leastLead.value_or(lead), lead);
        }
    }
    return leastLead;
}

TimedScan scanTimed(const TimedCapture& capture) {
    TimedScan result;
    const auto stamp = [](const std::uint8_t* b) {
        return static_cast<double>((std::uint64_t{(b[0] >> 1) & 7u} << 30) | (std::uint64_t{b[1]} << 22) |
                                   (std::uint64_t{b[2]} >> 1 << 15) | (std::uint64_t{b[3]} << 7) |
                                   (b[4] >> 1u)) /
               90000.0;
    };
    std::size_t arrival = 0;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= capture.body.size();
         at += mpegts::TS_PACKET_SIZE) {
        const std::uint8_t* p = &capture.body[at];
        if (p[0] != mpegts::TS_SYNC_BYTE) {
            ADD_FAILURE() << "lost sync at byte " << at;
            break;
        }
        while (arrival + 1 < capture.arrivals.size() && capture.arrivals[arrival].second <= at) {
            ++arrival;
        }
        const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        std::size_t payload = 4;
        if (p[3] & 0x20) {
            if (const auto pcr = packetPCR(p)) {
                result.pcrs.emplace_back(*pcr, capture.arrivals[arrival].first);
            }
            payload = 5 + p[4];
        }
        if (!(p[1] & 0x40) || payload + 19 > mpegts::TS_PACKET_SIZE) {
            continue;
        }
        if (pid == mpegts::PID_PMT) {
            const std::uint8_t* section = p + payload + 1 + p[payload];
            const std::size_t length = ((section[1] & 0x0F) << 8) | section[2];
            if (section + 3 + length <= p + mpegts::TS_PACKET_SIZE && length > 12) {
                result.pmts.emplace((section[5] >> 1) & 0x1F,
                                    std::string(section + 8, section + 3 + length - 4));
            }
            continue;
        }
        const std::uint8_t* pes = p + payload;
        if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80)) {
            const double pts = stamp(pes + 9);
            const double dts = (pes[7] & 0x40) ? stamp(pes + 14) : pts;
            result.pesTimes[pid].emplace_back(pts, dts);
            const std::uint8_t* adts = pes + 9 + pes[8];
            if (pid == mpegts::PID_AUDIO && adts + 4 <= p + mpegts::TS_PACKET_SIZE && adts[0] == 0xFF &&
                (adts[1] & 0xF0) == 0xF0) {
                static constexpr std::array<int, 13> rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                              22050, 16000, 12000, 11025, 8000,  7350};
                const std::size_t index = (adts[2] >> 2) & 0x0F;
                const int channels = ((adts[2] & 0x01) << 2) | (adts[3] >> 6);
                result.audioFormats.emplace(index < rates.size() ? rates[index] : 0, channels);
            }
        }
    }
    return result;
}

class KeyFrameTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const Item& item : keyFrameItems) {
            if (item.args.empty()) {
                continue;
            }
            std::string error;
            const std::string sound = item.file == "k5.mp4" ? "sine=frequency=330:sample_rate=44100"
                                                            : "sine=frequency=440:sample_rate=48000";
            const std::string rate = item.file == "k5.mp4" ? "30000/1001" : "25";
            const auto made = sharedClip(item.file,
                                         "-f lavfi -i testsrc2=size=" + item.size + ":rate=" + rate +
                                             " -f lavfi -i " + sound + " -ac 2 -t 6 " + item.args,
                                         &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / item.file);
        }
        for (const Item& item : leadInItems) {
            std::string error;
            const auto made =
                sharedClip(item.file,
                           "-f lavfi -i testsrc2=size=" + item.size +
                               ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " +
                               std::to_string(item.seconds) + " " + item.args,
                           &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / item.file);
        }
        // Scanned, then gone before the tune: slate fills its slot.
        std::filesystem::copy_file(media->path() / keyFrameItems[0].file,
                                   media->path() / keyFrameItems[5].file);
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            StationRecord station;
            station.guideNumber = "302";
            station.name = "Key frames";
            station.anchorDate = currentDate();
            insertRecord(db, station);
            const auto addItem = [&](const Item& entry) {
                MediaItemRecord item;
                item.folderId = 1;
                item.relativePath = entry.file;
                matchFile(item, media->path() / entry.file);
                item.title = entry.file;
                item.duration = entry.seconds;
                item.container = entry.container;
                item.videoCodec = entry.videoCodec;
                item.audioCodec = entry.audioCodec;
                item.probeStatus = "ok";
                insertRecord(db, item);
                return *item.id;
            };
            const auto link = [&](std::int64_t stationID, std::int64_t itemID, std::int64_t position) {
                StationItemRecord entry{std::nullopt, stationID, itemID, position};
                insertRecord(db, entry);
            };
            for (std::size_t i = 0; i < keyFrameItems.size(); ++i) {
                link(*station.id, addItem(keyFrameItems[i]), static_cast<std::int64_t>(i));
            }
            // Stations 305 and 306: one Matroska item each, then the item after it.
            const std::int64_t next = addItem(leadInItems[2]);
            for (std::size_t i = 0; i < 2; ++i) {
                StationRecord lead;
                lead.guideNumber = std::to_string(305 + i);
                lead.name = "Lead-in " + lead.guideNumber;
                lead.anchorDate = currentDate();
                insertRecord(db, lead);
                link(*lead.id, addItem(leadInItems[i]), 0);
                link(*lead.id, next, 1);
            }
        });
    }
};

TEST_F(KeyFrameTune, EveryItemPlaysOnceOnOneClockWhateverTheOffsetIntoAnItemWithOneKeyFrame) {
    launch();
    std::filesystem::remove(media->path() / keyFrameItems[5].file);
    constexpr double captureSeconds = 31;
    // Just after the only key frame, well past it, and a tenth of a second before the item's end.
    // The first item plays from its key frame while what is left of its slot reaches back to it:
    // a tune in its first half. Later, the next item opens at once.
    for (const double offset : {0.3, 4.5, 5.9}) {
        SCOPED_TRACE("tuned " + std::to_string(offset) + " s into the first item");
        const double half = keyFrameItems[0].seconds / 2;
        const std::size_t opening = offset < half ? 0 : 1;
        const auto mpvLog = dir / ("mpv-" + std::to_string(offset) + ".txt");
        std::jthread player([&] {
            if (offset == 4.5) {
                run("mpv --no-config --no-terminal --vo=null --ao=null --log-file=" + quoted(mpvLog) +
                    " --length=26 " + url("302") + " >/dev/null 2>&1");
            }
        });
        const TimedCapture capture =
            tuneAt("302", offset, captureSeconds, opening == 0 ? half : keyFrameItems[0].seconds,
                   keyFrameItems[opening].size)
                .capture;
        player.join();
        ASSERT_GT(capture.body.size(), 100'000u);
        const auto file = dir / "key-frames.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));

        // Every item once, in order: the first from its key frame or not at all, the slate in the
        // gap at the size of the item before it (the rest of that item's run).
        std::vector<std::string> expected;
        for (std::size_t i = opening; expected.size() < 5; i = (i + 1) % keyFrameItems.size()) {
            if (!keyFrameItems[i].args.empty()) {
                expected.push_back(keyFrameItems[i].size);
            }
        }
        const auto runs = sizeRuns(file);
        ASSERT_GE(runs.size(), expected.size()) << ::testing::PrintToString(runs);
        EXPECT_EQ(std::vector<std::string>(runs.begin(), runs.begin() + 5), expected)
            << ::testing::PrintToString(runs);

        const TimedScan scan = scanTimed(capture);
        // One clock: on every PID, decode times only rise; pictures follow each other within a frame
        // of their own length, sound within one PES (ffmpeg's MPEG-TS packs eight AAC frames).
        for (const auto& [pid, times] : scan.pesTimes) {
            ASSERT_GT(times.size(), 100u) << "PID " << pid;
            std::vector<double> presented;
            double lastDecoded = 0;
            for (std::size_t i = 0; i < times.size(); ++i) {
                presented.push_back(times[i].first);
                lastDecoded = std::max(lastDecoded, times[i].second);
                if (i > 0) {
                    EXPECT_GT(times[i].second, times[i - 1].second) << "PID " << pid << " PES " << i;
                }
            }
            // The capture ends wherever its reads did: pictures shown after the last one decoded
            // may still lack those that decode after them, so the steps are read up to it.
            std::sort(presented.begin(), presented.end());
            presented.erase(std::upper_bound(presented.begin(), presented.end(), lastDecoded),
                            presented.end());
            const double largestStep = pid == mpegts::PID_VIDEO ? 0.085 : 0.2;
            // At a boundary the next item's first sound may overlap the last one's by up to a frame
            // less a sample (ClockStitcher): it still starts a sample of the tune's 48 kHz later.
            const double smallestStep = pid == mpegts::PID_VIDEO ? 0.001 : 1.0 / 48000;
            for (std::size_t i = 1; i < presented.size(); ++i) {
                EXPECT_LT(presented[i] - presented[i - 1], largestStep)
                    << "PID " << pid << " at " << presented[i];
                EXPECT_GT(presented[i] - presented[i - 1], smallestStep)
                    << "PID " << pid << " repeats " << presented[i];
            }
        }
        // One program: the PMT never changes version, nor content.
        EXPECT_EQ(scan.pmts.size(), 1u);
        // One sample rate and channel layout, the first item's: 48 kHz stereo in every ADTS header.
        EXPECT_EQ(scan.audioFormats, (std::set<std::pair<int, int>>{{48000, 2}}));
        // The lead over the wall clock is the start-up burst, and it does not grow.
        ASSERT_GT(scan.pcrs.size(), 100u);
        const auto [firstPCR, firstArrival] = scan.pcrs.front();
        double earlyLead = 0;
        double lateLead = 0;
        for (const auto& [pcr, arrival] : scan.pcrs) {
            const double lead = (pcr - firstPCR) - (arrival - firstArrival);
            double& kept = arrival - firstArrival < captureSeconds / 3 ? earlyLead : lateLead;
            kept = std::max(kept, lead);
        }
        EXPECT_LE(std::max(earlyLead, lateLead), 4.0);
        // A machine too busy to send the whole burst at once lets the stream make it up later, up
        // to the burst and no further; at release speed the burst is all there from the start.
        EXPECT_LT(lateLead, std::max(earlyLead, StreamEngine::initialBurst) + 0.5)
            << "the lead grew from " << earlyLead << " to " << lateLead;
        if (releaseSpeed) {
            EXPECT_LT(lateLead, earlyLead + 0.5) << "the lead grew from " << earlyLead << " to " << lateLead;
        }

        if (offset == 4.5) {
            const std::string player = readAll(mpvLog);
            EXPECT_THAT(player, HasSubstr("Video --vid=1")) << player;
            EXPECT_THAT(player, Not(HasSubstr("Invalid video timestamp"))) << player;
            EXPECT_THAT(player, Not(HasSubstr("Invalid audio PTS"))) << player;
            if (player.find("Enter buffering") == std::string::npos) {
                EXPECT_THAT(player, Not(HasSubstr("Audio/Video desynchronisation"))) << player;
            }
        }
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// A Matroska item tuned past a key frame plays from the last key frame at or before the offset,
// as every file streamer does: what a player sees first is that key frame's picture. It plays from
// there for what is left of its slot, so that the next item comes where the guide has it, with no
// bars padding the slot and no replay of the item; where what is left is only seconds, shorter
// than the way back to the key frame, the next item comes at once.
TEST_F(KeyFrameTune, AMatroskaItemTunedPastAKeyFrameLeadsInFromItAndEndsWithItsSlot) {
    ASSERT_NO_FATAL_FAILURE(launch());
    struct Case {
        std::string station;
        const Item& item;
        double offset;
        bool plays; // what is left of the item reaches back to its key frame
    };
    for (const Case& c : {Case{"305", leadInItems[0], 4.5, true}, Case{"306", leadInItems[1], 57.5, false}}) {
        SCOPED_TRACE(c.item.file + " tuned at " + std::to_string(c.offset) + " s");
        const auto source = media->path() / c.item.file;
        std::optional<double> keyFrame;
        std::istringstream lines(
            run("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of "
                "csv=p=0 " +
                quoted(source)));
        std::vector<double> times;
        double nextKeyFrame = c.item.seconds;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                continue;
            }
            const double time = std::stod(line);
            times.push_back(time);
            if (line.find(",K") != std::string::npos) {
                if (time <= c.offset) {
                    keyFrame = time;
                } else {
                    nextKeyFrame = std::min(nextKeyFrame, time);
                }
            }
        }
        ASSERT_TRUE(keyFrame);
        std::sort(times.begin(), times.end());

        // The item plays from that key frame while the tune lands before the next one, where what
        // is left of it reaches back to it; the next item comes at once while the tune lands in
        // the item's slot.
        const double landBefore =
            c.plays ? std::min(nextKeyFrame, (*keyFrame + c.item.seconds) / 2) : c.item.seconds;
        const std::string& opensWith = c.plays ? c.item.size : leadInItems[2].size;
        const double seconds = c.item.seconds - *keyFrame + 4;
        const Tuned tuned = tuneAt(c.station, c.offset, seconds, landBefore, opensWith);
        const TimedCapture& capture = tuned.capture;
        ASSERT_GT(capture.body.size(), 100'000u);
        const auto file = dir / ("lead-in-" + c.station + ".ts");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));

        const auto runs = sizeRunLengths(file);
        ASSERT_GE(runs.size(), 1u);
        if (!c.plays) {
            EXPECT_EQ(runs[0].first, leadInItems[2].size)
                << "the next item at once: " << ::testing::PrintToString(runs);
            continue;
        }
        ASSERT_GE(runs.size(), 2u) << ::testing::PrintToString(runs);
        EXPECT_EQ(runs[0].first, c.item.size) << ::testing::PrintToString(runs);
        EXPECT_EQ(runs[1].first, leadInItems[2].size)
            << "no bars after the item: " << ::testing::PrintToString(runs);
        // The pictures from the key frame that what was left of the slot holds, where the tune
        // landed: between the request and its first bytes.
        const double earliest = (tuned.requested - tuned.anchor).count();
        const double latest = earliest + capture.firstBytes().value_or(0);
        const auto pictures = [&](double landed) {
            const double end = *keyFrame + (c.item.seconds - landed);
            return static_cast<int>(std::count_if(times.begin(), times.end(), [&](double time) {
                return time >= *keyFrame - 0.0005 && time < end - 0.0005;
            }));
        };
        // Pictures that show before the cut but decode after it go with it: a few of x264's.
        EXPECT_GE(runs[0].second, pictures(latest) - 4)
            << "landed " << earliest << " to " << latest << " s in";
        EXPECT_LE(runs[0].second, pictures(earliest) + 1)
            << "landed " << earliest << " to " << latest << " s in";
        const std::string first = pictureMD5(file, 0);
        EXPECT_THAT(first, HasSubstr("MD5="));
        EXPECT_EQ(first, pictureMD5(source, *keyFrame)) << "the first picture is the key frame's";
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- Where a tune opens on an item that sets its format, plays through ffmpeg, or is gone

// Clips with a picture size each, and the stations that open on them (in the order of their
// titles, as the stations play them): an MPEG-TS item at 44.1 kHz before a 48 kHz AVI (XviD and
// MP3) and MP4, a VP9 item only ffmpeg plays, three items whose files are gone (two the library
// does not know of yet, one it marked missing) before an MP4, and an MP4 without sound.
struct OpeningClip {
    Item item;
    std::string sound; // lavfi
};
const std::vector<OpeningClip> openingClips = {
    {{"o1.ts", "416x234", 5, "ts", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=330:sample_rate=44100"},
    {{"o2.avi", "512x288", 5, "avi", "mpeg4", "mp3", "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame"},
     "sine=frequency=440:sample_rate=48000"},
    {{"o3.mp4", "640x360", 5, "mp4", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=550:sample_rate=48000"},
    {{"o0.webm", "480x270", 5, "webm", "vp9", "opus",
      "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 500k -c:a libopus"},
     "sine=frequency=660:sample_rate=48000"},
    // About 240 kbit/s: a read of 512 packets holds more than three seconds of it.
    {{"l1.ts", "320x180", 8, "ts", "h264", "aac",
      "-c:v libx264 -b:v 120k -maxrate 150k -bufsize 300k -g 25 -pix_fmt yuv420p -c:a aac -b:a 48k"},
     "sine=frequency=770:sample_rate=48000"},
    // Its file ends half a second before its slot does, as files end a little before the duration
    // their container gives (the last picture's and sound's length).
    {{"e1.ts", "384x216", 5, "ts", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -t 4.5"},
     "sine=frequency=880:sample_rate=48000"},
    {{"p1.ts", "448x252", 5, "ts", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=330:sample_rate=44100"},
    {{"p2.ts", "352x198", 5, "ts", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=990:sample_rate=48000"},
    {{"n0.mp4", "352x198", 5, "mp4", "h264", "", "-an -c:v libx264 -g 25 -pix_fmt yuv420p"},
     "sine=frequency=220:sample_rate=48000"},
};
const std::map<std::string, std::vector<std::string>> openingStations = {
    {"305", {"o1.ts", "o2.avi", "o3.mp4"}},
    {"306", {"o0.webm", "o3.mp4"}},
    {"307", {"g1.mp4", "g2.mp4", "g3.mp4", "o3.mp4"}},
    {"308", {"l1.ts"}},
    {"309", {"e1.ts", "l1.ts"}},
    {"310", {"o3.mp4", "p1.ts", "p2.ts"}},
    {"311", {"n0.mp4", "o3.mp4"}},
};
// g1 and g2 are there for the start-up scan and go before the tune; g3 is gone and marked so.
constexpr double goneSeconds = 3;

class OpeningTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const OpeningClip& clip : openingClips) {
            std::string error;
            const auto made = sharedClip(clip.item.file,
                                         "-f lavfi -i testsrc2=size=" + clip.item.size +
                                             ":rate=25 -f lavfi -i " + clip.sound + " -ac 2 -t " +
                                             std::to_string(clip.item.seconds) + " " + clip.item.args,
                                         &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / clip.item.file);
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        for (const std::string gone : {"g1.mp4", "g2.mp4"}) {
            std::filesystem::copy_file(media->path() / "o3.mp4", media->path() / gone,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            std::map<std::string, std::int64_t> ids;
            const auto addItem = [&](const Item& clip, std::optional<Date> missingSince) {
                MediaItemRecord item;
                item.folderId = 1;
                item.relativePath = clip.file;
                matchFile(item, media->path() / clip.file);
                item.title = clip.file;
                item.duration = clip.seconds;
                item.container = clip.container;
                item.videoCodec = clip.videoCodec;
                item.audioCodec = clip.audioCodec;
                item.probeStatus = "ok";
                // Probed by the current prober: the start-up heal would probe it again, and a gone
                // file's probe would take its item off the air.
                item.proberVersion = MediaIndexer::proberVersion;
                item.missingSince = missingSince;
                insertRecord(db, item);
                ids[clip.file] = *item.id;
            };
            for (const OpeningClip& clip : openingClips) {
                addItem(clip.item, std::nullopt);
            }
            for (const std::string gone : {"g1.mp4", "g2.mp4", "g3.mp4"}) {
                Item clip = openingClips[2].item;
                clip.file = gone;
                clip.seconds = goneSeconds;
                addItem(clip, gone == "g3.mp4" ? std::optional(currentDate() - Seconds(60)) : std::nullopt);
            }
            for (const auto& [number, files] : openingStations) {
                StationRecord station;
                station.guideNumber = number;
                station.name = "Opening " + number;
                station.anchorDate = currentDate();
                insertRecord(db, station);
                for (std::size_t i = 0; i < files.size(); ++i) {
                    StationItemRecord link{std::nullopt, *station.id, ids.at(files[i]),
                                           static_cast<std::int64_t>(i)};
                    insertRecord(db, link);
                }
            }
        });
    }

    // The application's ffmpeg: a script that exits at once, without a word.
    void chooseFFmpegThatExitsAtOnce() {
        const auto script = dir / "ffmpeg";
        std::ofstream(script) << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        const std::string path = script.string();
        settings.ffmpegBookmark = Bytes(path.begin(), path.end());
        store.save(settings);
    }
};

// Each decoded picture's time, by picture size, in the order they come.
std::vector<std::pair<std::string, double>> pictureTimes(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, double>> times;
    std::istringstream lines(run("ffprobe -v error -select_streams v -show_entries "
                                 "frame=best_effort_timestamp_time,width,height -of compact=p=0 " +
                                 quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '|');) {
            if (const auto equals = part.find('='); equals != std::string::npos) {
                fields[part.substr(0, equals)] = part.substr(equals + 1);
            }
        }
        const auto time = fields.find("best_effort_timestamp_time");
        if (time != fields.end() && time->second != "N/A" && fields.count("width")) {
            times.emplace_back(fields["width"] + "x" + fields["height"], std::stod(time->second));
        }
    }
    return times;
}

// For each PES with a decode time, in stream order: how far it lies ahead of the last PCR before
// it, in seconds. A player that gets a picture at its decode time has no time to decode it.
std::vector<double> decodeLeads(const std::vector<std::uint8_t>& body) {
    std::vector<double> leads;
    std::optional<double> pcr;
    const auto stamp = [](const std::uint8_t* b) {
        return static_cast<double>((std::uint64_t{(b[0] >> 1) & 7u} << 30) | (std::uint64_t{b[1]} << 22) |
                                   (std::uint64_t{b[2]} >> 1 << 15) | (std::uint64_t{b[3]} << 7) |
                                   (b[4] >> 1u)) /
               90000.0;
    };
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= body.size(); at += mpegts::TS_PACKET_SIZE) {
        const std::uint8_t* p = &body[at];
        std::size_t payload = 4;
        if (p[3] & 0x20) {
            if (const auto found = packetPCR(p)) {
                pcr = found;
            }
            payload = 5 + p[4];
        }
        if (!pcr || !(p[1] & 0x40) || payload + 19 > mpegts::TS_PACKET_SIZE) {
            continue;
        }
        const std::uint8_t* pes = p + payload;
        if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80)) {
            leads.push_back(stamp((pes[7] & 0x40) ? pes + 14 : pes + 9) - *pcr);
        }
    }
    return leads;
}

TEST_F(OpeningTune, EveryTuneOpensOnTheTimelineInOneFormatWithoutAStall) {
    enum class FFmpeg { found, none, exitsAtOnce };
    struct Case {
        std::string note;
        std::string station;
        double offset; // into the station's first item
        FFmpeg ffmpeg;
        int status;
        // The sound's rates and layouts across the whole tune; empty: not looked at.
        std::set<std::pair<int, int>> audio;
        // The picture size of an item that must start where the timeline has it, the first picture
        // of the tune that is not the slate's, and where its slot starts (seconds after the anchor).
        std::optional<std::pair<std::string, double>> onTime;
        // The stream never falls behind the wall clock by more than a frame.
        bool noStall;
        // Once its burst is in, the stream stays at least this far ahead of the wall clock.
        std::optional<double> keptLead = std::nullopt;
        // No picture of the slate.
        bool noSlate = false;
    };
    const double frame = 1.0 / 25;
    const std::vector<Case> cases = {
        {"MPEG-TS at 44.1 kHz opens the tune",
         "305",
         0.2,
         FFmpeg::found,
         200,
         {{44100, 2}},
         std::nullopt,
         false},
        {"MPEG-TS at 44.1 kHz opens the tune a second before its end",
         "305",
         4.0,
         FFmpeg::found,
         200,
         {{44100, 2}},
         std::nullopt,
         false},
        {"VP9 through ffmpeg opens the tune",
         "306",
         0.2,
         FFmpeg::found,
         200,
         {{48000, 2}},
         std::nullopt,
         false},
        {"files gone, with ffmpeg", "307", 0.2, FFmpeg::found, 200, {}, {{"640x360", 3 * goneSeconds}}, true},
        {"files gone, without ffmpeg",
         "307",
         0.2,
         FFmpeg::none,
         200,
         {},
         {{"640x360", 3 * goneSeconds}},
         true},
        {"an ffmpeg that exits at once", "306", 0.2, FFmpeg::exitsAtOnce, 503, {}, std::nullopt, false},
        {"a low-bit-rate MPEG-TS item keeps the lead, opening the tune and again after itself",
         "308",
         0.2,
         FFmpeg::found,
         200,
         {},
         std::nullopt,
         true,
         1.0},
        {"a tune in an MPEG-TS item's last 0.1 s, past its file's end, goes on to the next without slate",
         "309",
         4.9,
         FFmpeg::found,
         200,
         {},
         {{"320x180", 5}},
         false,
         std::nullopt,
         true},
        {"MPEG-TS items of two rates without ffmpeg keep the tune's one",
         "310",
         0.2,
         FFmpeg::none,
         200,
         {{48000, 2}},
         std::nullopt,
         false},
        // The tune's sound starts in the default format: silence, until the next item's.
        {"an MP4 without sound opens the tune",
         "311",
         0.2,
         FFmpeg::found,
         200,
         {{48000, 2}},
         std::nullopt,
         false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.note);
        if (c.ffmpeg == FFmpeg::none && !canHideFFmpeg()) {
            continue; // needs a mount namespace (root) to hide ffmpeg from the application
        }
        // An application of its own for each case, on a library of its own.
        app.reset();
        data = dir / ("Ondaro-" + std::to_string(index));
        port = freeTCPPort();
        SetUp();
        if (c.ffmpeg == FFmpeg::exitsAtOnce) {
            chooseFFmpegThatExitsAtOnce();
        }
        launch(c.ffmpeg == FFmpeg::none ? withoutFFmpeg() : std::vector<std::string>{});
        for (const std::string gone : {"g1.mp4", "g2.mp4"}) {
            std::filesystem::remove(media->path() / gone);
        }
        if (c.status != 200) {
            anchorAt(c.station, c.offset);
            const auto answer = httpRequest(port, "GET", "/auto/v" + c.station, 30s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.status);
            EXPECT_EQ(answer->headers.count("x-hdhomerun-error") ? answer->headers.at("x-hdhomerun-error")
                                                                 : "",
                      "806 Tune Failed");
            EXPECT_TRUE(answer->body.empty()) << answer->body.size() << " bytes";
            continue;
        }
        // A case that reads the first item's sound needs the tune to land where that item plays:
        // while what is left of its slot reaches back to the key frame before the offset (the
        // clips have one every second).
        double landBefore = std::numeric_limits<double>::infinity();
        std::string opensWith;
        for (const OpeningClip& clip : openingClips) {
            if (!c.audio.empty() && clip.item.file == openingStations.at(c.station).front()) {
                landBefore = (std::floor(c.offset) + clip.item.seconds) / 2;
                opensWith = clip.item.size;
            }
        }
        const Tuned tuned = tuneAt(c.station, c.offset, 14, landBefore, opensWith);
        const TimedCapture& capture = tuned.capture;
        const Date anchor = tuned.anchor;
        const Date requested = tuned.requested;
        ASSERT_GT(capture.body.size(), 100'000u);
        const auto file = dir / ("opening-" + c.station + ".ts");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));
        const TimedScan scan = scanTimed(capture);

        if (!c.audio.empty()) {
            EXPECT_EQ(scan.audioFormats, c.audio) << "one rate and layout, the first item's";
        }
        EXPECT_EQ(scan.pmts.size(), 1u) << "one program table, whatever opens the tune";
        // Every decode time lies ahead of the PCR that comes before it, from the first on.
        const auto leads = decodeLeads(capture.body);
        ASSERT_FALSE(leads.empty());
        EXPECT_GE(leads.front(), 0.05) << "the first decode time";
        EXPECT_GE(*std::min_element(leads.begin(), leads.end()), 0.0);
        ASSERT_GT(scan.pcrs.size(), 100u);
        if (c.noStall && releaseSpeed) {
            // The tune's burst gives the player a buffer of most of three seconds, which failures
            // do not wear down, and once it has it the stream never falls behind the wall clock: a
            // player never waits. (Before it, a slate's start-up on a loaded machine may.) Real
            // time by nature: a sanitized build makes the slates more slowly than that.
            const auto leastLead = leastLeadOnceBuffered(scan);
            EXPECT_TRUE(leastLead) << "the stream never ran its burst ahead of the wall clock";
            EXPECT_GE(leastLead.value_or(0), c.keptLead.value_or(-frame));
        }
        if (releaseSpeed) {
            // From the first byte, however long the first source took to start (ffmpeg's slate
            // of a gone file used to add its start-up), never more ahead than the burst.
            const auto [firstPCR, firstArrival] = scan.pcrs.front();
            double mostLead = 0;
            for (const auto& [pcr, arrival] : scan.pcrs) {
                mostLead = std::max(mostLead, (pcr - firstPCR) - (arrival - firstArrival));
            }
            EXPECT_LE(mostLead, StreamEngine::initialBurst + 0.25);
        }
        // A slate takes the size of the items around it: its bars tell it apart.
        const auto bars = c.noSlate || c.onTime ? barsPictures(file) : std::vector<bool>{};
        if (c.noSlate) {
            EXPECT_EQ(std::count(bars.begin(), bars.end(), true), 0);
        }
        if (c.onTime) {
            // The stream's first picture is where the tune looked the timeline up: between the
            // request and its first bytes.
            const double earliest = (requested - anchor).count();
            const double latest = earliest + capture.arrivals.front().first;
            const auto pictures = pictureTimes(file);
            ASSERT_FALSE(pictures.empty());
            ASSERT_EQ(bars.size(), pictures.size());
            const auto first = std::find(bars.begin(), bars.end(), false) - bars.begin();
            ASSERT_LT(first, static_cast<std::ptrdiff_t>(pictures.size()))
                << "the item after the gone ones never came";
            EXPECT_EQ(pictures[first].first, c.onTime->first) << "the first picture that is not the slate's";
            const double at = pictures[first].second - pictures.front().second;
            // Slates last whole frames, and ffmpeg's whole tenths of a second.
            const double slack = 0.1;
            EXPECT_GE(at, c.onTime->second - latest - slack);
            EXPECT_LE(at, c.onTime->second - earliest + slack);
        }
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- Where a tune opens part-way into an item whose pictures ffmpeg encodes anew

// A soundless HEVC MPEG-TS item in a station of H.264 (in the order of their titles): ffmpeg
// encodes its pictures anew. They are red, with a key frame every two seconds; one decoded without
// the pictures it refers to is grey.
const std::vector<Item> reencodedItems = {
    {"r1.ts", "320x180", 8, "ts", "hevc", "",
     "-f lavfi -i color=c=red:size=320x180:rate=25 -t 8 -c:v libx265 -x265-params "
     "log-level=error:keyint=50:min-keyint=50:scenecut=0 -pix_fmt yuv420p -f mpegts"},
    {"r2.mp4", "640x360", 4, "mp4", "h264", "aac",
     "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 4 "
     "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
};

class ReencodedTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const Item& item : reencodedItems) {
            std::string error;
            const auto made = sharedClip(item.file, item.args, &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / item.file);
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            StationRecord station;
            station.guideNumber = "312";
            station.name = "Encoded anew";
            station.anchorDate = currentDate();
            insertRecord(db, station);
            std::int64_t position = 0;
            for (const Item& clip : reencodedItems) {
                MediaItemRecord item;
                item.folderId = 1;
                item.relativePath = clip.file;
                matchFile(item, media->path() / clip.file);
                item.title = clip.file;
                item.duration = clip.seconds;
                item.container = clip.container;
                item.videoCodec = clip.videoCodec;
                item.audioCodec = clip.audioCodec;
                item.probeStatus = "ok";
                item.proberVersion = MediaIndexer::proberVersion;
                insertRecord(db, item);
                StationItemRecord link{std::nullopt, *station.id, *item.id, position++};
                insertRecord(db, link);
            }
        });
    }
};

// Each decoded picture's size and average V (of Y'CbCr), in order.
std::vector<std::pair<std::string, int>> pictureColours(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, int>> pictures;
    for (const auto& [size, time] : pictureTimes(file)) {
        pictures.emplace_back(size, -1);
    }
    // Each picture shrunk to one pixel: Y, U and V.
    std::istringstream values(run("ffmpeg -nostdin -v error -i " + quoted(file) +
                                  " -map 0:v:0 -fps_mode passthrough -vf scale=1:1:flags=area,format=yuv444p "
                                  "-f rawvideo - | od -An -tu1 -v -w3"));
    for (auto& [size, v] : pictures) {
        int y = 0;
        int u = 0;
        if (!(values >> y >> u >> v)) {
            ADD_FAILURE() << "fewer pictures decoded than probed";
            break;
        }
    }
    return pictures;
}

// ffmpeg used to seek such an item to the offset, which in a file without an index lands on any
// picture: every picture up to the next key frame came out grey. A tune part-way in opens on the
// key frame before the offset and plays what is left of the slot; one with moments left, whose
// key frame lies further back, goes straight to the next item.
TEST_F(ReencodedTune, ATunePartWayIntoAnItemFFmpegEncodesAnewOpensOnAWholePicture) {
    launch();
    struct Case {
        double offset;
        std::string opensWith; // the first picture's size
    };
    for (const Case& c : {Case{5.3, "320x180"}, Case{7.5, "640x360"}}) {
        SCOPED_TRACE("tuned " + std::to_string(c.offset) + " s in");
        // Landing anywhere before the item's end shows it: from 4 s, the pictures before the next
        // key frame; from 7 s, the next item at once.
        const TimedCapture capture = tuneAt("312", c.offset, 4, 8, c.opensWith).capture;
        ASSERT_GT(capture.body.size(), 10'000u);
        const auto file = dir / "encoded-anew.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));
        const auto pictures = pictureColours(file);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.front().first, c.opensWith);
        std::vector<std::size_t> broken;
        for (std::size_t i = 0; i < pictures.size() && pictures[i].first == reencodedItems[0].size; ++i) {
            if (pictures[i].second <= 200) { // red: V is 240, grey: 128
                broken.push_back(i);
            }
        }
        EXPECT_THAT(broken, ::testing::IsEmpty()) << "pictures that are not whole";
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- One sound for the whole tune

// Two stations of 5-s items whose sound the tune must make one: the first keeps AAC, with an MP4
// and a Matroska item whose sound ends two seconds before their pictures, a 44.1 kHz MPEG-TS item
// and a 44.1 kHz item that only ffmpeg plays (its sound copied); the second keeps MP3, with
// 44.1 kHz MP3 in an AVI and a Matroska item after a 48 kHz one.
struct FormatItem {
    std::string station;
    Item item;
    std::string sound; // lavfi
};
const std::vector<FormatItem> formatItems = {
    {"303",
     {"f1.mp4", "640x360", 5, "mp4", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=440:sample_rate=48000:duration=3"},
    {"303",
     {"f2.mkv", "480x270", 5, "mkv", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=550:sample_rate=48000:duration=3"},
    {"303",
     {"f3.ts", "400x224", 5, "ts", "h264", "aac", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "sine=frequency=330:sample_rate=44100"},
    {"303",
     {"f4.mkv", "320x240", 5, "mkv", "mpeg2video", "aac", "-c:v mpeg2video -c:a aac"},
     "sine=frequency=660:sample_rate=44100"},
    {"304",
     {"m1.mp4", "640x360", 5, "mp4", "h264", "mp3", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a libmp3lame"},
     "sine=frequency=440:sample_rate=48000"},
    {"304",
     {"m2.avi", "512x288", 5, "avi", "mpeg4", "mp3", "-c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame"},
     "sine=frequency=330:sample_rate=44100"},
    {"304",
     {"m3.mkv", "480x270", 5, "mkv", "h264", "mp3", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a libmp3lame"},
     "sine=frequency=550:sample_rate=44100"},
};

class FormatTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const FormatItem& entry : formatItems) {
            std::string error;
            const auto made =
                sharedClip(entry.item.file,
                           "-f lavfi -i testsrc2=size=" + entry.item.size + ":rate=25 -f lavfi -i " +
                               entry.sound + " -ac 2 -t 5 " + entry.item.args,
                           &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / entry.item.file);
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            for (const std::string number : {"303", "304"}) {
                StationRecord station;
                station.guideNumber = number;
                station.name = "Format " + number;
                // A little into the first item.
                station.anchorDate = currentDate() - Seconds(0.3);
                insertRecord(db, station);
                std::int64_t position = 0;
                for (const FormatItem& entry : formatItems) {
                    if (entry.station != number) {
                        continue;
                    }
                    MediaItemRecord item;
                    item.folderId = 1;
                    item.relativePath = entry.item.file;
                    matchFile(item, media->path() / entry.item.file);
                    item.title = entry.item.file;
                    item.duration = entry.item.seconds;
                    item.container = entry.item.container;
                    item.videoCodec = entry.item.videoCodec;
                    item.audioCodec = entry.item.audioCodec;
                    item.probeStatus = "ok";
                    insertRecord(db, item);
                    StationItemRecord link{std::nullopt, *station.id, *item.id, position++};
                    insertRecord(db, link);
                }
            }
        });
    }
};

TEST_F(FormatTune, EveryItemsSoundReachesItsPicturesEndInTheTunesOneFormat) {
    launch();
    struct Case {
        std::string station;
        std::string codec;
    };
    for (const Case& c : std::vector<Case>{{"303", "aac"}, {"304", "mp3"}}) {
        SCOPED_TRACE("station " + c.station);
        // The tune lands a little into the station's first item, which sets the tune's format.
        const auto first = std::find_if(formatItems.begin(), formatItems.end(),
                                        [&](const FormatItem& entry) { return entry.station == c.station; });
        // A player reads the same station over three boundaries while the capture runs.
        anchorAt(c.station, 0.3);
        const auto readerLog = dir / ("ffmpeg-" + c.station + ".txt");
        std::jthread reader([&] {
            run("ffmpeg -nostdin -v warning -i " + url(c.station) + " -t 16 -f null - >" + quoted(readerLog) +
                " 2>&1");
        });
        TimedCapture capture = tuneAt(c.station, 0.3, 18, first->item.seconds, first->item.size).capture;
        reader.join();
        capture.body.resize(capture.body.size() / mpegts::TS_PACKET_SIZE * mpegts::TS_PACKET_SIZE);
        ASSERT_GT(capture.body.size(), 100'000u);
        const auto file = dir / ("format-" + c.station + ".ts");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));

        // The sound runs on one clock without holes, in one sample rate, across every item.
        const auto frames = audioFrames(capture.body);
        ASSERT_GT(frames.size(), 300u);
        // At a boundary, the next item's sound follows within two frames of the last one's end.
        EXPECT_EQ(audioFaults(frames, 2 * 1152 * 90000 / 48000), "");
        EXPECT_EQ(sampleRates(frames), std::set<int>{48000});
        const auto pictures = pictureSpan(capture.body);
        ASSERT_TRUE(pictures);
        EXPECT_GT(frames.back().start + frames.back().duration, pictures->last - 1.0 * 90000)
            << "the sound goes on as long as the pictures";
        EXPECT_THAT(run("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " +
                        quoted(file)),
                    HasSubstr(c.codec));

        // A player reads the live stream across the boundaries without a word about its clock.
        const std::string log = readAll(readerLog);
        for (const char* complaint : {"DTS", "PTS", "timestamp", "changed", "corrupt", "Invalid"}) {
            EXPECT_THAT(log, Not(HasSubstr(complaint))) << log;
        }
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- Boundaries between every kind of item

// A station of one item of each kind whose boundaries must join within a frame, in this order:
// Matroska HEVC, MPEG-TS with 44.1 kHz sound (converted by ffmpeg, its pictures copied, after a
// 48 kHz item), XviD with MP3 in AVI, an MP4 at 29.97 fps with mono 44.1 kHz sound, a file on a
// drive that is not there (slate fills its slot), VP9 in WebM (only ffmpeg plays it), x264's
// defaults (B-pyramid), MPEG-TS at 44.1 kHz again, an MP4 without B-frames whose AAC starts with
// its priming frame before the pictures, and an MP4 without sound (ffmpeg plays it).
struct BoundaryItem {
    Item item;
    std::string rate;
    std::string sound; // lavfi
};
const std::vector<BoundaryItem> boundaryItems = {
    {{"j1.mkv", "512x288", 4, "mkv", "hevc", "aac",
      "-ac 2 -c:v libx265 -x265-params log-level=error -g 25 -pix_fmt yuv420p -c:a aac"},
     "25",
     "sine=frequency=440:sample_rate=48000"},
    {{"j2.ts", "400x224", 4, "ts", "h264", "aac", "-ac 2 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "25",
     "sine=frequency=330:sample_rate=44100"},
    // ffmpeg writes an empty chunk for the second picture's slot.
    {{"j3.avi", "352x288", 4, "avi", "mpeg4", "mp3", "-ac 2 -c:v mpeg4 -vtag XVID -q:v 4 -c:a libmp3lame"},
     "25",
     "sine=frequency=550:sample_rate=48000"},
    {{"j4.mp4", "426x240", 4, "mp4", "h264", "aac", "-ac 1 -c:v libx264 -g 30 -pix_fmt yuv420p -c:a aac"},
     "30000/1001",
     "sine=frequency=660:sample_rate=44100"},
    {{"j5.mp4", "1280x720", 2, "mp4", "h264", "aac", ""}, "", ""},
    {{"j6.webm", "368x208", 4, "webm", "vp9", "opus",
      "-ac 2 -c:v libvpx-vp9 -deadline realtime -b:v 500k -c:a libopus"},
     "25",
     "sine=frequency=770:sample_rate=48000"},
    {{"j7.mp4", "480x270", 4, "mp4", "h264", "aac", "-ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac"},
     "25",
     "sine=frequency=880:sample_rate=48000"},
    {{"j8.ts", "336x192", 4, "ts", "h264", "aac", "-ac 2 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac"},
     "25",
     "sine=frequency=990:sample_rate=44100"},
    {{"j9.mp4", "288x160", 4, "mp4", "h264", "aac",
      "-ac 2 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p -c:a aac"},
     "25",
     "sine=frequency=1100:sample_rate=48000"},
    {{"jn.mp4", "320x176", 4, "mp4", "h264", "", "-an -c:v libx264 -g 25 -pix_fmt yuv420p"},
     "25",
     "sine=frequency=990:sample_rate=48000"},
};

class BoundaryTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const BoundaryItem& entry : boundaryItems) {
            if (entry.item.args.empty()) {
                continue;
            }
            std::string error;
            const auto made =
                sharedClip(entry.item.file,
                           "-f lavfi -i testsrc2=size=" + entry.item.size + ":rate=" + entry.rate +
                               " -f lavfi -i " + entry.sound + " -t 4 " + entry.item.args,
                           &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / entry.item.file);
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord offline = offlineFolder(dir.path());
            insertRecord(db, offline);
            StationRecord station;
            station.guideNumber = "305";
            station.name = "Boundaries";
            station.anchorDate = currentDate();
            insertRecord(db, station);
            for (std::size_t i = 0; i < boundaryItems.size(); ++i) {
                const Item& entry = boundaryItems[i].item;
                MediaItemRecord item;
                item.folderId = entry.args.empty() ? *offline.id : 1;
                item.relativePath = entry.file;
                matchFile(item, media->path() / entry.file);
                item.title = entry.file;
                item.duration = entry.seconds;
                item.container = entry.container;
                item.videoCodec = entry.videoCodec;
                item.audioCodec = entry.audioCodec;
                item.probeStatus = "ok";
                insertRecord(db, item);
                StationItemRecord link{std::nullopt, *station.id, *item.id, static_cast<std::int64_t>(i)};
                insertRecord(db, link);
            }
        });
    }
};

TEST_F(BoundaryTune, PicturesSoundAndPCRFollowWithinAFrameAtEveryKindOfBoundary) {
    launch();
    struct Case {
        std::string name;
        double timeline;                // where on the station's timeline the tune lands
        double seconds;                 // of capture, on the stream's own clock
        std::vector<std::size_t> items; // the items the capture shows, in order
        // The case's first item plays while the tune lands before this: later, what is left of
        // its slot is shorter than the way back to its key frame, or it is over.
        double landBefore;
    };
    const std::vector<Case> cases = {
        // The Matroska item's key frames come 21 ms after each second (its pictures start
        // after its sound): landing at 3.0 s would be before the last one, with more way back to
        // the one before than slot left, so the item would rightly be passed over.
        {"Matroska HEVC to MPEG-TS to AVI", 3.1, 8.0, {0, 1, 2}, 3.5},
        {"MPEG-TS opening the tune to AVI to MP4", 4.2, 9.0, {1, 2, 3}, 8.0},
        {"MP4 to slate to VP9 to MP4", 14.5, 10.0, {3, 4, 5, 6}, 15.0},
        {"MP4 to MPEG-TS at 44.1 kHz through ffmpeg to an MP4 without B-frames", 23.0, 10.0, {6, 7, 8}, 24.0},
        // The items' probed lengths run a little over their nominal ones: about 0.3 s into the
        // last item, before its second key frame.
        {"an MP4/AAC item from its start opening the tune", 30.4, 5.0, {8, 9}, 31.0},
        {"MP4 to an MP4 without sound to Matroska HEVC", 32.0, 10.0, {8, 9, 0}, 33.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedCapture capture =
            tuneAt("305", c.timeline, c.seconds, c.landBefore, boundaryItems[c.items.front()].item.size)
                .capture;
        capture.body.resize(capture.body.size() / mpegts::TS_PACKET_SIZE * mpegts::TS_PACKET_SIZE);
        ASSERT_GT(capture.body.size(), 100'000u);
        const auto file = dir / "boundaries.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));
        // The slate of a gone file takes the size of the item before it: the rest of its run.
        std::vector<std::string> expected;
        for (const std::size_t i : c.items) {
            if (expected.empty() || !boundaryItems[i].item.args.empty()) {
                expected.push_back(boundaryItems[i].item.size);
            }
        }
        const auto runs = sizeRuns(file);
        if (runs.size() < expected.size() || !std::equal(expected.begin(), expected.end(), runs.begin())) {
            ADD_FAILURE() << "the capture shows " << ::testing::PrintToString(runs);
            continue;
        }

        const auto ticks = [](double seconds) { return std::llround(seconds * 90000); };
        const TimedScan scan = scanTimed(capture);
        // One program from the first byte to the last: the PMT keeps its version and its streams,
        // and the sound checked below runs through every item, with sound of its own or not.
        EXPECT_EQ(scan.pmts.size(), 1u) << "PMT versions and contents seen: " << scan.pmts.size();
        // The PCR: never more than 100 ms from one to the next.
        EXPECT_GT(scan.pcrs.size(), 100u);
        for (std::size_t i = 1; i < scan.pcrs.size(); ++i) {
            const auto step = ticks(scan.pcrs[i].first) - ticks(scan.pcrs[i - 1].first);
            EXPECT_GT(step, 0) << "PCR at " << scan.pcrs[i].first;
            EXPECT_LE(step, 9000) << "PCR at " << scan.pcrs[i].first;
        }
        // The pictures: each follows the one before after a frame of its length, so none is
        // missing, and none is held half a frame longer. The last half second may still lack
        // pictures that decode later.
        std::vector<std::int64_t> pictures;
        for (const auto& [pts, dts] : scan.pesTimes.at(mpegts::PID_VIDEO)) {
            pictures.push_back(ticks(pts));
        }
        std::sort(pictures.begin(), pictures.end());
        ASSERT_GT(pictures.size(), 100u);
        const std::int64_t settled = pictures.back() - 45000;
        while (pictures.back() > settled) {
            pictures.pop_back();
        }
        for (std::size_t i = 2; i < pictures.size(); ++i) {
            const std::int64_t frame = pictures[i - 1] - pictures[i - 2];
            EXPECT_GT(pictures[i] - pictures[i - 1], 0) << "a picture repeats at " << pictures[i];
            EXPECT_LT(pictures[i] - pictures[i - 1], frame + frame / 2)
                << "a picture is missing before " << pictures[i];
        }
        // The sound: each frame starts where the one before ends, give or take less than a frame.
        const auto frames = audioFrames(capture.body);
        ASSERT_GT(frames.size(), 200u);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const AudioFrame& before = frames[i - 1];
            const std::int64_t gap = frames[i].start - (before.start + before.duration);
            EXPECT_LT(std::abs(gap), before.duration)
                << (gap > 0 ? "a hole" : "an overlap") << " at " << frames[i].start;
        }
        // Decode times only rise on every PID.
        for (const auto& [pid, times] : scan.pesTimes) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GT(times[i].second, times[i - 1].second) << "PID " << pid << " PES " << i;
            }
        }
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- Items whose own timing is broken or odd

// Two 20-s recordings made apart and joined end to end (`cat`), whose clock starts again at the
// join; an MP4 whose pictures end 15 s before its sound; items ffmpeg plays and muxes (VP9 in
// WebM, an AVI with PCM sound), several frames of sound to a PES. Each is followed by an item of a
// picture size of its own, and the library probes them all itself.
class OddTimingTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        const auto make = [](const std::string& name, const std::string& arguments) {
            std::string error;
            const auto made = sharedClip(name, arguments, &error);
            EXPECT_EQ(error, "");
            return made;
        };
        const std::string h264 = " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac";
        const auto recording = [&](const std::string& name, const std::string& tone) {
            return make(name, "-f lavfi -i testsrc2=size=480x270:rate=25 -f lavfi -i sine=frequency=" + tone +
                                  ":sample_rate=48000 -ac 2 -t 20" + h264 + " -f mpegts");
        };
        {
            std::ofstream joined(media->path() / "odd-joined.ts", std::ios::binary);
            for (const auto& part :
                 {recording("recording-1.ts", "440"), recording("recording-2.ts", "660")}) {
                std::ifstream in(part, std::ios::binary);
                joined << in.rdbuf();
            }
        }
        const std::vector<std::pair<std::string, std::string>> clips = {
            {"odd-joined-next.mp4",
             "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=frequency=880:sample_rate=48000 "
             "-ac 2 -t 8" +
                 h264},
            {"odd-short-pictures.mp4",
             "-f lavfi -i testsrc2=size=400x224:rate=25 -f lavfi -i sine=frequency=550:sample_rate=48000 "
             "-filter_complex '[0:v]trim=duration=10[v];[1:a]atrim=duration=25[a]' -map '[v]' -map '[a]' -ac "
             "2" +
                 h264},
            {"odd-short-pictures-next.mp4",
             "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=frequency=880:sample_rate=48000 "
             "-ac 2 -t 8" +
                 h264},
            {"odd-muxed-avi.avi", "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
                                  "sine=frequency=770:sample_rate=44100 -ac 2 "
                                  "-t 8 -c:v mpeg4 -vtag XVID -q:v 4 -c:a pcm_s16le"},
            {"odd-muxed-vp9.webm",
             "-f lavfi -i testsrc2=size=368x208:rate=25 -f lavfi -i sine=frequency=990:sample_rate=48000 -ac "
             "2 "
             "-t 8 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 500k -c:a libopus"},
        };
        for (const auto& [file, arguments] : clips) {
            std::filesystem::copy_file(make(file, arguments), media->path() / file);
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            const std::vector<std::pair<std::string, std::vector<std::string>>> stations = {
                {"400", {"odd-joined.ts", "odd-joined-next.mp4"}},
                {"401", {"odd-short-pictures.mp4", "odd-short-pictures-next.mp4"}},
                {"402", {"odd-muxed-avi.avi", "odd-muxed-vp9.webm"}},
            };
            for (const auto& [number, files] : stations) {
                addUnprobedStation(db, number, files);
            }
        });
    }

    static std::vector<std::uint8_t> wholePackets(const TimedCapture& capture) {
        std::vector<std::uint8_t> body = capture.body;
        body.resize(body.size() / mpegts::TS_PACKET_SIZE * mpegts::TS_PACKET_SIZE);
        return body;
    }
};

TEST_F(OddTimingTune, ItemsWhoseOwnTimingIsBrokenPlayOnOneClockWhereTheGuideSays) {
    launch();
    const auto lengths =
        probedLengths({"odd-joined.ts", "odd-joined-next.mp4", "odd-short-pictures.mp4",
                       "odd-short-pictures-next.mp4", "odd-muxed-avi.avi", "odd-muxed-vp9.webm"});
    ASSERT_EQ(lengths.size(), 6u);
    EXPECT_NEAR(lengths.at("odd-joined.ts"), 40, 0.5) << "the joined recordings play 40 s";

    // The three stations at once, each tuned at the start of its first item.
    std::vector<std::pair<std::string, double>> plans = {{"400", 45}, {"401", 30}, {"402", 14}};
    std::vector<TimedCapture> captures(plans.size());
    {
        std::vector<std::unique_ptr<TuneReader>> readers;
        for (const auto& [station, seconds] : plans) {
            readers.push_back(std::make_unique<TuneReader>(port));
            anchorAt(station, 0.2);
            readers.back()->request("/auto/v" + station);
        }
        std::vector<std::jthread> reading;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            reading.emplace_back([&, i] {
                readers[i]->readUntil(plans[i].second, captureLimit(plans[i].second));
                captures[i] = readers[i]->take();
            });
        }
    }

    // The joined recordings: one clock, on which sound and pictures only rise and the PCR carries
    // the tune, and the next item starts where the guide ends them.
    {
        SCOPED_TRACE("joined recordings");
        const TimedCapture& capture = captures[0];
        EXPECT_GE(capture.pcrSpan, 45);
        const auto body = wholePackets(capture);
        EXPECT_EQ(clockFaults(body), "");
        const TimedScan scan = scanTimed(capture);
        for (const auto& [pid, times] : scan.pesTimes) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GT(times[i].second, times[i - 1].second) << "PID " << pid << " PES " << i;
            }
        }
        ASSERT_FALSE(scan.pcrs.empty());
        EXPECT_GE(scan.pcrs.back().first - scan.pcrs.front().first, 0.85 * 45) << "the PCR carries the tune";
        const auto file = dir / "joined.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        const auto pictures = pictureTimes(file);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.front().first, "480x270");
        const auto next = std::find_if(pictures.begin(), pictures.end(),
                                       [](const auto& picture) { return picture.first == "320x180"; });
        ASSERT_NE(next, pictures.end()) << "the next item comes";
        EXPECT_NEAR(next->second - pictures.front().second, lengths.at("odd-joined.ts"), 0.5)
            << "the next item starts where the guide ends the joined recordings";
    }
    // Sound that runs 15 s past its pictures: the clock goes on with it, its PCRs never more than
    // 100 ms apart, and while no picture comes none of the programme goes without one for longer
    // than that and a frame of sound.
    {
        SCOPED_TRACE("pictures ending before the sound");
        const auto body = wholePackets(captures[1]);
        EXPECT_GE(captures[1].pcrSpan, 30);
        EXPECT_EQ(clockFaults(body), "");
        const auto reading = readClock(body);
        std::optional<std::pair<std::size_t, std::size_t>> withoutPictures;
        std::optional<ClockReading::PES> lastPicture;
        for (const auto& pes : reading.pes) {
            if (pes.pid != mpegts::PID_VIDEO) {
                continue;
            }
            if (lastPicture && pes.decode - lastPicture->decode > 90000) {
                withoutPictures = {lastPicture->at, pes.at};
            }
            lastPicture = pes;
        }
        ASSERT_TRUE(withoutPictures) << "the capture reaches the next item's pictures";
        EXPECT_LE(longestRunWithoutPCR(body, withoutPictures->first, withoutPictures->second), 9000 + 1920);
    }
    // What ffmpeg muxes, several frames of sound to a PES: each PES arrives whole before its time.
    {
        SCOPED_TRACE("muxed by ffmpeg");
        EXPECT_GE(captures[2].pcrSpan, 14);
        EXPECT_EQ(clockFaults(wholePackets(captures[2])), "");
    }
    if (HasFailure()) {
        std::cout << "the application's log:\n" << readAll(dir / "app.log");
    }
}

// ---- Items whose sound outlasts their pictures, recordings joined oddly, and items on their slots

// A file of the slot rows: its picture size (how the capture tells it apart) and how ffmpeg makes
// it; a joined file is its parts' bytes one after the other.
struct SlotPart {
    std::string size;
    std::string arguments; // ffmpeg's, the output's format included
    double skip = 0;       // of the part's packets, left out at its start (a recording cut there)
};
struct SlotFile {
    std::string file;
    std::vector<SlotPart> parts;
};
// The stations, each a row of the issue this mends, in the order their titles put them.
struct SlotRow {
    std::string name;
    std::string station;
    std::vector<SlotFile> files;
    double seconds;          // of capture, on the stream's own clock
    bool soundRunsOn = true; // its sound runs on across every boundary it shows
};

std::string slotClip(const std::string& size, int tone, double pictures, double sound,
                     const std::string& container, const std::string& extra = {}) {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(pictures) +
           " -f lavfi -i sine=frequency=" + std::to_string(tone) +
           ":sample_rate=48000:duration=" + std::to_string(sound) +
           " -ac 2 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac " + extra + " -f " +
           container;
}

const std::vector<SlotRow> slotRows = {
    // ffmpeg writes the PCR with the pictures: it stops four seconds into ten of sound.
    {"an MPEG-TS item whose sound outlasts its pictures",
     "410",
     {{"stall-a.ts", {{"352x198", slotClip("352x198", 440, 4, 10, "mpegts")}}},
      {"stall-b.mp4", {{"320x180", slotClip("320x180", 880, 5, 5, "mp4")}}}},
     18},
    {"a Matroska item whose sound outlasts its pictures",
     "411",
     {{"stallmkv-a.mkv", {{"368x208", slotClip("368x208", 440, 4, 10, "matroska")}}},
      {"stallmkv-b.mp4", {{"320x176", slotClip("320x176", 880, 5, 5, "mp4")}}}},
     18},
    // The second recording starts a second behind the first one's last PCR.
    {"recordings that overlap, joined",
     "412",
     {{"overlap-a.ts",
       {{"480x270", slotClip("480x270", 440, 6, 6, "mpegts")},
        {"416x234", slotClip("416x234", 660, 6, 6, "mpegts", "-output_ts_offset 5")}}},
      {"overlap-b.mp4", {{"288x160", slotClip("288x160", 880, 3, 3, "mp4")}}}},
     17},
    // The second recording's first two seconds are sound alone.
    {"a recording that starts with sound alone, joined",
     "413",
     {{"soundfirst-a.ts",
       {{"448x252", slotClip("448x252", 440, 6, 6, "mpegts")},
        {"400x224", "-itsoffset 2 " + slotClip("400x224", 660, 4, 6, "mpegts")}}},
      {"soundfirst-b.mp4", {{"256x144", slotClip("256x144", 880, 3, 3, "mp4")}}}},
     17},
    // The second recording is cut at a packet part-way through a picture and its GOP.
    {"a recording cut part-way through a GOP, joined",
     "414",
     {{"midgop-a.ts",
       {{"384x216", slotClip("384x216", 440, 6, 6, "mpegts")},
        {"336x192", slotClip("336x192", 660, 7, 7, "mpegts"), 0.1}}},
      {"midgop-b.mp4", {{"240x136", slotClip("240x136", 880, 3, 3, "mp4")}}}},
     17,
     false},
    // Listed from their sound, which starts a tenth of a second before their pictures: each used to
    // start that much early, one after the other.
    {"items whose pictures end short of their slots",
     "415",
     {{"drift-a.ts", {{"480x270", "-itsoffset 0.1 " + slotClip("480x270", 440, 3, 3.1, "mpegts")}}},
      {"drift-b.ts", {{"416x234", "-itsoffset 0.1 " + slotClip("416x234", 550, 3, 3.1, "mpegts")}}},
      {"drift-c.ts", {{"352x198", "-itsoffset 0.1 " + slotClip("352x198", 660, 3, 3.1, "mpegts")}}}},
     20},
    // Listed 5.92 s, it plays 6: the item after it used to start that much later each time round.
    {"recordings joined, listed short of what they play",
     "416",
     {{"joined-a.ts",
       {{"448x252", slotClip("448x252", 440, 2, 2, "mpegts")},
        {"400x224", slotClip("400x224", 550, 2, 2, "mpegts")},
        {"368x208", slotClip("368x208", 660, 2, 2, "mpegts")}}},
      {"joined-b.mp4", {{"320x180", slotClip("320x180", 880, 3, 3, "mp4")}}}},
     21,
     false},
};

// A capture without what its cut left of each PID's last PES.
std::vector<std::uint8_t> wholePES(const std::vector<std::uint8_t>& body) {
    std::map<std::uint16_t, std::size_t> lastStart;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= body.size(); at += mpegts::TS_PACKET_SIZE) {
        if (body[at + 1] & mpegts::TS_PAYLOAD_UNIT_START) {
            lastStart[static_cast<std::uint16_t>(((body[at + 1] & 0x1F) << 8) | body[at + 2])] = at;
        }
    }
    std::vector<std::uint8_t> whole;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= body.size(); at += mpegts::TS_PACKET_SIZE) {
        const auto pid = static_cast<std::uint16_t>(((body[at + 1] & 0x1F) << 8) | body[at + 2]);
        const auto last = lastStart.find(pid);
        if (last == lastStart.end() || at < last->second) {
            whole.insert(whole.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                         body.begin() + static_cast<std::ptrdiff_t>(at + mpegts::TS_PACKET_SIZE));
        }
    }
    return whole;
}

class SlotTune : public ContinuousTune {
protected:
    static void SetUpTestSuite() {
        ContinuousTune::SetUpTestSuite();
        for (const SlotRow& row : slotRows) {
            for (const SlotFile& file : row.files) {
                std::ofstream joined(media->path() / file.file, std::ios::binary);
                for (std::size_t i = 0; i < file.parts.size(); ++i) {
                    const SlotPart& part = file.parts[i];
                    std::string error;
                    const auto made = sharedClip(std::filesystem::path(file.file).stem().string() + "-" +
                                                     std::to_string(i) +
                                                     std::filesystem::path(file.file).extension().string(),
                                                 part.arguments, &error);
                    ASSERT_EQ(error, "");
                    const std::string bytes = readAll(made);
                    const std::size_t packets = bytes.size() / mpegts::TS_PACKET_SIZE;
                    const std::size_t skip =
                        part.skip > 0 ? static_cast<std::size_t>(static_cast<double>(packets) * part.skip) + 7
                                      : 0;
                    joined.write(bytes.data() + skip * mpegts::TS_PACKET_SIZE,
                                 static_cast<std::streamsize>(bytes.size() - skip * mpegts::TS_PACKET_SIZE));
                }
            }
        }
    }

    void SetUp() override {
        ContinuousTune::SetUp();
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            for (const SlotRow& row : slotRows) {
                addUnprobedStation(db, row.station, filesOf(row));
            }
        });
    }

    static std::vector<std::string> filesOf(const SlotRow& row) {
        std::vector<std::string> files;
        for (const SlotFile& file : row.files) {
            files.push_back(file.file);
        }
        return files;
    }

    // The rows of stations `first` to `last`, tuned at once (no more than the tuners).
    void checkRows(const std::string& first, const std::string& last) {
        launch();
        std::vector<const SlotRow*> rows;
        std::vector<std::string> files;
        for (const SlotRow& row : slotRows) {
            if (row.station >= first && row.station <= last) {
                rows.push_back(&row);
                const auto own = filesOf(row);
                files.insert(files.end(), own.begin(), own.end());
            }
        }
        const auto lengths = probedLengths(files);
        auto captures = captureRows(rows);
        for (const SlotRow* row : rows) {
            checkRow(*row, captures.at(row->station), lengths);
        }
        if (HasFailure()) {
            std::cout << "the application's log:\n" << readAll(dir / "app.log");
        }
    }

    // Reads every row's station at once, each tuned at the start of its first item.
    std::map<std::string, TimedCapture> captureRows(const std::vector<const SlotRow*>& rows) {
        std::vector<std::unique_ptr<TuneReader>> readers;
        for (const SlotRow* row : rows) {
            readers.push_back(std::make_unique<TuneReader>(port));
            anchorAt(row->station, 0.2);
            readers.back()->request("/auto/v" + row->station);
        }
        std::vector<TimedCapture> captures(rows.size());
        {
            std::vector<std::jthread> reading;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                reading.emplace_back([&, i] {
                    readers[i]->readUntil(rows[i]->seconds, captureLimit(rows[i]->seconds));
                    captures[i] = readers[i]->take();
                });
            }
        }
        std::map<std::string, TimedCapture> byStation;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            byStation[rows[i]->station] = std::move(captures[i]);
        }
        return byStation;
    }

    // What a row's capture shows against its station's timeline: one clock that only rises, every
    // item's first picture within 0.1 s of where its slot starts (the first item's first picture
    // where the tune starts), and, where the row says so, sound that runs on across every boundary.
    void checkRow(const SlotRow& row, TimedCapture& capture, const std::map<std::string, double>& lengths) {
        SCOPED_TRACE(row.name);
        capture.body.resize(capture.body.size() / mpegts::TS_PACKET_SIZE * mpegts::TS_PACKET_SIZE);
        EXPECT_GE(capture.pcrSpan, row.seconds);
        EXPECT_EQ(clockFaults(capture.body), "");
        const TimedScan scan = scanTimed(capture);
        for (const auto& [pid, times] : scan.pesTimes) {
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_GT(times[i].second, times[i - 1].second) << "PID " << pid << " PES " << i;
            }
        }
        const auto file = dir / ("slot-" + row.station + ".ts");
        const std::vector<std::uint8_t> whole = wholePES(capture.body);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));

        // Which item each picture size is of, and where each item's slot starts.
        std::map<std::string, std::size_t> itemOfSize;
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            for (const SlotPart& part : row.files[i].parts) {
                itemOfSize[part.size] = i;
            }
        }
        const auto pictures = pictureTimes(file);
        ASSERT_FALSE(pictures.empty());
        const auto opening = itemOfSize.find(pictures.front().first);
        ASSERT_TRUE(opening != itemOfSize.end() && opening->second == 0)
            << "the tune opens on the first item";
        double slot = pictures.front().second;
        std::size_t item = 0;
        std::size_t starts = 0;
        for (const auto& [size, time] : pictures) {
            const auto found = itemOfSize.find(size);
            ASSERT_NE(found, itemOfSize.end()) << "a picture of " << size << " at " << time;
            if (found->second == item) {
                continue;
            }
            slot += lengths.at(row.files[item].file);
            item = (item + 1) % row.files.size();
            EXPECT_EQ(found->second, item) << "the items in their order, at " << time;
            EXPECT_NEAR(time, slot, 0.1) << row.files[item].file << "'s first picture, start " << starts + 1;
            ++starts;
        }
        EXPECT_GE(starts, row.files.size()) << "the capture shows every item start";
        if (row.soundRunsOn) {
            EXPECT_EQ(audioFaults(audioFrames(capture.body), 1920), "");
        }
        // Decoded by ffmpeg without a word.
        EXPECT_EQ(run("ffmpeg -nostdin -v warning -i " + quoted(file) + " -f null - 2>&1"), "");
        if (releaseSpeed) {
            // Bytes at real time: once the burst is in, the stream never falls behind the wall
            // clock, and no second passes without bytes.
            const auto leastLead = leastLeadOnceBuffered(scan);
            EXPECT_TRUE(leastLead) << "the stream never ran its burst ahead of the wall clock";
            EXPECT_GE(leastLead.value_or(0), 0.0);
            for (std::size_t i = 1; i < capture.arrivals.size(); ++i) {
                EXPECT_LE(capture.arrivals[i].first - capture.arrivals[i - 1].first, 1.0)
                    << "no bytes before byte " << capture.arrivals[i].second;
            }
        }
    }
};

TEST_F(SlotTune, ItemsWhoseSoundOutlastsTheirPicturesPlayAtRealTimeOnOneClock) {
    checkRows("410", "411");
}

TEST_F(SlotTune, RecordingsJoinedOverlappingOrStartingOddlyPlayAsSeamlesslyAsItems) {
    checkRows("412", "414");
}

TEST_F(SlotTune, EveryItemStartsWithinATenthOfASecondOfItsSlotHoweverLongTheTune) {
    checkRows("415", "416");
}

} // namespace
