/*
 * Tests tuner sources in RemoteSourceStore from the HTTP answers to the stored rows, with
 * FakeHDHomeRun answering discovery, lineup, tuner status and guide requests on loopback. The
 * fixture rebuilds the store so that it looks to the fake; a test then alters the fake's
 * documents, publishes them and adds or refreshes a source. Results are read back from the
 * database, the cached guide file and the server's request counts. Those counts show how far a
 * refused tuner got: no discovery request means that the address alone decided. The identity is
 * read through a callback, so a test can still change it after the store is built.
 */
#include "core/common/Log.h"
#include "tests/sources/FakeHDHomeRun.h"
#include "tests/sources/RemoteSourceTesting.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeHDHomeRun;
using ::testing::HasSubstr;
using testing::lineupEntry;
using Json = nlohmann::json;

// Compared byte for byte with the cached file, so the guide has to be stored just as it was
// served.
const std::string xmltv = "<?xml version=\"1.0\"?>\n<tv><channel id=\"10ABCDEF.5.1\">"
                          "<display-name>News</display-name></channel></tv>\n";

// A tuner source refreshed against a fake tuner on 127.0.0.1; this tuner is "1234ABCD" on a port
// the test chooses. Nothing leaves loopback: the vendor's guide service is the fake tuner's server.
class RemoteSourceHDHomeRunTest : public testing::RemoteSourceFixture {
protected:
    RemoteSourceHDHomeRunTest() {
        // Built again here: the fake tuner did not exist yet when the fixture built its store.
        store = std::make_unique<RemoteSourceStore>(manager.dbQueue(), dir / "RemoteGuides",
                                                    options([this] { return identity; }, tuner.base()));
        // The plus sign is there to be escaped: it has to come out as abc%2B1 in the guide URL,
        // because a bare plus in a query is often read as a space.
        tuner.discover["DeviceAuth"] = "abc+1";
        // Changes to the discovery document reach the server through publish(), so it has to be
        // called before the add or refresh that should see them.
        tuner.publish();
        // Three entries give two channels: the plain one, the one marked DRM, which gets a group
        // of its own, and none for the entry without a URL. That is why the statuses below say 2
        // channels.
        tuner.serveLineup(Json::array({lineupEntry("5.1", "News", tuner.server.url("/auto/v5.1")),
                                       {{"GuideNumber", "7"},
                                        {"GuideName", "Films"},
                                        {"URL", tuner.server.url("/auto/v7")},
                                        {"DRM", 1}},
                                       {{"GuideNumber", "9"}, {"GuideName", "No stream"}}}));
        // Only tuner0 has a channel number, so one tuner counts as in use although two are listed.
        tuner.server.serve("/tuners.json",
                           R"([{"Resource":"tuner0","VctNumber":"5.1"},{"Resource":"tuner1"}])",
                           "application/json");
        tuner.server.serve("/api/xmltv.php", xmltv, "application/xml");
    }

    // Points discovery and the guide host at loopback and clears the cloud address. The wait
    // between tries shrinks to a millisecond, so cases that go through three tries stay quick.
    static RemoteSourceStoreOptions options(std::function<TunerIdentity()> identity, std::string guideHost) {
        RemoteSourceStoreOptions options;
        options.identity = std::move(identity);
        options.retryWaitUnit = std::chrono::milliseconds(1);
        options.hdhomerun.discoveryTargets = {"127.0.0.1"};
        options.hdhomerun.cloudURL.clear();
        options.hdhomerun.guideHost = std::move(guideHost);
        options.hdhomerun.probeTimeout = std::chrono::milliseconds(2000);
        return options;
    }

    std::optional<std::string> status(std::int64_t id) { return source(id).lastStatus; }

    // Returns the refusal's text, or "added" when nothing was thrown, so a missing refusal shows
    // as a plain mismatch of two strings. The two empty arguments are the number base and the
    // guide URL.
    std::string addFailure(const std::string& address) {
        try {
            store->addHDHomeRun(address, std::nullopt, std::nullopt);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "added";
    }

    // This id becomes the prefix of the channels' guide ids: lineup number 5.1 is stored as
    // 10ABCDEF.5.1.
    FakeHDHomeRun tuner{"10ABCDEF"};
    // A port nothing listens on unless a test says so.
    TunerIdentity identity{"1234ABCD", {"127.0.0.1:2"}};
};

TEST_F(RemoteSourceHDHomeRunTest, anAddedTunerIsStoredRefreshedAndItsGuideKept) {
    // The trailing slash must not be stored: the address below has to equal base() without it, or
    // the paths appended to it would get a double slash.
    const auto added = store->addHDHomeRun(tuner.base() + "/", std::nullopt, std::nullopt);
    ASSERT_TRUE(added.id);
    EXPECT_EQ(added.name, "Den Tuner");
    EXPECT_EQ(added.kind, "hdhr");
    EXPECT_EQ(added.m3uURL, tuner.base());
    EXPECT_EQ(added.guideURL, tuner.base() + "/api/xmltv.php?DeviceAuth=abc%2B1");
    EXPECT_EQ(added.deviceID, "10ABCDEF");
    EXPECT_EQ(added.deviceModel, "HDHR5-4K");
    EXPECT_EQ(added.firmware, "20240101");
    EXPECT_EQ(added.tunerCount, 4);
    // The returned record was taken before the first refresh and so has no status, while the row
    // read next already has one.
    EXPECT_EQ(added.lastStatus, std::nullopt);

    const auto stored = source(*added.id);
    EXPECT_EQ(stored.lastStatus, "OK — 2 channels");
    EXPECT_EQ(stored.tunersInUse, 1);
    const auto channels = rows(*added.id);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].tvgId, "10ABCDEF.5.1");
    EXPECT_EQ(channels[0].guideNumber, "5.1");
    EXPECT_EQ(channels[0].groupTitle, "HDHomeRun");
    EXPECT_EQ(channels[0].streamURL, tuner.server.url("/auto/v5.1"));
    EXPECT_EQ(channels[1].tvgId, "10ABCDEF.7");
    EXPECT_EQ(channels[1].groupTitle, "DRM");
    std::ifstream guide(store->guideCacheURL(*added.id), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(guide), {}), xmltv);
}

TEST_F(RemoteSourceHDHomeRunTest, theCallersGuideIsKeptAndNoDeviceAuthMeansNoGuide) {
    // The fake has a DeviceAuth here, so a guide URL could be built from it; the one given by the
    // caller wins.
    const auto given = store->addHDHomeRun(tuner.base(), 700, std::string("http://127.0.0.1:9/mine.xml"));
    EXPECT_EQ(given.guideURL, "http://127.0.0.1:9/mine.xml");
    EXPECT_EQ(given.numberBase, 700);

    // The fixture sets DeviceAuth on its own tuner only, so this second one offers nothing to
    // build a guide URL from.
    FakeHDHomeRun bare("20ABCDEF");
    bare.serveLineup(Json::array({lineupEntry("2", "Two", bare.server.url("/auto/v2"))}));
    const auto added = store->addHDHomeRun(bare.base(), std::nullopt, std::nullopt);
    EXPECT_EQ(added.guideURL, std::nullopt);
    EXPECT_EQ(status(*added.id), "OK — 1 channels");
}

TEST_F(RemoteSourceHDHomeRunTest, theSameTunerIsAddedOnce) {
    store->addHDHomeRun(tuner.base(), std::nullopt, std::nullopt);
    EXPECT_EQ(addFailure(tuner.base()), "that tuner is already added");

    // Another address answering with the same id, in other letters.
    FakeHDHomeRun twin("10abcdef");
    // The twin answers on a port of its own, so only the device id can match, compared without
    // regard to case.
    EXPECT_EQ(addFailure(twin.base()), "that tuner is already added");
    EXPECT_EQ(store->allSources().size(), 1u);
}

// One way in which an address turns out to be this tuner. The number of discovery requests tells
// which stage found out: 0 when the address itself matched, 1 when the tuner's answer had to be
// read first.
struct SelfCase {
    const char* label;
    // Changes the fake tuner or this tuner's identity; returns the address to add.
    std::function<std::string(FakeHDHomeRun&, TunerIdentity&)> setUp;
    int discoverRequests;
};

void PrintTo(const SelfCase& c, std::ostream* out) {
    *out << c.label;
}

class RemoteSourceHDHomeRunSelfTest : public RemoteSourceHDHomeRunTest,
                                      public ::testing::WithParamInterface<SelfCase> {};

TEST_P(RemoteSourceHDHomeRunSelfTest, thisTunerIsNeverAdded) {
    const auto address = GetParam().setUp(tuner, identity);
    EXPECT_EQ(addFailure(address), "that address is this tuner itself");
    EXPECT_TRUE(store->allSources().empty());
    EXPECT_EQ(tuner.server.requestCount("/discover.json"), GetParam().discoverRequests);
    // The refusal comes after discovery at the latest, so the lineup is not asked for.
    EXPECT_EQ(tuner.server.requestCount("/lineup.json"), 0);
}

INSTANTIATE_TEST_SUITE_P(Self, RemoteSourceHDHomeRunSelfTest,
                         ::testing::Values(SelfCase{"ourOwnHostAndPort",
                                                    [](FakeHDHomeRun& t, TunerIdentity& me) {
                                                        // The identity names a LAN address while the address
                                                        // to add says localhost. They share only the port,
                                                        // so a loopback address on one of this tuner's ports
                                                        // counts as this tuner.
                                                        me.hostPorts = {"192.168.1.20:" +
                                                                        std::to_string(t.server.port())};
                                                        return "localhost:" + std::to_string(t.server.port());
                                                    },
                                                    0},
                                           SelfCase{"ourDeviceIDInOtherLetters",
                                                    [](FakeHDHomeRun& t, TunerIdentity&) {
                                                        // The fake's port is not in the identity, so only
                                                        // the device id, in lower case, can give it away.
                                                        t.discover["DeviceID"] = "1234abcd";
                                                        t.discover["Ondaro"] = true;
                                                        t.publish();
                                                        return t.base();
                                                    },
                                                    1},
                                           SelfCase{"aLineupAddressOfOurs",
                                                    [](FakeHDHomeRun& t, TunerIdentity& me) {
                                                        // Neither the device id nor the fake's own port is
                                                        // ours here; only the lineup address in its answer
                                                        // points to this tuner.
                                                        me.hostPorts = {"127.0.0.1:5004"};
                                                        t.discover["LineupURL"] =
                                                            "http://127.0.0.1:5004/lineup.json";
                                                        t.publish();
                                                        return t.base();
                                                    },
                                                    1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RemoteSourceHDHomeRunTest, anotherInstanceCanBeAdded) {
    // The Ondaro mark alone is no reason to refuse: with another id and another port this instance
    // is added like any tuner.
    tuner.discover["Ondaro"] = true;
    tuner.publish();
    const auto added = store->addHDHomeRun(tuner.base(), std::nullopt, std::nullopt);
    EXPECT_EQ(status(*added.id), "OK — 2 channels");
}

TEST_F(RemoteSourceHDHomeRunTest, aTunerThatDoesNotAnswerIsNotStored) {
    // Two stages fail with different texts: no connection at all first, then an answer that is not
    // a discovery document. Neither may leave a row behind.
    EXPECT_EQ(addFailure("127.0.0.1:1"), "could not reach 127.0.0.1:1");
    tuner.server.serve("/discover.json", "<html>router</html>", "text/html");
    EXPECT_EQ(addFailure(tuner.base()), "that address didn't answer as an HDHomeRun");
    EXPECT_TRUE(store->allSources().empty());
}

// MARK: refresh failures

struct TunerRefreshCase {
    const char* label;
    // Changes the fake tuner or this tuner's identity; returns the source's address.
    std::function<std::string(FakeHDHomeRun&, TunerIdentity&)> setUp;
    std::function<std::string(const std::string&)> status; // from the source's address
    // 3 when the tuner cannot be reached and is tried again, 1 when a single answer settles it, 0
    // when the address is refused unasked.
    int discoverRequests;
    // Whether the model read in discovery is in the row although the refresh failed.
    bool factsStored;
};

void PrintTo(const TunerRefreshCase& c, std::ostream* out) {
    *out << c.label;
}

class RemoteSourceHDHomeRunRefreshTest : public RemoteSourceHDHomeRunTest,
                                         public ::testing::WithParamInterface<TunerRefreshCase> {};

TEST_P(RemoteSourceHDHomeRunRefreshTest, writesTheFailureAndKeepsTheChannels) {
    const auto address = GetParam().setUp(tuner, identity);
    // The row is inserted directly, past the checks made when a tuner is added, so the refresh
    // itself has to refuse a bad address.
    const auto id = addSourceRow(address, std::nullopt, "hdhr");
    // Stands for the result of an earlier good refresh, which a failed one must not remove.
    const auto kept = addChannelRow(id, "5.1", "10ABCDEF.5.1", "http://streams.test/kept");

    store->refresh(id);
    EXPECT_EQ(status(id), "Failed: " + GetParam().status(address));
    EXPECT_THAT(rows(id), ElementsAre(kept));
    EXPECT_EQ(tuner.server.requestCount("/discover.json"), GetParam().discoverRequests);
    EXPECT_EQ(source(id).deviceModel.has_value(), GetParam().factsStored);
}

// Makes a status function from a constant, for failures whose text does not name the source's
// address.
const auto fixed = [](const char* text) { return [text](const std::string&) { return std::string(text); }; };

// A 404 on discovery counts as unreachable and is tried three times, while a page that arrives in
// its place is final at once. Only the empty lineup leaves the device facts stored: there both
// documents could be read and just the channels were missing.
INSTANTIATE_TEST_SUITE_P(
    Failures, RemoteSourceHDHomeRunRefreshTest,
    ::testing::Values(
        TunerRefreshCase{"switchedOff",
                         [](FakeHDHomeRun& t, TunerIdentity&) {
                             t.server.serve("/discover.json", "gone", "text/plain", 404);
                             return t.base();
                         },
                         [](const std::string& address) { return "could not reach " + address; }, 3, false},
        TunerRefreshCase{"notATuner",
                         [](FakeHDHomeRun& t, TunerIdentity&) {
                             t.server.serve("/discover.json", "<html>router</html>", "text/html");
                             return t.base();
                         },
                         fixed("that address didn't answer as an HDHomeRun"), 1, false},
        TunerRefreshCase{"anEmptyLineup",
                         [](FakeHDHomeRun& t, TunerIdentity&) {
                             t.serveLineup(Json::array());
                             return t.base();
                         },
                         fixed("no channels"), 1, true},
        TunerRefreshCase{
            "aLineupThatIsAPage",
            [](FakeHDHomeRun& t, TunerIdentity&) {
                t.server.serve("/lineup.json", "<html>busy</html>", "text/html");
                return t.base();
            },
            [](const std::string& address) { return "could not reach " + address + "/lineup.json"; }, 1,
            false},
        TunerRefreshCase{"ourOwnDeviceID",
                         [](FakeHDHomeRun& t, TunerIdentity&) {
                             t.discover["DeviceID"] = "1234ABCD";
                             t.publish();
                             return t.base();
                         },
                         fixed("that address is this tuner itself"), 1, false},
        TunerRefreshCase{"ourOwnAddress",
                         [](FakeHDHomeRun& t, TunerIdentity& me) {
                             me.hostPorts = {"127.0.0.1:" + std::to_string(t.server.port())};
                             return t.base();
                         },
                         fixed("that address is this tuner itself"), 0, false},
        TunerRefreshCase{"aLineupLeadingBackHere",
                         [](FakeHDHomeRun& t, TunerIdentity& me) {
                             me.hostPorts = {"127.0.0.1:5004"};
                             // Discovery shows a stranger here; only the stream address of its one
                             // channel leads to this tuner's port 5004.
                             t.serveLineup(
                                 Json::array({lineupEntry("3", "Ours", "http://127.0.0.1:5004/auto/v3")}));
                             return t.base();
                         },
                         fixed("that tuner's channels lead back to this tuner"), 1, false},
        TunerRefreshCase{"aLineupOverTheEntryCap",
                         [](FakeHDHomeRun& t, TunerIdentity&) {
                             std::string lineup = "[";
                             // The loop includes 100,000 itself, so it writes 100,001 entries, one
                             // more than the cap.
                             for (int i = 0; i <= 100'000; ++i) {
                                 lineup += R"({"GuideNumber":"1","GuideName":"A","URL":"http://t/1"},)";
                             }
                             // The last character is the comma after the final entry; overwriting
                             // it with the bracket closes the array and keeps the JSON valid, so
                             // the cap is the only thing wrong with it.
                             lineup.back() = ']';
                             t.server.serve("/lineup.json", lineup, "application/json");
                             return t.base();
                         },
                         fixed("the lineup has more than 100000 entries"), 1, false},
        TunerRefreshCase{"noAddress", [](FakeHDHomeRun&, TunerIdentity&) { return std::string(); },
                         fixed("the tuner address is not an http or https URL"), 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RemoteSourceHDHomeRunTest, anUnreachableTunerIsProbedThreeTimesWithNumberedRetries) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    const auto log = logger(logCategory::sources);
    const auto level = log->level();
    // The logger is not this test's own, so the sink and the level set here have to be taken back
    // below. pop_back() removes the right sink because this one was added last.
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::info);
    tuner.server.serve("/discover.json", "gone", "text/plain", 404);
    EXPECT_THROW(store->probeWithRetry(tuner.base(), 3), HDHomeRunSource::DiscoveryError);
    log->sinks().pop_back();
    log->set_level(level);

    std::vector<std::string> retries;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("HDHomeRun discover retry") != std::string::npos) {
            // Cuts off whatever the formatter puts before the message, so only the message is
            // compared.
            retries.push_back(line.substr(line.find("HDHomeRun discover retry")));
        }
    }
    // The first try is not a retry, so three tries log two lines, numbered 2 and 3.
    EXPECT_THAT(retries, ElementsAre(HasSubstr("retry 2 for " + tuner.base()),
                                     HasSubstr("retry 3 for " + tuner.base())));
    EXPECT_EQ(tuner.server.requestCount("/discover.json"), 3);
}

TEST_F(RemoteSourceHDHomeRunTest, aRefreshRecordsTheTunersChangedFacts) {
    const auto added = store->addHDHomeRun(tuner.base(), std::nullopt, std::nullopt);
    tuner.discover["FirmwareVersion"] = "20250101";
    tuner.discover.erase("ModelNumber");
    tuner.publish();
    // With /tuners.json gone, the count has to come from /status.json, whose empty list means that
    // no tuner is in use.
    tuner.server.serve("/tuners.json", "<html></html>", "text/html", 404);
    tuner.server.serve("/status.json", "[]", "application/json");
    store->refresh(*added.id);
    const auto stored = source(*added.id);
    EXPECT_EQ(stored.firmware, "20250101");
    // A model number missing from the new answer is stored as "unknown"; the earlier HDHR5-4K does
    // not stay.
    EXPECT_EQ(stored.deviceModel, "unknown");
    EXPECT_EQ(stored.tunersInUse, 0);

    // No tuner status at all is no count, not zero.
    tuner.server.serve("/status.json", "<html></html>", "text/html", 404);
    store->refresh(*added.id);
    EXPECT_EQ(source(*added.id).tunersInUse, std::nullopt);
    // The tuner status is optional: a refresh without it still succeeds with both channels.
    EXPECT_EQ(source(*added.id).lastStatus, "OK — 2 channels");
}

} // namespace
} // namespace ondaro
