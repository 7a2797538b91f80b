#include "core/common/HDHRDeviceID.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/library/MediaIndexer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseTesting.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

using namespace ondaro;
using namespace ondaro::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// A data folder holding a library of two stations, one of them disabled, and a logo. The items'
// files are not there, so a tune plays the slate.
class HeadlessApp : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    std::uint16_t port = freeTCPPort();
    std::string deviceID;
    std::int64_t folderID = 0;
    std::unique_ptr<ChildProcess> app;

    void SetUp() override {
        DatabaseManager manager(data / "db.sqlite");
        auto& pool = *manager.dbQueue();
        deviceID = HDHRDeviceID::hexString(SettingsStore(manager.dbQueue()).load().deviceID);
        pool.write([this](Connection& db) {
            MediaFolderRecord folder{std::nullopt, Bytes{'/', 'm'}, "/m", std::nullopt, false};
            insertRecord(db, folder);
            folderID = *folder.id;
            for (int i = 1; i <= 2; ++i) {
                MediaItemRecord item;
                item.folderId = *folder.id;
                // Codecs the in-process engine takes, so that a tune does not need ffmpeg.
                item.relativePath = "Show/S01E0" + std::to_string(i) + ".mp4";
                item.container = "mp4";
                item.videoCodec = "h264";
                item.audioCodec = "aac";
                item.modifiedAt = currentDate();
                item.title = "Episode " + std::to_string(i);
                item.showTitle = "Show & Friends";
                item.seasonNumber = 1;
                item.episodeNumber = i;
                item.duration = 1800;
                item.probeStatus = "ok";
                insertRecord(db, item);
            }
            StationRecord on;
            on.guideNumber = "100";
            on.name = "Comedy";
            on.anchorDate = currentDate() - Seconds(600);
            on.logoPath = "station-1.png";
            insertRecord(db, on);
            StationRecord off = on;
            off.id.reset();
            off.guideNumber = "101";
            off.name = "Hidden";
            off.isEnabled = false;
            off.logoPath.reset();
            insertRecord(db, off);
            for (std::int64_t i = 0; i < 2; ++i) {
                StationItemRecord entry{std::nullopt, *on.id, i + 1, i};
                insertRecord(db, entry);
            }
        });
        std::filesystem::create_directories(data / "Logos");
        std::ofstream(data / "Logos/station-1.png", std::ios::binary) << "\x89PNG\r\n\x1a\n-logo-";
    }

    // `shell`: a command the binary is started after, in the same process (e.g. a ulimit).
    void launch(std::vector<std::string> extra = {}, const std::string& shell = {}) {
        std::vector<std::string> argv{ONDARO_BINARY, "--headless", "--data-dir",
                                      data.string(), "--port",     std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!shell.empty()) {
            argv.insert(argv.begin(), {"/bin/sh", "-c", shell + " && exec \"$0\" \"$@\""});
        }
        app = std::make_unique<ChildProcess>(argv, (dir / "app.log").string());
        ASSERT_TRUE(app->started());
    }

    // Waits until the tuner answers discover.json: a sanitized build on a busy machine may take over
    // a minute to start.
    void waitUntilServing() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = httpRequest(port, "GET", "/discover.json", 2s); r && r->status == 200) {
                return;
            }
            if (app->wait(0ms)) {
                FAIL() << "the application ended early:\n" << log();
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the tuner never answered:\n" << log();
    }

    std::string log() { return readAll(dir / "app.log"); }

    HTTPResult get(const std::string& target, const std::string& method = "GET") {
        auto r = httpRequest(port, method, target);
        EXPECT_TRUE(r) << method << " " << target;
        return r.value_or(HTTPResult{});
    }
};

} // namespace

TEST_F(HeadlessApp, ServesTheTunerDocuments) {
    launch();
    waitUntilServing();
    const std::string base = nlohmann::json::parse(get("/discover.json").body)["BaseURL"];

    const auto discover = get("/discover.json");
    EXPECT_EQ(discover.headers.at("content-type"), "application/json");
    EXPECT_THAT(discover.body, ::testing::Not(HasSubstr("\\/")));
    const auto d = nlohmann::ordered_json::parse(discover.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"FriendlyName", "ModelNumber", "FirmwareName",
                                              "FirmwareVersion", "DeviceID", "DeviceAuth", "BaseURL",
                                              "LineupURL", "TunerCount", "Ondaro"}));
    EXPECT_EQ(d["DeviceID"], deviceID);
    EXPECT_EQ(d["TunerCount"], 4);
    EXPECT_EQ(d["Ondaro"], true);
    EXPECT_THAT(base, ::testing::EndsWith(":" + std::to_string(port)));
    EXPECT_EQ(d["LineupURL"], base + "/lineup.json");

    const auto lineup = nlohmann::json::parse(get("/lineup.json").body);
    ASSERT_EQ(lineup.size(), 1u) << "the disabled station is left out";
    EXPECT_EQ(lineup[0]["GuideNumber"], "100");
    EXPECT_EQ(lineup[0]["GuideName"], "Comedy");
    EXPECT_EQ(lineup[0]["URL"], base + "/auto/v100");
    EXPECT_EQ(lineup[0]["HD"], 1);

    EXPECT_EQ(get("/lineup_status.json").body,
              R"({"ScanInProgress":0,"ScanPossible":0,"Source":"Cable","SourceList":["Cable"]})");

    const auto guide = get("/xmltv.xml");
    EXPECT_EQ(guide.headers.at("content-type"), "application/xml; charset=utf-8");
    EXPECT_THAT(guide.body, HasSubstr("<channel id=\"100\">"));
    EXPECT_THAT(guide.body, HasSubstr("Show &amp; Friends"));
    EXPECT_THAT(guide.body, ::testing::Not(HasSubstr("\"101\"")));

    const auto playlist = get("/playlist.m3u");
    EXPECT_EQ(playlist.headers.at("content-type"), "audio/x-mpegurl");
    EXPECT_THAT(playlist.body, ::testing::StartsWith("#EXTM3U"));
    EXPECT_THAT(playlist.body, HasSubstr(base + "/auto/v100"));

    const auto check = get("/guide-check.json");
    EXPECT_EQ(check.status, 200);
    EXPECT_TRUE(nlohmann::json::accept(check.body)) << check.body;
}

TEST_F(HeadlessApp, AnswersEdgeCasesOfTheRoutes) {
    // Logos told apart by their first two bytes alone, on disabled stations so that the lineup
    // stays as it is, and an item whose artwork is a PNG.
    struct Logo {
        std::string file, bytes, contentType;
    };
    const std::vector<Logo> logos{
        {"jfif.png", "\xFF\xD8\xFF\xE0-jfif-", "image/jpeg"},
        {"bare.png", "\xFF\xD8", "image/jpeg"},
        {"one.jpg", "\xFF", "image/png"},
        {"empty.jpg", "", "image/png"},
        {"swapped.jpg", "\xD8\xFF\xE0", "image/png"},
        {"end.jpg", "\xFF\xD9", "image/png"},
        {"gif.jpg", "GIF89a", "image/png"},
    };
    const std::string poster = "\x89PNG\r\n\x1a\n-poster-";
    std::vector<std::int64_t> logoStations;
    std::int64_t posterItem = 0;
    DatabaseManager(data / "db.sqlite").dbQueue()->write([&](Connection& db) {
        for (std::size_t i = 0; i < logos.size(); ++i) {
            StationRecord station;
            station.guideNumber = std::to_string(200 + i);
            station.name = "Logo " + logos[i].file;
            station.anchorDate = currentDate();
            station.isEnabled = false;
            station.logoPath = logos[i].file;
            insertRecord(db, station);
            logoStations.push_back(*station.id);
        }
        MediaItemRecord item;
        item.folderId = folderID;
        item.relativePath = "Poster.mp4";
        item.modifiedAt = currentDate();
        item.title = "Poster";
        item.artworkPath = "poster.png";
        insertRecord(db, item);
        posterItem = *item.id;
    });
    for (const Logo& logo : logos) {
        std::ofstream(data / "Logos" / logo.file, std::ios::binary) << logo.bytes;
    }
    std::filesystem::create_directories(data / "Artwork");
    std::ofstream(data / "Artwork/poster.png", std::ios::binary) << poster;

    launch();
    waitUntilServing();
    struct Case {
        std::string method, target;
        int status;
        std::string error;                 // X-HDHomeRun-Error, when expected
        std::string contentType;           // when expected
        std::optional<std::string> body{}; // when expected whole
    };
    std::vector<Case> cases{
        {"GET", "/auto/v", 404, "801 Unknown Channel", ""},
        {"GET", "/auto/100", 404, "801 Unknown Channel", ""},
        {"GET", "/auto/v999", 404, "801 Unknown Channel", ""},
        {"GET", "/auto/v101", 404, "801 Unknown Channel", ""}, // disabled
        // Only the last piece of the path names the channel, and the query is no part of it. The
        // four tunes fit the four tuners even before the server notices that each client left.
        {"GET", "/auto/v100/", 200, "", "video/mp2t"},
        {"GET", "/auto/x/v100", 200, "", "video/mp2t"},
        {"GET", "/auto/v100?a=b", 200, "", "video/mp2t"},
        {"GET", "/auto/v100?to=/v999", 200, "", "video/mp2t"},
        {"GET", "/logo/1", 200, "", "image/png"},
        {"GET", "/logo/+1", 200, "", "image/png"},
        {"GET", "/logo/1.png", 404, "", ""},
        {"GET", "/logo/", 404, "", ""},
        {"GET", "/logo/2", 404, "", ""},
        {"GET", "/art/1", 404, "", ""},
        {"GET", "/art/" + std::to_string(posterItem), 200, "", "image/jpeg", poster}, // whatever the file is
        {"POST", "/lineup.post", 200, "", ""},
        {"GET", "/lineup.post", 404, "", ""},
        {"HEAD", "/discover.json", 404, "", ""},
        {"POST", "/discover.json", 404, "", ""},
        {"GET", "/nothing/here", 404, "", ""},
        {"DELETE", "/lineup.json", 404, "", ""},
    };
    for (std::size_t i = 0; i < logos.size(); ++i) {
        cases.push_back({"GET", "/logo/" + std::to_string(logoStations[i]), 200, "", logos[i].contentType,
                         logos[i].bytes});
    }
    for (const auto& c : cases) {
        const bool tune = c.contentType == "video/mp2t";
        // A tune never ends by itself: its headers and the start of its body are read, then the
        // client hangs up.
        const auto r = tune ? httpRequest(port, c.method, c.target, 20s, 200).value_or(HTTPResult{})
                            : get(c.target, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.error.empty()) {
            EXPECT_EQ(r.headers.count("x-hdhomerun-error") ? r.headers.at("x-hdhomerun-error") : "", c.error)
                << c.target;
        }
        if (!c.contentType.empty()) {
            EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", c.contentType)
                << c.target;
        }
        if (tune) {
            EXPECT_EQ(r.body.substr(0, 1), "\x47") << c.target << ": a transport stream packet comes first";
        } else if (c.body) {
            EXPECT_EQ(r.body, *c.body) << c.target;
        } else if (c.status != 200 || c.target == "/lineup.post") {
            EXPECT_TRUE(r.body.empty()) << c.method << " " << c.target;
        }
    }
    EXPECT_THAT(log(), HasSubstr("Tune request for channel 999 from 127.0.0.1"));
}

TEST_F(HeadlessApp, AFailingGuideOrPlaylistIsAnError500WhileTheServerGoesOn) {
    launch();
    waitUntilServing();
    ASSERT_EQ(get("/guide-check.json").status, 200);
    auto pool = DatabaseManager(data / "db.sqlite").dbQueue();
    struct Case {
        std::string target;
        int status;
    };
    const auto expect = [&](const std::string& stage, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const auto r = get(c.target);
            EXPECT_EQ(r.status, c.status) << stage << ": " << c.target;
            if (c.status == 500) {
                EXPECT_TRUE(r.body.empty()) << stage << ": " << c.target;
            }
        }
    };

    // The guide needs the stations' timelines; the playlist needs only the stations.
    pool->write([](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("DROP TABLE stationItem");
    });
    expect(
        "without timelines",
        {{"/xmltv.xml", 500}, {"/guide-check.json", 500}, {"/playlist.m3u", 200}, {"/discover.json", 200}});

    pool->write([](Connection& db) { db.execute("DROP TABLE station"); });
    expect(
        "without stations",
        {{"/playlist.m3u", 500}, {"/guide-check.json", 500}, {"/xmltv.xml", 500}, {"/discover.json", 200}});
    EXPECT_EQ(get("/lineup.json").body, "[]") << "an unreadable lineup is an empty one";
    EXPECT_THAT(log(), HasSubstr("xmltv generation failed: "));
    EXPECT_FALSE(app->wait(0ms)) << log();
}

TEST_F(HeadlessApp, MalformedRequestsDoNotStopTheServer) {
    launch();
    waitUntilServing();
    for (const std::string& junk : {std::string("\x01\x02\x03 nonsense\r\n\r\n"),
                                    std::string("GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n"),
                                    std::string("GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n")}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        char buffer[512];
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
        const auto n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)),
                        ::testing::StartsWith("HTTP/1.1 4"));
        }
        close(fd);
    }
    EXPECT_EQ(get("/discover.json").status, 200);
}

TEST_F(HeadlessApp, HDHomeRunConfigFindsTheRunningTuner) {
    launch();
    waitUntilServing();
    // Always aimed at 127.0.0.1: the tool must never broadcast from a test.
    std::string output;
    for (int attempt = 0; attempt < 20 && output.find(deviceID) == std::string::npos; ++attempt) {
        output = run("hdhomerun_config discover 127.0.0.1 2>&1");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(output, HasSubstr("hdhomerun device " + deviceID + " found at 127.0.0.1")) << log();
}

TEST_F(HeadlessApp, StopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        launch();
        waitUntilServing();
        app->signal(signal);
        EXPECT_EQ(app->wait(120s), 0) << log();
        EXPECT_FALSE(httpRequest(port, "GET", "/discover.json", 1s)) << "the port is closed after the stop";
        EXPECT_THAT(log(), HasSubstr("Stopped"));
    }
}

TEST_F(HeadlessApp, ABusyPortEndsTheRunWithoutAnnouncingTheTuner) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    launch();
    EXPECT_EQ(app->wait(120s), 1);
    close(holder);
    const auto text = log();
    EXPECT_THAT(text, HasSubstr("Could not start the tuner server on port " + std::to_string(port) + ": "));
    EXPECT_THAT(text, HasSubstr("Server failed on port " + std::to_string(port) + ": "));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Listening on UDP")));
}

namespace {

// The soft and hard limits of open files of a running process.
std::pair<std::uint64_t, std::uint64_t> openFileLimits(pid_t pid) {
    std::istringstream limits(readAll(fmt::format("/proc/{}/limits", pid)));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string_view("Max open files").size()));
            std::uint64_t soft = 0;
            std::uint64_t hard = 0;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {0, 0};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

// Desktop sessions start programs with a soft limit of 1,024 open files under a far higher hard
// one; the tuner takes what the hard limit allows. Where even that runs out, a client still gets in
// (an idle connection makes room) and the shortage is reported once, not at every retry.
TEST_F(HeadlessApp, RaisesItsOpenFileLimitAndReportsAShortageOnce) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
    }
    launch({}, "ulimit -Sn 256");
    waitUntilServing();
    const auto [soft, hard] = openFileLimits(app->pid());
    EXPECT_EQ(hard, own.rlim_max);
    EXPECT_EQ(soft, hard) << "raised from 256";
    const std::size_t used =
        std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", app->pid())),
                      std::filesystem::directory_iterator());
    app.reset();

    // Room for a few dozen connections, and twice as many clients, each of which asks once and
    // then keeps its connection open.
    const std::size_t limit = used + 32;
    // With every descriptor taken, the sanitizers' runtime cannot open the pipe through which it
    // checks an object's memory, and takes each dynamic type it checks then for an invalid one.
    const auto suppressions = dir / "vptr.supp";
    std::ofstream(suppressions) << "vptr:*\n";
    launch({}, fmt::format("ulimit -n {} && export UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions={}\"", limit,
                           suppressions.string()));
    waitUntilServing();
    std::vector<int> clients;
    for (std::size_t i = 0; i < 64; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        const std::string request = "GET /discover.json HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    const auto answer = httpRequest(port, "GET", "/discover.json", 12s);
    for (const int fd : clients) {
        close(fd);
    }
    ASSERT_TRUE(answer) << "a client gets in while idle ones hold every descriptor\n" << log();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(occurrences(log(), "Too many open files"), 1u) << log();
}

// Under a descriptor limit far below the connection cap, hundreds of connections that each sent
// the start of a request lock no newcomer out, one after the other: those that waited longest for
// a whole request make room. The 3 s count from when the request went out.
TEST_F(HeadlessApp, HalfSentRequestsUnderALowDescriptorLimitLockNoClientOut) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 256) {
        GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
    }
    const auto suppressions = dir / "vptr.supp";
    std::ofstream(suppressions) << "vptr:*\n";
    launch({}, fmt::format("ulimit -n 256 && export UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions={}\"",
                           suppressions.string()));
    waitUntilServing();
    std::vector<int> clients;
    for (std::size_t i = 0; i < 400; ++i) {
        const int fd = connectedSocket(port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(send(fd, "G", 1, MSG_NOSIGNAL), 1) << i;
        clients.push_back(fd);
    }
    for (int newcomer = 0; newcomer < 3; ++newcomer) {
        const auto answer = exchange(port, "/discover.json");
        EXPECT_EQ(answer.status, 200) << "newcomer " << newcomer << "\n" << answer.head;
        EXPECT_GE(answer.answerTime, 0ms) << "newcomer " << newcomer;
        EXPECT_LT(answer.answerTime, 3s) << "newcomer " << newcomer;
    }
    for (const int fd : clients) {
        close(fd);
    }
}

TEST_F(HeadlessApp, AnUnopenableDatabaseIsReported) {
    TempDir other;
    std::ofstream(other / "Ondaro") << "a file where the data folder should be";
    data = other / "Ondaro";
    launch();
    EXPECT_EQ(app->wait(120s), 1);
    EXPECT_THAT(log(), HasSubstr("Could not open the Ondaro database: "));
}

// A file damaged in its middle is refused before anything writes to it: the run ends at once and
// says why and what to do.
TEST_F(HeadlessApp, ADamagedDatabaseIsRefusedAndLeftAsItWas) {
    const auto database = data / "db.sqlite";
    {
        DatabaseManager manager(database);
        addLibraryItems(*manager.dbQueue(), 3000);
    }
    damagePages(database, 30, 20);
    const auto before = databaseFiles(database);
    launch();
    EXPECT_EQ(app->wait(120s), 1);
    const auto text = log();
    EXPECT_THAT(text, HasSubstr("Could not open the Ondaro database: " + database.string() +
                                ": the database file is damaged (quick check: "));
    EXPECT_THAT(text, HasSubstr("Ondaro has not changed it. Restore it from a backup, or move it aside"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Listening")));
    EXPECT_EQ(databaseFiles(database), before);
}

namespace {

std::int64_t countItems(const std::filesystem::path& database) {
    DatabaseManager manager(database);
    return manager.dbQueue()
        ->read([](Connection& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM mediaItem"); })
        .value_or(-1);
}

std::int64_t countMissing(const std::filesystem::path& database) {
    DatabaseManager manager(database);
    return manager.dbQueue()
        ->read([](Connection& db) {
            return db.fetchValue<std::int64_t>(
                "SELECT COUNT(*) FROM mediaItem WHERE missingSince IS NOT NULL");
        })
        .value_or(-1);
}

// A data folder whose library is the one folder `media`, without UDP discovery (tests run side by
// side).
void prepareLibrary(const std::filesystem::path& database, const std::filesystem::path& media) {
    DatabaseManager manager(database);
    SettingsStore store(manager.dbQueue());
    auto settings = store.load();
    settings.udpDiscoveryEnabled = false;
    store.save(settings);
    const std::string root = std::filesystem::canonical(media).string();
    manager.dbQueue()->write([&](Connection& db) {
        MediaFolderRecord folder{std::nullopt, Bytes(root.begin(), root.end()), root, std::nullopt, false};
        insertRecord(db, folder);
    });
}

// Polls `done` for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

} // namespace

// The running binary keeps a real folder's library up to date by itself: it scans at start, sees
// files come and go, and deletes nothing when the folder empties or its drive goes away.
TEST(HeadlessLibrary, TheBinaryScansAndWatchesItsFoldersAndNeverDeletesWhatItCannotSee) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    const auto write = [](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "not really a film";
    };
    write(media / "Show S01E01.mkv");
    write(media / "Season 2" / "Show S02E01.mkv");
    prepareLibrary(data / "db.sqlite", media);
    const auto database = data / "db.sqlite";
    const auto log = [&] { return readAll(dir / "app.log"); };
    const auto failedScans = [&] {
        const auto text = log();
        std::size_t count = 0;
        for (auto at = text.find("Scan failed: "); at != std::string::npos;
             at = text.find("Scan failed: ", at + 1)) {
            ++count;
        }
        return count;
    };
    ChildProcess app(
        {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port", std::to_string(freeTCPPort())},
        (dir / "app.log").string());
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(eventually([&] { return countItems(database) == 2; }, 120s)) << log();

    write(media / "Season 2" / "Show S02E02.mkv");
    EXPECT_TRUE(eventually([&] { return countItems(database) == 3; }, 120s)) << log();
    // A removed file is kept, missing, for the grace period: it may be on its way back.
    std::filesystem::remove(media / "Show S01E01.mkv");
    EXPECT_TRUE(eventually([&] { return countMissing(database) == 1; }, 120s)) << log();
    EXPECT_EQ(countItems(database), 3);

    // An emptied folder (a mount point whose drive is gone looks the same) keeps its items.
    std::filesystem::remove_all(media / "Season 2");
    EXPECT_TRUE(eventually([&] { return failedScans() >= 1; }, 120s)) << log();
    EXPECT_EQ(countItems(database), 3);

    // A folder moved away keeps them too, and when it is back they are found again.
    write(media / "Season 2" / "Show S02E01.mkv");
    write(media / "Season 2" / "Show S02E02.mkv");
    std::filesystem::rename(media, dir / "elsewhere");
    EXPECT_TRUE(eventually([&] { return failedScans() >= 2; }, 120s)) << log();
    EXPECT_EQ(countItems(database), 3);
    const auto finishedScans = [&] {
        const auto text = log();
        std::size_t count = 0;
        for (auto at = text.find(" — 3 items"); at != std::string::npos;
             at = text.find(" — 3 items", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::size_t before = finishedScans();
    std::filesystem::rename(dir / "elsewhere", media);
    EXPECT_TRUE(eventually([&] { return finishedScans() > before; }, 120s)) << log();
    EXPECT_EQ(countItems(database), 3);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(120s), 0) << log();
}

namespace {

struct LibraryRow {
    std::int64_t id = 0;
    std::string path;
    std::string status;
    bool missing = false;
};

std::vector<LibraryRow> libraryRows(const std::filesystem::path& database) {
    DatabaseManager manager(database);
    return manager.dbQueue()->read([](Connection& db) {
        std::vector<LibraryRow> rows;
        db.forEachRow(
            "SELECT id, relativePath, probeStatus, missingSince IS NOT NULL AS missing FROM mediaItem "
            "ORDER BY id",
            [&](const Row& row) {
                rows.push_back(
                    {readColumn<std::int64_t>(row, "id"), readColumn<std::string>(row, "relativePath"),
                     readColumn<std::string>(row, "probeStatus"), readColumn<bool>(row, "missing")});
            });
        return rows;
    });
}

std::vector<std::int64_t> stationEntries(const std::filesystem::path& database) {
    DatabaseManager manager(database);
    return manager.dbQueue()->read([](Connection& db) {
        return db.fetchColumn<std::int64_t>("SELECT mediaItemId FROM stationItem ORDER BY sortOrder");
    });
}

} // namespace

// What people build from the library survives ordinary file handling: a station of three files keeps
// its three entries, and its tune, when one file is renamed, one moves to another season folder
// and their show folder is taken away for a few seconds and brought back.
TEST(HeadlessLibrary, AStationKeepsItsEntriesAndItsTuneThroughRenamesMovesAndABriefAbsence) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    const auto show = media / "Show Name";
    std::string error;
    const auto clip =
        sharedClip("headless-library.mp4",
                   "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 "
                   "-t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac",
                   &error);
    ASSERT_EQ(error, "");
    std::filesystem::create_directories(show / "Season 1");
    for (int episode = 1; episode <= 3; ++episode) {
        std::filesystem::copy_file(clip, show / "Season 1" / fmt::format("Show Name S01E0{}.mp4", episode));
    }
    // Not on the station; with it the library is not empty while the show is away.
    std::filesystem::copy_file(clip, media / "Film (2001).mp4");
    const auto database = data / "db.sqlite";
    prepareLibrary(database, media);
    const auto log = [&] { return readAll(dir / "app.log"); };
    const std::uint16_t port = freeTCPPort();
    ChildProcess app(
        {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port", std::to_string(port)},
        (dir / "app.log").string());
    ASSERT_TRUE(app.started());
    const auto allProbed = [&] {
        const auto rows = libraryRows(database);
        return rows.size() == 4 && std::all_of(rows.begin(), rows.end(), [](const LibraryRow& row) {
                   return row.status == "ok" && !row.missing;
               });
    };
    ASSERT_TRUE(eventually(allProbed, 120s)) << log();

    std::vector<std::int64_t> ids;
    {
        DatabaseManager manager(database);
        manager.dbQueue()->write([&](Connection& db) {
            StationRecord station;
            station.guideNumber = "101";
            station.name = "Show Name";
            station.anchorDate = currentDate() - Seconds(1);
            insertRecord(db, station);
            for (std::int64_t episode = 1; episode <= 3; ++episode) {
                const auto id = db.fetchValue<std::int64_t>(
                    "SELECT id FROM mediaItem WHERE relativePath = ?",
                    fmt::format("Show Name/Season 1/Show Name S01E0{}.mp4", episode));
                ASSERT_TRUE(id);
                StationItemRecord entry{std::nullopt, *station.id, *id, episode - 1};
                insertRecord(db, entry);
                ids.push_back(*id);
            }
        });
    }
    ASSERT_EQ(ids.size(), 3u);
    // A tune's status and the start of its stream: the status comes with the first bytes, which a
    // sanitized build on a busy machine may take seconds for.
    const auto tuneStatus = [&] {
        const auto tune = httpRequest(port, "GET", "/auto/v101", 60s, 188);
        return tune ? tune->status : 0;
    };
    ASSERT_EQ(tuneStatus(), 200) << log();
    const auto pathOf = [&](std::int64_t id) -> std::string {
        for (const auto& row : libraryRows(database)) {
            if (row.id == id) {
                return row.path;
            }
        }
        return "(no row)";
    };

    std::filesystem::rename(show / "Season 1/Show Name S01E01.mp4",
                            show / "Season 1/Show Name S01E01 - Pilot.mp4");
    EXPECT_TRUE(
        eventually([&] { return pathOf(ids[0]) == "Show Name/Season 1/Show Name S01E01 - Pilot.mp4"; }, 120s))
        << log();
    EXPECT_EQ(stationEntries(database), ids);

    std::filesystem::create_directories(show / "Season 2");
    std::filesystem::rename(show / "Season 1/Show Name S01E02.mp4", show / "Season 2/Show Name S02E01.mp4");
    EXPECT_TRUE(eventually([&] { return pathOf(ids[1]) == "Show Name/Season 2/Show Name S02E01.mp4"; }, 120s))
        << log();
    EXPECT_EQ(stationEntries(database), ids);
    EXPECT_EQ(tuneStatus(), 200) << log();

    // Away long enough for the watcher's rescan to see it gone, then back.
    std::filesystem::rename(show, dir / "Show Name");
    const auto missing = [&] {
        const auto rows = libraryRows(database);
        return std::count_if(rows.begin(), rows.end(), [](const LibraryRow& row) { return row.missing; });
    };
    EXPECT_TRUE(eventually([&] { return missing() == 3; }, 120s)) << log();
    EXPECT_EQ(stationEntries(database), ids);
    EXPECT_EQ(tuneStatus(), 200) << "missing items play slate in their slots\n" << log();
    std::filesystem::rename(dir / "Show Name", show);
    EXPECT_TRUE(eventually(allProbed, 120s)) << log();
    EXPECT_EQ(stationEntries(database), ids);
    EXPECT_EQ(libraryRows(database).size(), 4u);
    EXPECT_EQ(tuneStatus(), 200) << log();

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(120s), 0) << log();
}

// A tune through the running binary reaches its log as the activity lines the screens show.
TEST_F(HeadlessApp, ATuneAndItsEndReachTheLog) {
    launch();
    waitUntilServing();
    run("curl -s -o /dev/null --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/auto/v100");
    EXPECT_TRUE(eventually([&] { return log().find("[END] ") != std::string::npos; }, 120s)) << log();
    const auto text = log();
    EXPECT_THAT(text, HasSubstr("[TUNE] 127.0.0.1 tuned 100 Comedy"));
    EXPECT_THAT(text, ::testing::ContainsRegex("\\[END\\] 127\\.0\\.0\\.1 released 100 after 0m 0[0-9]s"));
    EXPECT_LT(text.find("[TUNE] "), text.find("[END] "));
}

// The log says as much as its level lets it: a debug line (what libav said of a broken file the
// scan probed) appears with --log-level debug, with SPDLOG_LEVEL=debug, or with SPDLOG_LEVEL naming
// that logger, and never by default; the option wins over the environment. What of SPDLOG_LEVEL
// names no level or no logger is warned about, and the rest of it still holds.
TEST(HeadlessLogLevel, DebugLinesAppearWhenTheOptionOrTheEnvironmentAsks) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string environment;
        bool debug;
        std::string warning = {};
    };
    const std::vector<Case> cases{
        {"byDefault", {}, "", false},
        {"option", {"--log-level", "debug"}, "", true},
        {"environment", {}, "SPDLOG_LEVEL=debug", true},
        {"environmentForOneLogger", {}, "SPDLOG_LEVEL=warn,ondarotv.Ondaro.library=debug", true},
        {"optionOverEnvironment", {"--log-level", "info"}, "SPDLOG_LEVEL=debug", false},
        {"unknownLevelInTheEnvironment",
         {},
         "SPDLOG_LEVEL=loud,ondarotv.Ondaro.library=debug",
         true,
         "warning [ondarotv.Ondaro.app] SPDLOG_LEVEL: \"loud\" names no log level (trace, debug, info, warn, "
         "error, critical or off), so it is not used"},
        {"unknownLoggerInTheEnvironment",
         {},
         "SPDLOG_LEVEL=info,ondarotv.Ondaro.nosuch=debug",
         false,
         "warning [ondarotv.Ondaro.app] SPDLOG_LEVEL: \"ondarotv.Ondaro.nosuch=debug\" names no logger "
         "(there are ondarotv.Ondaro.app, ondarotv.Ondaro.database, ondarotv.Ondaro.http, "
         "ondarotv.Ondaro.library, ondarotv.Ondaro.media, ondarotv.Ondaro.shared, ondarotv.Ondaro.sources), "
         "so it is not used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir / "Ondaro";
        const auto media = dir / "media";
        std::filesystem::create_directories(media);
        std::ofstream(media / "broken.mp4") << std::string(20000, 'Z');
        prepareLibrary(data / "db.sqlite", media);
        const std::string root = std::filesystem::canonical(media).string();
        std::vector<std::string> argv{"/usr/bin/env"};
        if (!c.environment.empty()) {
            argv.push_back(c.environment);
        }
        argv.insert(argv.end(), {ONDARO_BINARY, "--headless", "--data-dir", data.string(), "--port",
                                 std::to_string(freeTCPPort())});
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess app(argv, (dir / "app.log").string());
        ASSERT_TRUE(app.started());
        const auto probed = [&] {
            const auto rows = libraryRows(data / "db.sqlite");
            return rows.size() == 1 && rows[0].status == "failed";
        };
        EXPECT_TRUE(eventually(probed, 120s)) << readAll(dir / "app.log");
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait(120s), 0) << readAll(dir / "app.log");
        const std::string line =
            "debug [ondarotv.Ondaro.library] libav while probing " + root + "/broken.mp4: ";
        EXPECT_EQ(readAll(dir / "app.log").find(line) != std::string::npos, c.debug)
            << readAll(dir / "app.log");
        if (c.warning.empty()) {
            EXPECT_THAT(readAll(dir / "app.log"), Not(HasSubstr("SPDLOG_LEVEL")));
        } else {
            EXPECT_THAT(readAll(dir / "app.log"), HasSubstr(c.warning));
        }
    }
}

// What the command line is told before anything starts: the help, and why an argument is refused.
TEST(HeadlessCommandLine, HelpAndRefusalsSayWhatTheyMean) {
    const std::string levels = "trace, debug, info, warn, error, critical or off";
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> says;
    } cases[] = {
        {{"--help"},
         0,
         {"usage: ondaro [--headless] [--data-dir DIR] [--port N] [--log-level LEVEL]", "--log-level LEVEL",
          levels, "SPDLOG_LEVEL", "info,ondarotv.Ondaro.sources=debug"}},
        {{"--headless", "--log-level", "loud"}, 2, {"--log-level takes " + levels}},
        {{"--headless", "--log-level"}, 2, {"ondaro: --log-level needs a value: " + levels, "usage: ondaro"}},
        {{"--headless", "--port"}, 2, {"ondaro: --port needs a value: a number from 1 to 65535"}},
        {{"--data-dir"}, 2, {"ondaro: --data-dir needs a value: a folder"}},
        {{"--headless", "--port", "0"}, 2, {"--port takes a number from 1 to 65535"}},
        {{"--verbose"}, 2, {"ondaro: unknown argument \"--verbose\"", "usage: ondaro"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> argv{ONDARO_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess app(argv, (dir / "out.txt").string());
        ASSERT_TRUE(app.started());
        EXPECT_EQ(app.wait(120s), c.exitCode) << c.arguments.back();
        const std::string said = readAll(dir / "out.txt");
        for (const auto& text : c.says) {
            EXPECT_THAT(said, HasSubstr(text)) << c.arguments.back();
        }
    }
}

// SIGTERM, SIGINT and the tray's Quit end the process within 10 s with status 0, whatever is
// stuck: calls on a share whose server went away never return (the test's preloaded library
// makes them hang, as such a share does). Tunes of an item whose reads hang and a tune waiting on
// an outside stream that never answers are refused at once by the stop, so that the stop itself
// never waits on them; a stream's thread stuck in a call nothing wakes is waited for a moment,
// inside the run's bounded end, and left to the process; and a scan whose walk is stuck listing a
// folder is given up by the stop, which ends on its own, well before the exit deadline.
TEST_F(HeadlessApp, ASignalEndsTheRunWithinTenSecondsWhateverIsStuck) {
    std::string error;
    const auto clip =
        sharedClip("stuck-stop.ts",
                   "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 "
                   "-t 30 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts",
                   &error);
    ASSERT_EQ(error, "");
    const auto media = dir / "media";
    const auto deadFolder = dir / "hangs-on-list";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(deadFolder);
    for (const char* name : {"hangs-on-read.ts", "hangs-on-spawn.avi"}) {
        std::filesystem::copy_file(clip, media / name);
    }
    // An outside stream that takes the connection and never answers.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silentURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    {
        DatabaseManager manager(data / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        settings.watchFoldersEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(media), media.string(),
                                     std::nullopt, false};
            insertRecord(db, folder);
            MediaFolderRecord dead{std::nullopt, BookmarkStore::makeBookmark(deadFolder), deadFolder.string(),
                                   std::nullopt, false};
            insertRecord(db, dead);
            // Probed already, as the files stand: the scan leaves them be. The second is one that
            // ffmpeg plays (H.264 in AVI), whose start hangs.
            for (const auto& [name, number, container] : {std::tuple{"hangs-on-read.ts", "300", "ts"},
                                                          std::tuple{"hangs-on-spawn.avi", "301", "avi"}}) {
                struct stat info {};
                ASSERT_EQ(::stat((media / name).c_str(), &info), 0);
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = name;
                item.fileSize = info.st_size;
                item.modifiedAt = dateFromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec));
                item.title = name;
                item.duration = 30;
                item.probeStatus = "ok";
                item.proberVersion = MediaIndexer::proberVersion;
                item.container = container;
                item.videoCodec = "h264";
                item.audioCodec = "aac";
                insertRecord(db, item);
                StationRecord station;
                station.guideNumber = number;
                station.name = name;
                station.anchorDate = currentDate() - Seconds(5);
                insertRecord(db, station);
                StationItemRecord entry{std::nullopt, *station.id, *item.id, 0};
                insertRecord(db, entry);
            }
            RemoteSourceRecord source;
            source.name = "Outside";
            source.m3uURL = "http://127.0.0.1:" + std::to_string(freeTCPPort()) + "/list.m3u";
            insertRecord(db, source);
            RemoteChannelRecord channel;
            channel.sourceId = *source.id;
            channel.guideNumber = "1000";
            channel.name = "Silent";
            channel.streamURL = silentURL + "/live.ts";
            insertRecord(db, channel);
        });
    }
    const std::string preload =
        std::string("export LD_PRELOAD='") + ONDARO_HANG_PRELOAD + "' ONDARO_TEST_HANG=";

    struct Case {
        std::string note;
        int signal;
        std::string hangs;
        bool tunes;
    };
    const std::vector<Case> cases{
        {"stuck tunes, a stuck stream thread and a silent upstream", SIGTERM,
         "read:hangs-on-read,spawn:hangs-on-spawn", true},
        {"a scan whose folder's listing does not answer", SIGINT, "opendir:hangs-on-list", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        launch({}, preload + "'" + c.hangs + "'");
        waitUntilServing();
        std::vector<int> clients;
        if (c.tunes) {
            for (const char* number : {"300", "300", "301", "1000"}) {
                const int client = connectedSocket(port);
                const std::string request =
                    std::string("GET /auto/v") + number + " HTTP/1.1\r\nHost: t\r\n\r\n";
                EXPECT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
                clients.push_back(client);
            }
            // Each tune waits: for its item's read, ffmpeg's start, the outside stream's answer.
            EXPECT_TRUE(eventually(
                [&] { return log().find("Tune request for channel 1000") != std::string::npos; }, 60s))
                << log();
            std::this_thread::sleep_for(2s);
        } else {
            // The scans are under way, one of them listing the folder that does not answer.
            std::this_thread::sleep_for(3s);
        }
        const auto signalled = std::chrono::steady_clock::now();
        app->signal(c.signal);
        const auto status = app->wait(30s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        for (const int client : clients) {
            close(client);
        }
        EXPECT_EQ(status, 0) << log();
        EXPECT_LT(took, 10s) << log();
        const std::string text = log();
        EXPECT_THAT(text, Not(HasSubstr("The stop is still"))) << "the stop waited on stuck work";
        EXPECT_THAT(text, HasSubstr("[ondarotv.Ondaro.app] Stopped"));
        if (c.tunes) {
            EXPECT_THAT(
                text, HasSubstr("stream thread(s) did not end within 2000 ms; left to end with the process"));
            EXPECT_LT(text.find("left to end with the process"), text.find("[ondarotv.Ondaro.app] Stopped"))
                << "the wait was inside the run";
        }
        app.reset();
    }
    close(silent);
}
