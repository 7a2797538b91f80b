#include "core/sources/HDHomeRunSource.h"

#include "tests/sources/FakeHDHomeRun.h"
#include "tests/support/FixtureHTTPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;
using HDHomeRunSource::Channel;
using HDHomeRunSource::Device;
using HDHomeRunSource::DiscoveredAddress;
using HDHomeRunSource::DiscoveryError;
using ::testing::ElementsAre;
using testing::FakeHDHomeRun;
using testing::FixtureHTTPServer;
using testing::lineupEntry;
using Json = nlohmann::json;

// Nothing here leaves 127.0.0.1: no broadcast, no cloud, no guide service.
HDHomeRunSource::Options loopbackOptions(std::uint16_t udpPort = 9, std::string cloudURL = {}) {
    HDHomeRunSource::Options options;
    options.discoveryTargets = {"127.0.0.1"};
    options.discoveryPort = udpPort;
    options.discoveryWindow = 400ms;
    options.receiveTimeout = 50ms;
    options.resendAfter = 150ms;
    options.cloudURL = std::move(cloudURL);
    options.guideHost = "http://127.0.0.1:9";
    options.probeTimeout = 2s;
    options.tunersTimeout = 2s;
    options.lineupTimeout = 2s;
    return options;
}

std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string probeFailure(std::string_view address,
                         const HDHomeRunSource::Options& options = loopbackOptions()) {
    try {
        HDHomeRunSource::probeDevice(address, options);
    } catch (const DiscoveryError& error) {
        return error.what();
    }
    return "no failure";
}

// MARK: addresses

TEST(HDHomeRunSourceTest, addressesAreNormalisedIntoABase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.1.5", "http://192.168.1.5"},
        {"  192.168.1.5:5004/\t", "http://192.168.1.5:5004"},
        {"HTTPS://Tuner.local", "HTTPS://Tuner.local"},
        {"http://10.0.0.2/lineup.json/", "http://10.0.0.2"},
        {"10.0.0.2/discover.json", "http://10.0.0.2"},
        {"http://10.0.0.2/Discover.json", "http://10.0.0.2/Discover.json"},
        {"http://10.0.0.2/a/discover.json/lineup.json", "http://10.0.0.2/a/discover.json"},
        {"http://10.0.0.2//", "http://10.0.0.2/"},
        {"", "http://"},
    };
    for (const auto& [address, base] : cases) {
        EXPECT_EQ(HDHomeRunSource::normalizedBase(address), base) << "address \"" << address << "\"";
    }
}

// MARK: discover.json

struct DiscoverCase {
    const char* label;
    std::string body;
    std::optional<Device> expected;
};

void PrintTo(const DiscoverCase& c, std::ostream* out) {
    *out << c.label;
}

class HDHomeRunDiscoverJSONTest : public ::testing::TestWithParam<DiscoverCase> {};

constexpr std::string_view probedBase = "http://127.0.0.1:5004";

Device deviceWith(const std::function<void(Device&)>& change) {
    Device device;
    device.deviceID = "10ABCDEF";
    device.baseURL = std::string(probedBase);
    device.lineupURL = std::string(probedBase) + "/lineup.json";
    change(device);
    return device;
}

TEST_P(HDHomeRunDiscoverJSONTest, readsTheDeviceOrRefusesIt) {
    EXPECT_EQ(HDHomeRunSource::deviceFromDiscoverJSON(GetParam().body, probedBase), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HDHomeRunDiscoverJSONTest,
    ::testing::Values(
        DiscoverCase{"onlyTheID", R"({"DeviceID":"10ABCDEF"})", deviceWith([](Device&) {})},
        DiscoverCase{"everyField",
                     R"({"DeviceID":"10ABCDEF","FriendlyName":"Den","ModelNumber":"HDHR5-4K",
                         "FirmwareVersion":"20240101","TunerCount":4,"BaseURL":"http://127.0.0.1:80",
                         "LineupURL":"https://127.0.0.1/l.json?x=1","DeviceAuth":"abc","Ondaro":true})",
                     deviceWith([](Device& d) {
                         d.friendlyName = "Den";
                         d.modelNumber = "HDHR5-4K";
                         d.firmwareVersion = "20240101";
                         d.tunerCount = 4;
                         d.baseURL = "http://127.0.0.1:80";
                         d.lineupURL = "https://127.0.0.1/l.json?x=1";
                         d.deviceAuth = "abc";
                         d.isOndaro = true;
                     })},
        DiscoverCase{"fieldsOfOtherTypes",
                     R"({"DeviceID":"10ABCDEF","FriendlyName":7,"TunerCount":"2","LineupURL":5,
                         "BaseURL":null,"Ondaro":"true","DeviceAuth":["a"]})",
                     deviceWith([](Device&) {})},
        DiscoverCase{"aFractionalTunerCount", R"({"DeviceID":"10ABCDEF","TunerCount":2.5})",
                     deviceWith([](Device&) {})},
        DiscoverCase{"addressesOnAnotherHostMoveToTheProbedOne",
                     R"({"DeviceID":"10ABCDEF","BaseURL":"http://user:pw@10.9.8.7:80/base",
                         "LineupURL":"https://evil.test:8443/lineup.json?a=1"})",
                     deviceWith([](Device& d) {
                         d.baseURL = "http://127.0.0.1:5004/base";
                         d.lineupURL = "http://127.0.0.1:5004/lineup.json?a=1";
                     })},
        DiscoverCase{"addressesThatAreNotHTTPAreReplaced",
                     R"({"DeviceID":"10ABCDEF","BaseURL":"file:///etc/passwd","LineupURL":"/lineup.json"})",
                     deviceWith([](Device&) {})},
        DiscoverCase{"aNumericID", R"({"DeviceID":12345})", std::nullopt},
        DiscoverCase{"anEmptyID", R"({"DeviceID":""})", std::nullopt},
        DiscoverCase{"noID", R"({"FriendlyName":"Den"})", std::nullopt},
        DiscoverCase{"anArray", R"([{"DeviceID":"10ABCDEF"}])", std::nullopt},
        DiscoverCase{"html", "<!DOCTYPE html><html><body>Router</body></html>", std::nullopt},
        DiscoverCase{"truncated", R"({"DeviceID":"10ABCDEF")", std::nullopt},
        DiscoverCase{"invalidUTF8", "{\"DeviceID\":\"10AB\xC3\x28\"}", std::nullopt},
        DiscoverCase{"deeplyNested", std::string(200'000, '['), std::nullopt},
        DiscoverCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HDHomeRunSourceTest, everyPrefixOfADocumentIsRefused) {
    const std::string body = R"({"DeviceID":"10ABCDEF","TunerCount":2})";
    ASSERT_TRUE(HDHomeRunSource::deviceFromDiscoverJSON(body, probedBase));
    for (std::size_t length = 0; length < body.size(); ++length) {
        EXPECT_FALSE(HDHomeRunSource::deviceFromDiscoverJSON(body.substr(0, length), probedBase)) << length;
    }
}

// MARK: probe

TEST(HDHomeRunSourceTest, everySpellingOfAnAddressProbesItsDiscoverDocument) {
    FakeHDHomeRun tuner("10ABCDEF");
    tuner.discover = {{"DeviceID", "10ABCDEF"}};
    tuner.publish();
    const auto hostPort = "127.0.0.1:" + std::to_string(tuner.server.port());
    const std::vector<std::string> spellings = {hostPort, "  http://" + hostPort + "/ \t",
                                                "HTTP://" + hostPort + "/lineup.json/",
                                                hostPort + "/discover.json"};
    for (const auto& address : spellings) {
        const auto device = HDHomeRunSource::probeDevice(address, loopbackOptions());
        EXPECT_EQ(device.deviceID, "10ABCDEF") << address;
        EXPECT_EQ(device.lineupURL, HDHomeRunSource::normalizedBase(address) + "/lineup.json") << address;
    }
    EXPECT_EQ(tuner.server.requestCount("/discover.json"), static_cast<int>(spellings.size()));
}

TEST(HDHomeRunSourceTest, aCapitalDiscoverSuffixIsKeptAndAskedBelow) {
    FakeHDHomeRun tuner("10ABCDEF");
    const auto address = tuner.server.url("/Discover.json");
    EXPECT_EQ(probeFailure(address), "could not reach " + address);
    EXPECT_EQ(tuner.server.requestCount("/Discover.json/discover.json"), 1);
}

struct ProbeFailureCase {
    const char* label;
    std::function<std::string(FixtureHTTPServer&)> setUp; // returns the address to probe
    std::function<std::string(const std::string&)> expected;
};

void PrintTo(const ProbeFailureCase& c, std::ostream* out) {
    *out << c.label;
}

class HDHomeRunProbeFailureTest : public ::testing::TestWithParam<ProbeFailureCase> {};

TEST_P(HDHomeRunProbeFailureTest, failsWithItsText) {
    FixtureHTTPServer server;
    auto options = loopbackOptions();
    options.probeTimeout = 300ms;
    const auto address = GetParam().setUp(server);
    EXPECT_EQ(probeFailure(address, options), GetParam().expected(address));
}

const auto couldNotReach = [](const std::string& address) { return "could not reach " + address; };
const auto notATuner = [](const std::string&) {
    return std::string("that address didn't answer as an HDHomeRun");
};

INSTANTIATE_TEST_SUITE_P(
    Failures, HDHomeRunProbeFailureTest,
    ::testing::Values(
        ProbeFailureCase{"notFoundNamesTheAddressAsTyped",
                         [](auto& s) { return " 127.0.0.1:" + std::to_string(s.port()) + "/ "; },
                         couldNotReach},
        ProbeFailureCase{"nothingListens", [](auto&) { return "127.0.0.1:" + std::to_string(closedPort()); },
                         couldNotReach},
        ProbeFailureCase{"noAnswerInTime",
                         [](auto& s) {
                             s.stall("/discover.json");
                             return s.url("");
                         },
                         couldNotReach},
        ProbeFailureCase{"aServerError",
                         [](auto& s) {
                             s.serve("/discover.json", R"({"DeviceID":"10ABCDEF"})", "application/json", 500);
                             return s.url("");
                         },
                         couldNotReach},
        ProbeFailureCase{"notAURL", [](auto&) { return std::string("  "); }, couldNotReach},
        ProbeFailureCase{"notHTTP", [](auto&) { return std::string("ftp://127.0.0.1/x"); }, couldNotReach},
        ProbeFailureCase{"anHTMLPage",
                         [](auto& s) {
                             s.serve("/discover.json", "<html><body>Router</body></html>", "text/html");
                             return s.url("");
                         },
                         notATuner},
        ProbeFailureCase{"aNumericDeviceID",
                         [](auto& s) {
                             s.serve("/discover.json", R"({"DeviceID":1234})", "application/json");
                             return s.url("");
                         },
                         notATuner},
        ProbeFailureCase{"aHugeBody",
                         [](auto& s) {
                             s.serve("/discover.json",
                                     R"({"DeviceID":"10ABCDEF","Pad":")" + std::string(2 << 20, 'x') + "\"}",
                                     "application/json");
                             return s.url("");
                         },
                         notATuner},
        ProbeFailureCase{
            "aSecretInTheAddressIsHidden",
            [](auto&) { return "http://admin:hunter2@127.0.0.1:" + std::to_string(closedPort()); },
            [](const std::string& address) {
                return "could not reach http://…@" + address.substr(address.find('@') + 1);
            }}),
    [](const auto& info) { return std::string(info.param.label); });

// MARK: lineup

struct LineupCase {
    const char* label;
    std::string body;
    int status;
    std::optional<std::vector<Channel>> expected; // none: fails as unreachable
};

void PrintTo(const LineupCase& c, std::ostream* out) {
    *out << c.label;
}

class HDHomeRunLineupTest : public ::testing::TestWithParam<LineupCase> {};

TEST_P(HDHomeRunLineupTest, readsTheEntriesItCanUse) {
    FixtureHTTPServer server;
    server.serve("/lineup.json", GetParam().body, "application/json", GetParam().status);
    Device device;
    device.lineupURL = server.url("/lineup.json");
    if (GetParam().expected) {
        EXPECT_EQ(HDHomeRunSource::fetchChannels(device, loopbackOptions()), *GetParam().expected);
        return;
    }
    try {
        HDHomeRunSource::fetchChannels(device, loopbackOptions());
        ADD_FAILURE() << "the lineup was read";
    } catch (const DiscoveryError& error) {
        EXPECT_EQ(error.kind(), DiscoveryError::Kind::unreachable);
        EXPECT_EQ(std::string(error.what()), "could not reach " + device.lineupURL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lineups, HDHomeRunLineupTest,
    ::testing::Values(
        LineupCase{"entriesWithFlags",
                   R"([{"GuideNumber":"5.1","GuideName":"News","URL":"http://t/auto/v5.1","HD":1},
                       {"GuideNumber":"7","GuideName":"Films","URL":"http://t/auto/v7","HD":"1","DRM":1},
                       {"GuideNumber":"8","GuideName":"Radio","URL":"http://t/auto/v8","HD":1.0,"DRM":0,
                        "Tags":{"GuideNumber":"9","URL":[1]}}])",
                   200,
                   std::vector<Channel>{{"5.1", "News", "http://t/auto/v5.1", true, false},
                                        {"7", "Films", "http://t/auto/v7", false, true},
                                        {"8", "Radio", "http://t/auto/v8", true, false}}},
        LineupCase{
            "entriesMissingAStringAreSkipped",
            R"([{"GuideNumber":"2","GuideName":"No URL"},{"GuideNumber":3,"GuideName":"N","URL":"http://t/3"},
                       {"GuideNumber":"4","GuideName":{"x":1},"URL":"http://t/4"},
                       {"GuideNumber":"5","GuideName":"Five","URL":"http://t/5"}])",
            200, std::vector<Channel>{{"5", "Five", "http://t/5", false, false}}},
        LineupCase{"anErrorStatusWithAnArrayIsALineup",
                   R"([{"GuideNumber":"1","GuideName":"A","URL":"http://t/1"}])", 404,
                   std::vector<Channel>{{"1", "A", "http://t/1", false, false}}},
        LineupCase{"anEmptyArray", "[]", 200, std::vector<Channel>{}},
        LineupCase{"anHTMLPage", "<html><body>Not here</body></html>", 404, std::nullopt},
        LineupCase{"anObject", R"({"GuideNumber":"1","GuideName":"A","URL":"http://t/1"})", 200,
                   std::nullopt},
        LineupCase{"anEntryThatIsNotAnObject",
                   R"([{"GuideNumber":"1","GuideName":"A","URL":"http://t/1"},5])", 200, std::nullopt},
        LineupCase{"anEntryThatIsAnArray", R"([[{"GuideNumber":"1","GuideName":"A","URL":"http://t/1"}]])",
                   200, std::nullopt},
        LineupCase{"truncated", R"([{"GuideNumber":"1","GuideName":"A","URL":"http://t/1"})", 200,
                   std::nullopt},
        LineupCase{"trailingGarbage", R"([] [])", 200, std::nullopt},
        LineupCase{"tooLarge", "[" + std::string(17 << 20, ' ') + "]", 200, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A lineup cannot aim our relays at another host: its stream addresses move onto the tuner's host
// with their own scheme, port and path; those on the tuner's host stay as written.
TEST(HDHomeRunSourceTest, streamAddressesOnAnotherHostMoveOntoTheTuner) {
    FixtureHTTPServer server;
    server.serve(
        "/lineup.json",
        R"([{"GuideNumber":"5.1","GuideName":"News","URL":"http://user:pw@192.0.2.50:5004/auto/v5.1"},
                     {"GuideNumber":"7","GuideName":"Films","URL":"http://127.0.0.1:5004/auto/v7?x=1"}])",
        "application/json");
    Device device;
    device.baseURL = server.url("");
    device.lineupURL = server.url("/lineup.json");
    const auto channels = HDHomeRunSource::fetchChannels(device, loopbackOptions());
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].url, "http://127.0.0.1:5004/auto/v5.1");
    EXPECT_EQ(channels[1].url, "http://127.0.0.1:5004/auto/v7?x=1");
}

TEST(HDHomeRunSourceTest, aLineupAddressThatIsNoURLGivesNoChannelsWithoutARequest) {
    Device device;
    device.lineupURL = "not a url";
    EXPECT_TRUE(HDHomeRunSource::fetchChannels(device, loopbackOptions()).empty());
}

TEST(HDHomeRunSourceTest, aLineupThatCannotBeReachedFails) {
    Device device;
    device.lineupURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/lineup.json";
    EXPECT_THROW(HDHomeRunSource::fetchChannels(device, loopbackOptions()), DiscoveryError);
}

// MARK: tuners in use

struct TunersCase {
    const char* label;
    std::optional<std::string> tunersJSON; // none: not served (an HTML 404)
    std::optional<std::string> statusJSON;
    std::optional<std::int64_t> expected;
};

void PrintTo(const TunersCase& c, std::ostream* out) {
    *out << c.label;
}

class HDHomeRunTunersTest : public ::testing::TestWithParam<TunersCase> {};

TEST_P(HDHomeRunTunersTest, countsTheBusyTuners) {
    FixtureHTTPServer server;
    if (GetParam().tunersJSON) {
        server.serve("/tuners.json", *GetParam().tunersJSON, "application/json");
    }
    if (GetParam().statusJSON) {
        server.serve("/status.json", *GetParam().statusJSON, "application/json");
    }
    Device device;
    device.baseURL = server.url("");
    EXPECT_EQ(HDHomeRunSource::countTunersInUse(device, loopbackOptions()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tuners, HDHomeRunTunersTest,
    ::testing::Values(
        TunersCase{"busyRules",
                   R"([{"Resource":"tuner0"},{"Resource":"tuner1","TargetIP":"192.168.1.9"},
                       {"Resource":"tuner2","VctNumber":""},{"VctNumber":""},{"VctNumber":"5.1"},
                       {"TargetIP":""},{"Resource":"","VctNumber":""}])",
                   std::nullopt, 3},
        TunersCase{"fromStatusWhenTunersIsMissing", std::nullopt, R"([{"VctNumber":"7"},{}])", 1},
        TunersCase{"fromStatusWhenTunersIsNoArray", R"({"Tuners":[]})", R"([{"TargetIP":"10.0.0.1"}])", 1},
        TunersCase{"anEmptyArrayIsZero", "[]", R"([{"VctNumber":"7"}])", 0},
        TunersCase{"neitherIsNoCount", std::nullopt, std::nullopt, std::nullopt},
        TunersCase{"arraysOfOtherThingsAreNoCount", "[1,2]", R"(["a"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// MARK: guide and conversion

TEST(HDHomeRunSourceTest, theGuideAddressCarriesTheEncodedDeviceAuth) {
    Device device;
    EXPECT_EQ(HDHomeRunSource::guideURL(device, "https://guide.test"), std::nullopt);
    device.deviceAuth = "aB9+/= é";
    EXPECT_EQ(HDHomeRunSource::guideURL(device, "https://guide.test/"),
              "https://guide.test/api/xmltv.php?DeviceAuth=aB9%2B%2F%3D%20%C3%A9");
}

TEST(HDHomeRunSourceTest, lineupEntriesBecomeOutsideChannels) {
    const std::vector<Channel> lineup = {{"5.1", "News", "http://t/auto/v5.1", true, false},
                                         {"7", "Films", "http://t/auto/v7", false, true}};
    const auto channels = HDHomeRunSource::asM3UChannels(lineup, "10ABCDEF");
    ASSERT_EQ(channels.size(), 2u);
    M3UParser::Channel news;
    news.name = "News";
    news.tvgId = "10ABCDEF.5.1";
    news.channelNumber = "5.1";
    news.groupTitle = "HDHomeRun";
    news.streamURL = "http://t/auto/v5.1";
    EXPECT_EQ(channels[0], news);
    EXPECT_EQ(channels[1].groupTitle, "DRM");
    EXPECT_EQ(channels[1].logoURL, std::nullopt);
}

// MARK: UDP discovery

TEST(HDHomeRunSourceTest, theDiscoverRequestIsTwentyBytes) {
    const std::vector<std::uint8_t> expected = {0x00, 0x02, 0x00, 0x0C, 0x01, 0x04, 0x00, 0x00,
                                                0x00, 0x01, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto request = HDHomeRunSource::discoverRequest();
    ASSERT_EQ(request.size(), 20u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.begin()));
    const auto crc = HDHRPacket::crc32(std::span(request.data(), 16));
    EXPECT_EQ(request[16], crc & 0xFF);
    EXPECT_EQ(request[19], crc >> 24);
}

struct ReplyCase {
    const char* label;
    std::vector<std::uint8_t> datagram;
    std::optional<DiscoveredAddress> expected;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.label;
}

std::vector<std::uint8_t> withBadChecksum(std::vector<std::uint8_t> bytes) {
    bytes.back() ^= 0xFF;
    return bytes;
}

std::vector<std::uint8_t> ofType(std::uint16_t type, std::vector<HDHRPacket::TLV> fields) {
    HDHRPacket packet;
    packet.type = type;
    packet.tlvs = std::move(fields);
    return packet.encoded();
}

class HDHomeRunReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HDHomeRunReplyTest, readsTheReplyFromItsSender) {
    EXPECT_EQ(HDHomeRunSource::addressFromReply(GetParam().datagram, "127.0.0.1"), GetParam().expected);
}

using testing::discoverReply;
using Tag = HDHRPacket::Tag;

INSTANTIATE_TEST_SUITE_P(
    Replies, HDHomeRunReplyTest,
    ::testing::Values(
        ReplyCase{"withItsBase", discoverReply(0x10ABCDEF, "http://127.0.0.1:5004"),
                  DiscoveredAddress{"http://127.0.0.1:5004", 0x10ABCDEF}},
        ReplyCase{"withoutABase", discoverReply(0x10ABCDEF, std::nullopt),
                  DiscoveredAddress{"http://127.0.0.1", 0x10ABCDEF}},
        ReplyCase{"withAnEmptyBase", discoverReply(0x10ABCDEF, ""),
                  DiscoveredAddress{"http://127.0.0.1", 0x10ABCDEF}},
        ReplyCase{"withABaseOnAnotherHost", discoverReply(7, "https://10.1.2.3:5004/tuner"),
                  DiscoveredAddress{"https://127.0.0.1:5004/tuner", 7}},
        ReplyCase{"withABaseThatIsNotHTTP", discoverReply(7, "file:///etc/passwd"),
                  DiscoveredAddress{"http://127.0.0.1", 7}},
        ReplyCase{"withABaseThatIsNotUTF8",
                  ofType(3, {HDHRPacket::TLV::uint32(Tag::deviceID, 7), {Tag::baseURL, {0x68, 0xFF, 0x74}}}),
                  DiscoveredAddress{"http://127.0.0.1", 7}},
        ReplyCase{"aBadChecksum", withBadChecksum(discoverReply(7, "http://127.0.0.1:5004")), std::nullopt},
        ReplyCase{"aRequest", ofType(2, {HDHRPacket::TLV::uint32(Tag::deviceID, 7)}), std::nullopt},
        ReplyCase{"noDeviceID", discoverReply(std::nullopt, "http://127.0.0.1:5004"), std::nullopt},
        ReplyCase{"aShortDeviceID", ofType(3, {{Tag::deviceID, {1, 2, 3}}}), std::nullopt},
        ReplyCase{"garbage", {0xDE, 0xAD, 0xBE, 0xEF}, std::nullopt}, ReplyCase{"empty", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HDHomeRunSourceTest, everyPrefixOfAReplyIsSkipped) {
    const auto reply = discoverReply(0x10ABCDEF, "http://127.0.0.1:5004");
    for (std::size_t length = 0; length < reply.size(); ++length) {
        EXPECT_FALSE(HDHomeRunSource::addressFromReply(std::span(reply.data(), length), "127.0.0.1"))
            << length;
    }
}

TEST(HDHomeRunSourceTest, theBroadcastAsksTwiceAndKeepsTheFirstReplyOfEachTuner) {
    testing::UDPResponder responder({withBadChecksum(discoverReply(1, "http://127.0.0.1:1")),
                                     {0x00, 0x03},
                                     discoverReply(0x10ABCDEF, "http://127.0.0.1:5004"),
                                     discoverReply(0x10ABCDEF, "http://127.0.0.1:6000"),
                                     discoverReply(0x20ABCDEF, std::nullopt)});
    const auto found = HDHomeRunSource::broadcastDiscover(loopbackOptions(responder.port()));
    EXPECT_THAT(found, ElementsAre(DiscoveredAddress{"http://127.0.0.1:5004", 0x10ABCDEF},
                                   DiscoveredAddress{"http://127.0.0.1", 0x20ABCDEF}));
    const auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], HDHomeRunSource::discoverRequest());
    EXPECT_EQ(requests[1], HDHomeRunSource::discoverRequest());
}

TEST(HDHomeRunSourceTest, aCancelledBroadcastEndsEarly) {
    testing::UDPResponder responder({});
    auto options = loopbackOptions(responder.port());
    options.discoveryWindow = 30s;
    auto cancellation = std::make_shared<URLCancellation>();
    cancellation->cancel();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(HDHomeRunSource::broadcastDiscover(options, cancellation).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// MARK: discovery end to end

TEST(HDHomeRunSourceTest, discoveryListsEachTunerOnceBroadcastFirstThenTheCloud) {
    FakeHDHomeRun den("10ABCDEF");
    FakeHDHomeRun attic("20ABCDEF");
    FakeHDHomeRun cellar("30ABCDEF");
    FixtureHTTPServer cloud;
    cloud.serve("/discover", Json::array({
                                             {{"DiscoverURL", attic.server.url("/discover.json")},
                                              {"BaseURL", "http://x.test"}},
                                             {{"BaseURL", cellar.base()}},
                                             {{"DeviceID", "40ABCDEF"}},
                                             {{"DiscoverURL", "file:///discover.json"}},
                                             {{"DiscoverURL", 5}, {"BaseURL", den.base() + "/discover.json"}},
                                         })
                                 .dump());
    // Two ids answering for one tuner, and one that is no tuner at all.
    testing::UDPResponder responder({testing::discoverReply(0x10ABCDEF, den.base()),
                                     testing::discoverReply(0x11ABCDEF, den.base() + "/"),
                                     testing::discoverReply(0x12ABCDEF, cloud.url("/nothing")),
                                     testing::discoverReply(0x20ABCDEF, attic.base())});

    const auto devices = HDHomeRunSource::discover(loopbackOptions(responder.port(), cloud.url("/discover")));
    std::vector<std::string> ids;
    for (const auto& device : devices) {
        ids.push_back(device.deviceID);
    }
    EXPECT_THAT(ids, ElementsAre("10ABCDEF", "20ABCDEF", "30ABCDEF"));
    EXPECT_EQ(devices[0].friendlyName, "Den Tuner");
    EXPECT_EQ(attic.server.requestCount("/discover.json"), 2);
}

TEST(HDHomeRunSourceTest, aCloudListThatFailsKeepsTheBroadcastsTuners) {
    FakeHDHomeRun den("10ABCDEF");
    testing::UDPResponder responder({testing::discoverReply(0x10ABCDEF, den.base())});
    FixtureHTTPServer cloud;
    cloud.serve("/object", R"({"DiscoverURL":"http://127.0.0.1:1"})");
    cloud.serve("/html", "<html></html>", "text/html", 500);
    for (const auto& path : {"/object", "/html", "/missing"}) {
        const auto devices = HDHomeRunSource::discover(loopbackOptions(responder.port(), cloud.url(path)));
        ASSERT_EQ(devices.size(), 1u) << path;
        EXPECT_EQ(devices[0].deviceID, "10ABCDEF");
    }
}

TEST(HDHomeRunSourceTest, nothingAnsweringIsAnEmptyList) {
    testing::UDPResponder silent({});
    EXPECT_TRUE(HDHomeRunSource::discover(loopbackOptions(silent.port())).empty());
}

} // namespace
} // namespace ondaro
