#include "core/common/DiskReserve.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/SharedClip.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/TuneCapture.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// What a shell command prints, its errors included.
std::string run(const std::string& command) {
    return ondaro::testing::run(command + " 2>&1");
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string xmltvTime(Date date) {
    const auto seconds = static_cast<std::time_t>(unixSeconds(date));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", &utc);
    return text;
}

// An outside provider on loopback: a playlist with CRLF line ends (two good channels, one file
// address and one pointing back at the tuner), its guide, and a live transport stream made by
// ffmpeg, sent again and again at about its own rate.
class OutsideSources : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    std::uint16_t port = freeTCPPort();
    FixtureHTTPServer upstream;
    std::unique_ptr<ChildProcess> app;

    void SetUp() override {
        std::string error;
        const auto clip =
            sharedClip("outside-live.ts",
                       "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 4 "
                       "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts",
                       &error);
        ASSERT_TRUE(std::filesystem::exists(clip)) << error;
        const std::string bytes = fileText(clip);
        upstream.handle("/live.ts", [bytes](FixtureHTTPServer::Exchange& exchange) {
            if (!exchange.sendHead(200, "video/mp2t", -1)) {
                return;
            }
            // About 1 s of the clip every second, in blocks of 188-byte packets.
            const std::size_t block = 188 * 64;
            const auto pace = std::chrono::milliseconds(static_cast<long>(4000.0 * block / bytes.size()));
            for (;;) {
                for (std::size_t at = 0; at < bytes.size(); at += block) {
                    if (!exchange.send(std::string_view(bytes).substr(at, block)) ||
                        exchange.waitUntilGone(pace)) {
                        return;
                    }
                }
            }
        });
        upstream.serve("/page.html", "<html><body>Not a stream</body></html>", "text/html");

        // An HLS rendition of four one-second segments, made by ffmpeg's hls muxer.
        const auto hls = dir / "hls";
        std::filesystem::create_directories(hls);
        const std::string made =
            run("cd '" + hls.string() +
                "' && ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                "sine=frequency=660 -t 4 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f hls "
                "-hls_time 1 -hls_list_size 0 -hls_segment_filename 'seg%03d.ts' index.m3u8");
        ASSERT_TRUE(std::filesystem::exists(hls / "index.m3u8")) << made;
        for (const auto& file : std::filesystem::directory_iterator(hls)) {
            upstream.serve("/hls/" + file.path().filename().string(), fileText(file.path()),
                           file.path().extension() == ".ts" ? "video/mp2t" : "application/vnd.apple.mpegurl");
        }

        const std::string self = "http://127.0.0.1:" + std::to_string(port);
        upstream.serve(
            "/list.m3u",
            "#EXTM3U\r\n"
            "#EXTINF:-1 tvg-id=\"news.tv\" tvg-chno=\"ESPN\" group-title=\"News, daily\",News One\r\n" +
                upstream.url("/live.ts") +
                "\r\n"
                "#EXTINF:-1 tvg-id=\"page.tv\",Web Page\r\n" +
                upstream.url("/page.html") +
                "\r\n"
                "#EXTINF:-1 tvg-id=\"hls.tv\",HLS Channel\r\n" +
                upstream.url("/hls/index.m3u8") +
                "\r\n"
                "#EXTINF:-1 tvg-id=\"local\",Local File\r\nfile:///etc/passwd\r\n"
                "#EXTINF:-1 tvg-id=\"loop\",Loop\r\n" +
                self + "/auto/v100\r\n",
            "audio/x-mpegurl");
        const Date now = currentDate();
        upstream.serve("/guide.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
                       "<channel id=\"news.tv\"><display-name>News One</display-name></channel>\n"
                       "<programme start=\"" +
                           xmltvTime(now - Seconds(1800)) + "\" stop=\"" + xmltvTime(now + Seconds(1800)) +
                           "\" channel=\"news.tv\"><title>Morning &amp; More</title>"
                           "<desc>Headlines</desc></programme>\n"
                           "<programme start=\"" +
                           xmltvTime(now + Seconds(1800)) + "\" stop=\"" + xmltvTime(now + Seconds(5400)) +
                           "\" channel=\"news.tv\"><title>Broken &nbsp; entity</title></programme>\n"
                           "</tv>\n",
                       "application/xml");

        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Loopback TV";
            // Credentials in the address never reach a log or a status.
            source.m3uURL =
                "http://viewer:s3cret@127.0.0.1:" + std::to_string(upstream.port()) + "/list.m3u?token=abc";
            source.guideURL = upstream.url("/guide.xml");
            insertRecord(db, source);
        });

        app = std::make_unique<ChildProcess>(std::vector<std::string>{ONDARO_BINARY, "--headless",
                                                                      "--data-dir", data.string(), "--port",
                                                                      std::to_string(port)},
                                             (dir / "app.log").string());
        ASSERT_TRUE(app->started());
    }

    std::string log() const { return fileText(dir / "app.log"); }

    // Polls a path until `done` holds for its body.
    std::optional<std::string> awaitBody(const std::string& path,
                                         const std::function<bool(const std::string&)>& done,
                                         std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = httpRequest(port, "GET", path, 30s); r && r->status == 200 && done(r->body)) {
                return r->body;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
};

TEST_F(OutsideSources, APlaylistOnLoopbackIsRepublishedAndRelayedThroughOneUpstream) {
    const auto lineup = awaitBody(
        "/lineup.json", [](const std::string& body) { return body.find("News One") != std::string::npos; });
    ASSERT_TRUE(lineup) << log();
    const auto entries = nlohmann::json::parse(*lineup);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry["GuideName"].get<std::string>());
    }
    // The file address and the tuner's own address are never republished.
    EXPECT_THAT(names, ::testing::ElementsAre("News One", "Web Page", "HLS Channel"));
    EXPECT_EQ(entries[0]["GuideNumber"], "1000") << "\"ESPN\" is no channel number";
    EXPECT_THAT(entries[0]["URL"].get<std::string>(),
                ::testing::EndsWith(":" + std::to_string(port) + "/auto/v1000"));

    const auto playlist = httpRequest(port, "GET", "/playlist.m3u");
    ASSERT_TRUE(playlist);
    EXPECT_THAT(playlist->body, HasSubstr("/auto/v1000"));
    EXPECT_THAT(playlist->body, Not(HasSubstr("passwd")));

    // The guide is fetched in the background on the first request that finds it missing.
    const auto guide = awaitBody("/xmltv.xml", [](const std::string& body) {
        return body.find("Morning &amp; More") != std::string::npos;
    });
    ASSERT_TRUE(guide) << log();
    EXPECT_THAT(*guide, HasSubstr("channel=\"1000\""));
    EXPECT_THAT(*guide, Not(HasSubstr("&nbsp;"))) << "a malformed programme is left out";
    const auto guideFile = dir / "guide.xml";
    std::ofstream(guideFile) << *guide;
    if (!run("command -v tv_validate_file").empty()) {
        const std::string validation = run("tv_validate_file '" + guideFile.string() + "'");
        EXPECT_THAT(validation, Not(HasSubstr("rror"))) << validation;
    }

    // Two viewers at once: one upstream request; ffprobe reads what each got. Each reads three
    // seconds of the stream's own clock, which the upstream sends in real time.
    const auto record = [&](const std::string& path, double seconds, const std::string& name) {
        const auto body = captureTune(port, path, seconds).body;
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    };
    const auto capture = [&](const std::string& name) {
        return std::async(std::launch::async, [&, name] { record("/auto/v1000", 3, name); });
    };
    auto first = capture("first.ts");
    std::this_thread::sleep_for(300ms);
    auto second = capture("second.ts");
    first.get();
    second.get();
    EXPECT_EQ(upstream.requestCount("/live.ts"), 1);
    for (const char* name : {"first.ts", "second.ts"}) {
        const std::string streams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                        (dir / name).string() + "'");
        EXPECT_THAT(streams, HasSubstr("h264")) << name;
        EXPECT_THAT(streams, HasSubstr("aac")) << name;
    }

    // The HLS channel goes through the HLS relay: its segments arrive as one transport stream.
    record("/auto/v1002", 3.5, "hls.ts");
    const std::string hlsStreams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                       (dir / "hls.ts").string() + "'");
    EXPECT_THAT(hlsStreams, HasSubstr("h264"));
    EXPECT_THAT(hlsStreams, HasSubstr("aac"));
    EXPECT_GE(upstream.requestCount("/hls/seg003.ts"), 1) << "the relay read to the last segment";

    // A page answered with 200 is no stream: the tune is refused with the reason.
    const auto refused = httpRequest(port, "GET", "/auto/v1001", 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;

    EXPECT_THAT(log(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(log(), Not(HasSubstr("token=abc")));
}

// Another Ondaro on loopback stands in for a network tuner: its one station (whose file is
// missing, so it plays colour bars) is republished by this instance through the tuner path and
// relayed from its own tune address.
TEST(OutsideTuner, AnotherInstanceIsRepublishedAndRelayedAsATunerSource) {
    TempDir dir;
    const std::uint16_t tunerPort = freeTCPPort();
    const std::uint16_t port = freeTCPPort();
    const auto prepare = [](const std::filesystem::path& data, const std::function<void(Connection&)>& fill) {
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        store.save(settings);
        manager.dbQueue()->write(fill);
    };
    prepare(dir / "tuner", [](Connection& db) {
        MediaFolderRecord folder{std::nullopt, Bytes{'/', 'm'}, "/nonexistent-media", std::nullopt, false};
        insertRecord(db, folder);
        MediaItemRecord item;
        item.folderId = *folder.id;
        item.relativePath = "gone.mp4";
        item.container = "mp4";
        item.videoCodec = "h264";
        item.audioCodec = "aac";
        item.modifiedAt = currentDate();
        item.title = "Gone";
        item.duration = 1800;
        item.probeStatus = "ok";
        insertRecord(db, item);
        StationRecord station;
        station.guideNumber = "100";
        station.name = "Comedy";
        station.anchorDate = currentDate() - Seconds(60);
        insertRecord(db, station);
        StationItemRecord entry{std::nullopt, *station.id, *item.id, 0};
        insertRecord(db, entry);
    });
    prepare(dir / "relay", [&](Connection& db) {
        RemoteSourceRecord source;
        source.name = "Other tuner";
        source.kind = "hdhr";
        source.m3uURL = "http://127.0.0.1:" + std::to_string(tunerPort);
        insertRecord(db, source);
    });
    const auto launch = [&](const std::string& name, std::uint16_t onPort) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{ONDARO_BINARY, "--headless",
                                                                       "--data-dir", (dir / name).string(),
                                                                       "--port", std::to_string(onPort)},
                                              (dir / (name + ".log")).string());
    };
    // Each answers once it has started, which a sanitized build on a busy machine takes a while for.
    const auto answered = [](std::uint16_t onPort, const std::string& path, const std::string& holding) {
        std::optional<HTTPResult> answer;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            answer = httpRequest(onPort, "GET", path, 30s);
            if (answer && answer->status == 200 && answer->body.find(holding) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return answer;
    };
    auto tuner = launch("tuner", tunerPort);
    ASSERT_TRUE(answered(tunerPort, "/discover.json", "DeviceID")) << fileText(dir / "tuner.log");
    auto relay = launch("relay", port);
    const auto lineup = answered(port, "/lineup.json", "Comedy");
    ASSERT_TRUE(lineup && lineup->status == 200) << fileText(dir / "relay.log");
    const auto entries = nlohmann::json::parse(lineup->body);
    ASSERT_EQ(entries.size(), 1u) << lineup->body << fileText(dir / "relay.log");
    EXPECT_EQ(entries[0]["GuideNumber"], "100") << "a tuner's own number is kept while it is free";
    EXPECT_EQ(entries[0]["GuideName"], "Comedy");

    const auto capture = dir / "tuner-channel.ts";
    const auto body = captureTune(port, "/auto/v100", 3).body;
    std::ofstream(capture, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    const std::string streams =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + capture.string() + "'");
    EXPECT_THAT(streams, HasSubstr("h264")) << fileText(dir / "relay.log");
    EXPECT_THAT(fileText(dir / "tuner.log"), HasSubstr("Tune request for channel 100 from 127.0.0.1"));
}

// The most memory a process has held, in kB (its VmHWM).
std::size_t peakKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

std::unique_ptr<ChildProcess> launchInstance(const std::filesystem::path& dir, const std::string& name,
                                             std::uint16_t port) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{ONDARO_BINARY, "--headless", "--data-dir",
                                                                   (dir / name).string(), "--port",
                                                                   std::to_string(port)},
                                          (dir / (name + ".log")).string());
}

void prepareInstance(const std::filesystem::path& data, const std::function<void(AppSettings&)>& configure,
                     const std::function<void(Connection&)>& fill) {
    DatabaseManager manager(data / "db.sqlite");
    SettingsStore store(manager.dbQueue());
    AppSettings settings = store.load();
    settings.udpDiscoveryEnabled = false;
    configure(settings);
    store.save(settings);
    manager.dbQueue()->write(fill);
}

// The channels lineup.json lists; 0 while it is not answered whole. A sanitized build on a busy
// machine may take half a minute to build a large one.
std::size_t lineupSize(std::uint16_t port) {
    const auto lineup = httpRequest(port, "GET", "/lineup.json", 120s);
    return lineup && lineup->status == 200 ? nlohmann::json::parse(lineup->body).size() : 0;
}

// Asks for lineup.json until it lists at least `count` channels or `limit` passes; the size of
// the last answer.
std::size_t awaitLineup(std::uint16_t port, std::size_t count, std::chrono::seconds limit = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::size_t size = lineupSize(port);
        if (size >= count || std::chrono::steady_clock::now() > deadline) {
            return size;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// An HLS upstream whose playlist lists ten new one-second segments at every load, as fast as it is
// asked: the tuner loads it no more often than its poll pause (1 s) and hands the segments on no
// faster than they play, beyond the three of the live edge.
TEST(OutsideHLS, AnUpstreamThatChangesAtEveryLoadIsNeitherHammeredNorRelayedFasterThanItPlays) {
    TempDir dir;
    FixtureHTTPServer upstream;
    std::string error;
    const auto clip = sharedClip("outside-segment.ts",
                                 "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -g 25 "
                                 "-pix_fmt yuv420p -f mpegts",
                                 &error);
    ASSERT_TRUE(std::filesystem::exists(clip)) << error;
    const std::string segment = fileText(clip);
    std::atomic<int> loads{0};
    upstream.handle("/changing.m3u8", [&](FixtureHTTPServer::Exchange& exchange) {
        const int first = 10 * loads++;
        std::string body =
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (int n = first; n < first + 10; ++n) {
            body += "#EXTINF:1.0,\nseg.ts?n=" + std::to_string(n) + "\n";
        }
        if (exchange.sendHead(200, "application/vnd.apple.mpegurl", static_cast<long long>(body.size()))) {
            exchange.send(body);
        }
    });
    upstream.serve("/seg.ts", segment, "video/mp2t");
    upstream.serve("/list.m3u",
                   "#EXTM3U\n#EXTINF:-1 tvg-id=\"changing.tv\",Changing\n" + upstream.url("/changing.m3u8") +
                       "\n",
                   "audio/x-mpegurl");
    prepareInstance(
        dir / "app", [](AppSettings&) {},
        [&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Changing";
            source.m3uURL = upstream.url("/list.m3u");
            insertRecord(db, source);
        });
    const std::uint16_t port = freeTCPPort();
    auto app = launchInstance(dir.path(), "app", port);
    ASSERT_EQ(awaitLineup(port, 1), 1u) << fileText(dir / "app.log");

    // Six seconds as the wall clock counts them: what is checked is only how much came at most.
    const auto started = std::chrono::steady_clock::now();
    TuneReader viewer(port, "/auto/v1000");
    viewer.readUntil(1e9, 6s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int playlistLoads = upstream.requestCount("/changing.m3u8");
    const int segments = upstream.requestCount("/seg.ts");
    const std::size_t received = viewer.capture().body.size();
    ASSERT_EQ(viewer.capture().status, 200) << fileText(dir / "app.log");
    ASSERT_GT(received, 0u) << fileText(dir / "app.log");
    EXPECT_LE(playlistLoads, 1 + elapsed) << "in " << elapsed << " s";
    // The live edge, then one a second, and one read ahead of its turn.
    EXPECT_LE(segments, 3 + static_cast<int>(elapsed) + 1) << "in " << elapsed << " s";
    EXPECT_LE(received, segments * segment.size() + 4096);
}

// Three live HLS upstreams of one-second segments whose playlists misstate their durations: one
// lists a single segment as lasting a billion seconds, one gives no target duration and no usable
// duration at all, one lists every segment at its four-second target. Each tune carries at least
// 80 % of real time: 16 s of its own clock within 20 s of its first bytes.
TEST(OutsideHLS, PlaylistsWhoseDurationsLieAreRelayedAtRealTime) {
    TempDir dir;
    // What the upstream's handlers share, made before it: its threads are joined when it goes.
    std::mutex lock;
    std::map<std::string, std::chrono::steady_clock::time_point> firstLoads;
    FixtureHTTPServer upstream;
    const auto hls = dir / "hls";
    std::filesystem::create_directories(hls);
    const std::string made =
        run("cd '" + hls.string() +
            "' && ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 40 -c:v libx264 "
            "-g 25 -pix_fmt yuv420p -f hls -hls_time 1 -hls_list_size 0 "
            "-hls_segment_filename 'seg%02d.ts' index.m3u8");
    int segments = 0;
    for (; std::filesystem::exists(hls / fmt::format("seg{:02}.ts", segments)); ++segments) {
        const std::string name = fmt::format("seg{:02}.ts", segments);
        upstream.serve("/hls/" + name, fileText(hls / name), "video/mp2t");
    }
    ASSERT_GE(segments, 30) << made;

    struct Case {
        std::string name;
        std::string head;
        std::function<std::string(int segment)> extinf;
    };
    const std::vector<Case> cases{
        {"Lying", "#EXT-X-TARGETDURATION:1\n",
         [](int n) { return n == 8 ? "#EXTINF:1e9,\n" : "#EXTINF:1.0,\n"; }},
        {"Untimed", "", [](int) { return "#EXTINF:,untitled\n"; }},
        {"AtTheTarget", "#EXT-X-TARGETDURATION:4\n", [](int) { return "#EXTINF:4,\n"; }},
    };
    // Live from its first load: five segments listed, then one more every second.
    std::string list = "#EXTM3U\n";
    for (const Case& c : cases) {
        upstream.handle("/hls/" + c.name + ".m3u8", [&, c](FixtureHTTPServer::Exchange& exchange) {
            const auto now = std::chrono::steady_clock::now();
            std::chrono::steady_clock::time_point first;
            {
                std::lock_guard guard(lock);
                first = firstLoads.try_emplace(c.name, now).first->second;
            }
            const int newest = std::min(segments - 1, 4 + static_cast<int>((now - first) / 1s));
            const int oldest = std::max(0, newest - 4);
            std::string body =
                "#EXTM3U\n" + c.head + "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(oldest) + "\n";
            for (int n = oldest; n <= newest; ++n) {
                body += c.extinf(n) + fmt::format("seg{:02}.ts\n", n);
            }
            if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                                  static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        list += "#EXTINF:-1 tvg-id=\"" + c.name + ".tv\"," + c.name + "\n" +
                upstream.url("/hls/" + c.name + ".m3u8") + "\n";
    }
    upstream.serve("/list.m3u", list, "audio/x-mpegurl");
    prepareInstance(
        dir / "app", [](AppSettings&) {},
        [&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Lying";
            source.m3uURL = upstream.url("/list.m3u");
            insertRecord(db, source);
        });
    const std::uint16_t port = freeTCPPort();
    auto app = launchInstance(dir.path(), "app", port);
    ASSERT_EQ(awaitLineup(port, cases.size()), cases.size()) << fileText(dir / "app.log");
    const auto lineup = nlohmann::json::parse(httpRequest(port, "GET", "/lineup.json", 60s)->body);

    std::vector<std::future<std::string>> tunes;
    for (const auto& entry : lineup) {
        const std::string name = entry.at("GuideName");
        const std::string path = "/auto/v" + entry.at("GuideNumber").get<std::string>();
        tunes.push_back(std::async(std::launch::async, [port, name, path] {
            TuneReader viewer(port, path);
            if (!viewer.readUntil(0.5, 60s)) {
                return name + ": no stream within 60 s";
            }
            const double first = viewer.capture().pcrSpan;
            viewer.readUntil(first + 16, 20s);
            const double carried = viewer.capture().pcrSpan - first;
            return carried >= 16 ? std::string()
                                 : fmt::format("{}: {:.1f} s of stream in 20 s", name, carried);
        }));
    }
    for (auto& tune : tunes) {
        EXPECT_EQ(tune.get(), "") << fileText(dir / "app.log");
    }
}

// One outside guide with a programme nested 3,000 deep, one that expands a billion laughs, one of
// 100,000 attributes and one with a 1-MB title: all are left out, the published guide still reads
// with a parser that has a depth limit, and the source's status says what was left out rather than
// plain "OK".
TEST(OutsideGuide, HostileProgrammesAreLeftOutAndTheStatusSaysSo) {
    TempDir dir;
    FixtureHTTPServer upstream;
    const Date now = currentDate();
    const auto programme = [&](double from, const std::string& children) {
        return "<programme start=\"" + xmltvTime(now + Seconds(from)) + "\" stop=\"" +
               xmltvTime(now + Seconds(from + 1800)) + "\" channel=\"news.tv\">" + children +
               "</programme>\n";
    };
    std::string deep = "<title>Deep</title><desc>";
    for (int i = 0; i < 3000; ++i) {
        deep += "<b>";
    }
    for (int i = 0; i < 3000; ++i) {
        deep += "</b>";
    }
    deep += "</desc>";
    std::string laughs = "<!DOCTYPE tv [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        std::string value;
        for (int copy = 0; copy < 10; ++copy) {
            value += i == 1 ? std::string("&lol;") : "&lol" + std::to_string(i - 1) + ";";
        }
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">\n";
    }
    std::string wide = "<programme";
    for (int i = 0; i < 100'000; ++i) {
        wide += " a" + std::to_string(i) + "=\"\"";
    }
    wide += programme(5400, "<title>Wide</title>").substr(std::string_view("<programme").size());
    upstream.serve("/guide.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + laughs + "]>\n<tv>\n" +
                       "<channel id=\"news.tv\"><display-name>News</display-name></channel>\n" +
                       programme(-1800, "<title>Before</title>") + programme(0, deep) +
                       programme(1800, "<title>&lol9;</title>") + programme(3600, "<title>After</title>") +
                       wide + programme(7200, "<title>" + std::string(1 << 20, 'L') + "</title>") + "</tv>\n",
                   "application/xml");
    upstream.serve("/list.m3u",
                   "#EXTM3U\n#EXTINF:-1 tvg-id=\"news.tv\",News\n" + upstream.url("/news.ts") + "\n",
                   "audio/x-mpegurl");
    prepareInstance(
        dir / "app", [](AppSettings&) {},
        [&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Hostile";
            source.m3uURL = upstream.url("/list.m3u");
            source.guideURL = upstream.url("/guide.xml");
            insertRecord(db, source);
        });
    const std::uint16_t port = freeTCPPort();
    auto app = launchInstance(dir.path(), "app", port);
    const std::string status = "Channels OK — guide: left out 1 programme nested deeper than 32 levels, 1 "
                               "malformed programme and 2 programmes larger than 64 KB";
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    std::optional<HTTPResult> guide;
    while (std::chrono::steady_clock::now() < deadline) {
        guide = httpRequest(port, "GET", "/xmltv.xml", 60s);
        if (guide && guide->status == 200 && guide->body.find(">After<") != std::string::npos &&
            fileText(dir / "app.log").find(status) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(guide && guide->status == 200) << fileText(dir / "app.log");
    // Found or not, rather than the whole guide quoted.
    const auto holds = [&](std::string_view text) { return guide->body.find(text) != std::string::npos; };
    EXPECT_TRUE(holds(">Before<"));
    EXPECT_TRUE(holds(">After<"));
    EXPECT_FALSE(holds(">Deep<"));
    EXPECT_FALSE(holds("lol"));
    EXPECT_FALSE(holds(">Wide<"));
    EXPECT_FALSE(holds("LLLL"));
    const auto published = dir / "published.xml";
    std::ofstream(published, std::ios::binary) << guide->body;
    const std::string parsed = run("xmllint --noout '" + published.string() + "'; echo \"exit $?\"");
    EXPECT_EQ(parsed, "exit 0\n");
    // The start-up refresh puts the status into the activity log.
    EXPECT_THAT(fileText(dir / "app.log"), HasSubstr("[SOURCE] Hostile — " + status));
}

TEST(OutsideGuide, TenThousandChannelsWithoutAGuideAreServedInBoundedMemory) {
    TempDir dir;
    FixtureHTTPServer upstream;
    std::string playlist = "#EXTM3U\n";
    for (int i = 0; i < 10000; ++i) {
        playlist += "#EXTINF:-1 tvg-id=\"c" + std::to_string(i) + "\",Channel " + std::to_string(i) + "\n" +
                    upstream.url("/live/" + std::to_string(i) + ".ts") + "\n";
    }
    upstream.serve("/list.m3u", playlist, "audio/x-mpegurl");
    // A day of hourly placeholders per channel: a guide of about 80 MB.
    prepareInstance(
        dir / "app", [](AppSettings& settings) { settings.xmltvWindowHours = 24; },
        [&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Many";
            source.m3uURL = upstream.url("/list.m3u");
            insertRecord(db, source);
        });
    const std::uint16_t port = freeTCPPort();
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB before it is reused,
    // which would count as peak memory here; a small one keeps the figure about the guide.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string previous = sanitizer ? sanitizer : "";
    ::setenv("ASAN_OPTIONS", (previous + (previous.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    auto app = launchInstance(dir.path(), "app", port);
    ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
    ASSERT_EQ(awaitLineup(port, 10000), 10000u) << fileText(dir / "app.log");

    const std::size_t before = peakKilobytes(app->pid());
    std::vector<std::future<std::string>> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(std::async(std::launch::async, [port] {
            return run("curl -s -m 300 -o /dev/null -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                       std::to_string(port) + "/xmltv.xml");
        }));
    }
    std::set<std::string> answers;
    for (auto& request : requests) {
        answers.insert(request.get());
    }
    const std::size_t after = peakKilobytes(app->pid());
    // Four requests, one build: the same document for each.
    ASSERT_EQ(answers.size(), 1u);
    const std::string answer = *answers.begin();
    EXPECT_TRUE(answer.starts_with("200 ")) << answer;
    EXPECT_GT(std::stoull(answer.substr(4)), 50'000'000u) << answer;
    // Whole in memory, each request held the document a few times over: near a gigabyte for four.
    // Written once to a file and sent from there, it takes a few pages.
    EXPECT_LT(after - before, 150u * 1024) << "peak grew from " << before << " kB to " << after << " kB";
    EXPECT_THAT(fileText(dir / "app.log"), Not(HasSubstr("xmltv generation failed")));
}

// A guide the data folder cannot hold beside its reserve is answered 503 with the reason in the
// log, never 200 and a cut document; with room again it is sent whole.
TEST(OutsideGuide, AGuideTheDataFolderCannotHoldIsRefusedUntilThereIsRoom) {
    const auto disk = SmallDisk::make(128 << 20);
    if (!disk) {
        GTEST_SKIP() << SmallDisk::cannotMount;
    }
    TempDir dir;
    FixtureHTTPServer upstream;
    std::string playlist = "#EXTM3U\n";
    for (int i = 0; i < 100; ++i) {
        playlist += "#EXTINF:-1,Channel " + std::to_string(i) + "\n" +
                    upstream.url("/live/" + std::to_string(i)) + "\n";
    }
    upstream.serve("/list.m3u", playlist, "audio/x-mpegurl");
    // Two weeks of hourly placeholders per channel: a guide of about 11 MB.
    const auto data = disk->path() / "app";
    prepareInstance(
        data, [](AppSettings& settings) { settings.xmltvWindowHours = 336; },
        [&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Many";
            source.m3uURL = upstream.url("/list.m3u");
            insertRecord(db, source);
        });
    const std::uint16_t port = freeTCPPort();
    ChildProcess app(
        {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
        (dir / "app.log").string());
    ASSERT_TRUE(app.started());
    ASSERT_EQ(awaitLineup(port, 100), 100u) << fileText(dir / "app.log");

    // Less room than the document: written as it went, it was sent with 200 and cut where the disk
    // filled.
    disk->fill(4 << 20);
    const auto document = dir / "xmltv.xml";
    const auto curl = [&] {
        return run("curl -s -m 120 -o '" + document.string() +
                   "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/xmltv.xml");
    };
    EXPECT_EQ(curl(), "503");
    EXPECT_EQ(fileText(document).size(), 0u) << "no part of a document";
    EXPECT_THAT(
        fileText(dir / "app.log"),
        HasSubstr("xmltv generation failed: not enough disk space for the guide in " + data.string()));

    disk->unfill();
    EXPECT_EQ(curl(), "200");
    const std::string whole = fileText(document);
    EXPECT_GT(whole.size(), 4u << 20);
    EXPECT_TRUE(whole.ends_with("</tv>\n"))
        << whole.substr(whole.size() - std::min<std::size_t>(whole.size(), 200));
}

// Four guides without end on a data folder of 150 MB: the downloads stop where the disk's reserve
// begins, not at its last byte, and each source's status says its guide was not stored and why.
TEST(OutsideGuide, EndlessGuidesLeaveTheDataFolderItsReserve) {
    constexpr std::uint64_t diskBytes = 150'000'000;
    const auto disk = SmallDisk::make(diskBytes);
    if (!disk) {
        GTEST_SKIP() << SmallDisk::cannotMount;
    }
    TempDir dir;
    const auto data = disk->path() / "app";
    FixtureHTTPServer upstream;
    upstream.serve("/list.m3u", "#EXTM3U\n#EXTINF:-1,News\n" + upstream.url("/live") + "\n",
                   "audio/x-mpegurl");
    // The least room the disk had while the guides were sent. The handlers may still be sending
    // when the test ends, so they share it.
    auto lowest = std::make_shared<std::atomic<std::uint64_t>>(diskBytes);
    constexpr int sources = 4;
    for (int i = 0; i < sources; ++i) {
        upstream.endlessGuide(
            "/endless-" + std::to_string(i) + ".xml", [lowest, path = disk->path()](std::uint64_t) {
                struct statvfs room {};
                if (::statvfs(path.c_str(), &room) == 0) {
                    lowest->store(std::min<std::uint64_t>(lowest->load(), room.f_bavail * room.f_frsize));
                }
            });
    }
    prepareInstance(
        data, [](AppSettings&) {},
        [&](Connection& db) {
            for (int i = 0; i < sources; ++i) {
                RemoteSourceRecord source;
                source.name = "Endless " + std::to_string(i);
                source.m3uURL = upstream.url("/list.m3u");
                source.guideURL = upstream.url("/endless-" + std::to_string(i) + ".xml");
                insertRecord(db, source);
            }
        });
    const auto statuses = [&] {
        DatabaseManager manager(data / "db.sqlite");
        return manager.dbQueue()->read([](Connection& db) {
            std::vector<std::string> texts;
            for (const auto& source : fetchRecords<RemoteSourceRecord>(db)) {
                texts.push_back(source.lastStatus.value_or(""));
            }
            return texts;
        });
    };
    const std::string notStored =
        "Channels OK — guide not stored: not enough disk space in " + (data / "RemoteGuides").string() + ": ";
    ChildProcess app(
        {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port", std::to_string(freeTCPPort())},
        (dir / "app.log").string());
    ASSERT_TRUE(app.started());
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    const auto allRefused = [&] {
        const auto texts = statuses();
        return texts.size() == sources &&
               std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return text.starts_with(notStored); });
    };
    while (!allRefused() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(allRefused()) << ::testing::PrintToString(statuses()) << "\n" << fileText(dir / "app.log");
    // The reserve is there for the database, which lives on the same disk and takes a few pages of it.
    const std::uint64_t kept = diskReserve.keptOn(diskBytes) - (1 << 20);
    EXPECT_GE(lowest->load(), kept) << "the downloads ate into the reserve";
    EXPECT_GE(disk->freeBytes(), kept);
    const std::string log = fileText(dir / "app.log");
    EXPECT_THAT(log, HasSubstr("are kept free for the rest of the data"));
    EXPECT_THAT(log, Not(HasSubstr("No space left on device")));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(120s), 0) << fileText(dir / "app.log");
}

TEST(OutsideTuner, InstancesThatSourceEachOtherNeitherGrowNorLoop) {
    TempDir dir;
    FixtureHTTPServer upstream;
    const std::uint16_t portA = freeTCPPort();
    const std::uint16_t portB = freeTCPPort();
    // Each also has a playlist whose one channel is the other's copy of it: a loop of relays.
    upstream.serve("/a.m3u",
                   "#EXTM3U\n#EXTINF:-1 tvg-chno=\"5000\",Loop\nhttp://127.0.0.1:" + std::to_string(portB) +
                       "/auto/v5000\n",
                   "audio/x-mpegurl");
    upstream.serve("/b.m3u",
                   "#EXTM3U\n#EXTINF:-1 tvg-chno=\"5000\",Loop\nhttp://127.0.0.1:" + std::to_string(portA) +
                       "/auto/v5000\n",
                   "audio/x-mpegurl");
    const auto fill = [&](const std::string& stationNumber, std::uint16_t otherPort,
                          const std::string& list) {
        return [=, &upstream](Connection& db) {
            StationRecord station;
            station.guideNumber = stationNumber;
            station.name = "Station " + stationNumber;
            station.anchorDate = currentDate();
            insertRecord(db, station);
            RemoteSourceRecord tuner;
            tuner.name = "The other instance";
            tuner.kind = "hdhr";
            tuner.m3uURL = "http://127.0.0.1:" + std::to_string(otherPort);
            insertRecord(db, tuner);
            RemoteSourceRecord loop;
            loop.name = "Loop";
            loop.m3uURL = upstream.url(list);
            insertRecord(db, loop);
        };
    };
    prepareInstance(
        dir / "a", [](AppSettings&) {}, fill("100", portB, "/a.m3u"));
    prepareInstance(
        dir / "b", [](AppSettings&) {}, fill("200", portA, "/b.m3u"));

    // Each publishes its station, the other's station and the loop channel; restarts change nothing.
    std::vector<std::size_t> sizes;
    for (int round = 0; round < 4; ++round) {
        auto a = launchInstance(dir.path(), "a", portA);
        auto b = launchInstance(dir.path(), "b", portB);
        awaitLineup(portA, 3);
        awaitLineup(portB, 3);
        // Give a wrongly growing lineup the time to grow.
        std::this_thread::sleep_for(1s);
        sizes.push_back(lineupSize(portA));
        sizes.push_back(lineupSize(portB));
        if (round == 3) {
            // A tune of the loop channel ends at the first instance it reaches twice.
            const auto tune = httpRequest(portA, "GET", "/auto/v5000", 60s);
            ASSERT_TRUE(tune);
            EXPECT_EQ(tune->status, 503);
            EXPECT_EQ(tune->headers.at("x-hdhomerun-error"), "806 Tune Failed");
            const auto deviceID = [](std::uint16_t port) -> std::string {
                const auto discover = httpRequest(port, "GET", "/discover.json", 5s);
                return discover ? nlohmann::json::parse(discover->body).value("DeviceID", "") : "";
            };
            EXPECT_THAT(fileText(dir / "a.log"),
                        HasSubstr("Tune refused for 5000: the request came back to this tuner through " +
                                  deviceID(portA) + " → " + deviceID(portB)));
            // Another instance is given only the stations.
            const auto forOthers =
                run("curl -s -H 'X-Ondaro-Hops: 0000FFFF' http://127.0.0.1:" + std::to_string(portA) +
                    "/lineup.json");
            EXPECT_EQ(nlohmann::json::parse(forOthers).size(), 1u) << forOthers;
            const auto playlistForOthers =
                run("curl -s -H 'X-Ondaro-Hops: 0000FFFF' http://127.0.0.1:" + std::to_string(portA) +
                    "/playlist.m3u");
            std::size_t entries = 0;
            for (auto at = playlistForOthers.find("#EXTINF"); at != std::string::npos;
                 at = playlistForOthers.find("#EXTINF", at + 1)) {
                ++entries;
            }
            EXPECT_EQ(entries, 1u) << playlistForOthers;
            // Too many hops are refused at once.
            const auto hops = run("curl -s -o /dev/null -w '%{http_code}' -H 'X-Ondaro-Hops: 1, 2, 3, 4' "
                                  "http://127.0.0.1:" +
                                  std::to_string(portB) + "/auto/v200");
            EXPECT_EQ(hops, "503");
        }
        a->signal(SIGTERM);
        b->signal(SIGTERM);
        ASSERT_TRUE(a->wait(120s));
        ASSERT_TRUE(b->wait(120s));
    }
    EXPECT_THAT(sizes, ::testing::Each(3u)) << fileText(dir / "a.log");
}

} // namespace
