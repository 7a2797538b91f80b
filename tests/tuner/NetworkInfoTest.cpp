/*
 * Exercises the choice of this machine's primary IPv4 address at three levels: the choice itself,
 * fed with made-up interface lists and route-table text, the lookup on the running machine, and
 * the cache that keeps an answer until a change is reported. The helpers build interface entries
 * and tab-separated route lines, so a table of cases can state each situation as plain data. The
 * cache tests inject two lambdas, one reporting a change and one doing the lookup, and count
 * lookups to tell a kept answer from a new one. The tests on the real system compare results with
 * each other instead of with fixed addresses.
 */
#include "core/tuner/NetworkInfo.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using NetworkInfo::InterfaceAddress;

// The last two values are isUp and isLoopback, in the member order the aggregate initialisation
// relies on; swapping them would turn usable entries into loopback ones.
InterfaceAddress up(std::string name, std::string ipv4) {
    return {std::move(name), std::move(ipv4), true, false};
}
InterfaceAddress down(std::string name, std::string ipv4) {
    return {std::move(name), std::move(ipv4), false, false};
}
InterfaceAddress loopback() {
    return {"lo", "127.0.0.1", true, true};
}
// An interface that is up but has no IPv4 address: nullopt, not an empty string.
InterfaceAddress ipv6Only(std::string name) {
    return {std::move(name), std::nullopt, true, false};
}

// Column titles as in /proc/net/route. The cases put this line first, so the parser has to get
// past it before any route.
const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Destination and mask are both zero, which makes the route a default one. Flags are hexadecimal
// bits: 0003 is up (1) plus gateway (2), so passing 0002 gives a gateway route that is not up. The
// metric is written in decimal.
std::string defaultRoute(const std::string& iface, int metric = 100, const std::string& flags = "0003") {
    return iface + "\t00000000\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
           "\t00000000\t0\t0\t0\n";
}

std::string subnetRoute(const std::string& iface) {
    return iface + "\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
}

// One row: the interfaces in system order, the route table text, and the address to choose, or
// nullopt when none qualifies.
struct Case {
    std::string name;
    std::vector<InterfaceAddress> interfaces;
    std::string routes;
    std::optional<std::string> expected;
};

TEST(NetworkInfoTest, ChoosesTheInterfaceOfTheDefaultRoute) {
    const std::vector<Case> cases = {
        {"default route on the second interface",
         {loopback(), up("eth0", "10.0.0.5"), up("wlan0", "192.168.1.7")},
         header + subnetRoute("eth0") + defaultRoute("wlan0"),
         "192.168.1.7"},
        {"lowest metric wins",
         {up("wlan0", "192.168.1.7"), up("enp3s0", "192.168.1.8")},
         header + defaultRoute("wlan0", 600) + defaultRoute("enp3s0", 100),
         "192.168.1.8"},
        {"no default route: first usable interface",
         {loopback(), up("enp3s0", "192.168.1.8"), up("wlan0", "192.168.1.7")},
         header + subnetRoute("enp3s0"),
         "192.168.1.8"},
        {"no route table at all", {loopback(), up("eth0", "10.0.0.5")}, "", "10.0.0.5"},
        {"default route through docker is skipped",
         {up("docker0", "172.17.0.1"), up("eth0", "10.0.0.5")},
         header + defaultRoute("docker0"),
         "10.0.0.5"},
        {"default route on a down interface is skipped",
         {down("eth0", "10.0.0.5"), up("wlan0", "192.168.1.7")},
         header + defaultRoute("eth0"),
         "192.168.1.7"},
        {"a route that is not up is ignored",
         {up("eth0", "10.0.0.5"), up("wlan0", "192.168.1.7")},
         header + defaultRoute("wlan0", 100, "0002"),
         "10.0.0.5"},
        {"default route interface without IPv4",
         {ipv6Only("wlan0"), up("eth0", "10.0.0.5")},
         header + defaultRoute("wlan0"),
         "10.0.0.5"},
        {"IPv6 entry before the IPv4 one of the same interface",
         {up("eth0", "10.0.0.5"), ipv6Only("wlan0"), up("wlan0", "192.168.1.7"), up("wlan0", "192.168.1.9")},
         header + defaultRoute("wlan0"),
         "192.168.1.7"},
        {"only a tunnel", {loopback(), up("tun0", "10.8.0.2")}, header, "10.8.0.2"},
        {"a bridge of the user's own counts", {loopback(), up("br0", "192.168.1.3")}, header, "192.168.1.3"},
        {"virtual interfaces and loopback only",
         {loopback(), up("docker0", "172.17.0.1"), up("virbr0", "192.168.122.1"),
          up("veth12ab", "169.254.1.1"), up("br-3f2e1d", "172.18.0.1")},
         header + defaultRoute("docker0"),
         std::nullopt},
        {"down and IPv6-only interfaces are never chosen",
         {down("eth0", "10.0.0.5"), ipv6Only("wlan0")},
         header + defaultRoute("eth0") + defaultRoute("wlan0"),
         std::nullopt},
        {"garbled route lines are skipped",
         {up("eth0", "10.0.0.5"), up("wlan0", "192.168.1.7")},
         header + "wlan0\tzzzz\n\n   \nwlan0\t00000000\t0\t0003\t0\t0\tx\t00000000\n" + defaultRoute("wlan0"),
         "192.168.1.7"},
        {"nothing at all", {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the row's name tells which one
        // failed.
        EXPECT_EQ(NetworkInfo::primaryIPv4(c.interfaces, c.routes), c.expected) << c.name;
    }
}

TEST(NetworkInfoTest, TheRealLookupNamesAnIPv4AddressOfThisMachine) {
    const auto interfaces = NetworkInfo::interfaceAddresses();
    // ASSERT leaves the test on failure, so the dereferences of interfaces below are not reached
    // without a list.
    ASSERT_TRUE(interfaces) << "getifaddrs failed";
    const auto primary = NetworkInfo::primaryIPv4();
    if (!primary) {
        // Having no usable address is a legitimate state of the host, for example in an isolated
        // container, so it skips instead of failing.
        GTEST_SKIP() << "no interface other than loopback or a virtual one is up here";
    }
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, primary->c_str(), &parsed), 1) << *primary;
    // The primary address must belong to an entry that is up and not loopback. The list was read
    // before the lookup, so an address change in between could make this fail.
    EXPECT_TRUE(std::any_of(interfaces->begin(), interfaces->end(), [&](const InterfaceAddress& entry) {
        return entry.ipv4 == primary && entry.isUp && !entry.isLoopback;
    })) << *primary;
}

TEST(NetworkInfoTest, TheKeptAddressIsAskedAgainOnlyAfterAChange) {
    std::atomic<bool> changed{false};
    std::atomic<int> lookups{0};
    std::string current = "10.0.0.1";
    bool settled = true;
    // exchange(false) reports a change once and clears it, so one piece of news causes one new
    // lookup. Both lambdas capture by reference, which lets the loop alter what they return
    // between calls.
    NetworkInfo::PrimaryAddressCache cache([&] { return changed.exchange(false); },
                                           [&]() -> NetworkInfo::PrimaryAddressCache::Answer {
                                               ++lookups;
                                               // The second value says whether the answer may be
                                               // kept; false still hands it to the caller, but the
                                               // next call must look again.
                                               return {current, settled};
                                           });
    struct Step {
        const char* label;
        bool change;
        std::string current; // what a lookup finds
        bool settled;
        std::string expected;
        // Running total since the start, not the number for this step.
        int lookups;
    };
    const std::vector<Step> steps{
        {"the first call looks", false, "10.0.0.1", true, "10.0.0.1", 1},
        {"no news: kept", false, "10.0.0.2", true, "10.0.0.1", 1},
        {"news: looked up again", true, "10.0.0.2", true, "10.0.0.2", 2},
        {"kept again", false, "10.0.0.9", true, "10.0.0.2", 2},
        {"a lookup that could not ask the system", true, "10.0.0.3", false, "10.0.0.3", 3},
        {"is not kept", false, "10.0.0.4", true, "10.0.0.4", 4},
        {"but the next one is", false, "10.0.0.5", true, "10.0.0.4", 4},
    };
    for (const Step& step : steps) {
        // All three must be set before get(), since the lambdas read them during that call.
        changed = step.change;
        current = step.current;
        settled = step.settled;
        EXPECT_EQ(cache.get(), step.expected) << step.label;
        EXPECT_EQ(lookups, step.lookups) << step.label;
    }
}

// A lookup overtaken by a newer change (one that another caller already looked up after) must not
// replace the newer answer when it ends.
TEST(NetworkInfoTest, AnOvertakenLookupIsNotKept) {
    std::atomic<bool> changed{false};
    std::atomic<int> lookups{0};
    // Lets the lookup call back into the cache that owns it. It is null until after construction,
    // so the constructor must not run a lookup.
    NetworkInfo::PrimaryAddressCache* self = nullptr;
    NetworkInfo::PrimaryAddressCache cache([&] { return changed.exchange(false); },
                                           [&]() -> NetworkInfo::PrimaryAddressCache::Answer {
                                               // Only the first lookup takes this branch; the
                                               // nested one makes the count 2 and returns at once,
                                               // which ends the recursion.
                                               if (++lookups == 1) {
                                                   // While the first lookup runs, the address changes
                                                   // and another thread asks.
                                                   changed = true;
                                                   std::optional<std::string> seen;
                                                   // join() forces the order: the newer lookup finishes
                                                   // while the older one is still running. It also
                                                   // means the cache must not hold a lock during a
                                                   // lookup that get() needs, or this would deadlock.
                                                   std::thread([&] { seen = self->get(); }).join();
                                                   EXPECT_EQ(seen, "10.0.0.2");
                                                   return {"10.0.0.1"};
                                               }
                                               return {"10.0.0.2"};
                                           });
    self = &cache;
    // The overtaken caller still receives what its own lookup found; only the storing of it is
    // suppressed.
    EXPECT_EQ(cache.get(), "10.0.0.1");
    EXPECT_EQ(cache.get(), "10.0.0.2") << "the newer answer is the one kept";
    // Two in total shows that the last get() was answered from the cache and not by a third
    // lookup.
    EXPECT_EQ(lookups, 2);
}

// Compares the no-argument call with a choice computed here from the same system sources, assuming
// the network stays unchanged meanwhile.
TEST(NetworkInfoTest, TheKeptLookupAnswersAsAFreshOne) {
    const auto interfaces = NetworkInfo::interfaceAddresses();
    ASSERT_TRUE(interfaces);
    std::ifstream file("/proc/net/route");
    // If the file cannot be opened this is an empty string, which the choice treats as having no
    // routes.
    const std::string routes(std::istreambuf_iterator<char>(file), {});
    const auto fresh = NetworkInfo::primaryIPv4(*interfaces, routes);
    // Repeated so that kept answers are compared too, not just the result of a first lookup.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(NetworkInfo::primaryIPv4(), fresh);
    }
}

} // namespace
} // namespace ondaro
