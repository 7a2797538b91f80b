/*
 * Drives TunerService and GuideSnapshot through an in-memory database, a temporary directory and a
 * fake store of outside sources. The fixture keeps settings, address and ffmpeg path as plain
 * members that a service reads through lambdas at call time, so a test changes a member and a
 * living service sees it. Tests insert rows with the add helpers, then ask for the lineup, guide,
 * playlist, pictures, streams or engine plans. Guide text is compared as text or parsed back into
 * a tree. Guide builds go on after a snapshot is handed out, so tests read or wait for one before
 * changing what it is built from.
 */
#include "core/tuner/TunerService.h"

#include "core/common/DiskReserve.h"
#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/stations/XMLTVGenerator.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

#include <expat.h>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stack>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// 2024-01-15 00:00:00 UTC.
constexpr double day0 = 1'705'276'800;

// Counts hours from day0, in fractions and backwards too: at(9.5) is 09:30 that day and at(-14) is
// 10:00 the day before.
Date at(double hours) {
    return dateFromUnixSeconds(day0 + hours * 3600);
}

// A parsed XML element: enough of a tree to check a guide's structure.
struct Node {
    std::string name;
    std::map<std::string, std::string> attributes;
    // Character data directly inside this element, joined together with the white space between
    // its children; a child's text stays with the child.
    std::string text;
    // In document order, which the tests of channel and programme order rely on.
    std::vector<Node> children;

    // Looks at direct children only. The pointers lead into this node's own vector, so the node
    // must outlive them and stay unchanged.
    std::vector<const Node*> all(const std::string& childName) const {
        std::vector<const Node*> found;
        for (const Node& c : children) {
            if (c.name == childName) {
                found.push_back(&c);
            }
        }
        return found;
    }
    // Gives the first match, or null when there is none, which is how tests assert that an element
    // is absent.
    const Node* child(const std::string& childName) const {
        const auto found = all(childName);
        return found.empty() ? nullptr : found.front();
    }
    // Keeps a missing element apart from an empty one: the first gives no value, the second an
    // empty string.
    std::optional<std::string> childText(const std::string& childName) const {
        const Node* c = child(childName);
        return c ? std::optional<std::string>(c->text) : std::nullopt;
    }
};

// Parses with expat; an ill-formed document fails the test.
Node parseXML(const std::string& document) {
    // The elements that are open at the moment, innermost on top. The handlers reach it through
    // expat's user data pointer.
    struct State {
        std::stack<Node> open;
    } state;
    // A node for the document itself lies at the bottom, so that the end of the root element still
    // finds a parent to be attached to. Without it the last end tag would ask an empty stack for
    // its top.
    state.open.push(Node{"#document", {}, {}, {}});
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            Node node;
            node.name = name;
            // Expat hands attributes over as names and values in turn, ended by a null name, hence
            // the step of two.
            for (int i = 0; attributes[i] != nullptr; i += 2) {
                node.attributes[attributes[i]] = attributes[i + 1];
            }
            static_cast<State*>(data)->open.push(std::move(node));
        },
        [](void* data, const XML_Char*) {
            auto& open = static_cast<State*>(data)->open;
            // An element joins its parent at its end tag, when its own text and children are
            // complete. It is moved out first because the pop destroys what is left on the stack.
            Node node = std::move(open.top());
            open.pop();
            open.top().children.push_back(std::move(node));
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
        // Expat may report one run of text in several pieces, for instance around an escaped
        // ampersand, so each piece is appended rather than assigned.
        static_cast<State*>(data)->open.top().text.append(s, static_cast<std::size_t>(length));
    });
    // The final 1 says that this buffer is the whole document, so a document cut short is an error
    // and not a wait for more.
    const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    // An expectation rather than an assertion: the function returns a value, which a fatal
    // assertion does not allow, and the parser has yet to be freed. The error and line are read
    // here while the parser still exists.
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                    << XML_GetCurrentLineNumber(parser) << "\n"
                    << document;
    XML_ParserFree(parser);
    // After a well-formed document just the document node is left, holding the root. Anything else
    // gives an empty node, and the expectation above has already failed the test.
    if (!ok || state.open.size() != 1 || state.open.top().children.empty()) {
        return Node{};
    }
    return std::move(state.open.top().children.front());
}

// Counts matches that do not overlap, since each search starts behind the last match. The needle
// must not be empty: the position would then stand still and the loop would not end.
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// The whole body of a snapshot, read the way the server reads it.
std::string snapshotText(TunerService& service, std::shared_ptr<const GuideSnapshot> snapshot) {
    auto body = service.guideBody(std::move(snapshot));
    std::string text;
    for (;;) {
        // A read answers through its callback, perhaps on another thread, and a promise can be
        // fulfilled once, so each read gets a new one.
        std::promise<HTTPBodyStream::Block> promise;
        body->read(4096, [&](HTTPBodyStream::Block block) { promise.set_value(std::move(block)); });
        // Blocks until the callback has run, which also keeps the promise it refers to alive for
        // long enough.
        auto block = promise.get_future().get();
        // A block without a value marks the end of the body. When the build has failed, the read
        // throws instead and the exception goes on to the test.
        if (!block) {
            return text;
        }
        text.append(block->begin(), block->end());
    }
}

// What the tuner's log says while this lives.
class TunerLogLines {
public:
    // Hooks a sink into the shared logger, so only lines logged after this point are seen. Tests
    // therefore create it after preparing their rows and before the call whose messages they
    // count.
    TunerLogLines() { log_->sinks().push_back(sink_); }
    // Takes out this object's own sink by comparing pointers and leaves the logger's other sinks
    // as they were.
    ~TunerLogLines() { std::erase(log_->sinks(), sink_); }
    TunerLogLines(const TunerLogLines&) = delete;
    TunerLogLines& operator=(const TunerLogLines&) = delete;

    bool said(const std::string& text) const { return times(text) > 0; }
    // Counts the lines that contain the text, not the occurrences within a line.
    std::ptrdiff_t times(const std::string& text) const {
        const auto lines = sink_->last_formatted();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::shared_ptr<spdlog::logger> log_ = logger(logCategory::http);
    // Holds the last 16 messages; older ones fall out, so a count is exact only for a test that
    // logs no more than that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// A stand-in for the outside-source store: its providers and guides are given by the test.
class FakeRemoteSources : public TunerService::RemoteSources {
public:
    // One listing of an outside guide. The channelID is the guide's own name for a channel, which
    // a RemoteChannelRecord refers to by its tvgId and not by its guide number.
    struct Programme {
        std::string channelID;
        Date start;
        Date stop;
        std::string title;
    };

    // Looks the number up by its exact text and gives an empty list for an unknown one. With
    // failoverThrows set it fails as an unreadable database would.
    std::vector<RemoteChannelRecord> failoverChannels(const std::string& guideNumber) override {
        if (failoverThrows) {
            throw DatabaseError(DatabaseError::Kind::engine, "no such table");
        }
        const auto found = providers.find(guideNumber);
        return found == providers.end() ? std::vector<RemoteChannelRecord>{} : found->second;
    }
    // Fetches nothing and just records the request, so a test can see which sources a build asked
    // about and how many builds there were.
    void refreshGuideIfStale(std::int64_t sourceID, double maxAge) override {
        refreshed.emplace_back(sourceID, maxAge);
    }
    // Null stands for a source that has no guide. The result is shared, so a build that holds it
    // is not disturbed when setGuide puts another in its place.
    std::shared_ptr<const RemoteGuideSplicer::Parsed> parsedGuide(std::int64_t sourceID) override {
        const auto found = guides.find(sourceID);
        return found == guides.end() ? nullptr : found->second;
    }

    std::uint64_t guideGeneration() const override { return generation; }
    // Raised by the test itself. setGuide leaves it alone, so a test that swaps a guide under a
    // living service has to raise this for the kept snapshot to go stale.
    std::uint64_t generation = 0;

    // Replaces the whole guide of a source; earlier programmes are not merged in.
    void setGuide(std::int64_t sourceID, const std::vector<Programme>& programmes) {
        auto parsed = std::make_shared<RemoteGuideSplicer::Parsed>();
        for (const Programme& p : programmes) {
            // The times are given twice, as dates for choosing what falls into the window and as
            // text inside the markup. The live element is there for the strict mode test, which
            // expects it to be taken out.
            parsed->add(p.channelID, p.start, p.stop,
                        fmt::format("<programme start=\"{}\" stop=\"{}\" channel=\"{}\">\n      "
                                    "<title>{}</title>\n      <live/>\n    </programme>",
                                    XMLTVGenerator::timestamp(p.start), XMLTVGenerator::timestamp(p.stop),
                                    p.channelID, p.title));
            // The set of known channels is filled separately from the programmes, so both are set
            // here.
            parsed->channelIDs.insert(p.channelID);
        }
        guides[sourceID] = std::move(parsed);
    }

    // Answers for failoverChannels, by guide number. The lineup does not come from here but from
    // the channels in the database.
    std::map<std::string, std::vector<RemoteChannelRecord>> providers;
    bool failoverThrows = false;
    std::map<std::int64_t, std::shared_ptr<const RemoteGuideSplicer::Parsed>> guides;
    // Source and maximum age of each refresh request, in order of asking. It grows over the whole
    // test, across several services if they share this store.
    std::vector<std::pair<std::int64_t, double>> refreshed;
};

// Rows, folders and settings common to the tests. A service made here captures the fixture itself,
// so it must be gone before the fixture is; the tests see to that by holding services as locals.
class TunerServiceTest : public ::testing::Test {
protected:
    // Makes the two picture folders and one media folder row, which each added item refers to. The
    // row's bookmark leads nowhere, so a test that needs an item's file to be found first resolves
    // folderID to the temporary directory.
    TunerServiceTest() {
        fs::create_directories(dir / "Logos");
        fs::create_directories(dir / "Artwork");
        settings.deviceID = 0x12345674;
        // The write passes on what the lambda returns, so the id that insertRecord filled in comes
        // out with it.
        folderID = pool().write([](Connection& db) {
            MediaFolderRecord folder;
            folder.bookmarkData = {'/', 'm'};
            folder.displayPath = "/m";
            insertRecord(db, folder);
            return *folder.id;
        });
    }

    DatabasePool& pool() { return *manager.dbQueue(); }

    // A service over the fixture's database, folders, settings and address; `remote` may be null.
    std::unique_ptr<TunerService> service(std::shared_ptr<TunerService::RemoteSources> remote = nullptr) {
        // The three lambdas read the members each time they are called, so a later assignment to
        // settings, ffmpeg or address reaches a service that already exists. Bookmarks and slots
        // are shared, which lets a test look at the very tuner slots the service uses.
        return std::make_unique<TunerService>(
            manager.dbQueue(), bookmarks, slots, dir / "Logos", dir / "Artwork", std::move(remote),
            [this] { return settings; }, [this] { return ffmpeg; }, [this] { return address; });
    }

    // Inserts a station whose timeline starts at day0. The edit runs after the defaults are set
    // and before the insert, so it can override each of them.
    std::int64_t addStation(const std::string& guideNumber, const std::string& name,
                            const std::function<void(StationRecord&)>& edit = {}) {
        StationRecord station;
        station.guideNumber = guideNumber;
        station.name = name;
        station.anchorDate = at(0);
        // The default edit is an empty function, and calling one would throw.
        if (edit) {
            edit(station);
        }
        pool().write([&](Connection& db) { insertRecord(db, station); });
        return *station.id;
    }

    // Inserts an item that is playable as far as the library knows and puts a file in its place.
    // Probe status, codecs and path can be changed by the edit.
    std::int64_t addItem(const std::string& title, std::optional<double> duration,
                         const std::function<void(MediaItemRecord&)>& edit = {}) {
        MediaItemRecord item;
        item.folderId = folderID;
        // The running number keeps items of the same title apart. The first one is Pilot-1.mkv,
        // and the ending stays .mkv whatever container an edit sets. Tests that need the name
        // rebuild it from files straight after adding the item.
        item.relativePath = fmt::format("{}-{}.mkv", title, ++files);
        item.modifiedAt = at(0);
        item.title = title;
        item.duration = duration;
        // This status counts as probed; with any of the others used below, the item is left out of
        // schedules.
        item.probeStatus = "ok";
        if (edit) {
            edit(item);
        }
        pool().write([&](Connection& db) { insertRecord(db, item); });
        // The file is there, as the library found it.
        if (const auto file = dir / item.relativePath; !fs::exists(file)) {
            // Reached only when nothing is at the path yet. An edit may point the item at a file,
            // link or FIFO that the test has prepared, and that is left untouched.
            fs::create_directories(file.parent_path());
            std::ofstream(file).put('\0');
        }
        return *item.id;
    }

    // Replaces the playlist with the given items in the given order. An item may be listed more
    // than once and gets a row for each mention.
    void setPlaylist(std::int64_t stationID, const std::vector<std::int64_t>& itemIDs) {
        pool().write([&](Connection& db) {
            db.execute("DELETE FROM stationItem WHERE stationId = ?", stationID);
            // Order numbers follow the position in the list from zero, not the item ids, so tests
            // can ask for an order other than that of insertion.
            std::int64_t order = 0;
            for (const std::int64_t id : itemIDs) {
                StationItemRecord row;
                row.stationId = stationID;
                row.mediaItemId = id;
                row.sortOrder = order++;
                insertRecord(db, row);
            }
        });
    }

    // The name turns up in the log messages that tests look for. A disabled source keeps its
    // channels in the database but none of them is published.
    std::int64_t addSource(const std::string& name, bool enabled = true) {
        RemoteSourceRecord source;
        source.name = name;
        source.m3uURL = "http://example.com/" + name + ".m3u";
        source.isEnabled = enabled;
        pool().write([&](Connection& db) { insertRecord(db, source); });
        return *source.id;
    }

    // Returns the record as inserted. The edit runs last and typically sets tvgId, which ties the
    // channel to the listings of its source's guide.
    RemoteChannelRecord addChannel(std::int64_t sourceID, const std::string& guideNumber,
                                   const std::string& name,
                                   const std::function<void(RemoteChannelRecord&)>& edit = {}) {
        RemoteChannelRecord channel;
        channel.sourceId = sourceID;
        channel.guideNumber = guideNumber;
        channel.name = name;
        channel.streamURL = "http://example.com/" + guideNumber;
        // The counter runs across sources, so channels keep the order in which the test added them
        // even when they belong to different sources.
        channel.sortOrder = ++channelOrder;
        if (edit) {
            edit(channel);
        }
        pool().write([&](Connection& db) { insertRecord(db, channel); });
        return channel;
    }

    // Replaces an existing file. Binary mode keeps the bytes exactly as given.
    void writeFile(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

    DatabaseManager manager = DatabaseManager::inMemory();
    testing::TempDir dir;
    // Starts with the defaults, so the port 5004 in the expected addresses is the default port.
    AppSettings settings;
    // Without a value the service has no address of its own to announce and falls back to the
    // loopback address.
    std::optional<std::string> address = "192.168.1.7";
    // Empty means that no ffmpeg is configured, so a test that needs one has to set it.
    std::optional<fs::path> ffmpeg;
    std::shared_ptr<BookmarkStore> bookmarks = std::make_shared<BookmarkStore>();
    // Two tuners: enough for one stream beside a slot taken by hand, and few enough to run out in
    // a test.
    std::shared_ptr<TunerSlotManager> slots = std::make_shared<TunerSlotManager>(2);
    std::int64_t folderID = 0;
    int files = 0;
    std::int64_t channelOrder = 0;
};

// ---- Identity and addresses

TEST_F(TunerServiceTest, BaseURL) {
    // The override is the user's own base address, the other two are what the service makes one
    // from when there is no override.
    struct Case {
        std::optional<std::string> override;
        std::optional<std::string> address;
        std::uint16_t port;
        std::string expected;
    };
    // An override wins completely, port included. One slash at the end is taken off and no more,
    // so two slashes leave one, and blanks around it stay. An empty override counts as none.
    const std::vector<Case> cases = {
        {"http://tv.local:8080/", "10.0.0.1", 5004, "http://tv.local:8080"},
        {"http://tv.local//", "10.0.0.1", 5004, "http://tv.local/"},
        {"http://tv.local", "10.0.0.1", 5004, "http://tv.local"},
        {" x ", "10.0.0.1", 5004, " x "},
        {"", "10.0.0.1", 5004, "http://10.0.0.1:5004"},
        {std::nullopt, "192.168.1.7", 80, "http://192.168.1.7:80"},
        {std::nullopt, std::nullopt, 5004, "http://127.0.0.1:5004"},
    };
    // A new service for each case, though the lambdas would show the changed settings to an old
    // one as well.
    for (const Case& c : cases) {
        settings.baseURLOverride = c.override;
        settings.httpPort = c.port;
        address = c.address;
        EXPECT_EQ(service()->baseURL(), c.expected) << c.override.value_or("(none)");
    }
}

TEST_F(TunerServiceTest, ExternalBaseURL) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\u00a0\u2003", std::nullopt},
        {"  tv.example.com//  ", "https://tv.example.com"},
        {"\u00a0tv.example.com\t", "https://tv.example.com"},
        {"HTTP://tv.example.com/", "HTTP://tv.example.com"},
        {"hTTpS://tv.example.com:8443/a//", "hTTpS://tv.example.com:8443/a"},
        {"http:/x", "https://http:/x"},
        {"///", "https://"},
        // Line breaks are not trimmed.
        {"tv.example.com\n", "https://tv.example.com\n"},
    };
    for (const auto& [domain, expected] : cases) {
        settings.externalDomain = domain;
        EXPECT_EQ(service()->externalBaseURL(), expected) << domain.value_or("(none)");
    }
}

TEST_F(TunerServiceTest, DiscoverInfo) {
    // A number with leading zeros, to show that the announced text is padded to eight upper case
    // digits.
    settings.deviceID = 0x0001ABCD;
    // This answer carries the count as it is set. Only the UDP announcement below limits it.
    settings.tunerCount = 300;
    const DiscoverInfo info = service()->discoverInfo();
    EXPECT_EQ(info.friendlyName, "Ondaro");
    EXPECT_EQ(info.modelNumber, "OndaroTV2.0");
    EXPECT_EQ(info.firmwareName, "hdhomeruntc_atsc");
    EXPECT_EQ(info.firmwareVersion, "20190621");
    EXPECT_EQ(info.deviceID, "0001ABCD");
    EXPECT_EQ(info.deviceAuth, "");
    EXPECT_EQ(info.baseURL, "http://192.168.1.7:5004");
    EXPECT_EQ(info.lineupURL, "http://192.168.1.7:5004/lineup.json");
    EXPECT_EQ(info.tunerCount, 300);
    EXPECT_TRUE(info.isOndaro);
}

// The count is limited to 0 to 255: 300 becomes 255 and -1 becomes 0. The device number stays a
// number here, where discoverInfo gives it as text.
TEST_F(TunerServiceTest, UDPDeviceInfoClampsTheTunerCount) {
    for (const auto& [count, announced] :
         std::vector<std::pair<std::int64_t, int>>{{300, 255}, {255, 255}, {4, 4}, {0, 0}, {-1, 0}}) {
        settings.tunerCount = count;
        const auto info = service()->udpDeviceInfo();
        EXPECT_EQ(info.tunerCount, announced) << count;
        EXPECT_EQ(info.deviceID, 0x12345674u);
        EXPECT_EQ(info.baseURL, "http://192.168.1.7:5004");
        EXPECT_EQ(info.lineupURL, "http://192.168.1.7:5004/lineup.json");
    }
}

// ---- Lineup

std::vector<std::string> guideNumbers(const std::vector<LineupEntry>& entries) {
    std::vector<std::string> out;
    for (const LineupEntry& e : entries) {
        out.push_back(e.guideNumber);
    }
    return out;
}

// The order is by the value of the number: 9, 9.1, 9.2, 10, with numbers that are no numbers at
// the end. Sorted as text, 10 would come before 9.
TEST_F(TunerServiceTest, LineupSortsStationsAndOutsideChannelsByKey) {
    addStation("10", "Ten");
    addStation("abc", "Letters");
    addStation("9.1", "Nine One");
    const auto source = addSource("iptv");
    addChannel(source, "9", "Nine");
    addChannel(source, "9.2", "Nine Two");
    // The same number as station 10 by key: the station keeps it.
    addChannel(source, "10.0", "Ten Outside");

    // The fake holds no channels of its own. Passing a store at all is what makes the service read
    // the outside channels from the database.
    const auto lineup = service(std::make_shared<FakeRemoteSources>())->lineup();
    EXPECT_THAT(guideNumbers(lineup), ElementsAre("9", "9.1", "9.2", "10", "abc"));
    EXPECT_EQ(lineup[0], (LineupEntry{"9", "Nine", "http://192.168.1.7:5004/auto/v9", 1}));
    EXPECT_EQ(lineup[1], (LineupEntry{"9.1", "Nine One", "http://192.168.1.7:5004/auto/v9.1", 1}));
}

// Requests are answered from one snapshot until the database, the settings or the address change.
TEST_F(TunerServiceTest, TheLineupSnapshotFollowsEveryChange) {
    // One service for the whole test, since the point is what it keeps between calls.
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    addStation("5", "Five");
    const auto first = tuner->lineupSnapshot();
    // Compares pointers: the same object means that the second request built nothing.
    EXPECT_EQ(tuner->lineupSnapshot(), first) << "nothing changed";
    EXPECT_EQ(tuner->lineupJSON(), first->lineupJSON);

    // Asks for the lineup anew at each call, so the same lambda shows the state after each change.
    const auto numbers = [&] {
        std::vector<std::string> out;
        for (const LineupEntry& entry : tuner->lineup()) {
            out.push_back(entry.guideNumber + " " + entry.url);
        }
        return out;
    };
    addStation("6", "Six");
    EXPECT_THAT(numbers(),
                ElementsAre("5 http://192.168.1.7:5004/auto/v5", "6 http://192.168.1.7:5004/auto/v6"));
    // Two changes at once, a source and its channel. The number 1000 sorts behind 6 by value.
    addChannel(addSource("iptv"), "1000", "News");
    EXPECT_THAT(numbers(),
                ElementsAre("5 http://192.168.1.7:5004/auto/v5", "6 http://192.168.1.7:5004/auto/v6",
                            "1000 http://192.168.1.7:5004/auto/v1000"));
    EXPECT_THAT(tuner->m3u(), ::testing::HasSubstr("/auto/v1000"));

    // No row has changed here, only what the address lambda returns, and the links still have to
    // follow.
    address = "192.168.1.8";
    EXPECT_EQ(tuner->lineup().front().url, "http://192.168.1.8:5004/auto/v5");
    // From here on the override hides the address set just before.
    settings.baseURLOverride = "http://tv.example";
    EXPECT_EQ(tuner->lineup().front().url, "http://tv.example/auto/v5");
    // Written straight into the table, without any call to the service: the change has to be
    // noticed in the database itself.
    pool().write(
        [](Connection& db) { db.execute("UPDATE station SET isEnabled = 0 WHERE guideNumber = '5'"); });
    EXPECT_THAT(numbers(), ElementsAre("6 http://tv.example/auto/v6", "1000 http://tv.example/auto/v1000"));
}

// Numbers written into the database by hand, or stored before numbers were compared by value, can
// still collide: the lineup, the playlist and the guide publish each number once, and the channels
// left out are told of, each logged once, never dropped without a word.
TEST_F(TunerServiceTest, ChannelsLeftOutOfTheLineupAreToldOfOnce) {
    // Two collisions are set up. Channel 05 has the value of station 5, and 007 has the value of
    // channel 7, which was added earlier from the other source. In both cases the holder keeps the
    // number.
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    addStation("5", "Five");
    const auto a = addSource("a");
    const auto b = addSource("b");
    addChannel(a, "05", "Shadowed");
    addChannel(a, "7", "Seven");
    addChannel(b, "007", "Seven again");
    addChannel(b, "8", "Eight");
    // Attached after the rows are written and before the first lineup is asked for, so it catches
    // the first and only report.
    const TunerLogLines log;

    std::vector<std::string> published;
    for (const LineupEntry& entry : tuner->lineup()) {
        published.push_back(entry.guideNumber + " " + entry.guideName);
    }
    EXPECT_THAT(published, ElementsAre("5 Five", "7 Seven", "8 Eight"));
    const std::string playlist = tuner->m3u();
    // Both counts are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(countOf(playlist, "Shadowed") + countOf(playlist, "Seven again"), 0u) << playlist;
    const std::string guide = tuner->xmltv(dateFromUnixSeconds(day0));
    EXPECT_EQ(countOf(guide, "Shadowed") + countOf(guide, "Seven again"), 0u);

    std::vector<std::string> leftOut;
    // heldAs is the number under which the winner is published, which may be written differently:
    // 007 is held as 7.
    for (const auto& out : tuner->channelsLeftOut()) {
        leftOut.push_back(out.channel.name + " beside " + out.heldAs);
    }
    EXPECT_THAT(leftOut, ElementsAre("Shadowed beside 5", "Seven again beside 7"));
    // The ids 1 and 2 follow from the new database, where sources a and b are the first two rows.
    EXPECT_EQ(log.times("\"Shadowed\" (source 1) is left out of the lineup: station 5 has its number"), 1);
    EXPECT_EQ(log.times("\"Seven again\" (source 2) is left out of the lineup: outside channel 7 \"Seven\" "
                        "(source 1) has its number"),
              1);
    // Both calls go over the same collisions again; the count after them must not have grown
    // beyond one line for each channel.
    tuner->lineupSnapshot();
    tuner->channelsLeftOut();
    EXPECT_EQ(log.times("left out of the lineup"), 2) << "each is logged once";
}

// What the network threads are handed: the kept snapshot while nothing it was made from changed,
// else nothing (the worker pool builds), never a build of their own.
TEST_F(TunerServiceTest, TheKeptLineupSnapshotIsHandedOutOnlyWhileCurrent) {
    // currentLineupSnapshot answers with what is kept or with null, and lineupSnapshot builds when
    // needed. The test sets the two against each other.
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    addStation("5", "Five");
    EXPECT_FALSE(tuner->currentLineupSnapshot()) << "nothing built yet";
    auto kept = tuner->lineupSnapshot();
    EXPECT_EQ(tuner->currentLineupSnapshot(), kept);

    // A single change to something the snapshot is made from, with a name for the failure message.
    struct Step {
        const char* label;
        std::function<void()> change;
    };
    // The steps pile up: each starts from the state the last one left. The address is gone by the
    // time the port changes, so the links then hold the loopback address with the new port.
    const std::vector<Step> steps{
        {"a station", [&] { addStation("6", "Six"); }},
        {"an outside channel", [&] { addChannel(addSource("iptv"), "1000", "News"); }},
        {"the address", [&] { address = "192.168.1.8"; }},
        {"no address", [&] { address = std::nullopt; }},
        {"the port", [&] { settings.httpPort = 5005; }},
        {"a setting", [&] { settings.mergeDuplicateStations = !settings.mergeDuplicateStations; }},
        {"the base address", [&] { settings.baseURLOverride = "http://tv.example"; }},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_FALSE(tuner->currentLineupSnapshot()) << step.label;
        // Had the first question started a build, this second one could find its result.
        EXPECT_FALSE(tuner->currentLineupSnapshot()) << step.label << ": asking built nothing";
        const auto rebuilt = tuner->lineupSnapshot();
        EXPECT_NE(rebuilt, kept) << step.label;
        EXPECT_EQ(tuner->currentLineupSnapshot(), rebuilt) << step.label;
        // The newest snapshot becomes the one to compare with. Holding the old one until now also
        // keeps a new object from being given the same address.
        kept = rebuilt;
    }
    // The last state shows several of the changes together: the channel of the second step under
    // the base address of the last.
    EXPECT_THAT(kept->lineupJSON, ::testing::HasSubstr("http://tv.example/auto/v1000"));
}

// An entry can be switched off in three places: the station, the outside channel, or the source,
// which takes its enabled channels with it.
TEST_F(TunerServiceTest, LineupLeavesOutWhatIsDisabled) {
    addStation("5", "Off", [](StationRecord& s) { s.isEnabled = false; });
    addStation("6", "On");
    const auto off = addSource("off", false);
    const auto on = addSource("on");
    addChannel(off, "1001", "From a disabled source");
    addChannel(on, "1002", "Disabled channel", [](RemoteChannelRecord& c) { c.isEnabled = false; });
    addChannel(on, "1003", "Shown");
    EXPECT_THAT(guideNumbers(service(std::make_shared<FakeRemoteSources>())->lineup()),
                ElementsAre("6", "1003"));
    // Without an outside-source store there are no outside channels at all.
    EXPECT_THAT(guideNumbers(service()->lineup()), ElementsAre("6"));
}

TEST_F(TunerServiceTest, AnOutsideChannelNeverTakesAStationsNumber) {
    addStation("7", "Station");
    const auto source = addSource("iptv");
    addChannel(source, "7", "Clash");
    addChannel(source, "8", "Free");
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    EXPECT_THAT(guideNumbers(tuner->lineup()), ElementsAre("7", "8"));
    EXPECT_EQ(tuner->lineup()[0].guideName, "Station");
    // publishedLineup lists the outside channels alone. The station is not in it, nor is the
    // channel whose number the station holds.
    ASSERT_EQ(tuner->publishedLineup().size(), 1u);
    EXPECT_EQ(tuner->publishedLineup()[0].channel.name, "Free");
}

// Both channels carry the same tvgId, while their names and numbers differ.
TEST_F(TunerServiceTest, PublishedLineupMergesDuplicatesByTheSetting) {
    const auto a = addSource("a");
    const auto b = addSource("b");
    addChannel(a, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    addChannel(b, "1001", "News HD", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    // Changed while the service already exists, which reads the settings again at each call.
    settings.mergeDuplicateStations = true;
    const auto merged = tuner->publishedLineup();
    ASSERT_EQ(merged.size(), 1u);
    // The channel added first gives the merged entry its number, and the other is kept behind it
    // as an alternate.
    EXPECT_EQ(merged[0].channel.guideNumber, "1000");
    ASSERT_EQ(merged[0].alternates.size(), 1u);
    EXPECT_EQ(merged[0].alternates[0].guideNumber, "1001");
    EXPECT_THAT(guideNumbers(tuner->lineup()), ElementsAre("1000"));

    settings.mergeDuplicateStations = false;
    // With merging off, both channels are published under their own numbers again.
    EXPECT_EQ(tuner->publishedLineup().size(), 2u);
}

// Tables are dropped one after another to see which answers bear a failed read. Outside channels,
// the logo and the tune turn it into an ordinary answer, while station lists, schedules and guides
// pass the error on.
TEST_F(TunerServiceTest, ReadErrors) {
    addStation("1", "One");
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    pool().write([](Connection& db) { db.execute("DROP TABLE remoteChannel"); });
    // The outside channels only decorate: their failure is an empty list.
    EXPECT_THAT(tuner->publishedLineup(), IsEmpty());
    EXPECT_THAT(guideNumbers(tuner->lineup()), ElementsAre("1"));

    pool().write([](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("DROP TABLE stationItem");
    });
    // These three need the playlist table, so its loss reaches the caller as an exception.
    EXPECT_THROW(tuner->schedule(1), DatabaseError);
    EXPECT_THROW(tuner->metadataByID(1), DatabaseError);
    EXPECT_THROW(tuner->xmltv(at(0)), DatabaseError);
    // A logo that cannot be looked up is simply no logo, unlike the three calls above.
    EXPECT_FALSE(tuner->logoData(1));

    pool().write([](Connection& db) { db.execute("DROP TABLE station"); });
    EXPECT_THROW(tuner->lineup(), DatabaseError);
    EXPECT_THROW(tuner->m3u(), DatabaseError);
    // A tune does not throw on a failed read. It answers as unavailable and puts the database's
    // message into the reason.
    const auto result = tuner->openStream("1", "10.0.0.2");
    EXPECT_EQ(result.kind(), StreamOpenResult::Kind::unavailable);
    EXPECT_THAT(result.reason(), ::testing::HasSubstr("station"));
}

// A read that fails gives the empty answer it always gave, but says so in the log, and a lineup
// built without its outside channels is answered once and never kept as if it were whole.
TEST_F(TunerServiceTest, AReadErrorIsLoggedAndTheLineupItGaveIsNeverKept) {
    addStation("1", "One");
    addChannel(addSource("iptv"), "1000", "News");
    const auto item = addItem("Pilot", 1800);
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    const TunerLogLines log;

    // Renamed rather than dropped, so that the rows can come back later in the test.
    pool().write([](Connection& db) { db.execute("ALTER TABLE remoteChannel RENAME TO hidden"); });
    const auto partial = tuner->lineupSnapshot();
    EXPECT_THAT(partial->lineupJSON, ::testing::Not(HasSubstr("1000")));
    // The closing quote is part of the search, because without it the text would also match
    // channel 1000.
    EXPECT_THAT(partial->lineupJSON, HasSubstr("/auto/v1\""));
    EXPECT_TRUE(log.said("Could not read the outside channels")) << "no silent failure";
    EXPECT_EQ(tuner->currentLineupSnapshot(), nullptr) << "a lineup without its outside channels is not kept";
    // The earlier snapshot is still held here, so a different pointer really means a new build.
    EXPECT_NE(tuner->lineupSnapshot(), partial) << "the next request reads them again";
    pool().write([](Connection& db) { db.execute("ALTER TABLE hidden RENAME TO remoteChannel"); });
    EXPECT_THAT(tuner->lineupSnapshot()->lineupJSON, HasSubstr("1000"));

    pool().write([](Connection& db) { db.execute("ALTER TABLE mediaItem RENAME TO hidden"); });
    // Just the inputs the lookup needs are set. The log line below shows that the plan is missing
    // because of the failed read and not for want of an engine.
    TunerService::EnginePlanInputs inputs;
    inputs.dbQueue = manager.dbQueue();
    inputs.bookmarkStore = bookmarks;
    inputs.settingsProvider = [this] { return settings; };
    EXPECT_FALSE(TunerService::enginePlan(inputs, item));
    EXPECT_TRUE(log.said(fmt::format("Could not read media item {}: it plays as slate", item)));
}

// The same for the published guide: a build that had to leave out outside channels it could not
// read is answered, says what it could not read, and is never kept: the next request builds again.
TEST_F(TunerServiceTest, AGuideBuiltWithoutTheOutsideChannelsItCouldNotReadIsNeverKept) {
    addStation("1", "One");
    addChannel(addSource("iptv"), "1000", "News");
    auto tuner = service(std::make_shared<FakeRemoteSources>());
    const TunerLogLines log;
    // Both tables take part in reading the outside channels, and each has its own message.
    struct Case {
        const char* table;
        const char* said;
    };
    const std::vector<Case> cases{
        {"remoteChannel", "Could not read the channels of outside source \"iptv\" (no such table"},
        {"remoteSource", "Could not read the outside sources: the guide leaves their channels out"},
    };
    // Each case puts its table back at the end. The second one therefore starts with a whole guide
    // kept from the first, and the rename must still lead to a new build.
    for (const Case& c : cases) {
        pool().write(
            [&](Connection& db) { db.execute(fmt::format("ALTER TABLE {} RENAME TO hidden", c.table)); });
        const auto partial = tuner->guideSnapshot(at(10));
        // No value means that the document has begun; a reason would mean that it failed or took
        // too long.
        ASSERT_EQ(partial->waitUntilStarted(10s), std::nullopt) << c.table << ": a smaller guide is answered";
        // Reading to the end also waits for the build to finish, so what is checked next is its
        // final state.
        const std::string text = snapshotText(*tuner, partial);
        EXPECT_THAT(text, HasSubstr("<channel id=\"1\">")) << c.table;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("1000"))) << c.table;
        EXPECT_TRUE(log.said(c.said)) << c.table << ": no silent failure";
        EXPECT_EQ(tuner->currentGuideSnapshot(at(10)).get(), nullptr) << c.table << ": never sent at once";
        const auto again = tuner->guideSnapshot(at(10));
        EXPECT_NE(again.get(), partial.get()) << c.table << ": the next request builds again";
        snapshotText(*tuner, again); // its build ends before the table comes back

        pool().write(
            [&](Connection& db) { db.execute(fmt::format("ALTER TABLE hidden RENAME TO {}", c.table)); });
        // With the table back, the same hour and the same settings give a whole guide, which is
        // kept as usual.
        const auto whole = tuner->guideSnapshot(at(10));
        EXPECT_THAT(snapshotText(*tuner, whole), HasSubstr("<channel id=\"1000\">")) << c.table;
        EXPECT_EQ(tuner->currentGuideSnapshot(at(10)).get(), whole.get())
            << c.table << ": a whole guide is kept";
    }
}

// ---- Logos and artwork

TEST_F(TunerServiceTest, LogoFallsBackToTheFirstItemsArtwork) {
    // The search goes from the station's own logo file to the artwork of the first playlist item
    // that names any. Only that one item is tried.
    writeFile(dir / "Logos/news.png", "PNGLOGO");
    writeFile(dir / "Artwork/second.jpg", "SECOND");
    writeFile(dir / "Artwork/third.jpg", "THIRD");
    const auto plain = addItem("Plain", 60);
    const auto second = addItem("Second", 60, [](MediaItemRecord& i) { i.artworkPath = "second.jpg"; });
    const auto third = addItem("Third", 60, [](MediaItemRecord& i) { i.artworkPath = "third.jpg"; });
    const auto empty = addItem("Empty", 60, [](MediaItemRecord& i) { i.artworkPath = ""; });

    const auto withLogo = addStation("1", "News", [](StationRecord& s) { s.logoPath = "news.png"; });
    // Names a file that does not exist, which counts as having no logo.
    const auto deletedLogo = addStation("2", "Old", [](StationRecord& s) { s.logoPath = "gone.png"; });
    const auto emptyLogo = addStation("3", "Blank", [](StationRecord& s) { s.logoPath = ""; });
    // The path leads out of the logo folder to a file that exists. It is not served; the station
    // gets its item's artwork, as the different bytes show.
    const auto escaping =
        addStation("4", "Escape", [](StationRecord& s) { s.logoPath = "../Artwork/third.jpg"; });
    const auto noArt = addStation("5", "Bare");
    setPlaylist(withLogo, {plain, second});
    // The first two items name no artwork, one by an empty path and one by none, so the third in
    // the list decides.
    setPlaylist(deletedLogo, {empty, plain, third, second});
    setPlaylist(emptyLogo, {second});
    setPlaylist(escaping, {second});
    setPlaylist(noArt, {plain, empty});

    auto tuner = service();
    EXPECT_EQ(tuner->logoData(withLogo), bytesOf("PNGLOGO"));
    EXPECT_EQ(tuner->logoData(deletedLogo), bytesOf("THIRD"));
    EXPECT_EQ(tuner->logoData(emptyLogo), bytesOf("SECOND"));
    EXPECT_EQ(tuner->logoData(escaping), bytesOf("SECOND"));
    EXPECT_FALSE(tuner->logoData(noArt));
    EXPECT_FALSE(tuner->logoData(999));

    // The deciding item still names its picture but the file is gone. The search does not go on to
    // second.jpg, so there is no logo at all.
    fs::remove(dir / "Artwork/third.jpg");
    EXPECT_FALSE(tuner->logoData(deletedLogo));
}

TEST_F(TunerServiceTest, ArtworkData) {
    writeFile(dir / "Artwork/a.jpg", "ART");
    // A folder with the name of a picture: it exists but cannot be served as one.
    fs::create_directories(dir / "Artwork/dir.jpg");
    const auto with = addItem("With", 60, [](MediaItemRecord& i) { i.artworkPath = "a.jpg"; });
    const auto without = addItem("Without", 60);
    const auto empty = addItem("Empty", 60, [](MediaItemRecord& i) { i.artworkPath = ""; });
    const auto missing = addItem("Missing", 60, [](MediaItemRecord& i) { i.artworkPath = "none.jpg"; });
    const auto folder = addItem("Folder", 60, [](MediaItemRecord& i) { i.artworkPath = "dir.jpg"; });
    // Points at the very file that the first item serves. As an absolute path it is refused all
    // the same.
    const auto absolute =
        addItem("Abs", 60, [this](MediaItemRecord& i) { i.artworkPath = (dir / "Artwork/a.jpg").string(); });
    auto tuner = service();
    EXPECT_EQ(tuner->artworkData(with), bytesOf("ART"));
    // An unknown id is answered in the same way as a missing picture, with no value and no
    // exception.
    for (const auto id : {without, empty, missing, folder, absolute, std::int64_t{999}}) {
        EXPECT_FALSE(tuner->artworkData(id)) << id;
    }
}

TEST_F(TunerServiceTest, WithoutAnArtworkFolderTheLogoFolderServesBoth) {
    writeFile(dir / "Logos/a.jpg", "FROMLOGOS");
    const auto item = addItem("A", 60, [](MediaItemRecord& i) { i.artworkPath = "a.jpg"; });
    // Built by hand because the fixture's helper passes an artwork folder. There is no outside
    // store, ffmpeg or address either, none of which a picture needs.
    TunerService tuner(
        manager.dbQueue(), bookmarks, slots, dir / "Logos", std::nullopt, nullptr,
        [this] { return settings; }, [] { return std::optional<fs::path>(); },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(tuner.artworkDirectory(), dir / "Logos");
    EXPECT_EQ(tuner.artworkData(item), bytesOf("FROMLOGOS"));
}

// ---- Station timelines

std::vector<std::int64_t> baseIDs(const StationSchedule& schedule) {
    std::vector<std::int64_t> ids;
    // The base items are the order before any shuffling, so a shuffled station shows its plain
    // playlist order here.
    for (const PlaylistItem& item : schedule.baseItems()) {
        ids.push_back(item.mediaItemID);
    }
    return ids;
}

TEST_F(TunerServiceTest, OrderedStationsPlayInEpisodeOrder) {
    // Makes an edit for addItem. The inner function captures by value because it outlives the call
    // that made it.
    const auto episode = [](int season, int number) {
        return [=](MediaItemRecord& i) {
            i.showTitle = "Show";
            i.seasonNumber = season;
            i.episodeNumber = number;
        };
    };
    const auto e2 = addItem("Second", 1800, episode(1, 2));
    const auto e1 = addItem("First", 1800, episode(1, 1));
    const auto s0 = addItem("Special", 1800, episode(0, 9));
    const auto film = addItem("A film", 5400);
    const auto ordered = addStation("1", "Ordered");
    const auto shuffled = addStation("2", "Shuffled", [](StationRecord& s) {
        s.orderingMode = "shuffle";
        // A negative seed tests the step from the signed column to the unsigned seed: the bits
        // stay the same, so -2 becomes the largest 64-bit value less one.
        s.shuffleSeed = -2;
        s.padToHalfHour = true;
    });
    // The capital letter makes it a different text from the known mode, so episodes are not sorted
    // by season and number.
    const auto odd = addStation("3", "Odd mode", [](StationRecord& s) { s.orderingMode = "Ordered"; });
    for (const auto id : {ordered, shuffled, odd}) {
        // All three stations get the same playlist, in neither id nor episode order, so a
        // difference between them comes from the mode alone.
        setPlaylist(id, {e2, film, e1, s0});
    }

    auto tuner = service();
    const auto first = tuner->schedule(ordered);
    ASSERT_TRUE(first);
    // The film comes first, then season 0 before season 1, and episode 1 before episode 2,
    // whatever the playlist order.
    EXPECT_THAT(baseIDs(*first), ElementsAre(film, s0, e1, e2));
    EXPECT_EQ(first->orderingMode(), OrderingMode::ordered);
    EXPECT_EQ(first->anchor(), at(0));

    const auto second = tuner->schedule(shuffled);
    ASSERT_TRUE(second);
    EXPECT_THAT(baseIDs(*second), ElementsAre(e2, film, e1, s0));
    EXPECT_EQ(second->orderingMode(), OrderingMode::shuffle);
    EXPECT_EQ(second->seed(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_TRUE(second->padToHalfHour());

    // Any other mode text: playlist order, ordered timeline.
    const auto third = tuner->schedule(odd);
    ASSERT_TRUE(third);
    EXPECT_THAT(baseIDs(*third), ElementsAre(e2, film, e1, s0));
    EXPECT_EQ(third->orderingMode(), OrderingMode::ordered);
}

// An item enters the schedule with the status ok and a duration above zero. A missing, zero or
// negative duration bars it, as does any other status.
TEST_F(TunerServiceTest, OnlyProbedItemsWithADurationArePlayable) {
    const auto good = addItem("Good", 60);
    const auto pending = addItem("Pending", 60, [](MediaItemRecord& i) { i.probeStatus = "pending"; });
    const auto failed = addItem("Failed", 60, [](MediaItemRecord& i) { i.probeStatus = "failed"; });
    const auto noDuration = addItem("NoDuration", std::nullopt);
    const auto zero = addItem("Zero", 0);
    const auto negative = addItem("Negative", -5);
    const auto mixed = addStation("1", "Mixed");
    const auto none = addStation("2", "None");
    const auto empty = addStation("3", "Empty");
    // The good item stands twice among unplayable ones, to see that the filter keeps repeats.
    setPlaylist(mixed, {pending, good, failed, noDuration, zero, negative, good});
    setPlaylist(none, {pending, failed, noDuration, zero, negative});

    auto tuner = service();
    const auto timeline = tuner->schedule(mixed);
    ASSERT_TRUE(timeline);
    // A repeated playlist entry plays twice.
    EXPECT_THAT(baseIDs(*timeline), ElementsAre(good, good));
    // A playlist with nothing playable, an empty one and an unknown station all give no schedule,
    // so a caller does not get an empty timeline to loop over.
    EXPECT_FALSE(tuner->schedule(none));
    EXPECT_FALSE(tuner->schedule(empty));
    EXPECT_FALSE(tuner->schedule(999));

    // The item map holds the whole playlist, each item once.
    const auto metadata = tuner->metadataByID(mixed);
    std::vector<std::int64_t> ids;
    for (const auto& [id, item] : metadata) {
        ids.push_back(id);
        EXPECT_EQ(item.id, id);
    }
    // Seven playlist entries give six items. Those that cannot be played are in the map as well.
    EXPECT_THAT(ids, UnorderedElementsAre(good, pending, failed, noDuration, zero, negative));
}

TEST_F(TunerServiceTest, ScheduleUsesTheGivenStationRow) {
    const auto item = addItem("A", 60);
    const auto station = addStation("1", "Stored");
    setPlaylist(station, {item});
    // Differs from the stored row in mode, seed and anchor, so each of the three shows which row
    // was used.
    StationRecord given;
    given.id = station;
    given.orderingMode = "shuffle";
    given.shuffleSeed = 99;
    given.anchorDate = at(5);
    // The playlist is still read from the database by the station's id; only the station's own
    // values come from the record handed in.
    const auto timeline = service()->schedule(station, given);
    ASSERT_TRUE(timeline);
    EXPECT_EQ(timeline->anchor(), at(5));
    EXPECT_EQ(timeline->seed(), 99u);
    EXPECT_EQ(timeline->orderingMode(), OrderingMode::shuffle);
}

// ---- Published guide

const std::string base = "http://192.168.1.7:5004";

std::vector<const Node*> programmesOf(const Node& tv, const std::string& channel) {
    std::vector<const Node*> out;
    // The pointers lead into the parsed guide, so it has to outlive the list.
    for (const Node* p : tv.all("programme")) {
        // A programme without a channel attribute makes this lookup throw, which fails the test.
        if (p->attributes.at("channel") == channel) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<std::string> channelIDs(const Node& tv) {
    std::vector<std::string> ids;
    // In document order, so the result shows how channels are sorted as well as which are there.
    for (const Node* c : tv.all("channel")) {
        ids.push_back(c->attributes.at("id"));
    }
    return ids;
}

// Placeholders are told from real listings by an episode number of the system "placeholder"; the
// first such element decides.
bool isPlaceholder(const Node& programme) {
    const Node* number = programme.child("episode-num");
    return number && number->attributes.at("system") == "placeholder";
}

TEST_F(TunerServiceTest, GuideCoversTheWindowFromOneHourBeforeNow) {
    const auto hour = addItem("Hour", 3600);
    const auto station = addStation("5", "Hourly");
    setPlaylist(station, {hour});
    // The window reaches this many hours ahead of now, with one hour behind added to it.
    settings.xmltvWindowHours = 336;

    // Window 09:30 → 346:30 hours after the anchor; the first programme began at 09:00.
    const Node tv = parseXML(service()->xmltv(at(10.5)));
    const auto programmes = programmesOf(tv, "5");
    // Programmes start at each whole hour from 9 to 346, which makes 346 - 9 + 1 = 338.
    ASSERT_EQ(programmes.size(), 338u);
    EXPECT_EQ(programmes.front()->attributes.at("start"), XMLTVGenerator::timestamp(at(9)));
    EXPECT_EQ(programmes.back()->attributes.at("start"), XMLTVGenerator::timestamp(at(346)));
    // The first and last programmes reach over the edges of the window. They are published with
    // their true times and not cut to fit.
    EXPECT_EQ(programmes.back()->attributes.at("stop"), XMLTVGenerator::timestamp(at(347)));
    // Each programme starts where the one before it stops, so the timeline has neither gaps nor
    // overlaps.
    for (std::size_t i = 1; i < programmes.size(); ++i) {
        EXPECT_EQ(programmes[i]->attributes.at("start"), programmes[i - 1]->attributes.at("stop"));
    }
}

// A station of clips lasting seconds has hundreds of thousands of programmes over the default
// window: every one is published, to the window's end. Read as it is written, the way a snapshot
// is.
TEST_F(TunerServiceTest, AStationOfTwoSecondClipsIsPublishedToTheWindowsEnd) {
    const auto a = addItem("Clip A", 2);
    const auto b = addItem("Clip B", 2);
    const auto c = addItem("Clip C", 2);
    const auto station = addStation("5", "Clips");
    setPlaylist(station, {a, b, c});
    // With the hour before now this makes 337 hours, at 1800 clips an hour 606,600 programmes.
    settings.xmltvWindowHours = 336;

    // Pages end between programmes.
    std::size_t programmes = 0;
    std::string lastPage;
    // The document is received page by page and not gathered, so the test holds one page at a
    // time.
    service()->writeXMLTV(at(10.5), [&](std::string_view page) {
        for (auto at = page.find("<programme "); at != std::string_view::npos;
             at = page.find("<programme ", at + 1)) {
            ++programmes;
        }
        // The page is a view into the writer's text, so what is needed after the call has to be
        // copied.
        lastPage = page;
    });
    // Searched from the end, because the page may go on with the end of the document behind its
    // last programme.
    const auto last = lastPage.rfind("<programme ");
    ASSERT_NE(last, std::string::npos);
    // From 09:30 (an hour before now) to 346:30, two seconds at a time.
    EXPECT_EQ(programmes, static_cast<std::size_t>((346.5 - 9.5) * 1800));
    // The first 80 characters of the element are enough to hold its start and stop times.
    EXPECT_THAT(lastPage.substr(last, 80),
                HasSubstr("stop=\"" + XMLTVGenerator::timestamp(at(346.5)) + "\""));
}

TEST_F(TunerServiceTest, GuideOfASmallLibrary) {
    writeFile(dir / "Artwork/pilot.jpg", "JPG");
    // 25 minutes long, so on the padded station each showing leaves five minutes to fill.
    const auto pilot = addItem("Pilot", 1500, [](MediaItemRecord& i) {
        i.showTitle = "The Show";
        i.seasonNumber = 1;
        i.episodeNumber = 5;
        i.artworkPath = "pilot.jpg";
        i.width = 1920;
        i.height = 1080;
        i.audioCodec = "aac";
    });
    const auto dated = addItem("Dated Film", 1800, [](MediaItemRecord& i) { i.year = 1999; });
    const auto undated = addItem("Undated Film", 1800);
    const auto broken = addItem("Unprobed", 1800, [](MediaItemRecord& i) { i.probeStatus = "pending"; });

    const auto series = addStation("2", "Series & Co", [](StationRecord& s) {
        s.padToHalfHour = true;
        s.orderingMode = "shuffle"; // playlist order for the first cycle is not assumed below
    });
    // The logo file is never written. The guide goes by the path in the row, so the icon link is
    // still expected below.
    const auto films = addStation("10", "Films", [](StationRecord& s) { s.logoPath = "films.png"; });
    const auto empty = addStation("3", "Nothing To Play");
    addStation("4", "Switched Off", [](StationRecord& s) { s.isEnabled = false; });
    setPlaylist(series, {pilot});
    setPlaylist(films, {dated, undated});
    // Its one item is not probed, so the station has a channel entry but no programmes.
    setPlaylist(empty, {broken});
    // Seen from hour 1 the window runs from hour 0 to hour 3, which makes day0 the start of the
    // first programme.
    settings.xmltvWindowHours = 2;

    const std::string document = service()->xmltv(at(1));
    const Node tv = parseXML(document);
    ASSERT_EQ(tv.name, "tv");
    // The database's text order of guide numbers, every enabled station, no outside channel.
    EXPECT_THAT(channelIDs(tv), ElementsAre("10", "2", "3"));

    const Node* filmsChannel = tv.all("channel")[0];
    EXPECT_EQ(filmsChannel->all("display-name")[0]->text, "Films");
    // The link carries the station's id, not its guide number or the name of the logo file.
    EXPECT_EQ(filmsChannel->child("icon")->attributes.at("src"), fmt::format("{}/logo/{}", base, films));
    EXPECT_EQ(filmsChannel->childText("url"), base + "/auto/v10");
    const Node* seriesChannel = tv.all("channel")[1];
    EXPECT_EQ(seriesChannel->all("display-name")[0]->text, "Series & Co");
    // No logo path, but an item with artwork.
    EXPECT_EQ(seriesChannel->child("icon")->attributes.at("src"), fmt::format("{}/logo/{}", base, series));
    // This station has no logo path and its item has no artwork, so the icon is left out instead
    // of leading nowhere.
    EXPECT_EQ(tv.all("channel")[2]->child("icon"), nullptr);
    EXPECT_THAT(programmesOf(tv, "3"), IsEmpty());

    // A 25-minute episode padded to 30: the episode, then five minutes of intermission.
    const auto seriesProgrammes = programmesOf(tv, "2");
    ASSERT_GE(seriesProgrammes.size(), 2u);
    const Node& episode = *seriesProgrammes[0];
    // For an item with a show, the show gives the title and the item's own title becomes the
    // sub-title.
    EXPECT_EQ(episode.childText("title"), "The Show");
    EXPECT_EQ(episode.childText("sub-title"), "Pilot");
    EXPECT_EQ(episode.childText("category"), "Series");
    EXPECT_EQ(episode.child("icon")->attributes.at("src"), fmt::format("{}/art/{}", base, pilot));
    // The episode stops after its own 1500 seconds and not at the half hour; the intermission is a
    // programme of its own.
    EXPECT_EQ(episode.attributes.at("stop"), XMLTVGenerator::timestamp(at(0) + Seconds(1500)));
    const Node& flex = *seriesProgrammes[1];
    // Filler goes under the name of the station.
    EXPECT_EQ(flex.childText("title"), "Series & Co");
    EXPECT_EQ(flex.childText("desc"), "Channel intermission");
    EXPECT_EQ(flex.child("previously-shown"), nullptr);
    EXPECT_EQ(flex.child("category"), nullptr);
    EXPECT_EQ(flex.attributes.at("start"), XMLTVGenerator::timestamp(at(0) + Seconds(1500)));
    EXPECT_EQ(flex.attributes.at("stop"), XMLTVGenerator::timestamp(at(0.5)));

    std::map<std::string, const Node*> filmsByTitle;
    // The two films take turns through the window, so titles repeat. The first programme of each
    // title is kept.
    for (const Node* p : programmesOf(tv, "10")) {
        filmsByTitle.try_emplace(*p->childText("title"), p);
    }
    ASSERT_TRUE(filmsByTitle.contains("Dated Film"));
    ASSERT_TRUE(filmsByTitle.contains("Undated Film"));
    // The two films differ in having a year, and only the one with a year is put into a category.
    EXPECT_EQ(filmsByTitle["Dated Film"]->childText("category"), "Movie");
    EXPECT_EQ(filmsByTitle["Undated Film"]->child("category"), nullptr);
    EXPECT_EQ(filmsByTitle["Undated Film"]->child("sub-title"), nullptr);
    EXPECT_EQ(filmsByTitle["Dated Film"]->child("icon"), nullptr);
}

// Calls the mapping directly with records that are in no database, so each value of a programme
// can be checked by itself.
TEST_F(TunerServiceTest, ProgrammeValues) {
    StationRecord station;
    station.guideNumber = "7";
    station.name = "Seven";
    MediaItemRecord item;
    item.id = 12;
    item.title = "Episode";
    item.showTitle = "";
    item.seasonNumber = 2;
    item.episodeNumber = 3;
    item.year = 2001;
    item.artworkPath = "x.jpg";
    item.duration = 1400;
    item.width = 640;
    item.height = 480;
    item.audioCodec = "ac3";
    // The map that turns a schedule's media ids into items. It holds item 12 alone, so that id 99
    // below counts as lost.
    const std::map<std::int64_t, MediaItemRecord> metadata{{12, item}};

    SchedulePosition media{ScheduleEntry{ScheduleEntry::Media{12}, 1400}, at(1), at(1) + Seconds(1400), 0};
    const auto p = TunerService::programme(media, station, metadata, "http://h");
    EXPECT_EQ(p.channelID, "7");
    EXPECT_EQ(p.start, at(1));
    EXPECT_EQ(p.stop, at(1) + Seconds(1400));
    // An empty show title still makes an episode.
    EXPECT_EQ(p.title, "");
    EXPECT_EQ(p.subtitle, "Episode");
    EXPECT_EQ(p.category, "Series");
    EXPECT_EQ(p.seasonNumber, 2);
    EXPECT_EQ(p.episodeNumber, 3);
    EXPECT_EQ(p.year, 2001);
    EXPECT_FALSE(p.isFlex);
    EXPECT_EQ(p.iconURL, "http://h/art/12");
    // The runtime is a number of seconds of its own, beside the start and stop times.
    EXPECT_EQ(p.runtimeSeconds, 1400);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_EQ(p.audioCodec, "ac3");
    // Without a base address there is nothing to build a link on, so the icon is left out although
    // the item has artwork.
    EXPECT_FALSE(TunerService::programme(media, station, metadata, std::nullopt).iconURL);

    // An item whose row is gone is published as filler under the station's name.
    SchedulePosition lost{ScheduleEntry{ScheduleEntry::Media{99}, 600}, at(2), at(2) + Seconds(600), 0};
    // Starts from an empty programme and sets five values. Comparing the whole object proves that
    // everything else stays unset for a lost item.
    GuideProgramme expected;
    expected.channelID = "7";
    expected.start = at(2);
    expected.stop = at(2) + Seconds(600);
    expected.title = "Seven";
    expected.isFlex = true;
    EXPECT_EQ(TunerService::programme(lost, station, metadata, "http://h"), expected);

    SchedulePosition flex{ScheduleEntry{ScheduleEntry::Flex{}, 400}, at(3), at(3) + Seconds(400), 0};
    expected.start = at(3);
    expected.stop = at(3) + Seconds(400);
    // The description is what sets planned intermission apart from filler for a lost item; the
    // other values are made in the same way.
    expected.desc = "Channel intermission";
    EXPECT_EQ(TunerService::programme(flex, station, metadata, "http://h"), expected);
}

TEST_F(TunerServiceTest, GapPlaceholdersFollowWholeUTCHours) {
    const TunerService::PlaceholderChannel channel{"1000", "News", "Info"};
    struct Case {
        std::string name;
        // The stretches that have listings already. They may overlap and come in any order.
        std::vector<TunerService::GuideWindow> covered;
        TunerService::GuideWindow window;
        std::vector<std::pair<double, double>> expected; // hours after day0
    };
    // Blocks break at whole hours and not an hour after the start: 10:20 to 12:30 gives 10:20 to
    // 11, 11 to 12 and 12 to 12:30. In the merging case the three stretches join into 9:15 to 11,
    // which leaves 9 to 9:15 and 11 to 12.
    const std::vector<Case> cases = {
        {"uncovered gap", {}, {at(10 + 20 / 60.0), at(12.5)}, {{10 + 20 / 60.0, 11}, {11, 12}, {12, 12.5}}},
        {"start on a whole hour", {}, {at(9), at(11)}, {{9, 10}, {10, 11}}},
        {"overlapping and touching intervals merge",
         {{at(10.5), at(11)}, {at(9.25), at(10)}, {at(9.5), at(10.5)}},
         {at(9), at(12)},
         {{9, 9.25}, {11, 12}}},
        {"an interval past the window", {{at(10), at(20)}}, {at(9), at(12)}, {{9, 10}}},
        {"nothing to fill", {}, {at(9), at(9)}, {}},
    };
    for (const Case& c : cases) {
        const std::string text = TunerService::gapPlaceholders(channel, c.covered, c.window);
        std::string expected;
        for (const auto& [from, to] : c.expected) {
            // The expected text comes from the same generator as the real one, so this test is
            // about the times and leaves the markup to others.
            expected +=
                XMLTVGenerator::placeholderProgramme("1000", "News", std::string("Info"), at(from), at(to));
        }
        EXPECT_EQ(text, expected) << c.name;
    }
}

TEST_F(TunerServiceTest, GapPlaceholdersAreBounded) {
    const TunerService::PlaceholderChannel channel{"1", "One", std::nullopt};
    // A million empty hours would ask for a million placeholders; the limit for each channel cuts
    // them off.
    const std::string text = TunerService::gapPlaceholders(channel, {}, {at(0), at(1'000'000)});
    EXPECT_EQ(countOf(text, "<programme"), TunerService::maxPlaceholdersPerChannel);
    // An end that is never reached gives an empty text, rather than a loop up to the limit.
    const Date infinity = dateFromUnixSeconds(std::numeric_limits<double>::infinity());
    EXPECT_EQ(TunerService::gapPlaceholders(channel, {}, {at(0), infinity}), "");
}

// Adds an outside store to the fixture. Each call of guide makes a new service, so nothing is kept
// between two calls and each one builds, while the store and its record of refreshes stay the
// same.
class GuideSpliceTest : public TunerServiceTest {
protected:
    std::shared_ptr<FakeRemoteSources> remote = std::make_shared<FakeRemoteSources>();

    // Window 09:00 → 13:00.
    std::string guide(double nowHours = 10, std::int64_t windowHours = 3) {
        // The window runs from one hour before now to windowHours after it, so the defaults of 10
        // and 3 give four hours.
        settings.xmltvWindowHours = windowHours;
        return service(remote)->xmltv(at(nowHours));
    }
};

TEST_F(GuideSpliceTest, OneSnapshotServesEveryRequestUntilSomethingInItChanges) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    remote->setGuide(source, {{"news", at(10), at(11), "Morning"}});
    settings.xmltvWindowHours = 3;
    // Unlike the tests that go through guide, this one holds on to its service to see what is
    // kept.
    auto tuner = service(remote);

    EXPECT_FALSE(tuner->currentGuideSnapshot(at(10))) << "nothing built yet";
    // Requests that come together share one build.
    std::vector<std::shared_ptr<const GuideSnapshot>> snapshots(8);
    {
        // The inner block ends with the threads being joined, so each element is written before
        // the checks read it. Each thread writes to its own element and needs no lock.
        std::vector<std::jthread> requests;
        for (auto& snapshot : snapshots) {
            requests.emplace_back([&] { snapshot = tuner->guideSnapshot(at(10)); });
        }
    }
    for (const auto& snapshot : snapshots) {
        EXPECT_EQ(snapshot, snapshots[0]);
    }
    EXPECT_EQ(snapshots[0]->waitUntilStarted(10s), std::nullopt);
    // Read to the end before the next build starts, as both use the same fake store.
    const std::string document = snapshotText(*tuner, snapshots[0]);
    // The document streamed through the snapshot is the one that is written directly, byte for
    // byte.
    EXPECT_EQ(document, tuner->xmltv(at(10)));
    EXPECT_EQ(remote->refreshed.size(), 2u) << "one build, and the comparison just made";

    struct Step {
        const char* label;
        // Makes the change and returns the time to ask with, as time itself is one of the things
        // that can outdate a guide.
        std::function<Date()> change;
        bool rebuilt;
    };
    // After the step to the next hour the times stay within that hour, at 11.02, 11.03 and so on.
    // A rebuild in those steps can therefore come only from the change that the step makes.
    const std::vector<Step> steps{
        {"later in the same hour", [] { return at(10.9); }, false},
        {"the next hour", [] { return at(11.01); }, true},
        {"a database change",
         [&] {
             addChannel(source, "1001", "Sport");
             return at(11.02);
         },
         true},
        {"a new outside guide",
         [&] {
             // The number alone is raised; the guide's content is the same, and that is enough to
             // outdate the snapshot.
             ++remote->generation;
             return at(11.03);
         },
         true},
        {"a settings change",
         [&] {
             settings.strictXMLTV = !settings.strictXMLTV;
             return at(11.04);
         },
         true},
        {"nothing", [] { return at(11.05); }, false},
    };
    // Each build ends before the next change: the settings and the fake store are the test's own.
    const auto finished = [](const std::shared_ptr<const GuideSnapshot>& snapshot) {
        // Looks every 5 ms for at most 2000 rounds, about ten seconds, and stops early when the
        // build ends either way.
        for (int i = 0; i < 2000 && !snapshot->finishedSize() && !snapshot->failed(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        // A failed build has no finished size, so it counts as not finished and the assertion on
        // it stops the test.
        return snapshot->finishedSize().has_value();
    };
    auto current = snapshots[0];
    ASSERT_TRUE(finished(current));
    EXPECT_EQ(tuner->currentGuideSnapshot(at(10)), current);
    for (const Step& step : steps) {
        const Date now = step.change();
        // What the network threads may send at once, without a build of their own.
        EXPECT_EQ(tuner->currentGuideSnapshot(now), step.rebuilt ? nullptr : current) << step.label;
        const auto next = tuner->guideSnapshot(now);
        EXPECT_EQ(next != current, step.rebuilt) << step.label;
        // Carries the snapshot on to the next step, which compares against it whether or not this
        // step rebuilt.
        current = next;
        ASSERT_TRUE(finished(current)) << step.label;
        EXPECT_EQ(tuner->currentGuideSnapshot(now), current) << step.label;
    }
    // The channel was added in an earlier step and must still be there after the later rebuilds.
    EXPECT_NE(snapshotText(*tuner, current).find("Sport"), std::string::npos);
}

TEST_F(GuideSpliceTest, AGuideThatCannotBeBuiltSaysWhyAndIsTriedAgain) {
    addStation("5", "Five");
    auto tuner = service(remote);
    pool().write([](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        // With the playlist table set aside the guide itself cannot be written, unlike a missing
        // outside channel, which just makes it smaller.
        db.execute("ALTER TABLE stationItem RENAME TO stationItemAside");
    });
    // The call hands out a snapshot even so. The failure comes out of waiting on it, not as an
    // exception here.
    const auto failed = tuner->guideSnapshot(at(10));
    const auto reason = failed->waitUntilStarted(10s);
    ASSERT_TRUE(reason);
    EXPECT_TRUE(failed->failed());
    // Throwing keeps a failure apart from an empty answer, which means that nothing is there yet.
    EXPECT_THROW(failed->readAt(0, 10), std::runtime_error);
    EXPECT_FALSE(tuner->currentGuideSnapshot(at(10))) << "a failed build is never sent at once";

    pool().write([](Connection& db) { db.execute("ALTER TABLE stationItemAside RENAME TO stationItem"); });
    // Asked for the same time as before: the failed snapshot does not stand in the way of a new
    // build.
    const auto again = tuner->guideSnapshot(at(10));
    EXPECT_NE(again, failed);
    EXPECT_EQ(again->waitUntilStarted(10s), std::nullopt);
    EXPECT_NE(snapshotText(*tuner, again).find("<channel id=\"5\">"), std::string::npos);
}

// A service that goes while its guide is being built stops the build and goes, whatever page the
// build is at.
TEST_F(GuideSpliceTest, AServiceThatGoesDuringAGuideBuildStopsIt) {
    std::vector<std::int64_t> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(addItem("Short", 300));
    }
    // Twenty stations with twelve programmes an hour over 337 hours make about 80,000 programmes,
    // so the build is still busy when the service goes.
    for (int i = 0; i < 20; ++i) {
        setPlaylist(addStation(std::to_string(100 + i), "Station"), items);
    }
    settings.xmltvWindowHours = 336;
    auto tuner = service(remote);
    const auto snapshot = tuner->guideSnapshot(at(10));
    // Waits for the first part to be readable, so that the service goes in the middle of the
    // writing and not before it.
    ASSERT_EQ(snapshot->waitUntilStarted(60s), std::nullopt);
    // Destroying the service has to end the build before it returns, as the check straight after
    // it looks at the result. The snapshot itself lives on in the test's hands.
    tuner.reset();
    EXPECT_TRUE(snapshot->failed()) << "the build of megabytes was cut short, not finished";
}

TEST(GuideSnapshotTest, ReadersFollowTheBuildAsItIsWrittenOnceItHasItsRoom) {
    testing::TempDir dir;
    GuideSnapshot snapshot(dir.path());
    // The wait is given up after 10 ms. Running out of time is answered with a reason, in the same
    // way as a failure.
    EXPECT_EQ(snapshot.waitUntilStarted(10ms), "the guide took too long to start");
    EXPECT_FALSE(snapshot.hasStarted());
    EXPECT_EQ(snapshot.readAt(0, 10), std::vector<std::uint8_t>{}) << "nothing yet: ask again";
    // Written but not shown: a reader could otherwise start on a document that the disk has no
    // room for.
    snapshot.append("<tv>");
    EXPECT_FALSE(snapshot.hasStarted()) << "the document does not have its room yet";
    EXPECT_EQ(snapshot.readAt(0, 10), std::vector<std::uint8_t>{});
    // The four bytes of the opening tag and the six still to come, line end included, make exactly
    // ten.
    snapshot.reserve(10);
    EXPECT_EQ(snapshot.waitUntilStarted(10ms), std::nullopt);
    EXPECT_TRUE(snapshot.hasStarted());
    EXPECT_EQ(snapshot.readAt(0, 10), (std::vector<std::uint8_t>{'<', 't', 'v', '>'}));
    // Position 4 is the end of what is written so far. The answer is empty and not the end of the
    // document, because the build has not finished.
    EXPECT_EQ(snapshot.readAt(4, 10), std::vector<std::uint8_t>{});
    snapshot.append("</tv>\n");
    snapshot.finish();
    // Reads across the seam of the two appended pieces, so positions do not depend on how the text
    // was written.
    EXPECT_EQ(snapshot.readAt(2, 3), (std::vector<std::uint8_t>{'v', '>', '<'}));
    // Once the document is finished, a position at its end gives no value, and that is how a
    // reader learns to stop.
    EXPECT_EQ(snapshot.readAt(10, 10), std::nullopt);
    EXPECT_EQ(snapshot.finishedSize(), 10u);
}

TEST(GuideSnapshotTest, HasStartedAsWaitUntilStartedWouldAnswerAtOnce) {
    testing::TempDir dir;
    struct Case {
        const char* label;
        std::function<void(GuideSnapshot&)> build;
        bool started;
    };
    // Started needs both written text and reserved room, or a finished document, even an empty
    // one. A failure takes it back, whatever was written before.
    const std::vector<Case> cases{
        {"nothing written", [](GuideSnapshot&) {}, false},
        {"finished empty", [](GuideSnapshot& s) { s.finish(); }, true},
        {"failed before writing", [](GuideSnapshot& s) { s.fail("no"); }, false},
        {"written without room", [](GuideSnapshot& s) { s.append("<tv>"); }, false},
        {"written with room",
         [](GuideSnapshot& s) {
             s.reserve(4);
             s.append("<tv>");
         },
         true},
        {"failed after writing",
         [](GuideSnapshot& s) {
             s.reserve(4);
             s.append("<tv>");
             s.fail("no");
         },
         false},
    };
    for (const Case& c : cases) {
        GuideSnapshot snapshot(dir.path());
        c.build(snapshot);
        EXPECT_EQ(snapshot.hasStarted(), c.started) << c.label;
        // A wait of zero gives the answer of the moment. The two must agree in each state, since a
        // caller may use either to decide whether to send.
        EXPECT_EQ(snapshot.hasStarted(), snapshot.waitUntilStarted(0ms) == std::nullopt) << c.label;
    }
}

// A response cut short by a build that failed half-way says why, for the log.
TEST_F(TunerServiceTest, AGuideResponseCutByAFailedBuildSaysWhy) {
    auto tuner = service();
    // No build stands behind this snapshot; the test plays the builder, so it can fail at a chosen
    // moment.
    auto snapshot = std::make_shared<GuideSnapshot>(dir.path());
    snapshot->reserve(4);
    snapshot->append("<tv>");
    const auto body = tuner->guideBody(snapshot);
    // Fails after the body was made, as happens when the response is already on its way.
    snapshot->fail("the disk broke");
    try {
        // The error comes out of the read itself, so the callback has nothing to do.
        body->read(4096, [](HTTPBodyStream::Block) {});
        ADD_FAILURE() << "a failed build's body read on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the guide could not be finished: the disk broke");
    }
}

// The room a document has taken stays its own, whatever fills the disk meanwhile: a reader that
// started on it is never left with a cut document.
TEST(GuideSnapshotTest, AReservedDocumentIsWrittenWholeOnADiskThatFillsMeanwhile) {
    const auto disk = testing::SmallDisk::make(96 << 20);
    // Mounting a small disk is not possible everywhere; the test is then skipped and not failed.
    if (!disk) {
        GTEST_SKIP() << testing::SmallDisk::cannotMount;
    }
    const std::string page(256 * 1024, 'x');
    // Sixteen pages of 256 KiB make a document of 4 MiB.
    constexpr std::size_t pages = 16;
    GuideSnapshot snapshot(disk->path());
    // The room for the whole document is taken before the disk is filled. In the other order the
    // reservation itself would fail.
    snapshot.reserve(page.size() * pages);
    disk->fill();
    for (std::size_t i = 0; i < pages; ++i) {
        // An append to the full disk can succeed only by using the room set aside earlier.
        ASSERT_NO_THROW(snapshot.append(page)) << i;
    }
    snapshot.finish();
    EXPECT_EQ(snapshot.finishedSize(), page.size() * pages);
    // Ten bytes are asked for three bytes before the end, so three come back.
    EXPECT_EQ(snapshot.readAt(page.size() * pages - 3, 10), (std::vector<std::uint8_t>{'x', 'x', 'x'}));
}

// A guide that would not fit beside the disk's reserve is refused before a byte is written, says
// why, and gives back what it took; with room again it is built and served whole.
TEST_F(GuideSpliceTest, AGuideTheDiskCannotHoldIsRefusedBeforeAByteIsSent) {
    const std::uint64_t diskBytes = 96 << 20;
    const auto disk = testing::SmallDisk::make(diskBytes);
    if (!disk) {
        GTEST_SKIP() << testing::SmallDisk::cannotMount;
    }
    // Two weeks of hourly placeholders for each of 100 channels: about 11 MB.
    const auto source = addSource("iptv");
    for (int i = 0; i < 100; ++i) {
        addChannel(source, std::to_string(1000 + i), "Channel " + std::to_string(i));
    }
    settings.xmltvWindowHours = 336;
    auto tuner = service(remote);
    // Set before the first guide is asked for, so that this build writes to the small disk.
    tuner->setGuideDirectory(disk->path());
    const std::uint64_t kept = diskReserve.keptOn(diskBytes);
    // Measured against the reserve for a disk of this size plus 4 MiB, which is less than the
    // guide needs, as its size is checked further down.
    disk->fill(kept + (4 << 20));
    // Noted after filling, so that it can be compared with what is free once the build has been
    // refused.
    const std::uint64_t free = disk->freeBytes();

    const auto refused = tuner->guideSnapshot(at(10));
    const auto reason = refused->waitUntilStarted(60s);
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason,
                ::testing::StartsWith("not enough disk space for the guide in " + disk->path().string()));
    // Tells a lack of room from other failures, which failed alone would not.
    EXPECT_TRUE(refused->failedForRoom());
    EXPECT_FALSE(tuner->currentGuideSnapshot(at(10)));
    EXPECT_THROW(refused->readAt(0, 10), std::runtime_error);
    EXPECT_EQ(disk->freeBytes(), free) << "the refused build holds no room";

    disk->unfill();
    const auto built = tuner->guideSnapshot(at(10));
    ASSERT_EQ(built->waitUntilStarted(60s), std::nullopt);
    const std::string document = snapshotText(*tuner, built);
    // Makes sure that the document really is larger than the 4 MiB it was refused for; otherwise
    // the first half would prove nothing.
    EXPECT_GT(document.size(), 4u << 20);
    EXPECT_EQ(document, tuner->xmltv(at(10)));
    EXPECT_FALSE(built->failedForRoom());
}

TEST_F(GuideSpliceTest, WorkedExample) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) {
        c.tvgId = "news.1";
        c.groupTitle = "Info";
    });
    // In the window from 9 to 13 the listings cover 10 to 11 and 11:30 to 12. That leaves 9 to 10,
    // 11 to 11:30 and 12 to 13 for placeholders.
    remote->setGuide(source, {{"news.1", at(10), at(11), "Morning"},
                              {"news.1", at(11.5), at(12), "Noon"},
                              {"news.1", at(-14), at(-13), "Yesterday"},
                              {"other", at(9), at(10), "Elsewhere"}});

    const std::string document = guide();
    // One build has asked this one source about its guide, once.
    EXPECT_THAT(remote->refreshed, ElementsAre(std::pair<std::int64_t, double>{source, 21600}));
    // The channel goes by its guide number in the document; the tvgId serves just to find its
    // listings.
    EXPECT_NE(document.find(
                  "<channel id=\"1000\"><display-name>News</display-name><display-name>1000</display-name>"
                  "<url>" +
                  base + "/auto/v1000</url><lcn>1000</lcn></channel>\n"),
              std::string::npos)
        << document;

    const Node tv = parseXML(document);
    EXPECT_THAT(channelIDs(tv), ElementsAre("1000"));
    std::vector<std::string> spliced;
    std::vector<std::vector<std::string>> placeholders;
    // Real listings and placeholders of the channel are sorted apart, each list keeping the order
    // of the document.
    for (const Node* p : programmesOf(tv, "1000")) {
        if (isPlaceholder(*p)) {
            // The dash makes a missing category visible in the comparison, where an empty text
            // could be mistaken for an empty element.
            placeholders.push_back({p->attributes.at("start"), p->attributes.at("stop"),
                                    *p->childText("title"), p->childText("category").value_or("-")});
        } else {
            spliced.push_back(*p->childText("title"));
        }
    }
    // Yesterday lies wholly outside the window.
    EXPECT_THAT(spliced, ElementsAre("Morning", "Noon"));
    // The title names the hour in which the placeholder starts, and the channel's group serves as
    // the category.
    const auto placeholder = [](double from, double to) {
        return std::vector<std::string>{XMLTVGenerator::timestamp(at(from)),
                                        XMLTVGenerator::timestamp(at(to)),
                                        "News @ " + XMLTVGenerator::hour(at(from)), "Info"};
    };
    EXPECT_THAT(placeholders, ElementsAre(placeholder(9, 10), placeholder(11, 11.5), placeholder(12, 13)));
    // The guide lists this channel but no published channel refers to it, so its listings are left
    // out.
    EXPECT_THAT(programmesOf(tv, "other"), IsEmpty());
}

TEST_F(GuideSpliceTest, OutsideChannelsFollowTheStations) {
    const auto item = addItem("Hour", 3600);
    const auto station = addStation("5", "Five");
    setPlaylist(station, {item});
    const auto source = addSource("iptv");
    addChannel(source, "1000", "A & B", [](RemoteChannelRecord& c) { c.logoURL = "http://logo/?a=1&b=2"; });
    // A station's number is never spliced.
    addChannel(source, "5", "Clash", [](RemoteChannelRecord& c) { c.tvgId = "clash"; });
    // Listings for the channel whose number the station holds, filling the window so that they
    // would be seen if they got through.
    remote->setGuide(source, {{"clash", at(9), at(13), "Clash show"}});

    const std::string document = guide();
    const Node tv = parseXML(document);
    EXPECT_THAT(channelIDs(tv), ElementsAre("5", "1000"));
    const Node* outside = tv.all("channel")[1];
    // The parser turns the escapes back, so equal text proves that the ampersand was written
    // properly, here in text and below in an attribute.
    EXPECT_EQ(outside->all("display-name")[0]->text, "A & B");
    EXPECT_EQ(outside->child("icon")->attributes.at("src"), "http://logo/?a=1&b=2");
    // Channels come before every programme.
    EXPECT_LT(document.find("<channel id=\"1000\""), document.find("<programme"));
    // The station's own four hourly programmes and nothing besides.
    EXPECT_EQ(programmesOf(tv, "5").size(), 4u);
    // No guide for the outside channel: placeholders over the whole window, no category.
    const auto placeholders = programmesOf(tv, "1000");
    ASSERT_EQ(placeholders.size(), 4u);
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        const Node& p = *placeholders[i];
        EXPECT_TRUE(isPlaceholder(p));
        EXPECT_EQ(p.child("category"), nullptr);
        // One placeholder for each hour from 9 on, so the index is added to the start of the
        // window.
        EXPECT_EQ(p.childText("title"), "A & B @ " + XMLTVGenerator::hour(at(9 + static_cast<double>(i))));
    }
    EXPECT_EQ(document.find("Clash show"), std::string::npos);
}

TEST_F(GuideSpliceTest, ChannelWithoutListingsGetsHourlyPlaceholders) {
    const auto source = addSource("iptv");
    // The source has a guide, but that guide knows only the other channel. News is treated like a
    // channel with no guide at all.
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) {
        c.tvgId = "news";
        c.groupTitle = "Info";
    });
    addChannel(source, "1001", "Sport", [](RemoteChannelRecord& c) { c.tvgId = "sport"; });
    remote->setGuide(source, {{"sport", at(9), at(13), "Match"}});

    const Node tv = parseXML(guide());
    const auto news = programmesOf(tv, "1000");
    ASSERT_EQ(news.size(), 4u);
    for (std::size_t i = 0; i < news.size(); ++i) {
        EXPECT_TRUE(isPlaceholder(*news[i]));
        EXPECT_EQ(news[i]->attributes.at("start"), XMLTVGenerator::timestamp(at(9 + static_cast<double>(i))));
        EXPECT_EQ(news[i]->childText("title"),
                  "News @ " + XMLTVGenerator::hour(at(9 + static_cast<double>(i))));
        EXPECT_EQ(news[i]->childText("category"), "Info");
    }
    const auto sport = programmesOf(tv, "1001");
    // Listings that cover the window from end to end leave no room for a placeholder.
    ASSERT_EQ(sport.size(), 1u);
    EXPECT_EQ(sport[0]->childText("title"), "Match");
}

TEST_F(GuideSpliceTest, GuideEndingEarlyIsFilledToTheWindowEnd) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    // Window 09:30 → 13:30; the guide ends at 11:30, two hours early.
    remote->setGuide(source, {{"news", at(9), at(11.5), "Long show"}});

    // The show began half an hour before the window and is still the listing that covers it up to
    // 11:30.
    const Node tv = parseXML(guide(10.5, 3));
    std::vector<std::pair<std::string, std::string>> placeholders;
    for (const Node* p : programmesOf(tv, "1000")) {
        if (isPlaceholder(*p)) {
            placeholders.emplace_back(p->attributes.at("start"), p->attributes.at("stop"));
        }
    }
    const auto ts = [](double h) { return XMLTVGenerator::timestamp(at(h)); };
    // The first block ends at the next whole hour and the last one at the end of the window, which
    // gives two half hours around a full one.
    EXPECT_THAT(placeholders, ElementsAre(std::pair{ts(11.5), ts(12)}, std::pair{ts(12), ts(13)},
                                          std::pair{ts(13), ts(13.5)}));
}

TEST_F(GuideSpliceTest, ProgrammesWithAbsurdTimesAreLeftOut) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    struct Case {
        const char* label;
        Date start;
        Date stop;
    };
    const Date year9999 = dateFromUnixSeconds(253'402'210'800); // 9999-12-31 23:00 UTC
    const Date year1 = dateFromUnixSeconds(-62'135'596'800);    // 0001-01-01 00:00 UTC
    // Each case breaks one rule: an end before or at the start, a length over a week (200 hours
    // where a week has 168), or years far from now. Two of them would cover the whole window if
    // they were believed.
    for (const Case& c : std::vector<Case>{{"stopBeforeStart", at(11), at(10)},
                                           {"zeroLength", at(10), at(10)},
                                           {"longerThanAWeek", at(-100), at(100)},
                                           {"year1ToYear9999", year1, year9999},
                                           {"year9999", year9999, year9999 + Seconds(3600)}}) {
        // A good programme goes along with the bad one, to show that just the bad one is dropped
        // and not the guide.
        remote->setGuide(source, {{"news", c.start, c.stop, "Absurd"}, {"news", at(12), at(13), "Sane"}});
        const std::string document = guide();
        EXPECT_EQ(document.find("Absurd"), std::string::npos) << c.label;
        EXPECT_NE(document.find("Sane"), std::string::npos) << c.label;
        // Placeholders stand wherever the absurd programme would have claimed the hours.
        std::size_t placeholders = 0;
        const Node tv = parseXML(document);
        for (const Node* p : programmesOf(tv, "1000")) {
            placeholders += isPlaceholder(*p) ? 1 : 0;
        }
        // The good programme takes 12 to 13, so the hours from 9, 10 and 11 are left.
        EXPECT_EQ(placeholders, 3u) << c.label;
    }
}

TEST_F(GuideSpliceTest, ListingsPastTheWindowAreLeftOut) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    // The window ends at 13, so the second show starts two hours beyond it.
    remote->setGuide(source, {{"news", at(9), at(11), "Now"}, {"news", at(15), at(16), "Later"}});

    const std::string document = guide();
    EXPECT_EQ(document.find("Later"), std::string::npos);
    const Node tv = parseXML(document);
    std::vector<std::string> starts;
    for (const Node* p : programmesOf(tv, "1000")) {
        if (isPlaceholder(*p)) {
            starts.push_back(p->attributes.at("start"));
        }
    }
    // Placeholders fill from the end of the first show to the end of the window and do not run on
    // to the later show.
    EXPECT_THAT(starts, ElementsAre(XMLTVGenerator::timestamp(at(11)), XMLTVGenerator::timestamp(at(12))));
}

TEST_F(GuideSpliceTest, MergedDuplicateTakesTheGuideThatIsCurrent) {
    const auto first = addSource("first");
    const auto second = addSource("second");
    addChannel(first, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    addChannel(second, "1001", "News Backup", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    // This source has listings for the channel, but they ended more than a day before the window.
    remote->setGuide(first, {{"news", at(-30), at(-29), "Old listing"}});
    remote->setGuide(second, {{"news", at(9), at(13), "Current listing"}});
    settings.mergeDuplicateStations = true;

    const std::string document = guide();
    const Node tv = parseXML(document);
    // One channel is published, under the number of the first source, although its programmes come
    // from the second.
    EXPECT_THAT(channelIDs(tv), ElementsAre("1000"));
    const auto programmes = programmesOf(tv, "1000");
    ASSERT_EQ(programmes.size(), 1u);
    EXPECT_EQ(programmes[0]->childText("title"), "Current listing");
    EXPECT_EQ(document.find("Old listing"), std::string::npos);
    EXPECT_THAT(programmesOf(tv, "1001"), IsEmpty());
}

TEST_F(GuideSpliceTest, WithoutACurrentGuideTheFirstMappedCandidateServes) {
    const auto first = addSource("first");
    const auto second = addSource("second");
    addChannel(first, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    addChannel(second, "1001", "News Backup", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    // Both guides are out of date, so neither source is better than the other on that account.
    remote->setGuide(first, {{"news", at(-30), at(-29), "Old first"}});
    remote->setGuide(second, {{"news", at(-20), at(-19), "Old second"}});

    const std::string document = guide();
    // Neither old programme touches the window, so neither is published.
    EXPECT_EQ(document.find("Old first"), std::string::npos);
    EXPECT_EQ(document.find("Old second"), std::string::npos);
    // Nothing inside the window: placeholders from the window start.
    EXPECT_EQ(programmesOf(parseXML(document), "1000").size(), 4u);
}

TEST_F(GuideSpliceTest, StrictLeavesOutLcnAndLiveMarkers) {
    const auto item = addItem("Hour", 3600);
    setPlaylist(addStation("5", "Five"), {item});
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News", [](RemoteChannelRecord& c) { c.tvgId = "news"; });
    remote->setGuide(source, {{"news", at(9), at(13), "Show"}});

    settings.strictXMLTV = false;
    std::string document = guide();
    // One from the station and one from the outside channel.
    EXPECT_EQ(countOf(document, "<lcn>"), 2u);
    // It came with the outside guide's own markup, which is passed on as it is when not strict.
    EXPECT_EQ(countOf(document, "<live/>"), 1u);

    settings.strictXMLTV = true;
    document = guide();
    // Parsed again because elements were taken out of ready-made markup, which must stay well
    // formed.
    parseXML(document);
    EXPECT_EQ(countOf(document, "<lcn>"), 0u);
    EXPECT_EQ(countOf(document, "<live/>"), 0u);
}

TEST_F(GuideSpliceTest, DisabledSourcesAndChannelsAreNotSpliced) {
    // Both channels are hidden, one by its source and one by itself, so the guide has no channel
    // at all.
    const auto off = addSource("off", false);
    const auto on = addSource("on");
    addChannel(off, "1000", "Off source");
    addChannel(on, "1001", "Off channel", [](RemoteChannelRecord& c) { c.isEnabled = false; });
    const std::string document = guide();
    EXPECT_THAT(channelIDs(parseXML(document)), IsEmpty());
    // Only the enabled source is asked to refresh.
    EXPECT_THAT(remote->refreshed, ElementsAre(std::pair<std::int64_t, double>{on, 21600}));
}

TEST_F(GuideSpliceTest, ReadErrorsLeaveTheDocumentUnspliced) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News");
    // Taken first to prove that the channel was being published before the table went.
    const std::string before = guide();
    pool().write([](Connection& db) { db.execute("DROP TABLE remoteChannel"); });
    const std::string after = guide();
    EXPECT_NE(before.find("<channel id=\"1000\""), std::string::npos);
    // The guide is the same as that of a service with no outside store, so a failed read leaves no
    // half-written channel behind.
    EXPECT_EQ(after, service()->xmltv(at(10)));
}

TEST_F(GuideSpliceTest, SpliceIntoAGivenDocument) {
    const auto source = addSource("iptv");
    addChannel(source, "1000", "News");
    std::string document = "<tv>\n</tv>\n";
    // The last argument asks for the strict form, and so the expected channel has no lcn element.
    // The text goes in before the closing tag, channels ahead of programmes.
    service(remote)->spliceOutsideGuides(document, {at(9), at(10)}, true);
    EXPECT_EQ(document,
              "<tv>\n<channel id=\"1000\"><display-name>News</display-name><display-name>1000"
              "</display-name><url>" +
                  base + "/auto/v1000</url></channel>\n" +
                  XMLTVGenerator::placeholderProgramme("1000", "News", std::nullopt, at(9), at(10)) +
                  "</tv>\n");
    std::string untouched = "<tv>\n</tv>\n";
    // A service without an outside store has nothing to add and leaves the document as it was.
    service()->spliceOutsideGuides(untouched, {at(9), at(10)}, true);
    EXPECT_EQ(untouched, "<tv>\n</tv>\n");
}

// ---- Playlist

TEST_F(TunerServiceTest, PlaylistExactText) {
    writeFile(dir / "Artwork/a.jpg", "A");
    // Gives the second station a logo link by way of its playlist, as it has no logo path of its
    // own.
    const auto art = addItem("Art", 60, [](MediaItemRecord& i) { i.artworkPath = "a.jpg"; });
    const auto movies = addStation("10", "Movies", [](StationRecord& s) { s.logoPath = "m.png"; });
    // A comma separates the attributes from the title and quotes enclose the values. The comma
    // becomes a space, which with the one behind it makes two, and the double quotes become single
    // ones.
    const auto news = addStation("9.1", "News, \"Today\"");
    addStation("abc", "Plain");
    addStation("11", "Off", [](StationRecord& s) { s.isEnabled = false; });
    setPlaylist(news, {art});
    const auto source = addSource("iptv");
    // An outside channel's logo address is passed on as given, while a station's is a link to this
    // service.
    addChannel(source, "9", "Outside", [](RemoteChannelRecord& c) { c.logoURL = "http://logo/x.png"; });
    // Minor numbers compare as integers: 9.05 is 9.5, after 9.1.
    addChannel(source, "9.05", "Five");
    // Station 10 holds this number: left out.
    addChannel(source, "10.0", "Same key");

    // Numbers are published as they are written: 9.05 sorts as 9.5 but keeps its zero. A channel
    // without a logo, such as abc, has no logo attribute at all.
    const std::string expected = fmt::format(
        "#EXTM3U url-tvg=\"{0}/xmltv.xml\" x-tvg-url=\"{0}/xmltv.xml\"\n"
        "#EXTINF:-1 channel-id=\"9\" tvg-id=\"9\" channel-number=\"9\" tvg-chno=\"9\" tvg-name=\"Outside\" "
        "tvg-logo=\"http://logo/x.png\",Outside\n"
        "{0}/auto/v9\n"
        "#EXTINF:-1 channel-id=\"9.1\" tvg-id=\"9.1\" channel-number=\"9.1\" tvg-chno=\"9.1\" "
        "tvg-name=\"News  'Today'\" tvg-logo=\"{0}/logo/{1}\",News  'Today'\n"
        "{0}/auto/v9.1\n"
        "#EXTINF:-1 channel-id=\"9.05\" tvg-id=\"9.05\" channel-number=\"9.05\" tvg-chno=\"9.05\" "
        "tvg-name=\"Five\",Five\n"
        "{0}/auto/v9.05\n"
        "#EXTINF:-1 channel-id=\"10\" tvg-id=\"10\" channel-number=\"10\" tvg-chno=\"10\" "
        "tvg-name=\"Movies\" "
        "tvg-logo=\"{0}/logo/{2}\",Movies\n"
        "{0}/auto/v10\n"
        "#EXTINF:-1 channel-id=\"abc\" tvg-id=\"abc\" channel-number=\"abc\" tvg-chno=\"abc\" "
        "tvg-name=\"Plain\",Plain\n"
        "{0}/auto/vabc\n",
        base, news, movies);
    EXPECT_EQ(service(std::make_shared<FakeRemoteSources>())->m3u(), expected);
}

// ---- Tuning

TEST_F(TunerServiceTest, TuneOutcomes) {
    // Items without probed codecs: only ffmpeg can play them.
    const auto item = addItem("Pilot", 1800);
    const auto unprobed = addItem("Unprobed", 1800, [](MediaItemRecord& i) { i.probeStatus = "pending"; });
    setPlaylist(addStation("5", "Playable"), {item});
    setPlaylist(addStation("6", "Unprobed"), {unprobed});
    setPlaylist(addStation("7", "Disabled", [](StationRecord& s) { s.isEnabled = false; }), {item});
    addStation("8", "Empty");

    auto remote = std::make_shared<FakeRemoteSources>();
    // Its stream address is never set, which is what the bad URL in the expected reason comes
    // from.
    RemoteChannelRecord provider;
    provider.id = 3;
    provider.guideNumber = "1000";
    provider.name = "Outside";
    remote->providers["1000"] = {provider};
    auto tuner = service(remote);
    // Without an outside store, so that number 1000 means nothing to it.
    auto bare = service();

    struct Case {
        std::string guideNumber;
        TunerService* service;
        std::optional<fs::path> ffmpeg;
        StreamOpenResult::Kind kind;
        std::string reason;
    };
    using Kind = StreamOpenResult::Kind;
    // No such file is made. Opening a stream succeeds all the same, because ffmpeg has not been
    // run by the time the answer is given.
    const fs::path someFFmpeg = dir / "ffmpeg";
    const std::vector<Case> cases = {
        {"7", tuner.get(), someFFmpeg, Kind::notFound, ""},
        // A station answers to its number in any form, as the lineup counts it.
        {"5.0", tuner.get(), someFFmpeg, Kind::stream, ""},
        {"05", tuner.get(), someFFmpeg, Kind::stream, ""},
        {"5.1", tuner.get(), someFFmpeg, Kind::notFound, ""},
        {"1000", bare.get(), someFFmpeg, Kind::notFound, ""},
        // A provider without a stream address is never connected to.
        {"1000", tuner.get(), someFFmpeg, Kind::unavailable,
         "No provider could serve Outside — Outside: bad URL"},
        {"6", tuner.get(), someFFmpeg, Kind::unavailable, "Station has no playable items"},
        {"8", tuner.get(), someFFmpeg, Kind::unavailable, "Station has no playable items"},
        {"5", tuner.get(), std::nullopt, Kind::unavailable,
         "No station item is playable with the configured engines"},
        {"5", tuner.get(), someFFmpeg, Kind::stream, ""},
    };
    for (const Case& c : cases) {
        // Set before the call, since the service asks for the path while it opens the stream.
        ffmpeg = c.ffmpeg;
        auto result = c.service->openStream(c.guideNumber, "10.0.0.2");
        EXPECT_EQ(result.kind(), c.kind) << c.guideNumber;
        EXPECT_EQ(result.reason(), c.reason) << c.guideNumber;
        // The body is dropped again at the end of this statement, which frees its tuner. Otherwise
        // the third stream of the table would find both tuners taken.
        EXPECT_EQ(result.takeBody() != nullptr, c.kind == Kind::stream) << c.guideNumber;
    }
    // The one stream's body is gone again, and with it its tuner.
    EXPECT_THAT(slots->active(), IsEmpty());

    remote->failoverThrows = true;
    // A failed look at the providers ends like an unknown number, not as an exception.
    EXPECT_EQ(tuner->openStream("1000", "10.0.0.2").kind(), Kind::notFound);
}

TEST_F(TunerServiceTest, ATuneHoldsItsSlotUntilTheBodyIsDropped) {
    // The item has no known codecs, so ffmpeg is the one engine that can take it.
    ffmpeg = dir / "ffmpeg";
    const auto item = addItem("Pilot", 1800);
    const auto unprobed = addItem("Unprobed", 1800, [](MediaItemRecord& i) { i.probeStatus = "failed"; });
    setPlaylist(addStation("5", "Playable"), {item});
    setPlaylist(addStation("6", "Unprobed"), {unprobed});
    auto tuner = service();

    std::vector<std::vector<TunerSlotManager::Slot>> published;
    auto subscription = slots->statusStream([&](const auto& list) { published.push_back(list); });
    // Throws away what was reported up to now, so that the counts below begin with the tune.
    published.clear();

    auto result = tuner->openStream("5", "10.0.0.9");
    ASSERT_EQ(result.kind(), StreamOpenResult::Kind::stream);
    // Taking the slot is published once, with the client and station already filled in.
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].size(), 1u);
    EXPECT_EQ(published[0][0].guideNumber, "5");
    EXPECT_EQ(published[0][0].stationName, "Playable");
    EXPECT_EQ(published[0][0].clientAddress, "10.0.0.9");
    EXPECT_EQ(published[0][0].detail, "") << "no item has been opened yet";

    // Every tuner busy: a playable station is refused as busy, an unplayable one still says why.
    ASSERT_TRUE(slots->acquire(1, "x", "x", "a"));
    EXPECT_EQ(tuner->openStream("5", "10.0.0.9").kind(), StreamOpenResult::Kind::busy);
    const auto refused = tuner->openStream("6", "10.0.0.9");
    EXPECT_EQ(refused.kind(), StreamOpenResult::Kind::unavailable);
    EXPECT_EQ(refused.reason(), "Station has no playable items");
    // Neither refusal has taken a slot or let go of one.
    EXPECT_EQ(slots->active().size(), 2u);

    // Dropping a body that was never read stops its engine and frees its tuner.
    result.takeBody().reset();
    ASSERT_EQ(slots->active().size(), 1u);
    // The slot taken by hand is the one that is left, so the right one was released.
    EXPECT_EQ(slots->active()[0].guideNumber, "x");
    // The freed tuner can be used again at once.
    EXPECT_EQ(tuner->openStream("5", "10.0.0.9").kind(), StreamOpenResult::Kind::stream);
}

// A stand-in for ffmpeg that writes at least `bytes` bytes of MPEG-TS, the start of a picture's
// PES and then null packets, and ends, whatever it is asked.
fs::path fakeFFmpeg(const fs::path& folder, std::size_t bytes) {
    const fs::path packets = folder / "null-packets.ts";
    std::ofstream out(packets, std::ios::binary);
    const char picture[8] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x00, 0x01, static_cast<char>(0xE0)};
    // Eight bytes and then 180 of filling make up one packet of 188.
    out.write(picture, 8);
    out.write(std::string(180, '\xFF').data(), 180);
    // Counts what the first packet has already written and goes on in whole packets. For 40,000
    // bytes that gives 213 packets, or 40,044 bytes.
    for (std::size_t written = 188; written < bytes; written += 188) {
        const char header[4] = {0x47, 0x1F, static_cast<char>(0xFF), 0x10};
        out.write(header, 4);
        out.write(std::string(184, '\xFF').data(), 184);
    }
    // Closed here so that the whole file is on disk before the script is run.
    out.close();
    const fs::path path = folder / "fake-ffmpeg";
    // The script does not look at its arguments. With exec, cat takes the place of the shell, so
    // stopping the process stops the writer itself.
    std::ofstream(path) << "#!/bin/sh\nexec cat '" << packets.string() << "'\n";
    // Done after the stream of the line above has closed the file; without the permission it could
    // not be started.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST_F(TunerServiceTest, ReadingTheBodyOpensTheItemAndMetersItsBytes) {
    // Gives the media folder a real place on disk. Without it the item's file could not be found
    // and no engine would be planned.
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    ffmpeg = fakeFFmpeg(dir.path(), 40'000);
    const auto item = addItem("Pilot", 1800, [](MediaItemRecord& i) {
        i.container = "mp4";
        i.videoCodec = "h264";
        i.audioCodec = "aac";
    });
    setPlaylist(addStation("5", "Playable"), {item});
    // The service is a temporary and is gone after this statement. The body has to go on without
    // it.
    auto result = service()->openStream("5", "10.0.0.9");
    ASSERT_EQ(result.kind(), StreamOpenResult::Kind::stream);
    auto body = result.takeBody();

    std::size_t received = 0;
    // Reads until enough bytes have come, with a limit on the rounds so that a stream of tiny
    // blocks cannot run for ever.
    for (int reads = 0; reads < 100 && received < 40'000; ++reads) {
        std::promise<HTTPBodyStream::Block> answer;
        body->read(32768, [&](HTTPBodyStream::Block block) { answer.set_value(std::move(block)); });
        auto future = answer.get_future();
        // Waits for a limited time, so an engine that sends nothing fails the test instead of
        // hanging it.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto block = future.get();
        // A block without a value would mean that the stream ended before the bytes were all
        // there.
        ASSERT_TRUE(block);
        received += block->size();
    }
    EXPECT_GE(received, 40'000u);
    ASSERT_EQ(slots->active().size(), 1u);
    // The label appears now that an item has been opened; straight after the tune it is still
    // empty.
    EXPECT_EQ(slots->active()[0].detail, "Direct Play — Pilot (h264+aac)");

    body.reset();
    EXPECT_THAT(slots->active(), IsEmpty());
}

TEST_F(TunerServiceTest, EnginePlanChoosesTheEngineAndLabelsTheSlot) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    // Shows up as a volume filter, but only in the plans that encode the sound. Copied sound
    // cannot be changed.
    settings.audioBoostDB = 6;
    struct Case {
        std::string note;
        // As the probe stored them; a missing value stands for something the probe did not find.
        std::optional<std::string> container, video, audio;
        bool alwaysTranscode;
        bool withFFmpeg;
        bool nativeAvailable;
        std::optional<ResolvedItemEngine::Native> native; // else ffmpeg, when `detail` is set
        std::vector<std::string> audioArgs;               // ffmpeg plans
        std::string detail;                               // empty: no plan, detail unchanged
    };
    const std::vector<std::string> copyAudio{"-c:a", "copy"};
    const std::vector<std::string> boostedAAC{"-c:a",  "aac", "-b:a", "192k", "-ar",
                                              "48000", "-ac", "2",    "-af",  "volume=6dB"};
    // The native pipeline is taken where it can play the file, and ffmpeg stands in otherwise.
    // Sound that is already AAC is copied by ffmpeg unless the station transcodes everything. A
    // transport stream passes natively even then. The native plan for AVI forces no transcode,
    // though its label speaks of one.
    const std::vector<Case> cases = {
        {"native direct",
         "mp4",
         "hevc",
         "aac",
         false,
         false,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Direct Play — Pilot (hevc+aac)"},
        {"native forced",
         "mp4",
         "hevc",
         "aac",
         true,
         false,
         true,
         ResolvedItemEngine::Native{{}, true},
         {},
         "Transcode (x264) — Pilot (hevc+aac)"},
        {"native transcode of another codec",
         "mp4",
         "mpeg4",
         "aac",
         false,
         false,
         true,
         ResolvedItemEngine::Native{{}, true},
         {},
         "Transcode (x264) — Pilot (mpeg4+aac)"},
        {"transport stream passes its own codecs",
         "ts",
         "mpeg2video",
         "ac3",
         false,
         false,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Direct Play — Pilot (mpeg2video+ac3)"},
        {"transport stream of a station that transcodes everything",
         "m2ts",
         "h264",
         "aac",
         true,
         true,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Direct Play — Pilot (h264+aac)"},
        {"transport stream without the native pipeline", "ts", "h264", "aac", false, true, false,
         std::nullopt, copyAudio, "Transcode (ffmpeg) — Pilot (h264+aac)"},
        {"matroska",
         "mkv",
         "h264",
         "aac",
         false,
         true,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Direct Play — Pilot (h264+aac)"},
        {"matroska without ffmpeg, audio encoded",
         "mkv",
         "hevc",
         "flac",
         false,
         false,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Direct Play — Pilot (hevc+flac, audio to AAC)"},
        {"webm of a codec the native pipeline lacks", "webm", "vp9", "opus", false, true, true, std::nullopt,
         boostedAAC, "Transcode (ffmpeg) — Pilot (vp9+opus)"},
        {"matroska without the native pipeline", "mkv", "h264", "aac", false, true, false, std::nullopt,
         copyAudio, "Transcode (ffmpeg) — Pilot (h264+aac)"},
        {"avi without ffmpeg",
         "avi",
         "mpeg4",
         "mp3",
         false,
         false,
         true,
         ResolvedItemEngine::Native{{}, false},
         {},
         "Transcode (x264) — Pilot (mpeg4+mp3)"},
        {"no native pipeline and no ffmpeg",
         "avi",
         "mpeg4",
         "mp3",
         false,
         false,
         false,
         std::nullopt,
         {},
         ""},
        {"only audio known", "mkv", std::nullopt, "aac", false, true, true, std::nullopt, copyAudio,
         "Transcode (ffmpeg) — Pilot (aac)"},
        {"picker's fallback", "mkv", "vp9", "eac3", false, true, true, std::nullopt, boostedAAC,
         "Transcode (ffmpeg) — Pilot (vp9+eac3)"},
        {"no native pipeline", "mp4", "h264", "aac", false, true, false, std::nullopt, copyAudio,
         "Transcode (ffmpeg) — Pilot (h264+aac)"},
        {"no native pipeline, forced", "mp4", "h264", "aac", true, true, false, std::nullopt, boostedAAC,
         "Transcode (ffmpeg) — Pilot (h264+aac)"},
        {"nothing can play it", "mp4", "h264", "aac", false, false, false, std::nullopt, {}, ""},
        {"unknown container", "mkv", "vp9", "aac", false, false, true, std::nullopt, {}, ""},
    };
    for (const Case& c : cases) {
        const auto item = addItem("Pilot", 1800, [&](MediaItemRecord& i) {
            i.container = c.container;
            i.videoCodec = c.video;
            i.audioCodec = c.audio;
        });
        // The values go in by position. The last one, the plan for the station's codecs, stays at
        // its default, so no item is forced to match others.
        TunerService::EnginePlanInputs inputs{manager.dbQueue(),
                                              bookmarks,
                                              [this] { return settings; },
                                              c.alwaysTranscode,
                                              c.withFFmpeg ? std::optional(dir / "ffmpeg") : std::nullopt,
                                              c.nativeAvailable,
                                              {}};
        const auto plan = TunerService::enginePlan(inputs, item);
        // addItem has just raised the counter, so this is the name it gave to the item of this
        // round.
        const std::string path = (dir.path() / fmt::format("Pilot-{}.mkv", files)).string();
        if (c.detail.empty()) {
            EXPECT_FALSE(plan) << c.note;
            continue;
        }
        ASSERT_TRUE(plan) << c.note;
        if (c.native) {
            // Compared with a plan made for the same path, so both the file and the forced
            // transcode have to match.
            EXPECT_EQ(plan->value, ResolvedItemEngine::native(path, c.native->forceTranscode).value)
                << c.note;
        } else {
            // The pointer is null when the plan is for the other engine, which the assertion then
            // reports.
            const auto* ffmpegPlan = std::get_if<ResolvedItemEngine::FFmpeg>(&plan->value);
            ASSERT_TRUE(ffmpegPlan) << c.note;
            EXPECT_EQ(ffmpegPlan->mediaURL, path) << c.note;
            EXPECT_EQ(ffmpegPlan->args.audio, c.audioArgs) << c.note;
        }
        // The slot shows it once the item's source starts.
        EXPECT_EQ(plan->label, c.detail) << c.note;
    }
}

// A file the library found gone used to be opened all the same: the open failed, and the
// failure's handling cost the stream time at every such slot. Its slot plays slate instead.
TEST_F(TunerServiceTest, AnItemTheLibraryFoundGoneHasNoPlan) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    // The three items share container and codecs, so the file or the missing mark alone can
    // decide.
    const auto describe = [](std::optional<Date> missingSince) {
        return [missingSince](MediaItemRecord& item) {
            item.container = "mkv";
            item.videoCodec = "h264";
            item.audioCodec = "aac";
            item.missingSince = missingSince;
        };
    };
    const auto present = addItem("Pilot", 1800, describe(std::nullopt));
    // Its file is there, because addItem puts one in place. The mark in the row is enough to deny
    // it a plan.
    const auto gone = addItem("Gone", 1800, describe(at(0)));
    // Deleted since the scan, and not yet found gone: known as early as any other slate, where
    // opening it would fail only at its turn.
    const auto deleted = addItem("Deleted", 1800, describe(std::nullopt));
    // The name is rebuilt from the counter, so this has to follow straight after the item was
    // added.
    fs::remove(dir / fmt::format("Deleted-{}.mkv", files));
    TunerService::EnginePlanInputs inputs;
    inputs.dbQueue = manager.dbQueue();
    inputs.bookmarkStore = bookmarks;
    inputs.settingsProvider = [this] { return settings; };
    inputs.ffmpegURL = dir / "ffmpeg";
    EXPECT_TRUE(TunerService::enginePlan(inputs, present));
    EXPECT_FALSE(TunerService::enginePlan(inputs, gone));
    EXPECT_FALSE(TunerService::enginePlan(inputs, deleted));
}

// A station that mixes codecs carries H.264 and AAC throughout: only the odd stream of an item
// is re-encoded, on either road, and the slot says so.
TEST_F(TunerServiceTest, MixedStationsCarryOneCodecOfEach) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    using Name = std::optional<std::string>;
    // These records are not stored. The codec plan works from the items and the schedule it is
    // given.
    const auto record = [](std::int64_t id, std::string container, Name video, Name audio) {
        MediaItemRecord item;
        item.id = id;
        item.container = std::move(container);
        item.videoCodec = std::move(video);
        item.audioCodec = std::move(audio);
        return item;
    };
    // Builds the schedule the way a station would have it and asks what the station as a whole
    // carries. The caller then checks what happens to an item of given codecs.
    const auto planFor = [&](const std::vector<MediaItemRecord>& records, bool padded) {
        std::map<std::int64_t, MediaItemRecord> items;
        std::vector<PlaylistItem> playlist;
        for (const auto& item : records) {
            items[*item.id] = item;
            playlist.push_back({*item.id, 1800});
        }
        if (padded) {
            // An item of exactly half an hour needs no padding, so the last one is made 100
            // seconds shorter to bring in a stretch of filler.
            playlist.back().duration = 1700;
        }
        const auto schedule = StationSchedule::make(at(0), playlist, OrderingMode::ordered, 0, padded);
        return TunerService::codecPlan(*schedule, items, false, true);
    };
    const StreamCodecs hevcAC3{"hevc", "ac3"};
    EXPECT_FALSE(planFor({record(1, "mp4", "hevc", "ac3"), record(2, "mov", "hevc", "ac3")}, false)
                     .transcodesVideo(hevcAC3))
        << "one codec of each passes through";
    EXPECT_TRUE(planFor({record(1, "mp4", "hevc", "ac3"), record(2, "mov", "hevc", "ac3")}, true)
                    .transcodesAudio(hevcAC3))
        << "flex plays the slate's AAC";
    EXPECT_TRUE(planFor({record(1, "mp4", "hevc", "ac3"), record(2, "mp4", "h264", "aac")}, false)
                    .transcodesVideo(hevcAC3));

    // All three have H.264 pictures and differ in sound, so the sound alone needs encoding.
    const auto mixed = planFor(
        {record(1, "mp4", "h264", "aac"), record(2, "mp4", "h264", "mp3"), record(3, "mkv", "h264", "ac3")},
        false);
    TunerService::EnginePlanInputs inputs{
        manager.dbQueue(), bookmarks, [this] { return settings; }, false, dir / "ffmpeg", true, mixed};
    const auto mp3 = addItem("Pilot", 1800, [](MediaItemRecord& i) {
        i.container = "mp4";
        i.videoCodec = "h264";
        i.audioCodec = "mp3";
    });
    const auto plan = TunerService::enginePlan(inputs, mp3);
    ASSERT_TRUE(plan);
    const auto* native = std::get_if<ResolvedItemEngine::Native>(&plan->value);
    ASSERT_TRUE(native);
    // The pictures already match the station and pass through; just the sound is forced to AAC.
    EXPECT_FALSE(native->forceTranscode);
    EXPECT_TRUE(native->forceAudioTranscode);
    EXPECT_EQ(plan->label, "Direct Play — Pilot (h264+mp3, audio to AAC)");

    // Matroska plays natively too, its odd audio encoded.
    const auto mkv = addItem("Special", 1800, [](MediaItemRecord& i) {
        i.container = "mkv";
        i.videoCodec = "h264";
        i.audioCodec = "ac3";
    });
    const auto mkvPlan = TunerService::enginePlan(inputs, mkv);
    ASSERT_TRUE(mkvPlan);
    const auto* mkvNative = std::get_if<ResolvedItemEngine::Native>(&mkvPlan->value);
    ASSERT_TRUE(mkvNative);
    EXPECT_FALSE(mkvNative->forceTranscode);
    EXPECT_TRUE(mkvNative->forceAudioTranscode);
    EXPECT_EQ(mkvPlan->label, "Direct Play — Special (h264+ac3, audio to AAC)");

    // In a transport stream the same odd sound is a matter for ffmpeg, though the native pipeline
    // is available. It copies the pictures and encodes the sound.
    const auto ac3 = addItem("Finale", 1800, [](MediaItemRecord& i) {
        i.container = "ts";
        i.videoCodec = "h264";
        i.audioCodec = "ac3";
    });
    const auto ffmpegPlan = TunerService::enginePlan(inputs, ac3);
    ASSERT_TRUE(ffmpegPlan);
    const auto* ffmpeg = std::get_if<ResolvedItemEngine::FFmpeg>(&ffmpegPlan->value);
    ASSERT_TRUE(ffmpeg);
    // Copied, but rewritten by a filter into the form in which a transport stream carries H.264.
    EXPECT_EQ(ffmpeg->args.video, (std::vector<std::string>{"-c:v", "copy", "-bsf:v", "h264_mp4toannexb"}));
    EXPECT_EQ(ffmpeg->args.audio,
              (std::vector<std::string>{"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"}));
    EXPECT_EQ(ffmpegPlan->label, "Transcode (ffmpeg) — Finale (h264+ac3)");
}

// The AVI streamer reads a file's first RIFF part only: a larger (OpenDML) file goes to ffmpeg.
TEST_F(TunerServiceTest, AnOpenDMLFileIsPlayedByFFmpeg) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    const auto riff = [](const char* form) {
        // A part of twelve bytes: the name, a size of 4 and the form, which is what the size
        // counts. The length is given for the size field because its zero bytes would otherwise
        // end the text.
        std::string part = std::string("RIFF") + std::string("\x04\0\0\0", 4) + form;
        return part;
    };
    std::ofstream(dir / "plain.avi", std::ios::binary) << riff("AVI ");
    // The second part is what marks the larger kind of file; the first parts of both files are the
    // same.
    std::ofstream(dir / "large.avi", std::ios::binary) << riff("AVI ") << riff("AVIX");
    TunerService::EnginePlanInputs inputs{
        manager.dbQueue(), bookmarks, [this] { return settings; }, false, dir / "ffmpeg", true, {}};
    // Codecs, container and settings are alike for both, so the choice depends on what is in the
    // file.
    for (const auto& [file, native] : {std::pair{"plain.avi", true}, std::pair{"large.avi", false}}) {
        const auto item = addItem("Feature", 1800, [file = std::string(file)](MediaItemRecord& i) {
            // Points at the file written above, which addItem then leaves as it is.
            i.relativePath = file;
            i.container = "avi";
            i.videoCodec = "mpeg4";
            i.audioCodec = "mp3";
        });
        const auto plan = TunerService::enginePlan(inputs, item);
        ASSERT_TRUE(plan) << file;
        EXPECT_EQ(std::holds_alternative<ResolvedItemEngine::Native>(plan->value), native) << file;
    }
}

// ffmpeg copied the pictures of an AVI of H.264: AVI keeps no presentation times, so reordered
// pictures (B-frames) reached the muxer without them, and it stopped at the first (times made up
// by ffmpeg put them out of order). ffmpeg encodes the pictures of an AVI; other H.264 it copies.
TEST_F(TunerServiceTest, FFmpegEncodesThePicturesOfAnAVIAndCopiesOtherH264) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    TunerService::EnginePlanInputs inputs{
        manager.dbQueue(), bookmarks, [this] { return settings; }, false, dir / "ffmpeg", true, {}};
    struct Case {
        std::string file;
        std::string audio;
        bool encoded;
    };
    // The native pipeline is available in these inputs, yet both combinations are given to ffmpeg.
    // What differs is how it treats the pictures and the sound.
    for (const Case& c : std::vector<Case>{{"film.avi", "mp3", true}, {"film.mkv", "truehd", false}}) {
        const auto item = addItem("Film", 1800, [&](MediaItemRecord& i) {
            i.relativePath = c.file;
            // The extension comes with its dot, so the first character is cut off to give avi or
            // mkv.
            i.container = fs::path(c.file).extension().string().substr(1);
            i.videoCodec = "h264";
            i.audioCodec = c.audio;
        });
        const auto plan = TunerService::enginePlan(inputs, item);
        ASSERT_TRUE(plan) << c.file;
        const auto* ffmpeg = std::get_if<ResolvedItemEngine::FFmpeg>(&plan->value);
        ASSERT_TRUE(ffmpeg) << c.file;
        const std::vector<std::string> copied{"-c:v", "copy", "-bsf:v", "h264_mp4toannexb"};
        EXPECT_EQ(ffmpeg->args.video, c.encoded ? TranscodeDecider::h264EncoderArgs("6000k") : copied)
            << c.file;
        // The second argument names the audio codec: MP3 is copied, and TrueHD is encoded to AAC.
        EXPECT_EQ(ffmpeg->args.audio.at(1), c.encoded ? "copy" : "aac") << c.file << ": the sound as before";
    }
}

// What is no regular file in an item's place (a FIFO, a socket, a link to a device) plays slate, as
// an unreadable item does, and is said so once a tune however often its engine asks: played, it
// would wait on a FIFO without end. A link to a file plays the file.
TEST_F(TunerServiceTest, AnItemThatIsNoRegularFilePlaysSlateAndIsReportedOnceATune) {
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    const testing::NonRegularFiles others(dir.path(), ".mp4");
    // Makes sure that each kind could be created, as the loop would otherwise pass over a missing
    // one in silence.
    ASSERT_EQ(others.entries().size(), others.kinds);
    TunerService::EnginePlanInputs inputs{
        manager.dbQueue(), bookmarks, [this] { return settings; }, false, dir / "ffmpeg", true, {}};
    const auto itemAt = [&](const std::string& file) {
        return addItem("Pilot", 1800, [&](MediaItemRecord& i) {
            i.relativePath = file;
            i.container = "mp4";
            i.videoCodec = "h264";
            i.audioCodec = "aac";
        });
    };
    for (const auto& entry : others.entries()) {
        // The path is taken already, so addItem writes no ordinary file over it.
        const auto item = itemAt(entry.path.filename().string());
        const TunerLogLines log;
        // Remembers which items have been reported. It belongs to the caller, one for each tune,
        // so the second question about the same item logs nothing.
        TunerService::ReportedItems tune;
        EXPECT_FALSE(TunerService::enginePlan(inputs, item, &tune)) << entry.kind;
        EXPECT_FALSE(TunerService::enginePlan(inputs, item, &tune)) << entry.kind;
        const std::string said =
            fmt::format("Could not read media item {}: it plays as slate ({} is not a regular file)", item,
                        entry.path.filename().string());
        EXPECT_EQ(log.times(said), 1) << entry.kind;
        // A new tune brings its own empty record, so the message is logged again and the total is
        // two.
        TunerService::ReportedItems nextTune;
        EXPECT_FALSE(TunerService::enginePlan(inputs, item, &nextTune)) << entry.kind;
        EXPECT_EQ(log.times(said), 2) << entry.kind << ": once for each tune";
    }
    std::ofstream(dir / "film.mp4") << "bytes";
    // A link counts as what it leads to, here an ordinary file.
    fs::create_symlink(dir / "film.mp4", dir / "link.mp4");
    EXPECT_TRUE(TunerService::enginePlan(inputs, itemAt("link.mp4")));
}

TEST_F(TunerServiceTest, EnginePlanWithoutAReadableItemIsNone) {
    // No codecs are known, but with ffmpeg configured the container and a readable file are enough
    // for a plan.
    const auto item = addItem("Pilot", 1800, [](MediaItemRecord& i) { i.container = "mp4"; });
    TunerService::EnginePlanInputs inputs{
        manager.dbQueue(), bookmarks, [this] { return settings; }, false, dir / "ffmpeg", true, {}};
    EXPECT_FALSE(TunerService::enginePlan(inputs, item)) << "the folder has no active root";
    // The same inputs give a plan from here on, because they share the bookmark store that now
    // knows the folder.
    bookmarks->resolve(folderID, BookmarkStore::makeBookmark(dir.path()));
    EXPECT_TRUE(TunerService::enginePlan(inputs, item));
    // Far beyond the one row in the table, so the item is missing while the read itself works.
    EXPECT_FALSE(TunerService::enginePlan(inputs, item + 100)) << "no such item";
    pool().write([](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("DROP TABLE mediaItem");
    });
    EXPECT_FALSE(TunerService::enginePlan(inputs, item)) << "the read fails";
}

} // namespace
} // namespace ondaro
