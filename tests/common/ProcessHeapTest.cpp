#include "core/common/ProcessHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ondaro {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::size_t growth = 16 * MiB;
constexpr int maxLooksSkipped = 7;

// Looks at the slack through the policy as the trimmer does: a look that says trim brings the
// slack down to `keptAfterTrim`; each look finds the slack `slacks` holds for it, except the look
// just after a trim, which finds that only `regrowth` of what the trim gave back was taken back.
// Returns the looks (counted from 0) that trimmed.
std::vector<int> trimsOver(const std::vector<std::int64_t>& slacks, std::int64_t keptAfterTrim,
                           double regrowth) {
    HeapTrimPolicy policy(growth, maxLooksSkipped);
    policy.start(keptAfterTrim);
    std::vector<int> trims;
    for (int look = 0; look < static_cast<int>(slacks.size()); ++look) {
        const bool afterTrim = !trims.empty() && trims.back() == look - 1;
        const std::int64_t wanted = slacks[static_cast<std::size_t>(look)];
        const std::int64_t slack =
            afterTrim ? keptAfterTrim +
                            static_cast<std::int64_t>(static_cast<double>(wanted - keptAfterTrim) * regrowth)
                      : wanted;
        if (policy.look(slack)) {
            trims.push_back(look);
            policy.trimmed(slack, keptAfterTrim);
        }
    }
    return trims;
}

TEST(HeapTrimPolicy, TrimsFreedMemoryThatStaysFreeAtOnceAndSpacesOutTrimsThatAreTakenBack) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> slacks;
        double regrowth;
        std::vector<int> trims;
    };
    const std::int64_t low = 40 * MiB;
    const std::vector<std::int64_t> steady(40, low + 100 * MiB);
    std::vector<std::int64_t> growing;
    for (std::int64_t look = 0; look < 40; ++look) {
        growing.push_back(low + 100 * MiB + look * 20 * MiB);
    }
    std::vector<std::int64_t> bursts(40, low);
    for (const std::size_t look : {3, 10, 25}) {
        bursts[look] = low + 60 * MiB;
    }
    const std::vector<Case> cases{
        // A quiet process grows a little: nothing to give back.
        {"under the growth", std::vector<std::int64_t>(20, low + growth - 1), 0.0, {}},
        // Bursts of tunes end and leave freed memory that nobody reuses: each is given back at the
        // look that sees it.
        {"bursts", bursts, 0.0, {3, 10, 25}},
        // Streaming tunes reuse what was given back by the next look: trims come twice as far
        // apart each time, up to every eighth look, and what the tunes keep freed is still given
        // back at those.
        {"steady streaming", steady, 1.0, {0, 2, 6, 14, 22, 30, 38}},
        // Bursts of tunes a little over the growth, each ending before the look after a trim:
        // taking that back again costs little, and spacing trims out would keep it for minutes.
        {"bursts between trims",
         std::vector<std::int64_t>(8, low + growth + 4 * MiB),
         1.0,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        // A working set that keeps growing, and takes back every trim: trims come twice as far
        // apart each time, up to every eighth look.
        {"a growing working set", growing, 1.0, {0, 2, 6, 14, 22, 30, 38}},
        // Taken back in small part only: the memory that stays given back was worth it.
        {"a little taken back", steady, 0.1, {0,  2,  4,  6,  8,  10, 12, 14, 16, 18,
                                              20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimsOver(c.slacks, low, c.regrowth), c.trims) << c.name;
    }
}

TEST(HeapTrimPolicy, WhatStreamingTunesFreeWhenTheyEndIsGivenBackAfterAWastedTrim) {
    HeapTrimPolicy policy(growth, maxLooksSkipped);
    const std::int64_t low = 40 * MiB;
    const std::int64_t working = low + 100 * MiB;
    policy.start(low);
    // Streaming: the first trim is taken back by the next look, and none comes within the spacing
    // that sets.
    ASSERT_TRUE(policy.look(working));
    policy.trimmed(working, low);
    EXPECT_FALSE(policy.look(working));
    // The tunes end and free their buffers: that goes back within the spacing the wasted trim set.
    const std::int64_t ended = working + 40 * MiB;
    int looks = 1;
    while (!policy.look(ended)) {
        ASSERT_LE(++looks, maxLooksSkipped + 1);
    }
    policy.trimmed(ended, low);
    // It stays given back, which ends the spacing: a new burst goes back at once.
    EXPECT_FALSE(policy.look(low));
    EXPECT_TRUE(policy.look(low + 60 * MiB));
}

} // namespace
} // namespace ondaro
