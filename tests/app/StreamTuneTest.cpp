#include "core/common/DescriptorLimit.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/library/MediaIndexer.h"
#include "core/media/MPEGTS.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/StillPictures.h"
#include "tests/support/TempDir.h"
#include "tests/support/TuneCapture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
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

// The process whose command line holds `argument`.
std::optional<int> processWithArgument(const std::string& argument) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string cmdline = readAll(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(" " + argument + " ") != std::string::npos) {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// One tune held open: the request is sent, the status line and headers are read, and the body is
// read (de-chunking is left to the tools that look at it) until the test closes the connection.
class Tune {
public:
    Tune(std::uint16_t port, const std::string& target) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return;
        }
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string raw;
        // A tune's answer comes with its first bytes, which a busy machine may take a while for.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (raw.find("\r\n\r\n") == std::string::npos && readSome(raw, deadline)) {
        }
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos || raw.size() < 12) {
            return;
        }
        status = std::stoi(raw.substr(9, 3));
        headers = raw.substr(0, end);
        bodyBytes = raw.size() - end - 4;
    }
    ~Tune() { close(); }
    Tune(const Tune&) = delete;
    Tune& operator=(const Tune&) = delete;

    // Reads until at least `count` body bytes have come (or the time is up); true when they did.
    bool readBody(std::size_t count, std::chrono::milliseconds limit = 30s) {
        std::string raw;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (bodyBytes < count) {
            raw.clear();
            if (!readSome(raw, deadline)) {
                return false;
            }
            bodyBytes += raw.size();
        }
        return true;
    }

    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int status = 0;
    std::string headers;
    std::size_t bodyBytes = 0;

private:
    bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd = -1;
};

// A connection that asks for `target` and never reads a byte of the answer, with the smallest
// receive buffer and a real network's segments, so that the answer stalls at once; -1 when it
// cannot connect.
int unreadRequest(std::uint16_t port, const std::string& target) {
    const int fd = connectedSocket(port, 1, 1460);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd >= 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sockets held open against the server as a hostile network would hold them, each opened anew
// `renewAfter` after it was opened (and, where the flood notices closes, at once when the server
// closed it), so that every place the server frees is taken again.
class Flood {
public:
    // Each holds the start of a request and never finishes it, sent again before the server's
    // deadline for a request's head.
    static std::unique_ptr<Flood> halfRequests(std::uint16_t port, std::size_t count,
                                               std::chrono::milliseconds renewAfter) {
        return std::make_unique<Flood>(count, renewAfter, true, [port](std::size_t i) {
            // A byte, or a request line and its Host header without the blank line that ends a head.
            const std::array<std::string, 2> parts = {"G",
                                                      "GET /discover.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
            const int fd = connectedSocket(port);
            if (fd >= 0) {
                const std::string& part = parts[i % parts.size()];
                send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            }
            return fd;
        });
    }
    // Each asks for `target` and never reads a byte of the answer (see unreadRequest()).
    static std::unique_ptr<Flood> unreadAnswers(std::uint16_t port, std::size_t count,
                                                std::chrono::milliseconds renewAfter, std::string target) {
        return std::make_unique<Flood>(count, renewAfter, false,
                                       [port, target](std::size_t) { return unreadRequest(port, target); });
    }

    // `open(i)` opens the i-th socket (-1 when it cannot); `noticeCloses`: a socket is watched, and
    // one the server closed is opened anew at once, which reads from it (a byte of an answer).
    Flood(std::size_t count, std::chrono::milliseconds renewAfter, bool noticeCloses,
          std::function<int(std::size_t)> open)
        : sockets_(count)
        , renewAfter_(renewAfter)
        , noticeCloses_(noticeCloses)
        , open_(std::move(open))
        , thread_([this] { run(); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (const Socket& socket : sockets_) {
            if (socket.fd >= 0) {
                close(socket.fd);
            }
        }
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Sockets opened so far, renewals included.
    std::size_t opened() const { return opened_; }

private:
    struct Socket {
        int fd = -1;
        std::chrono::steady_clock::time_point openedAt;
    };

    void run() {
        std::vector<pollfd> polled;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < sockets_.size() && !stop_; ++i) {
                Socket& socket = sockets_[i];
                if (socket.fd >= 0 && now - socket.openedAt < renewAfter_) {
                    continue;
                }
                if (socket.fd >= 0) {
                    close(socket.fd);
                }
                socket.fd = open_(i);
                socket.openedAt = now;
                if (socket.fd >= 0) {
                    ++opened_;
                }
            }
            if (!noticeCloses_) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            polled.clear();
            for (const Socket& socket : sockets_) {
                polled.push_back({socket.fd, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                char byte = 0;
                if (polled[i].fd >= 0 && polled[i].revents != 0 &&
                    recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    close(sockets_[i].fd); // closed by the server: taken again at once
                    sockets_[i].fd = -1;
                }
            }
        }
    }

    std::vector<Socket> sockets_;
    const std::chrono::milliseconds renewAfter_;
    const bool noticeCloses_;
    const std::function<int(std::size_t)> open_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

// The status of the answer that came first on `fd`, read without taking it; 0 when none came.
int answeredStatus(int fd) {
    char head[12] = {};
    if (recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != sizeof head ||
        std::string_view(head, 9) != "HTTP/1.1 ") {
        return 0;
    }
    return std::atoi(std::string(head + 9, 3).c_str());
}

// When the application logged the last line holding `text`, as the line's own time stamp says.
std::optional<std::chrono::system_clock::time_point> loggedAt(const std::string& log,
                                                              const std::string& text) {
    const auto at = log.rfind(text);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto lineStart = log.rfind('\n', at);
    std::istringstream line(log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 23));
    std::tm local{};
    int milliseconds = 0;
    line >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    line.ignore(1) >> milliseconds;
    if (line.fail()) {
        return std::nullopt;
    }
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::milliseconds(milliseconds);
}

// How many seconds of the stream's own clock a recording covers: from its first PCR to its last.
double pcrSpan(const std::filesystem::path& file) {
    const std::string bytes = readAll(file);
    std::optional<double> first;
    double last = 0;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= bytes.size(); at += mpegts::TS_PACKET_SIZE) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        if (p[0] != mpegts::TS_SYNC_BYTE) {
            break;
        }
        if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & mpegts::AF_PCR) == 0) {
            continue;
        }
        const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                   (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
        last = static_cast<double>(base) / 90000.0;
        first = first.value_or(last);
    }
    return first ? last - *first : 0;
}

// How long the server may take to answer a whole request under a flood of half-sent ones: 3 s in
// an optimized build; the sanitized builds run the server several times slower, and a busy machine
// slower still, so they have more, which a server that locks clients out (it never answers them
// while the flood goes on) still misses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto floodAnswerBound = 20s;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr auto floodAnswerBound = 20s;
#else
constexpr auto floodAnswerBound = 3s;
#endif
#else
constexpr auto floodAnswerBound = 3s;
#endif

struct Clip {
    std::string file;
    std::string container;
    std::string videoCodec;
    std::string size;
};

// Clips of four seconds: H.264 that is copied, MPEG-4 Visual that must be transcoded, and H.264
// in MPEG-TS, which ffmpeg plays. Each has its own picture size, so a stream shows which one it
// carries.
const std::vector<Clip> clips = {{"copy.mp4", "mp4", "h264", "640x360"},
                                 {"transcode.mp4", "mp4", "mpeg4", "320x240"},
                                 {"ffmpeg.ts", "ts", "h264", "480x270"}};
constexpr double clipSeconds = 4;
const std::string aviClip = "b-frames.avi";

// A library of one media folder holding the clips, and five stations: 100 plays the copied and
// the transcoded clip in turn, 101 plays a file that is not there, 102 plays the copy clip alone,
// 103 plays the MPEG-TS clip and the copy clip in turn, 104 plays the MPEG-TS clip alone, 105 an
// AVI of H.264 and MP3 alone.
class StreamTune : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = std::make_unique<TempDir>();
        for (const Clip& clip : clips) {
            const std::string video = clip.videoCodec == "h264"
                                          ? "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p"
                                          : "-c:v mpeg4 -q:v 5";
            std::string error;
            const auto made = sharedClip(clip.file,
                                         "-f lavfi -i testsrc2=size=" + clip.size +
                                             ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                             std::to_string(clipSeconds) + " " + video + " -c:a aac -b:a 96k",
                                         &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, media->path() / clip.file);
        }
        // H.264 with B-frames and MP3 in AVI, which ffmpeg plays.
        std::string error;
        const auto avi = sharedClip(aviClip,
                                    "-f lavfi -i testsrc2=size=352x198:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -preset veryfast "
                                    "-g 25 -pix_fmt yuv420p -c:a libmp3lame",
                                    &error);
        ASSERT_EQ(error, "");
        std::filesystem::copy_file(avi, media->path() / aviClip);
    }
    static void TearDownTestSuite() { media.reset(); }

    void SetUp() override {
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        settings.tunerCount = tunerCount();
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(media->path()),
                                     media->path().string(), std::nullopt, false};
            insertRecord(db, folder);
            MediaFolderRecord offline = offlineFolder(dir.path());
            insertRecord(db, offline);
            const auto addItem = [&](const std::string& file, const std::string& videoCodec,
                                     const std::string& container = "mp4",
                                     const std::string& audioCodec = "aac") {
                MediaItemRecord item;
                item.folderId = std::filesystem::exists(media->path() / file) ? *folder.id : *offline.id;
                item.relativePath = file;
                matchFile(item, media->path() / file);
                item.title = file;
                item.duration = clipSeconds;
                item.container = container;
                item.videoCodec = videoCodec;
                item.audioCodec = audioCodec;
                item.probeStatus = "ok";
                insertRecord(db, item);
                return *item.id;
            };
            const auto copy = addItem(clips[0].file, clips[0].videoCodec);
            const auto transcode = addItem(clips[1].file, clips[1].videoCodec);
            const auto transport = addItem(clips[2].file, clips[2].videoCodec, clips[2].container);
            const auto missing = addItem("missing.mp4", "h264");
            const auto avi = addItem(aviClip, "h264", "avi", "mp3");
            const auto addStation = [&](const std::string& number, const std::vector<std::int64_t>& items) {
                StationRecord station;
                station.guideNumber = number;
                station.name = "Station " + number;
                station.anchorDate = currentDate() - Seconds(3600);
                insertRecord(db, station);
                for (std::size_t i = 0; i < items.size(); ++i) {
                    StationItemRecord entry{std::nullopt, *station.id, items[i],
                                            static_cast<std::int64_t>(i)};
                    insertRecord(db, entry);
                }
            };
            addStation("100", {copy, transcode});
            addStation("101", {missing});
            addStation("102", {copy});
            addStation("103", {transport, copy});
            addStation("104", {transport});
            addStation("105", {avi});
        });
    }

    virtual std::int64_t tunerCount() { return 4; }

    void launch() { launchAs({}); }

    // Starts the application, behind `wrapper` when one is given, and waits until it answers: a
    // sanitized build on a busy machine may take over a minute to start.
    void launchAs(std::vector<std::string> wrapper) {
        wrapper.insert(wrapper.end(), {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port",
                                       std::to_string(port)});
        app = std::make_unique<ChildProcess>(wrapper, (dir / "app.log").string());
        ASSERT_TRUE(app->started());
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = httpRequest(port, "GET", "/discover.json", 2s); r && r->status == 200) {
                return;
            }
            ASSERT_FALSE(app->wait(0ms)) << "the application ended early:\n" << log();
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the tuner never answered:\n" << log();
    }

    std::string url(const std::string& channel) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/auto/v" + channel;
    }

    // Records `seconds` of a channel on the stream's own clock: a slow start or a busy machine
    // makes the recording take longer, never hold less.
    std::filesystem::path record(const std::string& channel, double seconds) {
        const auto file = dir / ("v" + channel + ".ts");
        const TimedCapture capture = captureTune(port, "/auto/v" + channel, seconds);
        EXPECT_GE(capture.pcrSpan, seconds) << "channel " << channel << " ended or stalled:\n" << log();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));
        return file;
    }

    static std::string probe(const std::filesystem::path& file, const std::string& entries,
                             const std::string& more = "") {
        return run("ffprobe -v error " + more + " -show_entries " + entries + " -of compact=p=0 " +
                   quoted(file));
    }

    // The picture sizes of every decoded video frame, as "WxH", each once.
    static std::set<std::string> frameSizes(const std::filesystem::path& file) {
        std::set<std::string> sizes;
        std::istringstream lines(
            run("ffprobe -v error -select_streams v -show_entries frame=width,height -of "
                "csv=p=0:s=x " +
                quoted(file)));
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && line.back() == 'x') {
                line.pop_back(); // a trailing separator that some frames carry
            }
            if (!line.empty()) {
                sizes.insert(line);
            }
        }
        return sizes;
    }

    std::string log() { return readAll(dir / "app.log"); }

    // A viewer recording `channel` with curl, once the first second of its stream has come.
    std::unique_ptr<ChildProcess> firstViewer(const std::string& channel,
                                              const std::filesystem::path& recording) {
        auto viewer = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-o", recording.string(), url(channel)},
            (dir / "viewer.log").string());
        const auto started = std::chrono::steady_clock::now();
        while (pcrSpan(recording) < 1) {
            if (std::chrono::steady_clock::now() - started > 30s) {
                ADD_FAILURE() << "the first viewer's stream never came";
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return viewer;
    }

    // Discover, lineup and a tune of 100 are answered within `floodAnswerBound` each: from the moment
    // the request went out (the client's own connecting has a deadline of its own), and for the tune
    // to the moment the application took the request (its log line), since opening the item
    // afterwards is the tune's own work.
    void expectFloodedServerAnswers() {
        for (const std::string target : {"/discover.json", "/lineup.json"}) {
            const auto answer = exchange(port, target);
            EXPECT_EQ(answer.status, 200) << target << "\n" << answer.head;
            EXPECT_GE(answer.answerTime, 0ms) << target;
            EXPECT_LT(answer.answerTime, floodAnswerBound) << target;
        }
        const auto tune = exchange(port, "/auto/v100");
        EXPECT_EQ(tune.status, 200) << tune.head;
        EXPECT_THAT(tune.head, HasSubstr("Content-Type: video/mp2t"));
        const auto taken = loggedAt(log(), "Tune request for channel 100 from 127.0.0.1");
        ASSERT_TRUE(taken) << log();
        EXPECT_LT(*taken - tune.sentAt, floodAnswerBound) << "the tune request waited for the server";
    }

    // The application under a limit of `descriptors` open files. With every descriptor taken, the
    // sanitizers' runtime cannot open the pipe through which it checks an object's memory, and takes
    // each dynamic type it checks then for an invalid one.
    void launchWithDescriptorLimit(std::size_t descriptors) {
        const auto suppressions = dir / "vptr.supp";
        std::ofstream(suppressions) << "vptr:*\n";
        launchAs({"/bin/sh", "-c",
                  fmt::format("ulimit -n {} && export UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions={}\" && "
                              "exec \"$0\" \"$@\"",
                              descriptors, suppressions.string())});
    }

    // The application under a limit of 256 descriptors (192 connections), publishing a guide of an
    // hour of four-second items: far larger than the socket buffers.
    void launchWithAnHourOfGuideAt256Descriptors() {
        {
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore store(manager.dbQueue());
            AppSettings settings = store.load();
            settings.xmltvWindowHours = 1;
            store.save(settings);
        }
        launchWithDescriptorLimit(256);
    }

    // The viewer's stream runs on by `seconds` of its own clock past `spanBefore`.
    void expectStreamRunsOn(ChildProcess& viewer, const std::filesystem::path& recording, double spanBefore,
                            double seconds) {
        const auto waiting = std::chrono::steady_clock::now();
        while (pcrSpan(recording) < spanBefore + seconds) {
            ASSERT_FALSE(viewer.wait(0ms)) << "the first viewer's connection ended\n" << log();
            ASSERT_LT(std::chrono::steady_clock::now() - waiting, 90s) << "the first viewer's stream stalled";
            std::this_thread::sleep_for(200ms);
        }
    }

    static inline std::unique_ptr<TempDir> media;
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    std::uint16_t port = freeTCPPort();
    std::unique_ptr<ChildProcess> app;
};

TEST_F(StreamTune, AStationStreamsMPEGTSAcrossItemBoundaries) {
    launch();
    const auto file = record("100", 14);
    const auto streams = probe(file, "format=format_name:stream=codec_type,codec_name");
    EXPECT_THAT(streams, HasSubstr("codec_name=h264|codec_type=video")) << streams;
    EXPECT_THAT(streams, HasSubstr("codec_name=aac|codec_type=audio")) << streams;
    EXPECT_THAT(streams, HasSubstr("format_name=mpegts")) << streams;

    // Fourteen seconds of two four-second clips hold both, back to back: the copied one, the
    // transcoded one, and no slate between them.
    const auto sizes = frameSizes(file);
    EXPECT_TRUE(sizes.count("640x360")) << "the copied clip";
    EXPECT_TRUE(sizes.count("320x240")) << "the transcoded clip";
    EXPECT_LT(stillPictures(file), 5) << "no slate between items that follow each other";
    EXPECT_THAT(log(), HasSubstr("Tune request for channel 100 from 127.0.0.1"));
}

// The MPEG-TS clip plays through an ffmpeg child, the MP4 one in-process: one stream carries
// both, back to back, and reads cleanly across the change of muxer. An item ffmpeg plays right
// after the tune (with the whole burst) is not taken for one that ended early either.
TEST_F(StreamTune, ItemsPlayedByFFmpegFollowEachOtherAndInProcessOnesWithoutSlate) {
    launch();
    std::filesystem::path alone;
    std::jthread other([&] { alone = record("104", 14); });
    const auto mixed = record("103", 14);
    other.join();

    const auto sizes = frameSizes(mixed);
    EXPECT_TRUE(sizes.count("480x270")) << "the clip ffmpeg plays";
    EXPECT_TRUE(sizes.count("640x360")) << "the clip played in-process";
    EXPECT_LT(stillPictures(mixed), 5) << "no slate between items that follow each other";
    const auto streams = probe(mixed, "stream=codec_type,codec_name");
    EXPECT_THAT(streams, HasSubstr("codec_name=h264|codec_type=video")) << streams;
    EXPECT_THAT(streams, HasSubstr("codec_name=aac|codec_type=audio")) << streams;

    // Fourteen seconds of a four-second clip: it plays three times or more.
    EXPECT_EQ(frameSizes(alone), std::set<std::string>{"480x270"});
    EXPECT_LT(stillPictures(alone), 5) << "no slate between repeats";
}

// An AVI of H.264 with B-frames, which ffmpeg plays, played bars for its whole slot with no word
// of why: AVI keeps no presentation times for reordered pictures, and ffmpeg's muxer stopped at the
// first. The item's own pictures come, each at its own time.
TEST_F(StreamTune, AnAVIOfH264WithBFramesPlaysItsOwnPicturesInTheirOrder) {
    launch();
    const auto file = record("105", 5);
    const auto bars = barsPictures(file);
    EXPECT_GE(bars.size(), 100u) << "five seconds at 25 pictures a second\n" << log();
    EXPECT_EQ(std::count(bars.begin(), bars.end(), true), 0) << "the item, not the slate\n" << log();
    EXPECT_EQ(frameSizes(file), std::set<std::string>{"352x198"});
    // The pictures' presentation times rise one after the other, across the item's repeats too.
    std::istringstream times(
        run("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 " + quoted(file)));
    std::vector<long long> pts;
    for (std::string line; std::getline(times, line);) {
        if (!line.empty()) {
            pts.push_back(std::stoll(line));
        }
    }
    ASSERT_FALSE(pts.empty());
    int backwards = 0;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        backwards += pts[i] <= pts[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(backwards, 0) << "of " << pts.size() << " pictures";
    EXPECT_THAT(log(), Not(HasSubstr("A stream source failed"))) << log();
}

TEST_F(StreamTune, AStationWhoseFileIsMissingPlaysTheSlate) {
    launch();
    const auto file = record("101", 6);
    const auto streams = probe(file, "stream=codec_name,width,height");
    EXPECT_THAT(streams, HasSubstr("codec_name=h264|width=1280|height=720")) << streams;
    EXPECT_THAT(streams, HasSubstr("codec_name=aac")) << streams;
    EXPECT_EQ(frameSizes(file), std::set<std::string>{"1280x720"});
    // What tells a slate from the items where it takes their size.
    EXPECT_GT(stillPictures(file), 20);
}

// A station's file replaced by what is no file (a FIFO, a socket, a link to /dev/zero), where the
// library has not looked since (a walk that finds nothing marks nothing missing): its tune is
// answered at once with slate while another channel plays on, the log says why once a tune, and
// SIGTERM then ends the process within seconds. Opened as a file is, the FIFO held a stream
// thread for ever: its tune was refused only after 20 s, and the process never exited.
TEST_F(StreamTune, AnItemThatIsNoLongerAFilePlaysSlateBesideAnotherTuneAndTheStopEndsInTime) {
    const auto odd = dir / "odd";
    std::filesystem::create_directories(odd);
    const NonRegularFiles others(odd, ".ts");
    ASSERT_EQ(others.entries().size(), others.kinds);
    std::vector<std::pair<std::string, std::string>> stations; // number, file
    {
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(odd), odd.string(),
                                     std::nullopt, false};
            insertRecord(db, folder);
            int number = 106;
            for (const auto& entry : others.entries()) {
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = entry.path.filename().string();
                item.title = entry.kind;
                item.duration = 600;
                item.container = "ts";
                item.videoCodec = "h264";
                item.audioCodec = "aac";
                item.probeStatus = "ok";
                item.proberVersion = MediaIndexer::proberVersion; // probed when it was a file
                insertRecord(db, item);
                StationRecord station;
                station.guideNumber = std::to_string(number++);
                station.name = "Station " + station.guideNumber;
                station.anchorDate = currentDate() - Seconds(60);
                insertRecord(db, station);
                StationItemRecord onlyEntry{std::nullopt, *station.id, *item.id, 0};
                insertRecord(db, onlyEntry);
                stations.emplace_back(station.guideNumber, item.relativePath);
            }
        });
    }
    launch();
    const auto recording = dir / "viewer.ts";
    auto viewer = firstViewer("102", recording);

    for (const auto& [number, file] : stations) {
        SCOPED_TRACE(file);
        const auto tuned = dir / ("v" + number + ".ts");
        const TimedCapture capture = captureTune(port, "/auto/v" + number, 2);
        ASSERT_EQ(capture.status, 200) << capture.head << "\n" << log();
        EXPECT_GE(capture.pcrSpan, 2);
        std::ofstream(tuned, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.body.data()),
                   static_cast<std::streamsize>(capture.body.size()));
        const auto bars = barsPictures(tuned);
        EXPECT_FALSE(bars.empty());
        EXPECT_EQ(std::count(bars.begin(), bars.end(), false), 0) << "slate, and only slate";
    }
    expectStreamRunsOn(*viewer, recording, pcrSpan(recording), 2);
    const std::string said = log();
    for (const auto& [number, file] : stations) {
        const std::string why = file + " is not a regular file)";
        const auto first = said.find(why);
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find(why, first + 1), std::string::npos) << "once a tune\n" << said;
    }

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(10s), 0) << "the stop did not end in time\n" << log();
    EXPECT_THAT(log(), HasSubstr("Stopped"));
}

TEST_F(StreamTune, FfprobeReadsATuneAndItsTunerIsFreedWhenItCloses) {
    launch();
    // ffprobe reads the live stream itself, then hangs up.
    const auto streams =
        run("ffprobe -v error -show_entries stream=codec_name -of compact=p=0 " + url("102"));
    EXPECT_THAT(streams, HasSubstr("codec_name=h264"));
    EXPECT_THAT(streams, HasSubstr("codec_name=aac"));

    std::vector<std::unique_ptr<Tune>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Tune>(port, "/auto/v10" + std::to_string(i % 3)));
        ASSERT_EQ(held.back()->status, 200)
            << "tune " << i << " (the tuner of the ffprobe tune is free again)";
        EXPECT_THAT(held.back()->headers, HasSubstr("Content-Type: video/mp2t"));
        EXPECT_TRUE(held.back()->readBody(188 * 10)) << "tune " << i;
    }

    Tune fifth(port, "/auto/v100");
    EXPECT_EQ(fifth.status, 503);
    EXPECT_THAT(fifth.headers, HasSubstr("X-HDHomeRun-Error: 805 All Tuners In Use"));

    // One viewer goes away: its tuner is free soon after.
    held.front()->close();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        Tune again(port, "/auto/v100");
        status = again.status;
        if (status != 200) {
            EXPECT_THAT(again.headers, HasSubstr("805 All Tuners In Use"));
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(status, 200);
}

// The ffmpeg a tune starts while the server serves holds none of the server's sockets: neither the
// listener nor the tune's connection nor another client's kept-alive one. Held, each would stay open
// after the server closed it, until that ffmpeg ended.
TEST_F(StreamTune, AnFFmpegStartedWhileServingHoldsNoSocket) {
    launch();
    const int kept = connectedSocket(port);
    ASSERT_GE(kept, 0);
    const std::string request = "GET /discover.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    Tune tune(port, "/auto/v101");
    ASSERT_EQ(tune.status, 200) << tune.headers;

    // The slate for the missing item is drawn by ffmpeg.
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(tune.readBody(tune.bodyBytes + 1));
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = readAll(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos ||
                std::atoi(stat.c_str() + close + 4) != app->pid()) {
                continue;
            }
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", error)) {
                seen.push_back(fd.path().filename().string() + " " +
                               std::filesystem::read_symlink(fd.path(), error).string());
            }
        }
    }
    ::close(kept);
    ASSERT_FALSE(seen.empty()) << "no ffmpeg of the tune was found";
    for (const std::string& descriptor : seen) {
        EXPECT_THAT(descriptor, Not(HasSubstr("socket:"))) << descriptor;
    }
}

// 1,100 sockets holding half-sent requests, each sent again before the server's deadline for a
// request's head (5 s), fill the server's 1,024 places over and over; a client that sends a whole
// request is still answered within 3 s (`floodAnswerBound`), and a viewer who tuned in first keeps
// its stream. The 3 s are the server's: they count from the moment the request went out (the
// client's own connecting has a deadline of its own), and for a tune to the moment the
// application took the request (its log line), since opening the item afterwards is the tune's own
// work, not the flood's.
TEST_F(StreamTune, HalfSentRequestsLockNoClientOut) {
    if (raiseDescriptorLimit().after < 1200) {
        GTEST_SKIP() << "this process cannot hold 1,100 connections";
    }
    launch();
    const auto recording = dir / "first.ts";
    const auto viewer = firstViewer("102", recording);
    ASSERT_FALSE(HasFailure());

    const auto flood = Flood::halfRequests(port, 1100, 4500ms);
    const auto flooding = std::chrono::steady_clock::now();
    while (flood->opened() < 1100) {
        ASSERT_LT(std::chrono::steady_clock::now() - flooding, 60s) << "the flood could not open its sockets";
        std::this_thread::sleep_for(50ms);
    }
    // Past the deadline of the first half-sent heads: any the server closed by then were sent again.
    std::this_thread::sleep_for(6s);
    const double spanBefore = pcrSpan(recording);
    ASSERT_NO_FATAL_FAILURE(expectFloodedServerAnswers());

    // The first viewer's stream runs on by ten seconds of its own clock while the flood goes on.
    ASSERT_NO_FATAL_FAILURE(expectStreamRunsOn(*viewer, recording, spanBefore, 10));
    EXPECT_GT(flood->opened(), 1100u) << "the flood renewed its half-sent requests";
}

// Hundreds of clients that ask for the guide and never read a byte of it fill every place the server
// has under a low descriptor limit. From 10 s after the flood began, discover, lineup and a tune are
// answered within 3 s (`floodAnswerBound`) each, as the answers nobody reads make room; a viewer who
// tuned in first keeps its stream (a live stream never makes room); and every client of the flood
// is answered, if only with a 503 that says there was no room.
TEST_F(StreamTune, UnreadAnswersLockNoClientOut) {
    ASSERT_NO_FATAL_FAILURE(launchWithAnHourOfGuideAt256Descriptors());
    const auto recording = dir / "first.ts";
    const auto viewer = firstViewer("102", recording);
    ASSERT_FALSE(HasFailure());
    // A viewer that stops reading at once: the oldest stall of all, but a live stream, which never
    // makes room.
    const int stalledViewer = unreadRequest(port, "/auto/v100");
    ASSERT_GE(stalledViewer, 0);
    // The guide's snapshot is made before the flood, which is then answered from it at once.
    const auto guide = httpRequest(port, "GET", "/xmltv.xml", 120s);
    ASSERT_TRUE(guide && guide->status == 200) << log();

    // More than the 192 connections the limit leaves room for.
    const auto flooding = std::chrono::steady_clock::now();
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        const int fd = unreadRequest(port, "/xmltv.xml");
        ASSERT_GE(fd, 0) << i;
        flood.push_back(fd);
    }
    std::this_thread::sleep_until(flooding + 10s);
    const double spanBefore = pcrSpan(recording);
    ASSERT_NO_FATAL_FAILURE(expectFloodedServerAnswers());

    std::map<int, int> statuses;
    for (const int fd : flood) {
        ++statuses[answeredStatus(fd)];
        close(fd);
    }
    EXPECT_EQ(statuses[0], 0) << "flood clients closed without an answer";
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[503], 0) << "refused for lack of room";

    ASSERT_NO_FATAL_FAILURE(expectStreamRunsOn(*viewer, recording, spanBefore, 5));
    // The stalled viewer's stream goes on once it reads again: far more than its socket held.
    std::size_t stalledTook = 0;
    std::array<char, 65536> buffer{};
    pollfd readable{stalledViewer, POLLIN, 0};
    while (stalledTook < 1024 * 1024 && poll(&readable, 1, 30000) == 1) {
        const ssize_t got = recv(stalledViewer, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        stalledTook += static_cast<std::size_t>(got);
    }
    close(stalledViewer);
    EXPECT_GE(stalledTook, 1024u * 1024) << "the stalled viewer's connection was closed\n" << log();
}

// A client that reads the guide slowly but steadily keeps its connection while clients that never
// read their answers take every place the server has, again and again, under a low descriptor
// limit: the server sees it take bytes off its socket, however long the kernel waits to report room
// for the next write, so it never counts among the unread answers that make room for newcomers. Its
// guide comes whole.
TEST_F(StreamTune, ASteadyReaderOfTheGuideKeepsItThroughAnUnreadAnswerFlood) {
    ASSERT_NO_FATAL_FAILURE(launchWithAnHourOfGuideAt256Descriptors());
    // The guide's snapshot is made before the flood, which is then answered from it at once.
    const auto guide = httpRequest(port, "GET", "/xmltv.xml", 120s);
    ASSERT_TRUE(guide && guide->status == 200) << log();

    // 80 kB/s: 8 KiB every tenth of a second, in a real network's segments. The server sees what the
    // client took only once the client's window opens again, which may wait until much of its
    // receive buffer (128 KiB by default) is read: a reader much slower than that buffer in the
    // unread grace (3 s) looks, to the server, like one that reads nothing.
    const int reader = connectedSocket(port, 0, 1460);
    ASSERT_GE(reader, 0);
    const std::string request = "GET /xmltv.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(reader, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string taken;
    std::array<char, 65536> buffer{};
    const auto readSome = [&](std::size_t most) {
        pollfd readable{reader, POLLIN, 0};
        if (poll(&readable, 1, 30000) != 1) {
            return false;
        }
        const ssize_t got = recv(reader, buffer.data(), std::min(most, buffer.size()), 0);
        if (got <= 0) {
            return false;
        }
        taken.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    };
    {
        // More than the 192 connections the limit leaves room for, each asking anew after 4 s: the
        // answers left unread past the grace (3 s) make room for newcomers over and over.
        const auto flood = Flood::unreadAnswers(port, 300, 4s, "/xmltv.xml");
        const auto reading = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - reading < 15s) {
            ASSERT_TRUE(readSome(8192))
                << "the steady reader's connection ended after " << taken.size() << " bytes\n"
                << log();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GT(flood->opened(), 300u) << "the flood asked anew";
    }
    while (!taken.ends_with("\r\n0\r\n\r\n")) {
        ASSERT_TRUE(readSome(buffer.size())) << "the guide ended after " << taken.size() << " bytes\n"
                                             << log();
    }
    close(reader);
    const auto bodyStart = taken.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    EXPECT_EQ(taken.rfind("HTTP/1.1 200", 0), 0u) << taken.substr(0, bodyStart);
    const auto [body, whole] = ondaro::testing::detail::dechunk(taken.substr(bodyStart + 4));
    EXPECT_TRUE(whole);
    // The whole guide (the one read before may differ, made before the library's artwork was in).
    EXPECT_EQ(body.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(body.ends_with("</tv>\n"))
        << body.substr(body.size() - std::min<std::size_t>(body.size(), 200));
}

// With the descriptors of the tuner so few that idle clients could take them all, a tune whose
// item needs its file twice (pictures and sound) gets room for both: it plays the film with its
// sound, item after item, or it is refused; it never plays a film without sound.
TEST_F(StreamTune, ATuneShortOfDescriptorsKeepsItsSoundOrIsRefused) {
    launch();
    const auto used = static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", app->pid())),
                      std::filesystem::directory_iterator()));
    app.reset();
    launchWithDescriptorLimit(used + 32);

    // Twice as many clients as there are descriptors, each of which asks once and keeps its
    // connection: the server holds all it can, and takes the next as soon as one is free.
    std::vector<int> clients;
    for (std::size_t i = 0; i < 2 * (used + 32); ++i) {
        const int fd = connectedSocket(port);
        ASSERT_GE(fd, 0) << i;
        const std::string request = "GET /discover.json HTTP/1.1\r\nHost: t\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    const auto file = dir / "short.ts";
    const auto headers = dir / "short.headers";
    run("curl -s --max-time 14 -D " + quoted(headers) + " -o " + quoted(file) + " " + url("102"));
    for (const int fd : clients) {
        close(fd);
    }
    const std::string head = readAll(headers);
    if (head.rfind("HTTP/1.1 503", 0) == 0) {
        EXPECT_THAT(head, HasSubstr("X-HDHomeRun-Error: 806 Tune Failed"));
        return;
    }
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head << log();
    // The four-second film, opened afresh each time it starts again, and nothing else.
    EXPECT_EQ(frameSizes(file), std::set<std::string>{"640x360"}) << "the film, not the slate\n" << log();
    // As much sound as pictures, on the stream's own clock: 25 pictures a second, and AAC frames
    // of 1,024 samples at 48 kHz.
    const auto count = [&](const std::string& stream) {
        return std::atoi(run("ffprobe -v error -select_streams " + stream +
                             " -show_entries packet=pts -of csv=p=0 " + quoted(file) + " | grep -c .")
                             .c_str());
    };
    const double pictureSeconds = count("v") / 25.0;
    const double soundSeconds = count("a") * 1024 / 48000.0;
    EXPECT_GT(pictureSeconds, 6) << "the film started again at least once";
    EXPECT_NEAR(soundSeconds, pictureSeconds, 1.5) << "sound all through\n" << log();
    EXPECT_THAT(log(), Not(HasSubstr("plays without audio")));
}

// Tuners enough for every viewer; descriptors for only a few.
class ManyTunerStreamTune : public StreamTune {
protected:
    std::int64_t tunerCount() override { return 20; }
};

// Twenty viewers tune at once under a limit of 64 descriptors, most of them taken before, while a
// few more viewers, connected first, are still sending their requests (a slow network): their
// connections are the first closed to make room for the others' streams. Every tune is answered,
// with its stream or with a 503 that says why; none is closed without a word, save at the deadline
// for a request's head (5 s), which has nothing to do with room. A stream answered 200 opens on
// its item's pictures: one whose item could not be opened for want of descriptors is refused,
// never answered with bars.
TEST_F(ManyTunerStreamTune, UnderADescriptorShortageEveryTuneIsAnswered) {
    launchWithDescriptorLimit(64);
    struct SlowViewer {
        int fd = -1;
        std::chrono::steady_clock::time_point connectedAt;
        std::string answer;
        std::optional<std::chrono::steady_clock::duration> closedAfter;
    };
    std::vector<SlowViewer> slow(6);
    for (SlowViewer& viewer : slow) {
        viewer.fd = connectedSocket(port);
        ASSERT_GE(viewer.fd, 0);
        viewer.connectedAt = std::chrono::steady_clock::now();
        const std::string start = "GET /auto/v102 HTTP/1.1\r\n";
        ASSERT_EQ(send(viewer.fd, start.data(), start.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(start.size()));
    }
    std::jthread watching([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::array<char, 4096> buffer{};
        while (std::chrono::steady_clock::now() < until &&
               std::any_of(slow.begin(), slow.end(), [](const SlowViewer& v) { return !v.closedAfter; })) {
            for (SlowViewer& viewer : slow) {
                pollfd readable{viewer.fd, POLLIN, 0};
                if (viewer.closedAfter || poll(&readable, 1, 0) != 1) {
                    continue;
                }
                const ssize_t got = recv(viewer.fd, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    viewer.answer.append(buffer.data(), static_cast<std::size_t>(got));
                } else {
                    viewer.closedAfter = std::chrono::steady_clock::now() - viewer.connectedAt;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    constexpr int viewers = 20;
    std::vector<TimedCapture> tunes(viewers);
    {
        std::vector<std::jthread> tuning;
        for (int i = 0; i < viewers; ++i) {
            // Items played in-process (102) and through ffmpeg (104); a second of each stream.
            tuning.emplace_back(
                [&, i] { tunes[i] = captureTune(port, i % 2 ? "/auto/v102" : "/auto/v104", 1); });
        }
    }
    int streams = 0;
    for (int i = 0; i < viewers; ++i) {
        const TimedCapture& tune = tunes[i];
        EXPECT_TRUE(tune.status == 200 || tune.status == 503) << "viewer " << i << ": " << tune.status;
        if (tune.status == 503) {
            EXPECT_TRUE(tune.head.find("X-HDHomeRun-Error: 806 Tune Failed") != std::string::npos ||
                        tune.head.find("Retry-After:") != std::string::npos)
                << "viewer " << i << ":\n"
                << tune.head;
        }
        if (tune.status != 200) {
            continue;
        }
        ++streams;
        // What follows the first item is left out: a later item short of descriptors plays slate.
        const auto file = dir / ("viewer" + std::to_string(i) + ".ts");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(tune.body.data()),
                   static_cast<std::streamsize>(tune.body.size()));
        const auto bars = barsPictures(file);
        ASSERT_FALSE(bars.empty()) << "viewer " << i << " got no picture\n" << log();
        EXPECT_FALSE(bars.front()) << "viewer " << i << " was answered with bars\n" << log();
    }
    EXPECT_GT(streams, 0) << log();
    EXPECT_THAT(log(), Not(HasSubstr("the stream gave no data"))) << "a refusal says why";

    watching.join();
    for (std::size_t i = 0; i < slow.size(); ++i) {
        const SlowViewer& viewer = slow[i];
        close(viewer.fd);
        ASSERT_TRUE(viewer.closedAfter) << "slow viewer " << i << " was never closed";
        if (viewer.answer.empty()) {
            EXPECT_GE(*viewer.closedAfter, 4500ms) << "slow viewer " << i << " closed without an answer";
        } else {
            EXPECT_EQ(viewer.answer.rfind("HTTP/1.1 503", 0), 0u) << "slow viewer " << i << ":\n"
                                                                  << viewer.answer;
        }
    }
}

// With one tuner, a viewer that stops reading but stays connected keeps its tuner (until the
// server's write stall timeout cuts it off) and does not make the application grow.
class OneTunerStreamTune : public StreamTune {
protected:
    std::int64_t tunerCount() override { return 1; }
};

TEST_F(OneTunerStreamTune, AViewerThatStopsReadingHoldsBoundedMemory) {
    // Items play in-process, and AddressSanitizer's quarantine would hold every freed encoder
    // buffer: keep it small so the resident size shows what the application keeps.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    launch();
    Tune stalled(port, "/auto/v100");
    ASSERT_EQ(stalled.status, 200);
    ASSERT_TRUE(stalled.readBody(188 * 100));
    const auto pid = processWithArgument(data.string());
    ASSERT_TRUE(pid);
    const auto rss = [&] {
        const auto status = readAll("/proc/" + std::to_string(*pid) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::stol(status.substr(at + 6));
    };
    // The stream fills its burst and the buffers on its way, and makes its next item ahead, for the
    // first seconds after the reader stops, later on a busy machine: the most it holds then is
    // what later seconds are measured against.
    long before = 0;
    for (int second = 0; second < 4; ++second) {
        std::this_thread::sleep_for(1s);
        before = std::max(before, rss());
    }
    std::this_thread::sleep_for(8s);
    const long after = rss();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow and its allocator's slow reuse make the resident size grow with
    // every buffer touched, so it says nothing about what the application keeps here.
    (void)before;
    (void)after;
#else
    EXPECT_LT(after - before, 16 * 1024) << "kB; the stream waits for its reader instead of queueing";
#endif
    Tune second(port, "/auto/v102");
    EXPECT_EQ(second.status, 503);
    EXPECT_THAT(second.headers, HasSubstr("805 All Tuners In Use"));
}

// Without ffmpeg (`withoutFFmpeg()`): MP4 and MOV items play through the native pipeline, and gaps
// through the native slate.
struct NativeClip {
    std::string file;
    std::string codecArgs;
    std::string size;
    double seconds;
};
const std::vector<NativeClip> nativeClips = {
    {"direct.mp4", "-c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k", "640x360",
     4},
    {"hevc.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 -c:a aac -b:a 96k",
     "480x270", 4},
    {"visual.mov", "-c:v mpeg4 -q:v 5 -c:a pcm_s16le", "320x240", 4},
    {"long.mp4", "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k", "352x288", 20},
    {"first.mkv", "-c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k", "640x360",
     4},
    {"second.mkv", "-c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a ac3", "640x360", 4},
};

class NativeStreamTune : public StreamTune {
protected:
    static void SetUpTestSuite() {
        nativeMedia = std::make_unique<TempDir>();
        for (const NativeClip& clip : nativeClips) {
            std::string error;
            const auto made = sharedClip(clip.file,
                                         "-f lavfi -i testsrc2=size=" + clip.size +
                                             ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                                             std::to_string(clip.seconds) + " " + clip.codecArgs,
                                         &error);
            ASSERT_EQ(error, "");
            std::filesystem::copy_file(made, nativeMedia->path() / clip.file);
        }
    }
    static void TearDownTestSuite() { nativeMedia.reset(); }

    void SetUp() override {
        if (!canHideFFmpeg()) {
            GTEST_SKIP() << "needs a mount namespace (root) to hide ffmpeg from the application";
        }
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(nativeMedia->path()),
                                     nativeMedia->path().string(), std::nullopt, false};
            insertRecord(db, folder);
            std::map<std::string, std::int64_t> ids;
            for (const NativeClip& clip : nativeClips) {
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = clip.file;
                matchFile(item, nativeMedia->path() / clip.file);
                item.title = clip.file;
                item.duration = clip.seconds;
                item.container = std::filesystem::path(clip.file).extension().string().substr(1);
                item.videoCodec = clip.file == "hevc.mp4"     ? "hevc"
                                  : clip.file == "visual.mov" ? "mpeg4"
                                                              : "h264";
                item.audioCodec = clip.file == "visual.mov"   ? "pcm_s16le"
                                  : clip.file == "second.mkv" ? "ac3"
                                                              : "aac";
                item.probeStatus = "ok";
                insertRecord(db, item);
                ids[clip.file] = *item.id;
            }
            const auto addStation = [&](const std::string& number, const std::vector<std::string>& files,
                                        Seconds sinceAnchor, bool pad, bool transcode) {
                StationRecord station;
                station.guideNumber = number;
                station.name = "Station " + number;
                station.anchorDate = currentDate() - sinceAnchor;
                station.padToHalfHour = pad;
                station.alwaysTranscode = transcode;
                insertRecord(db, station);
                for (std::size_t i = 0; i < files.size(); ++i) {
                    StationItemRecord entry{std::nullopt, *station.id, ids.at(files[i]),
                                            static_cast<std::int64_t>(i)};
                    insertRecord(db, entry);
                }
            };
            addStation("200", {"direct.mp4", "visual.mov"}, Seconds(3600), false, false);
            addStation("201", {"hevc.mp4"}, Seconds(3600), false, true);
            // One four-second item in a half-hour slot, a minute in: the padding plays.
            addStation("202", {"direct.mp4"}, Seconds(60), true, false);
            // Ten seconds into a twenty-second item.
            addStation("203", {"long.mp4", "direct.mp4"}, Seconds(10), false, false);
            // Matroska items with AAC and AC-3: the station keeps AAC.
            addStation("204", {"first.mkv", "second.mkv"}, Seconds(3600), false, false);
        });
    }

    void launchWithoutFFmpeg() { launchAs(withoutFFmpeg()); }

    // Video packets as "key,pts,dts" lines, in stream order.
    static std::vector<std::array<std::int64_t, 3>> videoPackets(const std::filesystem::path& file) {
        std::vector<std::array<std::int64_t, 3>> packets;
        std::istringstream lines(
            run("ffprobe -v error -select_streams v -show_entries packet=flags,pts,dts -of "
                "csv=p=0 " +
                quoted(file)));
        for (std::string line; std::getline(lines, line);) {
            std::array<std::int64_t, 3> packet{};
            char flags[8] = {};
            long long pts = 0;
            long long dts = 0;
            if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &pts, &dts, flags) == 3) {
                packet = {flags[0] == 'K' ? 1 : 0, pts, dts};
                packets.push_back(packet);
            }
        }
        return packets;
    }

    static inline std::unique_ptr<TempDir> nativeMedia;
};

TEST_F(NativeStreamTune, MP4AndMOVItemsStreamAsH264AndAACWithoutFFmpeg) {
    launchWithoutFFmpeg();
    for (const std::string channel : {"200", "201"}) {
        const auto file = record(channel, 12);
        const auto streams = probe(file, "format=format_name:stream=codec_type,codec_name");
        EXPECT_THAT(streams, HasSubstr("codec_name=h264|codec_type=video")) << channel << ": " << streams;
        EXPECT_THAT(streams, HasSubstr("codec_name=aac|codec_type=audio")) << channel << ": " << streams;
        EXPECT_THAT(streams, Not(HasSubstr("hevc"))) << channel;

        // Within an item decode times rise strictly and no picture is shown before it is decoded;
        // each item starts its own clock (marked as a discontinuity), so a fall is an item boundary.
        const auto packets = videoPackets(file);
        ASSERT_GT(packets.size(), 100u) << channel;
        int restarts = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_GE(packets[i][1], packets[i][2]) << channel << " packet " << i;
            if (i > 0 && packets[i][2] <= packets[i - 1][2]) {
                ++restarts;
                EXPECT_EQ(packets[i][0], 1) << channel << ": an item starts with a key frame, packet " << i;
            }
        }
        EXPECT_LE(restarts, 4) << channel << ": at most one restart per item of the recording";
    }
    const auto sizes = frameSizes(dir / "v200.ts");
    EXPECT_TRUE(sizes.count("640x360")) << "the passed-through H.264 item";
    EXPECT_TRUE(sizes.count("320x240")) << "the transcoded MPEG-4 Visual item";
    EXPECT_LT(stillPictures(dir / "v200.ts"), 5) << "no slate between items that follow each other\n"
                                                 << log();
    EXPECT_EQ(frameSizes(dir / "v201.ts"), std::set<std::string>{"480x270"}) << "HEVC transcoded to H.264";
}

TEST_F(NativeStreamTune, APaddingGapPlaysTheNativeColourBars) {
    launchWithoutFFmpeg();
    const auto file = record("202", 4);
    // The size of the item after the padding, which a tune that opens on it has no item before.
    EXPECT_EQ(frameSizes(file), std::set<std::string>{"640x360"});
    EXPECT_GT(stillPictures(file), 20) << "what tells a slate from the items where it takes their size";
    const std::size_t width = 640;
    const std::size_t height = 360;
    // One decoded picture (NV12), one pixel per bar, halfway down: standard 75 % bars in BT.709
    // video range, grey, yellow, cyan, green, magenta, red, blue.
    const auto picture = dir / "bars.nv12";
    run("ffmpeg -v error -y -i " + quoted(file) + " -frames:v 1 -f rawvideo -pix_fmt nv12 " +
        quoted(picture));
    const std::string yuv = readAll(picture);
    ASSERT_EQ(yuv.size(), width * height * 3 / 2);
    const std::array<std::array<int, 3>, 7> expected = {{{180, 128, 128},
                                                         {168, 44, 136},
                                                         {145, 147, 44},
                                                         {133, 63, 52},
                                                         {63, 193, 204},
                                                         {51, 109, 212},
                                                         {28, 212, 120}}};
    const auto byteAt = [&](std::size_t at) { return static_cast<int>(static_cast<unsigned char>(yuv[at])); };
    for (std::size_t bar = 0; bar < expected.size(); ++bar) {
        const std::size_t x = (2 * bar + 1) * width / 14;
        const std::size_t chroma = width * height + height / 4 * width + x / 2 * 2;
        EXPECT_NEAR(byteAt(height / 2 * width + x), expected[bar][0], 8) << "bar " << bar << " luma";
        EXPECT_NEAR(byteAt(chroma), expected[bar][1], 8) << "bar " << bar << " Cb";
        EXPECT_NEAR(byteAt(chroma + 1), expected[bar][2], 8) << "bar " << bar << " Cr";
    }
}

TEST_F(NativeStreamTune, ATuneInTheMiddleOfAnItemStartsAtAKeyFrameNearTheOffset) {
    launchWithoutFFmpeg();
    // Ten seconds into the twenty-second item from now on, however long the start took.
    DatabaseManager(data / "db.sqlite").dbQueue()->write([](Connection& db) {
        db.execute("UPDATE station SET anchorDate = ? WHERE guideNumber = '203'",
                   currentDate() - Seconds(10));
    });
    const auto file = record("203", 8);
    const auto packets = videoPackets(file);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front()[0], 1) << "the first picture is a key frame";
    // The long item's pictures that came: what was left of it from a key frame at most a second
    // before the offset (ten seconds and the start-up in), never the whole twenty seconds.
    const auto counts = run("ffprobe -v error -select_streams v -show_entries frame=width -of csv=p=0 " +
                            quoted(file) + " | grep -c '^352'");
    const int longFrames = std::stoi(counts);
    EXPECT_GT(longFrames, 5 * 25) << "frames of the twenty-second item";
    EXPECT_LT(longFrames, 12 * 25) << "frames of the twenty-second item";
}

TEST_F(NativeStreamTune, MatroskaItemsStreamAsOneCleanStreamWithoutFFmpeg) {
    launchWithoutFFmpeg();
    const auto file = record("204", 14);
    const auto streams = probe(file, "format=format_name:stream=codec_type,codec_name");
    EXPECT_THAT(streams, HasSubstr("format_name=mpegts")) << streams;
    EXPECT_THAT(streams, HasSubstr("codec_name=h264|codec_type=video")) << streams;
    EXPECT_THAT(streams, HasSubstr("codec_name=aac|codec_type=audio")) << streams;
    EXPECT_THAT(streams, Not(HasSubstr("ac3"))) << "the AC-3 item's sound is encoded to AAC";

    // Three or more item boundaries within the recording, and the stream's clock runs on across
    // them: decode times rise throughout, no picture is shown before it is decoded.
    const auto packets = videoPackets(file);
    ASSERT_GT(packets.size(), 250u);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_GT(packets[i][2], packets[i - 1][2]) << "packet " << i;
        EXPECT_GE(packets[i][1], packets[i][2]) << "packet " << i;
    }
    std::istringstream lines(
        run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 " + quoted(file)));
    std::int64_t last = -1;
    int audioPackets = 0;
    for (std::string line; std::getline(lines, line);) {
        long long pts = 0;
        if (line.empty()) {
            continue;
        }
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld", &pts), 1)
            << "audio packet " << audioPackets << ": " << line;
        EXPECT_GT(pts, last) << "audio packet " << audioPackets;
        last = pts;
        ++audioPackets;
    }
    EXPECT_GT(audioPackets, 14 * 40) << "sound all through";
    EXPECT_LT(stillPictures(file), 5) << "no slate between the items\n" << log();
}

} // namespace
