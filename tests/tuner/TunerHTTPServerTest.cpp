#include "core/tuner/TunerHTTPServer.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/tuner/TunerService.h"
#include "core/tuner/TunerSlotManager.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/LogLines.h"
#include "tests/support/SharedClip.h"
#include "tests/support/StarvedOfDescriptors.h"
#include "tests/support/TempDir.h"

#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ondaro;
using namespace std::chrono_literals;

namespace {

// The head of the next answer on `fd` (an answer without a body), or empty when none comes in time.
// Opens no descriptor, so that it may run while the process is starved of them.
std::string answerHead(int fd, std::chrono::milliseconds limit) {
    std::string head;
    std::array<char, 1> byte{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1 ||
            recv(fd, byte.data(), byte.size(), 0) != 1) {
            return {};
        }
        head += byte[0];
    }
    return head;
}

// How many descriptors the process has open; the most there can be when none is free to look.
std::ptrdiff_t openDescriptors() {
    std::error_code error;
    std::filesystem::directory_iterator listing("/proc/self/fd", error);
    if (error) {
        return std::numeric_limits<std::ptrdiff_t>::max();
    }
    return std::distance(listing, std::filesystem::directory_iterator());
}

// Until the process has at most `count` descriptors open (the server's threads have seen a closed
// connection or an ended stream through, and let go of its descriptors), and a moment more for
// what they do after.
void waitForOpenDescriptors(std::ptrdiff_t count) {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         openDescriptors() > count && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
}

// Five tunes on one server while the process has fewer descriptors free than a tune needs, each
// refused; the log's lines about them are looked at.
void refuseTunesWithoutDescriptors(const std::shared_ptr<TunerService>& service) {
    TunerHTTPServer server(service, "127.0.0.1");
    server.start(0);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    const auto log = logger(logCategory::http);
    log->sinks().push_back(sink);

    // One kept-alive connection, accepted and served before the descriptors run out.
    const int client = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(client, 0);
    const std::string discover = "GET /discover.json HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(client, discover.data(), discover.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(discover.size()));
    pollfd answered{client, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 10000), 1);
    std::array<char, 4096> dropped{};
    ASSERT_GT(recv(client, dropped.data(), dropped.size(), 0), 0);

    // One tune before they run out, on a connection of its own (there is no such channel): the
    // sanitizers' first look at the types a tune's answer goes through takes descriptors.
    // Its connection is seen through to its end, the server's side too, for the same reason.
    const auto quiet = openDescriptors();
    const std::string tune = "GET /auto/v100 HTTP/1.1\r\nHost: t\r\n\r\n";
    const int first = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(first, 0);
    ASSERT_EQ(send(first, tune.data(), tune.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tune.size()));
    EXPECT_EQ(answerHead(first, 10s).rfind("HTTP/1.1 404", 0), 0u);
    close(first);
    waitForOpenDescriptors(quiet);

    constexpr int tunes = 5;
    std::vector<std::string> heads;
    {
        // Fewer free than a tune needs, even with one that another thread gives back meanwhile: a
        // few, for the pipe with which a sanitizer tests memory where it checks a type it has not
        // met yet. Counted again before each tune, for what other threads held at the start.
        constexpr std::size_t spare = TunerHTTPServer::tuneDescriptors - 2;
        ondaro::testing::StarvedOfDescriptors starved(spare);
        for (int i = 0; i < tunes; ++i) {
            starved.leaveFree(spare);
            if (send(client, tune.data(), tune.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(tune.size())) {
                break;
            }
            heads.push_back(answerHead(client, 10s));
        }
    }
    close(client);
    std::erase(log->sinks(), sink);
    server.stop();

    ASSERT_EQ(heads.size(), static_cast<std::size_t>(tunes));
    for (const std::string& head : heads) {
        EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
        EXPECT_NE(head.find("X-HDHomeRun-Error: 806 Tune Failed"), std::string::npos) << head;
    }
    const auto lines = sink->last_formatted();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Tune failed for 100: no file descriptor is free") !=
                                       std::string::npos;
                            }),
              1);
}

// A folder (`bookmark`, shown as `shown`) of one H.264 and AAC MP4 item, `file` of `seconds`, and
// station `number` playing it from `anchor`; the folder's id.
std::int64_t addStationOfOneItem(Connection& db, const Bytes& bookmark, const std::string& shown,
                                 const std::string& file, double seconds, const std::string& number,
                                 Date anchor) {
    MediaFolderRecord folder;
    folder.bookmarkData = bookmark;
    folder.displayPath = shown;
    insertRecord(db, folder);
    MediaItemRecord item;
    item.folderId = *folder.id;
    item.relativePath = file;
    item.modifiedAt = currentDate();
    item.title = std::filesystem::path(file).stem().string();
    item.duration = seconds;
    item.probeStatus = "ok";
    item.container = "mp4";
    item.videoCodec = "h264";
    item.audioCodec = "aac";
    insertRecord(db, item);
    StationRecord station;
    station.guideNumber = number;
    station.name = "Station " + number;
    station.anchorDate = anchor;
    insertRecord(db, station);
    StationItemRecord entry{std::nullopt, *station.id, *item.id, 0};
    insertRecord(db, entry);
    return *folder.id;
}

} // namespace

// While fewer descriptors are free than a tune needs, every tune is refused (806), and the log says
// so at once, then once a minute with the count: one line, not one a tune. The count is each
// server's own, and goes with it: a server made after another reports its first refusal at once
// too.
TEST(TunerHTTPServer, TunesRefusedForWantOfDescriptorsAreLoggedOnceWithACount) {
    ondaro::testing::TempDir dir;
    DatabaseManager manager = DatabaseManager::inMemory();
    auto service = std::make_shared<TunerService>(
        manager.dbQueue(), std::make_shared<BookmarkStore>(), std::make_shared<TunerSlotManager>(2),
        dir / "Logos", dir / "Artwork", nullptr, [] { return AppSettings{}; },
        [] { return std::optional<std::filesystem::path>{}; }, [] { return std::optional<std::string>{}; });
    for (int serverNumber = 1; serverNumber <= 2; ++serverNumber) {
        SCOPED_TRACE(serverNumber);
        refuseTunesWithoutDescriptors(service);
    }
}

// A stream that ran short of descriptors opening its item (they ran out between the route's count
// and the opening) refuses its tune with that reason, which the listener hears, and the log
// reports it with the other refusals for want of descriptors, once a minute: not once a tune, and
// never as a stream that gave no data.
TEST(TunerHTTPServer, AStreamShortOfDescriptorsForItsItemIsReportedWithTheOtherRefusals) {
    ondaro::testing::TempDir dir;
    std::string error;
    const auto clip = ondaro::testing::sharedClip(
        "starved-tune.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 -c:v libx264 "
        "-pix_fmt yuv420p -c:a aac",
        &error);
    ASSERT_EQ(error, "");
    std::filesystem::copy_file(clip, dir / "Pilot.mp4");
    DatabaseManager manager = DatabaseManager::inMemory();
    const std::int64_t folderID = manager.dbQueue()->write([&](Connection& db) {
        return addStationOfOneItem(db, BookmarkStore::makeBookmark(dir.path()), dir.path().string(),
                                   "Pilot.mp4", 2, "7", currentDate());
    });
    auto bookmarks = std::make_shared<BookmarkStore>();
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));

    // The service asks for ffmpeg twice once the route has counted its descriptors, the second
    // time just before it starts the stream that opens the item: the moment to take the last free
    // ones. The item's opening then asks
    // for room, which comes too late for it: it gives up, and what follows (the sanitizers' first
    // look at an error's type takes descriptors of its own) finds descriptors again.
    std::optional<ondaro::testing::StarvedOfDescriptors> starved;
    std::atomic<int> asksUntilTaking{0};
    std::atomic<bool> taken{false};
    const auto slots = std::make_shared<TunerSlotManager>(2);
    auto service = std::make_shared<TunerService>(
        manager.dbQueue(), bookmarks, slots, dir / "Logos", dir / "Artwork", nullptr,
        [] { return AppSettings{}; },
        [&] {
            if (asksUntilTaking > 0 && --asksUntilTaking == 0) {
                starved->takeFree();
                taken = true;
            }
            return std::optional<std::filesystem::path>{};
        },
        [] { return std::optional<std::string>{}; });
    TunerHTTPServer server(service, "127.0.0.1");
    const auto lateRoom = DescriptorRoom::add([&](std::size_t) -> std::size_t {
        if (taken.exchange(false)) {
            starved->giveBack(starved->held.size());
        }
        return 0;
    });
    std::mutex lock;
    std::vector<std::string> reasons;
    server.setTuneFailureListener([&](const std::string&, const std::string&, const std::string& reason) {
        std::lock_guard guard(lock);
        reasons.push_back(reason);
    });
    server.start(0);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    const auto log = logger(logCategory::http);
    log->sinks().push_back(sink);

    const std::string tune = "GET /auto/v7 HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto send = [&](int client) {
        return ::send(client, tune.data(), tune.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(tune.size());
    };
    // Until a tune's stream is gone, and its tuner and descriptors with it (at most `open` left
    // open): a stream ended while the descriptors are short would meet types the sanitizers have
    // not seen yet, and one that ends while they are being taken would give one back.
    const auto settled = [&](std::ptrdiff_t open) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!slots->active().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        waitForOpenDescriptors(open);
        return slots->active().empty();
    };
    const auto quiet = openDescriptors();
    // One tune that plays, before the descriptors run out: the sanitizers' first look at a type
    // needs a descriptor.
    const int played = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(played, 0);
    ASSERT_TRUE(send(played));
    EXPECT_EQ(answerHead(played, 20s).rfind("HTTP/1.1 200", 0), 0u);
    close(played);
    ASSERT_TRUE(settled(quiet));

    const int client = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(client, 0);
    // Answered once before the descriptors run short, so that the server has taken the
    // connection: its accepting it while they are short would fail, and look at the error.
    const std::string unknown = "GET /auto/v999 HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(client, unknown.data(), unknown.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(unknown.size()));
    ASSERT_EQ(answerHead(client, 20s).rfind("HTTP/1.1 404", 0), 0u);
    constexpr int tunes = 3;
    constexpr std::size_t room = TunerHTTPServer::tuneDescriptors + 2;
    std::vector<std::string> heads;
    starved.emplace(room);
    for (int i = 0; i < tunes; ++i) {
        asksUntilTaking = 2;
        if (!send(client)) {
            break;
        }
        heads.push_back(answerHead(client, 20s));
        // The connection's two ends, and what the test holds.
        const bool gone = settled(quiet + 2 + static_cast<std::ptrdiff_t>(starved->held.size()));
        // Room again for the next tune's count, and no more.
        starved->leaveFree(room);
        if (!gone) {
            break;
        }
    }
    starved.reset();
    close(client);
    // Stopped first: a thread of the server may be writing to the sink.
    server.stop();
    std::erase(log->sinks(), sink);

    ASSERT_EQ(heads.size(), static_cast<std::size_t>(tunes));
    for (const std::string& head : heads) {
        EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
        EXPECT_NE(head.find("X-HDHomeRun-Error: 806 Tune Failed"), std::string::npos) << head;
    }
    ASSERT_EQ(reasons.size(), static_cast<std::size_t>(tunes));
    for (const std::string& reason : reasons) {
        EXPECT_THAT(reason, ::testing::StartsWith(std::string(DescriptorRoom::streamShortage)));
    }
    // An earlier refusal in this process may have made the next report due only later.
    const auto lines = sink->last_formatted();
    std::vector<std::string> reported;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(reported),
                 [](const std::string& line) { return line.find("Tune failed for 7") != std::string::npos; });
    EXPECT_LE(reported.size(), 1u);
    for (const std::string& line : reported) {
        EXPECT_THAT(line, ::testing::HasSubstr(std::string(DescriptorRoom::streamShortage)));
    }
}

// A stop does not wait for tunes that wait for their stream's first bytes (up to 20 s): they are
// refused at once, their tuner freed, and the stop ends as soon as its connections have closed.
// Here the stream is a slate that an ffmpeg which never writes a byte is to make.
TEST(TunerHTTPServer, AStopRefusesTunesWaitingForTheirFirstBytesAtOnce) {
    ondaro::testing::TempDir dir;
    const auto silentFFmpeg = dir / "ffmpeg";
    std::ofstream(silentFFmpeg) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(silentFFmpeg, std::filesystem::perms::owner_all);
    DatabaseManager manager = DatabaseManager::inMemory();
    manager.dbQueue()->write([](Connection& db) {
        // Its file is gone: its slot plays slate, which the ffmpeg is to make.
        addStationOfOneItem(db, {'/', 'm'}, "/m", "gone.mp4", 1800, "100", currentDate() - Seconds(60));
    });
    const auto slots = std::make_shared<TunerSlotManager>(2);
    auto service = std::make_shared<TunerService>(
        manager.dbQueue(), std::make_shared<BookmarkStore>(), slots, dir / "Logos", dir / "Artwork", nullptr,
        [] { return AppSettings{}; }, [silentFFmpeg] { return std::optional(silentFFmpeg); },
        [] { return std::optional<std::string>{}; });
    TunerHTTPServer server(service, "127.0.0.1");
    server.start(0);
    const int client = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(client, 0);
    const std::string tune = "GET /auto/v100 HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(client, tune.data(), tune.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tune.size()));
    // The tune holds its tuner while it waits for the stream's first bytes.
    const auto waiting = std::chrono::steady_clock::now() + 30s;
    while (slots->active().empty() && std::chrono::steady_clock::now() < waiting) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(slots->active().empty()) << "the tune never took its tuner";

    const auto stopping = std::chrono::steady_clock::now();
    server.stop();
    const auto stopTook = std::chrono::steady_clock::now() - stopping;
    const std::string head = answerHead(client, 10s);
    close(client);
    EXPECT_LT(stopTook, 10s) << "the stop waited for the tune's first bytes";
    // Answered with the refusal where the connection's grace allowed it, else closed.
    EXPECT_TRUE(head.empty() || head.find("806 Tune Failed") != std::string::npos) << head;
    EXPECT_TRUE(slots->active().empty()) << "the tune's tuner was freed";
}

// Tunes of an item whose file stopped answering held their tuners (and a thread each, for good):
// with the default four tuners, four such tunes made every other channel busy. Now the item's
// reads give up at their deadline and slate plays in its place, and a tuner is given back as soon
// as its viewer goes, whatever the stuck read is doing: a good channel tunes after them.
TEST(TunerHTTPServer, TunesOfAnItemThatDoesNotAnswerLeaveAGoodChannelTunable) {
    ondaro::testing::TempDir dir;
    std::string error;
    const auto clip = ondaro::testing::sharedClip(
        "hanging-tune.mp4",
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 60 -c:v libx264 "
        "-pix_fmt yuv420p -c:a aac",
        &error);
    ASSERT_EQ(error, "");
    std::filesystem::copy_file(clip, dir / "Good.mp4");
    std::filesystem::copy_file(clip, dir / "Stuck.mp4");
    const auto files =
        ondaro::testing::HangingFiles::install("Stuck", ondaro::testing::HangingFiles::Where::reads, {3s, 8});
    DatabaseManager manager = DatabaseManager::inMemory();
    std::vector<std::int64_t> folders;
    manager.dbQueue()->write([&](Connection& db) {
        const auto bookmark = BookmarkStore::makeBookmark(dir.path());
        folders.push_back(
            addStationOfOneItem(db, bookmark, dir.path().string(), "Good.mp4", 60, "7", currentDate()));
        folders.push_back(
            addStationOfOneItem(db, bookmark, dir.path().string(), "Stuck.mp4", 60, "8", currentDate()));
    });
    auto bookmarks = std::make_shared<BookmarkStore>();
    for (const auto folder : folders) {
        bookmarks->resolve(folder, BookmarkStore::makeBookmark(dir.path()));
    }
    const auto slots = std::make_shared<TunerSlotManager>(AppSettings{}.tunerCount);
    ASSERT_EQ(AppSettings{}.tunerCount, 4);
    auto service = std::make_shared<TunerService>(
        manager.dbQueue(), bookmarks, slots, dir / "Logos", dir / "Artwork", nullptr,
        [] { return AppSettings{}; }, [] { return std::optional<std::filesystem::path>{}; },
        [] { return std::optional<std::string>{}; });
    TunerHTTPServer server(service, "127.0.0.1");
    server.start(0);
    const ondaro::testing::LogLines lines(logCategory::http);

    // Four viewers of the stuck item, each of whom gives up well before the 20 s a tune may wait
    // for its stream's first bytes.
    const auto tune = [&](const std::string& number) {
        const int client = ondaro::testing::connectedSocket(server.port());
        const std::string request = "GET /auto/v" + number + " HTTP/1.1\r\nHost: t\r\n\r\n";
        EXPECT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        return client;
    };
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(tune("8"));
    }
    for (const int client : stuck) {
        const std::string head = answerHead(client, 10s);
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << "slate in the stuck item's place: " << head;
        close(client);
    }
    EXPECT_EQ(files->blocked(), 4u) << "each of the first tunes left a thread to the file";

    // Their tuners are free once their viewers have gone, and a good channel tunes.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !slots->active().empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(slots->active().empty()) << "a stuck read held a tuner";
    const int good = tune("7");
    EXPECT_EQ(answerHead(good, 20s).rfind("HTTP/1.1 200", 0), 0u);
    close(good);
    // A further tune of the stuck item spends no thread: it plays slate at once.
    const int another = tune("8");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(answerHead(another, 20s).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    close(another);
    EXPECT_EQ(files->blockedEver(), 4u);
    server.stop();
    // One warning a tune, naming the file.
    EXPECT_EQ(lines.containing("warning").size(), 5u);
    EXPECT_EQ(lines.containing("Stuck.mp4 did not answer").size(), 5u);
}
