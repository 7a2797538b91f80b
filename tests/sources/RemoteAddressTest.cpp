/*
 * Checks how a URL is reduced to a comparable host and port, and how a tuner recognises requests
 * that would lead back to itself. The tests go from the text of a URL, through the addresses a
 * tuner is known by, to the address and port a connection really reaches. The last step is the hop
 * list sent along in a header, which catches loops that pass through other tuners.
 */
#include "core/sources/RemoteAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

struct HostPortCase {
    std::string url;
    // Is std::nullopt where no HTTP host and port can be read, which covers other schemes and
    // plain paths as well as broken ones.
    std::optional<std::string> expected;
};

class RemoteAddressHostPortTest : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(RemoteAddressHostPortTest, readsWhereTheURLConnects) {
    EXPECT_EQ(RemoteAddress::hostPort(GetParam().url), GetParam().expected) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    URLs, RemoteAddressHostPortTest,
    ::testing::Values(HostPortCase{"http://127.0.0.1:5004/auto/v1", "127.0.0.1:5004"},
                      HostPortCase{"HTTP://LocalHost:5004/lineup.m3u", "localhost:5004"},
                      HostPortCase{"http://localhost.:5004/", "localhost:5004"},
                      HostPortCase{"https://example.test/x", "example.test:443"},
                      HostPortCase{"http://example.test?x=1", "example.test:80"},
                      HostPortCase{"http://user:pw@127.0.0.1:5004/", "127.0.0.1:5004"},
                      HostPortCase{"http://2130706433:5004/", "127.0.0.1:5004"},
                      HostPortCase{"http://127.1:5004/", "127.0.0.1:5004"},
                      HostPortCase{"http://0x7f.0.0.1:5004/", "127.0.0.1:5004"},
                      HostPortCase{"http://[::1]:5004/", "[::1]:5004"},
                      HostPortCase{"http://[0:0:0:0:0:0:0:1]:5004/", "[::1]:5004"},
                      HostPortCase{"http://h:5004#frag", "h:5004"}, HostPortCase{"http://h:/", "h:80"},
                      HostPortCase{"http://h:70000/", std::nullopt},
                      HostPortCase{"http://h:50x4/", std::nullopt},
                      HostPortCase{"http:///path", std::nullopt}, HostPortCase{"http://[zz]/", std::nullopt},
                      HostPortCase{"file:///etc/passwd", std::nullopt},
                      HostPortCase{"rtmp://h/live", std::nullopt}, HostPortCase{"/just/a/path", std::nullopt},
                      HostPortCase{"", std::nullopt}));

struct SelfCase {
    std::string url;
    bool isSelf;
};

class TunerIdentitySelfTest : public ::testing::TestWithParam<SelfCase> {};

TEST_P(TunerIdentitySelfTest, tellsTheTunersOwnAddresses) {
    // The entry "not a port" must neither match anything nor disturb the entries beside it.
    const TunerIdentity me{"1234ABCD",
                           {"127.0.0.1:5004", "192.168.1.20:5004", "localhost:5004", "not a port"}};
    EXPECT_EQ(me.isSelf(GetParam().url), GetParam().isSelf) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    URLs, TunerIdentitySelfTest,
    ::testing::Values(SelfCase{"http://127.0.0.1:5004/lineup.m3u", true},
                      SelfCase{"http://192.168.1.20:5004/auto/v5", true},
                      SelfCase{"http://LOCALHOST:5004/xmltv.xml", true},
                      SelfCase{"http://127.0.0.2:5004/", true}, SelfCase{"http://0.0.0.0:5004/", true},
                      SelfCase{"http://[::1]:5004/", true}, SelfCase{"http://a:b@127.1:5004/x?y=z", true},
                      SelfCase{"http://127.0.0.1:5005/lineup.m3u", false},
                      SelfCase{"http://192.168.1.21:5004/", false}, SelfCase{"http://192.168.1.20/", false},
                      SelfCase{"file:///x", false}));

// Connections are judged by the address a name resolved to, so an alias of this machine (an
// /etc/hosts entry, its host name) counts as well as its numbers.
TEST(TunerIdentityTest, aConnectionReachesThisTunerOnOurPortAtAnyAddressOfThisMachine) {
    const TunerIdentity me{"1234ABCD", {"192.0.2.20:5004", "localhost:5004"}};
    struct Case {
        std::string address;
        int port;
        bool isSelf;
    };
    // The false rows use 192.0.2.x and 203.0.113.x, ranges reserved for documentation, so a
    // machine running the test is not expected to own them.
    std::vector<Case> cases{{"127.0.0.1", 5004, true},    {"127.0.1.1", 5004, true},
                            {"::1", 5004, true},          {"::ffff:127.0.0.1", 5004, true},
                            {"0.0.0.0", 5004, true},      {"192.0.2.20", 5004, true},
                            {"127.0.0.1", 5005, false},   {"192.0.2.21", 5004, false},
                            {"203.0.113.9", 5004, false}, {"not an address", 5004, false}};
    // These addresses differ from machine to machine and are not in the identity's list, so they
    // must match through the machine itself, and only on port 5004.
    for (const std::string& mine : RemoteAddress::machineAddresses()) {
        cases.push_back({mine, 5004, true});
        cases.push_back({mine, 5005, false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(me.isSelfConnection(c.address, c.port), c.isSelf) << c.address << " port " << c.port;
    }
    // With no addresses there is no port of our own to compare, so even loopback is not self.
    EXPECT_FALSE(TunerIdentity{}.isSelfConnection("127.0.0.1", 5004));
}

TEST(RelayHopsTest, readsNamesAndRefusesLoopsAndLongChains) {
    struct Case {
        std::string header;
        std::vector<std::string> hops;
        bool refused;
    };
    // Names are trimmed and upper-cased, empty ones are skipped, and one with unfit characters
    // becomes "?". A list is refused if it holds our own name or four hops: "1, 2, 3" passes, "1,
    // 2, 3, 4" does not. Parsing stops at four names, which is already enough to refuse a longer
    // chain.
    for (const Case& c : std::vector<Case>{
             {"", {}, false},
             {"0000ffff", {"0000FFFF"}, false},
             {" 0000FFFF ,  1111AAAA", {"0000FFFF", "1111AAAA"}, false},
             {"0000FFFF, 1234abcd", {"0000FFFF", "1234ABCD"}, true},
             {"1, 2, 3", {"1", "2", "3"}, false},
             {"1, 2, 3, 4", {"1", "2", "3", "4"}, true},
             {"1, 2, 3, 4, 5, 6, 7", {"1", "2", "3", "4"}, true},
             {"<script>, 2", {"?", "2"}, false},
             {",,,", {}, false},
         }) {
        const auto hops = RelayHops::parse(c.header);
        EXPECT_EQ(hops, c.hops) << c.header;
        EXPECT_EQ(RelayHops::refusal(hops, "1234ABCD").has_value(), c.refused) << c.header;
    }
    // Our own name goes last, so the header reads in the order the request travelled.
    EXPECT_EQ(RelayHops::headerLine({"0000FFFF"}, "1234abcd"), "X-Ondaro-Hops: 0000FFFF, 1234ABCD");
    EXPECT_EQ(RelayHops::refusal({"0000FFFF", "1234ABCD"}, "1234abcd"),
              "the request came back to this tuner through 0000FFFF → 1234ABCD");
}

TEST(TunerIdentityTest, noAddressesMeansNothingIsSelf) {
    EXPECT_FALSE(TunerIdentity{}.isSelf("http://127.0.0.1:5004/"));
}

} // namespace
} // namespace ondaro
