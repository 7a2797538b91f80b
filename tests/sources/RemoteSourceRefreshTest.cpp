/*
 * Tests how RemoteSourceStore refreshes playlists and guides, with a fixture HTTP server as the
 * far end and a real database and guide folder as the near one. A test inserts a source row,
 * scripts the server's paths, calls refresh() or refreshGuide(), and then checks the status text,
 * the channel rows, the cached guide and the number of requests. One rule runs through the failure
 * cases: channels and guides already stored stay as they were. Later parts cover background guide
 * downloads, which need waitUntilIdle() before their results are checked, large downloads against
 * the size cap and the disk reserve, and what may appear in logs.
 */
#include "core/common/DiskReserve.h"
#include "core/common/Log.h"
#include "tests/sources/RemoteSourceTesting.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/SmallDisk.h"

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string xmltv = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
                          "<channel id=\"news\"><display-name>News</display-name>"
                          "<icon src=\"http://logos.test/news.png\"/></channel>\n</tv>\n";
// Stands for a sign-in page that arrives with a success code where a playlist or a guide was
// expected.
const std::string htmlPage = "<!DOCTYPE html><html><body>Sign in</body></html>";

// Retries wait a millisecond and a silent server is given up after 300 ms, so a path that stalls
// on three tries fails in about a second.
RemoteSourceStoreOptions fastOptions(std::function<TunerIdentity()> identity = {}) {
    RemoteSourceStoreOptions options;
    options.retryWaitUnit = std::chrono::milliseconds(1);
    options.idleTimeout = std::chrono::milliseconds(300);
    options.identity = std::move(identity);
    return options;
}

class RemoteSourceRefreshTest : public testing::RemoteSourceFixture {
protected:
    RemoteSourceRefreshTest()
        : RemoteSourceFixture(fastOptions([this] {
            // The lambda reads ownPort at each call, so a test can change it after the store is
            // built. It is handed over while the base is still being constructed, before ownPort
            // has its value, so it must not be called until construction is over.
            return TunerIdentity{"1234ABCD", {"127.0.0.1:" + std::to_string(ownPort)}};
        })) {}

    std::optional<std::string> status(std::int64_t id) { return source(id).lastStatus; }

    // Puts a status in place as if an earlier refresh had left it there.
    void writeStatus(std::int64_t id, const std::string& text) {
        pool().write([&](Connection& db) { RemoteSourceStore::setStatus(db, id, text); });
    }

    void writeGuide(std::int64_t id, const std::string& text) {
        // The stream is a temporary, so the file is written out and closed when the statement ends
        // and the store can read it at once.
        std::ofstream(store->guideCacheURL(id), std::ios::binary) << text;
    }

    std::string readGuide(std::int64_t id) {
        // A file that is missing reads as an empty string, so a comparison with a guide's text
        // also proves that the file is there.
        std::ifstream in(store->guideCacheURL(id), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::FixtureHTTPServer server;
    // Stands for this tuner: a port nothing listens on unless a test says so.
    std::uint16_t ownPort = 1;
};

TEST_F(RemoteSourceRefreshTest, aCRLFPlaylistIsMergedAndItsGuideStoredWithItsLogos) {
    // Each line ends in CRLF; the name Films, at the end of its line, must come out below without
    // the carriage return.
    server.serve("/list.m3u",
                 "#EXTM3U\r\n#EXTINF:-1 tvg-id=\"news\" tvg-chno=\"7\",News\r\nhttp://streams.test/news\r\n"
                 "#EXTINF:-1,Films\r\nhttp://streams.test/films\r\n",
                 "audio/x-mpegurl");
    server.serve("/guide.xml", xmltv, "application/xml");
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/guide.xml"));

    store->refresh(id);
    EXPECT_EQ(status(id), "OK — 2 channels");
    EXPECT_TRUE(source(id).lastRefreshAt.has_value());
    const auto channels = rows(id);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].guideNumber, "7");
    // The playlist gives News no logo. This one comes from the guide's icon, found through the id
    // "news" that both share.
    EXPECT_EQ(channels[0].logoURL, "http://logos.test/news.png");
    EXPECT_EQ(channels[1].name, "Films");
    EXPECT_EQ(readGuide(id), xmltv);
}

TEST_F(RemoteSourceRefreshTest, oneChannelSaysChannels) {
    server.serve("/one.m3u", "#EXTINF:-1,One\nhttp://streams.test/1\n");
    const auto id = addSourceRow(server.url("/one.m3u"));
    store->refresh(id);
    // The text has no singular form.
    EXPECT_EQ(status(id), "OK — 1 channels");
}

TEST_F(RemoteSourceRefreshTest, theStatusCountsChannelsThatShareATvgIDOnce) {
    std::string playlist = "#EXTM3U\n";
    for (int i = 0; i < 20; ++i) {
        playlist += "#EXTINF:-1 tvg-id=\"same\",Copy " + std::to_string(i) + "\nhttp://streams.test/" +
                    std::to_string(i) + "\n";
    }
    server.serve("/copies.m3u", playlist + "#EXTINF:-1,Alone\nhttp://streams.test/alone\n");
    const auto id = addSourceRow(server.url("/copies.m3u"));
    store->refresh(id);
    // Twenty entries share one id and a single entry has none: 21 channels were read and 2 are
    // left after merging.
    EXPECT_EQ(status(id), "OK — 21 channels (2 after merging duplicates)");
}

TEST_F(RemoteSourceRefreshTest, aPlaylistThatRedirectsToThisTunerIsRefused) {
    testing::FixtureHTTPServer thisTuner;
    // From here on the second server's port counts as this tuner's own. The playlist address
    // itself belongs to a stranger, so only the redirect can give the loop away.
    ownPort = thisTuner.port();
    thisTuner.serve("/playlist.m3u", "#EXTINF:-1,Ours\nhttp://streams.test/ours\n");
    server.redirect("/list.m3u", thisTuner.url("/playlist.m3u"));
    const auto id = addSourceRow(server.url("/list.m3u"));
    store->refresh(id);
    EXPECT_EQ(status(id), "Failed: the address leads back to this tuner");
    // The target is checked before the redirect is followed, so this tuner sees no request at all.
    EXPECT_EQ(thisTuner.requestCount("/playlist.m3u"), 0);
}

TEST_F(RemoteSourceRefreshTest, everyRequestNamesThisTunerAsAHop) {
    std::string head;
    std::mutex headLock;
    server.handle("/list.m3u", [&](testing::FixtureHTTPServer::Exchange& exchange) {
        {
            std::lock_guard guard(headLock);
            head = exchange.head();
        }
        const std::string body = "#EXTINF:-1,A\nhttp://streams.test/a\n";
        exchange.sendHead(200, "audio/x-mpegurl", static_cast<long long>(body.size()));
        exchange.send(body);
    });
    const auto id = addSourceRow(server.url("/list.m3u"));
    store->refresh(id);
    std::lock_guard guard(headLock);
    // The value is the device id from the identity callback. The line breaks on both sides make
    // the match cover the whole header line.
    EXPECT_NE(head.find("\r\nX-Ondaro-Hops: 1234ABCD\r\n"), std::string::npos) << head;
}

// One playlist answer that must fail, with the exact status it leaves. An empty countedPath skips
// the request count, for addresses that do not lead to the server.
struct FailureCase {
    const char* label;
    std::function<std::string(testing::FixtureHTTPServer&)> setUp; // returns the playlist URL
    std::string status;
    std::string countedPath;
    int requests;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.label;
}

class RemoteSourceRefreshFailureTest : public RemoteSourceRefreshTest,
                                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RemoteSourceRefreshFailureTest, writesTheFailureAndKeepsTheChannels) {
    const auto id = addSourceRow(GetParam().setUp(server));
    // A channel and a guide from before are put in place, so that the test can show that the
    // failure touches neither.
    const auto kept = addChannelRow(id, "5", "k", "http://streams.test/kept");
    writeGuide(id, xmltv);

    store->refresh(id);
    EXPECT_EQ(status(id), GetParam().status);
    EXPECT_THAT(rows(id), ElementsAre(kept));
    EXPECT_EQ(readGuide(id), xmltv);
    if (!GetParam().countedPath.empty()) {
        EXPECT_EQ(server.requestCount(GetParam().countedPath), GetParam().requests);
    }
}

// Only the stall is tried three times; a 404, a page, a forbidden redirect or too large an answer
// is settled by the first request. Addresses that are not http or https fail before any request.
INSTANTIATE_TEST_SUITE_P(
    Failures, RemoteSourceRefreshFailureTest,
    ::testing::Values(FailureCase{"notFound", [](auto& s) { return s.url("/missing.m3u"); },
                                  "Failed: HTTP 404", "/missing.m3u", 1},
                      FailureCase{"stalledThreeTimes",
                                  [](auto& s) {
                                      s.stall("/stall.m3u");
                                      return s.url("/stall.m3u");
                                  },
                                  "Failed: The request timed out.", "/stall.m3u", 3},
                      FailureCase{"htmlPage",
                                  [](auto& s) {
                                      s.serve("/page", htmlPage, "text/html");
                                      return s.url("/page");
                                  },
                                  "Failed: no channels", "/page", 1},
                      FailureCase{"redirectToFile",
                                  [](auto& s) {
                                      s.redirect("/moved.m3u", "file:///etc/passwd");
                                      return s.url("/moved.m3u");
                                  },
                                  "Failed: only http and https addresses can be loaded", "/moved.m3u", 1},
                      FailureCase{"onlyUnloadableStreams",
                                  [](auto& s) {
                                      // All three entries can be parsed, but none has an http or
                                      // https stream, so the result is the same as for a page
                                      // without channels.
                                      s.serve("/local.m3u",
                                              "#EXTINF:-1,A\nfile:///dev/zero\n#EXTINF:-1,B\nrtmp://h/live\n"
                                              "#EXTINF:-1,C\n/media/c.ts\n");
                                      return s.url("/local.m3u");
                                  },
                                  "Failed: no channels", "/local.m3u", 1},
                      FailureCase{"tooLarge",
                                  [](auto& s) {
                                      // Read to its end this would be a playlist without channels;
                                      // the status shows that the size limit stopped it first.
                                      s.serve("/huge.m3u", "#EXTM3U\n" + std::string(40 * 1024 * 1024, '#'));
                                      return s.url("/huge.m3u");
                                  },
                                  "Failed: the answer is too large", "/huge.m3u", 1},
                      FailureCase{"notAURL", [](auto&) { return std::string("not a url"); },
                                  "Failed: the playlist address is not an http or https URL", "", 0},
                      FailureCase{"fileURL", [](auto&) { return std::string("file:///etc/passwd"); },
                                  "Failed: the playlist address is not an http or https URL", "", 0},
                      FailureCase{"emptyURL", [](auto&) { return std::string(); },
                                  "Failed: the playlist address is not an http or https URL", "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RemoteSourceRefreshTest, aTunerSourceTakesTheTunerPath) {
    server.serve("/list.m3u", "#EXTINF:-1,A\nhttp://streams.test/a\n");
    // The kind decides the path, not the address: as "hdhr" the address is a tuner's base, so
    // /discover.json is appended and asked for three times, and the playlist served there is not
    // touched.
    const auto id = addSourceRow(server.url("/list.m3u"), std::nullopt, "hdhr");
    store->refresh(id);
    EXPECT_EQ(status(id), "Failed: could not reach " + server.url("/list.m3u"));
    EXPECT_EQ(server.requestCount("/list.m3u"), 0);
    EXPECT_EQ(server.requestCount("/list.m3u/discover.json"), 3);
}

TEST_F(RemoteSourceRefreshTest, aMissingSourceWritesNothing) {
    // 404 is a row id here, not an HTTP status; the table is empty.
    EXPECT_NO_THROW(store->refresh(404));
    EXPECT_THAT(store->allSources(), IsEmpty());
}

TEST_F(RemoteSourceRefreshTest, thisTunersOwnAddressesAreRefused) {
    // Makes the server itself this tuner, so both the playlist and the guide address are its own.
    ownPort = server.port();
    server.serve("/lineup.m3u", "#EXTINF:-1,Mine\nhttp://127.0.0.1:1/auto/v1\n");
    server.serve("/guide.xml", xmltv);
    const auto id =
        addSourceRow(server.url("/lineup.m3u"), std::nullopt, "m3u", true, server.url("/guide.xml"));
    store->refresh(id);
    EXPECT_EQ(status(id), "Failed: the playlist address is this tuner itself");
    // A refused playlist may end the refresh before the guide's turn, so the guide is also asked
    // for by itself.
    store->refreshGuide(id);
    EXPECT_EQ(server.requestCount("/lineup.m3u"), 0);
    EXPECT_EQ(server.requestCount("/guide.xml"), 0);
    EXPECT_FALSE(fs::exists(store->guideCacheURL(id)));
}

TEST_F(RemoteSourceRefreshTest, streamsItCannotLoadOrThatLeadBackHereAreDropped) {
    ownPort = 5004;
    server.serve("/mixed.m3u",
                 "#EXTINF:-1 tvg-logo=\"file:///etc/logo.png\",Good\nhttp://streams.test/good\n"
                 "#EXTINF:-1,Local\nfile:///media/a.ts\n"
                 "#EXTINF:-1,Loop\nhttp://127.0.0.1:5004/auto/v7\n"
                 "#EXTINF:-1,Bare\n/media/b.ts\n"
                 "#EXTINF:-1 tvg-logo=\"https://logos.test/s.png\",Secure\nhttps://streams.test/s\n");
    const auto id = addSourceRow(server.url("/mixed.m3u"));
    store->refresh(id);
    // Of five entries, the file path, the loop and the bare path are dropped.
    EXPECT_EQ(status(id), "OK — 2 channels");
    const auto channels = rows(id);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].streamURL, "http://streams.test/good");
    // A logo that cannot be loaded costs the entry its logo, not its place in the list.
    EXPECT_EQ(channels[0].logoURL, std::nullopt);
    EXPECT_EQ(channels[1].logoURL, "https://logos.test/s.png");
}

// One guide answer and the source's status before and after it. The two differ only when the
// answer changes what the status should say.
struct GuideCase {
    const char* label;
    std::function<void(testing::FixtureHTTPServer&)> setUp;
    std::string statusBefore;
    std::string statusAfter;
};

void PrintTo(const GuideCase& c, std::ostream* out) {
    *out << c.label;
}

class RemoteSourceGuideTest : public RemoteSourceRefreshTest,
                              public ::testing::WithParamInterface<GuideCase> {};

TEST_P(RemoteSourceGuideTest, aGuideThatIsNotXMLTVLeavesTheOldFile) {
    GetParam().setUp(server);
    const auto id = addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/guide"));
    writeGuide(id, xmltv);
    // Only the guide is downloaded here, so the channel part of the status has to be put in place
    // by hand; the playlist address is not served.
    writeStatus(id, GetParam().statusBefore);
    store->refreshGuide(id);
    EXPECT_EQ(status(id), GetParam().statusAfter);
    EXPECT_EQ(readGuide(id), xmltv);
}

// Only an answer that arrives with content and is not XMLTV adds a note, and only to a status that
// says OK. A server error or an empty body leaves the status alone, and a failure already recorded
// stays. In longCommentFirst the comment is 2107 bytes long, so the tv element lies beyond the
// 2048 bytes that are looked at.
INSTANTIATE_TEST_SUITE_P(
    Guides, RemoteSourceGuideTest,
    ::testing::Values(
        GuideCase{"htmlWithSuccess", [](auto& s) { s.serve("/guide", htmlPage, "text/html"); },
                  "OK — 3 channels", "Channels OK — guide URL did not return XMLTV"},
        GuideCase{"htmlAfterAFailedRefresh", [](auto& s) { s.serve("/guide", htmlPage, "text/html"); },
                  "Failed: HTTP 404", "Failed: HTTP 404"},
        GuideCase{"serverError", [](auto& s) { s.serve("/guide", xmltv, "text/xml", 500); },
                  "OK — 3 channels", "OK — 3 channels"},
        GuideCase{"emptyBody", [](auto& s) { s.serve("/guide", ""); }, "OK — 3 channels", "OK — 3 channels"},
        GuideCase{"longCommentFirst",
                  [](auto& s) { s.serve("/guide", "<!--" + std::string(2100, '-') + "-->" + xmltv); },
                  "OK — 3 channels", "Channels OK — guide URL did not return XMLTV"}),
    [](const auto& info) { return std::string(info.param.label); });

// A guide whose programmes would break the published guide is stored, but the status says how
// many of them are left out and why; a later clean guide puts the channel refresh's status back.
TEST_F(RemoteSourceRefreshTest, programmesLeftOutForTheirMarkupShowInTheStatus) {
    // Hour 1 gives a programme from 01:00 to 02:00. The hour must stay at 22 or below for the stop
    // time to be a valid hour of the same day.
    const auto programme = [](int hour, const std::string& children) {
        return fmt::format("<programme start=\"20261212{:02}0000 +0000\" stop=\"20261212{:02}0000 +0000\" "
                           "channel=\"news\">{}</programme>\n",
                           hour, hour + 1, children);
    };
    // Puts the given number of b elements inside one another in the description; the 40, 300 and
    // 3000 used below are all past the limit of 32 levels.
    const auto deep = [](int levels) {
        std::string text = "<title>Deep</title><desc>";
        for (int i = 0; i < levels; ++i) {
            text += "<b>";
        }
        for (int i = 0; i < levels; ++i) {
            text += "</b>";
        }
        return text + "x</desc>";
    };
    // Entities declared in the document type and expanded a billion times over: the programme on
    // its own names entities nobody declared.
    std::string laughs = "<!DOCTYPE tv [\n<!ENTITY lol \"lol\">\n";
    // lol1 holds ten copies of lol and each later entity ten of the one before it, so lol9 stands
    // for 10 to the power of 9 copies.
    for (int i = 1; i <= 9; ++i) {
        std::string value;
        for (int copy = 0; copy < 10; ++copy) {
            value += i == 1 ? std::string("&lol;") : fmt::format("&lol{};", i - 1);
        }
        laughs += fmt::format("<!ENTITY lol{} \"{}\">\n", i, value);
    }
    laughs += "]>\n";
    const auto guide = [](const std::string& doctype, const std::string& programmes) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype + "<tv>\n" + programmes + "</tv>\n";
    };
    // Past the element size bound, by its attributes or by its title.
    std::string attributes = "<programme";
    // Each attribute takes at least six characters, so 100,000 of them come to more than 600,000
    // bytes, far beyond 64 KB. Their names differ because a repeated attribute would make the
    // element malformed instead of too large.
    for (int i = 0; i < 100'000; ++i) {
        attributes += fmt::format(" a{}=\"\"", i);
    }
    attributes += " start=\"20261212020000 +0000\" stop=\"20261212030000 +0000\" channel=\"news\">"
                  "<title>Wide</title></programme>\n";
    // The title alone is 1 MiB, over the same limit through its text rather than its attributes.
    const std::string longTitle = programme(3, "<title>" + std::string(1 << 20, 't') + "</title>");
    const std::vector<std::string> fine{"Fine"};
    // The cases run in this order on one source, so each status has to replace the note of the
    // case before it. The last one repeats the first to show that a clean guide removes the note.
    const struct {
        const char* name;
        std::string guide;
        std::string status;
        // The titles of the programmes that go into the published guide.
        std::vector<std::string> published;
    } cases[] = {
        {"clean", guide("", programme(1, "<title>Fine</title>")), "OK — 1 channels", fine},
        {"nested 300 deep", guide("", programme(1, "<title>Fine</title>") + programme(2, deep(300))),
         "Channels OK — guide: left out 1 programme nested deeper than 32 levels", fine},
        {"a billion laughs",
         guide(laughs, programme(1, "<title>&lol9;</title>")),
         "Channels OK — guide: left out 1 malformed programme",
         {}},
        {"both",
         guide(laughs,
               programme(1, deep(3000)) + programme(2, deep(40)) + programme(3, "<title>&lol9;</title>")),
         "Channels OK — guide: left out 2 programmes nested deeper than 32 levels and 1 malformed programme",
         {}},
        {"over-long", guide("", programme(1, "<title>Fine</title>") + attributes + longTitle),
         "Channels OK — guide: left out 2 programmes larger than 64 KB", fine},
        {"one over-long", guide("", longTitle + programme(1, "<title>Fine</title>")),
         "Channels OK — guide: left out 1 programme larger than 64 KB", fine},
        {"every kind",
         guide(laughs, programme(1, deep(3000)) + programme(2, "<title>&lol9;</title>") + attributes +
                           programme(4, "<title>Fine</title>")),
         "Channels OK — guide: left out 1 programme nested deeper than 32 levels, 1 malformed programme "
         "and 1 programme larger than 64 KB",
         fine},
        {"clean again", guide("", programme(1, "<title>Fine</title>")), "OK — 1 channels", fine},
    };
    server.serve("/list.m3u", "#EXTINF:-1 tvg-id=\"news\",News\nhttp://streams.test/news\n");
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/guide.xml"));
    // The table runs twice. In the second pass no playlist is read, so the "OK — 1 channels" that
    // returns after a clean guide has to be the channel status remembered from the first pass.
    for (const bool withChannels : {true, false}) {
        for (const auto& c : cases) {
            server.serve("/guide.xml", c.guide, "application/xml");
            // A refresh of the channels and their guide, or a guide download of its own (as a stale
            // guide starts), which follows whatever the last one said.
            if (withChannels) {
                store->refresh(id);
            } else {
                store->refreshGuide(id);
            }
            EXPECT_EQ(status(id), c.status) << c.name << (withChannels ? " with channels" : "");
            EXPECT_EQ(readGuide(id), c.guide) << c.name << ": the guide is stored all the same";
            std::vector<std::string> published;
            // Without a parsed guide the list stays empty, which fails the cases that expect a
            // title.
            if (const auto parsed = store->parsedGuide(id)) {
                for (const auto& entry : parsed->entries) {
                    // The parsed entries can include programmes that are left out of the published
                    // guide, so they are filtered here before the titles are compared.
                    if (entry.usableMarkup()) {
                        published.push_back(RemoteGuideSplicer::title(*parsed, entry));
                    }
                }
            }
            EXPECT_EQ(published, c.published) << c.name << (withChannels ? " with channels" : "");
        }
    }
}

TEST(RemoteSourceXMLTVTest, looksForATvElementInTheFirst2048Bytes) {
    const auto test = [](const std::string& text) {
        // Views the characters as bytes without copying them; the string has to outlive the call.
        return RemoteSourceStore::looksLikeXMLTV(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_TRUE(test("<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>"));
    EXPECT_TRUE(test("<TV>"));
    // With 2045 spaces the three characters of the tag are bytes 2046 to 2048 and just fit. One
    // more space pushes its last letter to byte 2049, and the tag is no longer found.
    EXPECT_TRUE(test(std::string(2045, ' ') + "<tv"));
    EXPECT_FALSE(test(std::string(2046, ' ') + "<tv"));
    EXPECT_FALSE(test("<html><body>tv</body></html>"));
    EXPECT_FALSE(test(""));
}

TEST_F(RemoteSourceRefreshTest, addSourceAnswersBeforeTheStatusButStoresIt) {
    server.serve("/list.m3u", "#EXTINF:-1,A\nhttp://streams.test/a\n");
    const auto added = store->addSource("Mine", server.url("/list.m3u"), std::nullopt, 2000);
    ASSERT_TRUE(added.id.has_value());
    // The returned record dates from before the refresh, yet the refresh is over when the call
    // returns, since the stored row has its status right away.
    EXPECT_EQ(added.lastStatus, std::nullopt);
    EXPECT_EQ(added.numberBase, 2000);
    EXPECT_EQ(status(*added.id), "OK — 1 channels");
    // Numbering starts at the base itself, so the first channel gets 2000.
    EXPECT_THAT(numbers(*added.id), ElementsAre("2000"));
}

TEST_F(RemoteSourceRefreshTest, updateSourceWritesThenRefreshes) {
    server.serve("/new.m3u", "#EXTINF:-1,A\nhttp://streams.test/a\n");
    // Nothing is served at the old address, so the success below can only come from the new one.
    const auto id = addSourceRow(server.url("/old.m3u"));
    auto edited = source(id);
    edited.m3uURL = server.url("/new.m3u");
    store->updateSource(edited);
    EXPECT_EQ(source(id).m3uURL, server.url("/new.m3u"));
    EXPECT_EQ(status(id), "OK — 1 channels");
}

TEST_F(RemoteSourceRefreshTest, cancellingARefreshStopsItsRetries) {
    RemoteSourceStoreOptions options = fastOptions();
    // With an hour as the unit, a cancel that failed to wake the wait would leave join() hanging.
    options.retryWaitUnit = std::chrono::hours(1);
    store = std::make_unique<RemoteSourceStore>(manager.dbQueue(), dir / "RemoteGuides", options);
    server.stall("/stall.m3u");
    const auto id = addSourceRow(server.url("/stall.m3u"));
    writeStatus(id, "OK — 9 channels");

    // The round with cancelAll() has to come second, because the store starts nothing after it.
    for (const bool shutdown : {false, true}) {
        const auto cancellation = std::make_shared<URLCancellation>();
        std::thread refresh([&] { store->refresh(id, cancellation); });
        // The first try times out, then the refresh sits in its hour-long wait.
        while (server.requestCount("/stall.m3u") < (shutdown ? 2 : 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Longer than the 300 ms idle limit, so the try has failed by then and the refresh is
        // waiting for its retry.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (shutdown) {
            store->cancelAll();
        } else {
            cancellation->cancel();
        }
        refresh.join();
        EXPECT_EQ(server.requestCount("/stall.m3u"), shutdown ? 2 : 1);
        // A cancelled refresh is not a failure: it leaves the status it found.
        EXPECT_EQ(status(id), "OK — 9 channels");
    }
    // After shutdown nothing starts.
    store->refresh(id);
    EXPECT_EQ(server.requestCount("/stall.m3u"), 2);
}

// MARK: background guide downloads

class RemoteSourceGuideRefreshTest : public RemoteSourceRefreshTest {
protected:
    void setModified(std::int64_t id, std::chrono::seconds ago) {
        // A negative age puts the time in the future. The file has to exist already, because
        // last_write_time() throws otherwise.
        fs::last_write_time(store->guideCacheURL(id), fs::file_time_type::clock::now() - ago);
    }
};

TEST_F(RemoteSourceGuideRefreshTest, aFreshFileIsNotDownloadedAgain) {
    server.serve("/guide.xml", xmltv);
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/guide.xml"));
    writeGuide(id, xmltv);

    // The second number is the total of requests so far, not those of the step: the first two ages
    // start no download and each of the last two adds one.
    const std::pair<std::chrono::seconds, int> cases[] = {
        {std::chrono::seconds(-3600), 0}, // modified in the future
        {std::chrono::seconds(99), 0},
        {std::chrono::seconds(100), 1}, // exactly the maximum age is stale
        {std::chrono::seconds(5000), 2},
    };
    for (const auto& [ago, requests] : cases) {
        // Set again in each round, because a download in the round before leaves a newly written
        // file.
        setModified(id, ago);
        store->refreshGuideIfStale(id, 100);
        // The download runs in the background, so the count is not final until the store is idle.
        store->waitUntilIdle();
        EXPECT_EQ(server.requestCount("/guide.xml"), requests) << ago.count();
    }
}

TEST_F(RemoteSourceGuideRefreshTest, manyAsksWhileStaleMakeOneDownload) {
    std::latch release(1);
    server.handle("/guide.xml", [&](testing::FixtureHTTPServer::Exchange& exchange) {
        // Holds the answer back until all 160 asks, 20 from each of 8 threads, have been made.
        // They meet a download still under way, not a file that is already fresh.
        release.wait();
        if (exchange.sendHead(200, "text/xml", static_cast<long long>(xmltv.size()))) {
            exchange.send(xmltv);
        }
    });
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/guide.xml"));

    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                store->refreshGuideIfStale(id, 21600);
            }
        });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    // Must come after the joins: released earlier, the download could finish while threads are
    // still asking.
    release.count_down();
    store->waitUntilIdle();
    EXPECT_EQ(server.requestCount("/guide.xml"), 1);
    EXPECT_EQ(readGuide(id), xmltv);
    EXPECT_NE(store->parsedGuide(id), nullptr);
}

TEST_F(RemoteSourceGuideRefreshTest, aFailedDownloadWaitsBeforeTheNextTry) {
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/missing.xml"));
    // No guide file ever appears, so each of the five asks finds it stale, but only the first may
    // reach the server.
    for (int i = 0; i < 5; ++i) {
        store->refreshGuideIfStale(id, 21600);
        store->waitUntilIdle();
    }
    EXPECT_EQ(server.requestCount("/missing.xml"), 1);

    // A download asked for directly is never held back.
    store->refreshGuide(id);
    EXPECT_EQ(server.requestCount("/missing.xml"), 2);
}

TEST_F(RemoteSourceGuideRefreshTest, aSourceWithoutGuideIsNotAskedOverAndOver) {
    const auto id = addSourceRow(server.url("/list.m3u"));
    store->refreshGuideIfStale(id, 21600);
    store->waitUntilIdle();
    // Without a guide address there is nothing to download, and the playlist is not fetched in its
    // place.
    EXPECT_EQ(server.requestCount("/list.m3u"), 0);
    EXPECT_FALSE(fs::exists(store->guideCacheURL(id)));
}

// MARK: guide downloads, as they arrive

class RemoteSourceGuideDownloadTest : public testing::RemoteSourceFixture {
protected:
    RemoteSourceGuideDownloadTest()
        : RemoteSourceFixture(options()) {}

    static RemoteSourceStoreOptions options() {
        RemoteSourceStoreOptions options = fastOptions();
        // Replaces the 300 ms limit, so a pause in a large transfer does not end it before the cap
        // or the disk reserve can.
        options.idleTimeout = std::chrono::seconds(10);
        options.maxGuideBytes = guideCap;
        return options;
    }
    // 16 MiB.
    static constexpr std::size_t guideCap = 16 << 20;

    static std::string fileText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // What the store keeps in a guide folder, with the size of each file.
    static std::map<std::string, std::uintmax_t> filesIn(const fs::path& folder) {
        std::map<std::string, std::uintmax_t> files;
        // The calls that report through an error code keep the listing from throwing when a folder
        // is missing, which gives an empty map, or when a file disappears while downloads are
        // still running.
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            files[it->path().filename().string()] = fs::file_size(it->path(), error);
        }
        return files;
    }

    // Log lines of the outside sources while it lives.
    struct LogLines {
        LogLines() {
            log->sinks().push_back(sink);
            log->set_level(spdlog::level::info);
        }
        ~LogLines() {
            // Removes this sink by value, so the order in which other sinks came and went does not
            // matter.
            std::erase(log->sinks(), sink);
            log->set_level(level);
        }
        std::vector<std::string> lines() const { return sink->last_formatted(); }
        std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
            std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        std::shared_ptr<spdlog::logger> log = logger(logCategory::sources);
        // Initialised after log, which it reads, and before the constructor's body changes the
        // level, so it holds the level to restore.
        spdlog::level::level_enum level = log->level();
    };

    testing::FixtureHTTPServer server;
};

// Four guides without end, downloaded at once: each is written beside its guide file as it arrives,
// never held whole, and refused at the cap with the usual line, leaving the guide it had alone.
TEST_F(RemoteSourceGuideDownloadTest, endlessGuidesAreWrittenAsTheyArriveAndRefusedAtTheCap) {
    constexpr int sources = 4;
    std::vector<std::int64_t> ids;
    // Per source: the most the folder held beside its guide while the answer was still going. The
    // server's handlers can still be sending after the downloads end, so they share it, not borrow it.
    struct Seen {
        std::mutex lock;
        std::map<std::int64_t, std::uintmax_t> onDisk;
    };
    const auto seen = std::make_shared<Seen>();
    for (int i = 0; i < sources; ++i) {
        const std::string path = "/endless-" + std::to_string(i) + ".xml";
        const auto id = addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url(path));
        ids.push_back(id);
        std::ofstream(store->guideCacheURL(id)) << xmltv;
        // The trailing dot tells the file being downloaded from the guide itself: names that start
        // with the guide's full name and a dot are counted, and the guide's own name is not.
        const std::string aside = store->guideCacheURL(id).filename().string() + ".";
        server.endlessGuide(path, [this, seen, id, aside](std::uint64_t) {
            for (const auto& [name, size] : filesIn(store->guideCacheURL(id).parent_path())) {
                if (name.starts_with(aside)) {
                    std::lock_guard guard(seen->lock);
                    // Keeps the highest size seen, since the file aside grows and is gone once the
                    // download is refused.
                    seen->onDisk[id] = std::max(seen->onDisk[id], size);
                }
            }
        });
    }
    LogLines log;
    {
        // The jthreads join at the end of this block, so all four downloads are over before the
        // log is read.
        std::vector<std::jthread> downloads;
        for (const auto id : ids) {
            downloads.emplace_back([&, id] { store->refreshGuide(id); });
        }
    }
    const auto lines = log.lines();
    // Copies the map under the lock, because a handler may still be writing to it.
    auto onDisk = [&] {
        std::lock_guard guard(seen->lock);
        return seen->onDisk;
    }();
    for (int i = 0; i < sources; ++i) {
        const auto id = ids[static_cast<std::size_t>(i)];
        SCOPED_TRACE(id);
        const std::string refusal = fmt::format("Guide of source {} ({}): the answer is too large", id,
                                                server.url("/endless-" + std::to_string(i) + ".xml"));
        // Exactly one line per source: a refusal for size must be neither repeated nor retried.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(refusal) != std::string::npos; }),
            1);
        // A source whose file was never seen reads as 0 here and fails. More than 1 MiB must have
        // been on disk while the answer was still going out.
        EXPECT_GT(onDisk[id], 1u << 20) << "the body reached the disk as it came";
        EXPECT_EQ(fileText(store->guideCacheURL(id)), xmltv) << "the guide it had is kept";
    }
    // One guide for each source and no other file in the folder.
    EXPECT_EQ(filesIn(store->guideCacheURL(ids[0]).parent_path()).size(), ids.size()) << "nothing left aside";
}

// A download stops where the disk's reserve begins, not at its last byte: the guide it had stays,
// the log and the source's status say why, and the rest of the answer is not fetched for nothing.
// The first guide stored once there is room puts the channels' status back.
TEST_F(RemoteSourceGuideDownloadTest, aDownloadStopsAtTheDisksReserveAndTheStatusSaysWhy) {
    constexpr std::uint64_t diskBytes = 80 << 20;
    const auto disk = testing::SmallDisk::make(diskBytes);
    // Mounting a small disk is not possible everywhere; the test is skipped there rather than
    // failed.
    if (!disk) {
        GTEST_SKIP() << testing::SmallDisk::cannotMount;
    }
    const std::uint64_t kept = diskReserve.keptOn(diskBytes);
    // A second store on the same database, with its guide folder on the small disk. The fixture's
    // own store is not used for the downloads here.
    RemoteSourceStore onDisk(manager.dbQueue(), disk->path(), options());
    auto large = std::make_shared<std::string>("<?xml version=\"1.0\"?>\n<tv>\n");
    // Stops about 1 KiB short of the 16 MiB cap and leaves room for the closing tag, so the size
    // cap cannot be what ends this download.
    while (large->size() < guideCap - 1024) {
        *large += "<programme start=\"20240101000000 +0000\" stop=\"20240101010000 +0000\" channel=\"news\">"
                  "<title>News</title></programme>\n";
    }
    *large += "</tv>\n";
    // Told the disk's room as the answer goes out: it never falls below the reserve. The handler
    // may still be sending when the test ends, so it holds its own copies.
    auto lowest = std::make_shared<std::atomic<std::uint64_t>>(diskBytes);
    server.handle(
        "/large.xml", [large, lowest, path = disk->path()](testing::FixtureHTTPServer::Exchange& exchange) {
            if (!exchange.sendHead(200, "application/xml", static_cast<long long>(large->size()))) {
                return;
            }
            // Sent in pieces of 64 KiB with a look at the free space after each one, so a short
            // dip below the reserve would be noticed too.
            for (std::size_t at = 0; at < large->size(); at += 64 * 1024) {
                if (!exchange.send(std::string_view(*large).substr(at, 64 * 1024))) {
                    return;
                }
                struct statvfs room {};
                if (::statvfs(path.c_str(), &room) == 0) {
                    // Blocks available to ordinary users times the block unit gives the free
                    // bytes; the smallest value seen is kept.
                    lowest->store(std::min<std::uint64_t>(lowest->load(), room.f_bavail * room.f_frsize));
                }
            }
        });
    server.serve("/small.xml", xmltv, "application/xml");
    const auto id =
        addSourceRow(server.url("/list.m3u"), std::nullopt, "m3u", true, server.url("/large.xml"));
    pool().write([&](Connection& db) { RemoteSourceStore::setStatus(db, id, "OK — 1 channels"); });
    // Written before the disk is filled, since only 2 MiB above the reserve are left afterwards.
    std::ofstream(onDisk.guideCacheURL(id)) << xmltv;
    // Room for the first megabytes of the guide beside the reserve, not for all of it.
    disk->fill(kept + (2 << 20));

    LogLines log;
    onDisk.refreshGuide(id);
    const std::string reason = "not enough disk space in " + disk->path().string() + ": ";
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr(
                                 fmt::format("Could not write the guide of source {}: {}", id, reason))));
    const auto stored = pool().read([&](Connection& db) { return fetchRecord<RemoteSourceRecord>(db, id); });
    ASSERT_TRUE(stored && stored->lastStatus);
    EXPECT_THAT(*stored->lastStatus, ::testing::StartsWith("Channels OK — guide not stored: " + reason));
    EXPECT_THAT(*stored->lastStatus, HasSubstr("are kept free for the rest of the data"));
    EXPECT_EQ(fileText(onDisk.guideCacheURL(id)), xmltv);
    // The folder is the root of the small disk, so the file that fills it is listed as well.
    EXPECT_EQ(filesIn(disk->path()).size(), 2u) << "the guide and the filler, nothing aside";
    EXPECT_GE(lowest->load(), kept) << "the download ate into the reserve";
    EXPECT_GE(disk->freeBytes(), kept);
    // The server may send more than the 2 MiB that fit, because some of it waits in socket
    // buffers. Less than half of nearly 16 MiB still shows that the transfer was broken off.
    EXPECT_LT(server.bytesSent("/large.xml"), large->size() / 2);

    // Changes the address in the row directly, because updateSource() would also start a refresh.
    pool().write([&](Connection& db) {
        db.execute("UPDATE remoteSource SET guideURL = ? WHERE id = ?", server.url("/small.xml"), id);
    });
    onDisk.refreshGuide(id);
    EXPECT_EQ(fileText(onDisk.guideCacheURL(id)), xmltv);
    const auto after = pool().read([&](Connection& db) { return fetchRecord<RemoteSourceRecord>(db, id); });
    EXPECT_EQ(after->lastStatus, "OK — 1 channels") << "the guide is stored again";
}

// MARK: secrets

TEST_F(RemoteSourceRefreshTest, credentialsAndQueryValuesNeverReachStatusesOrLogs) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    const auto log = logger(logCategory::sources);
    const auto level = log->level();
    log->sinks().push_back(sink);
    // The most detailed level, so that the finest log lines are searched as well.
    log->set_level(spdlog::level::trace);

    // One entry is dropped and one is kept, so the log can also hold what is written about a
    // dropped stream.
    server.serve("/list.m3u", "#EXTINF:-1,A\nfile:///x\n#EXTINF:-1,B\nhttp://streams.test/b\n");
    server.stall("/stall.m3u");
    const std::string secret = "hunter2secret";
    const auto port = std::to_string(server.port());
    // The secret sits in the password, in the playlist's query and in the guide's query. The guide
    // address stalls, so its failure goes through the log too.
    const auto listed =
        addSourceRow("http://user:" + secret + "@127.0.0.1:" + port + "/list.m3u?token=" + secret,
                     std::nullopt, "m3u", true, "http://127.0.0.1:" + port + "/stall.m3u?key=" + secret);
    const auto missing = addSourceRow("http://127.0.0.1:" + port + "/gone.m3u?password=" + secret);
    store->refresh(listed);
    store->refresh(missing);

    log->sinks().pop_back();
    log->set_level(level);
    const auto lines = sink->last_formatted();
    // Without any line the loop below would prove nothing.
    EXPECT_THAT(lines, Not(IsEmpty()));
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    EXPECT_EQ(status(listed), "OK — 1 channels");
    EXPECT_EQ(status(missing), "Failed: HTTP 404");
}

} // namespace
} // namespace ondaro
