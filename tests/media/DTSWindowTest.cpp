/*
 * Checks a window that holds back frames in push order and derives a decode time for each one it
 * releases. A push beyond the depth releases the oldest frame, and flush releases the rest; in
 * both, the decode time is the smallest presentation time still pending, the leaving frame's own
 * included. The table test sends numbered payloads through both routes and then checks the joined
 * sequence, while the single tests cover duplicate times and reuse after a flush.
 */
#include "core/media/DTSWindow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PTSAndDTS = std::pair<std::uint64_t, std::uint64_t>;

// Drops payload and key flag so that expectations can be written as plain pairs, presentation time
// first.
std::vector<PTSAndDTS> times(const std::vector<DTSWindow::Emission>& emissions) {
    std::vector<PTSAndDTS> out;
    for (const auto& e : emissions) {
        out.emplace_back(e.pts, e.dts);
    }
    return out;
}

struct WindowCase {
    std::string name;
    // Number of frames held back: with 2, pushes 0 and 1 return nothing and push 2 returns the
    // first frame.
    std::int64_t depth;
    std::vector<std::uint64_t> pushed;
    std::vector<PTSAndDTS> emittedByPushes;
    std::vector<PTSAndDTS> flushed;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class DTSWindowCaseTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DTSWindowCaseTest, EmitsInPushOrderWithTheSmallestPendingTime) {
    const auto& c = GetParam();
    DTSWindow window(c.depth);
    std::vector<DTSWindow::Emission> emitted;
    for (std::size_t i = 0; i < c.pushed.size(); ++i) {
        // The index serves as payload and only the first frame is key, so the last loop can tell
        // which frame each emission came from.
        auto emission = window.synthesizeDTS(Bytes{static_cast<std::uint8_t>(i)}, c.pushed[i], i == 0);
        const bool expected = static_cast<std::int64_t>(i) >= c.depth;
        EXPECT_EQ(emission.has_value(), expected) << "push " << i;
        if (emission) {
            emitted.push_back(std::move(*emission));
        }
    }
    EXPECT_EQ(times(emitted), c.emittedByPushes);
    auto rest = window.flush();
    EXPECT_EQ(times(rest), c.flushed);
    EXPECT_EQ(window.size(), 0u);
    EXPECT_TRUE(window.pendingPTS().empty());

    // Payloads and key flags travel with their own frame.
    emitted.insert(emitted.end(), rest.begin(), rest.end());
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        EXPECT_EQ(emitted[i].payload, Bytes{static_cast<std::uint8_t>(i)});
        EXPECT_EQ(emitted[i].isKeyframe, i == 0);
        // Holds because a frame's own time is still pending when the minimum is taken.
        EXPECT_LE(emitted[i].dts, emitted[i].pts);
    }
}

// In ipbb the third push leaves 0, 1 and 3 pending, so frame 0 gets 0. The fourth adds 2, and
// frame 3 leaves with 1, the minimum. Only its own time 3 is then removed, so the next frame gets
// 1 again: decode times can repeat. With depth 0 each frame leaves at once with its own time, even
// when times go backwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, DTSWindowCaseTest,
    ::testing::Values(WindowCase{"ipbb", 2, {0, 3, 1, 2}, {{0, 0}, {3, 1}}, {{1, 1}, {2, 2}}},
                      WindowCase{"inOrder", 2, {0, 1, 2, 3}, {{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}},
                      WindowCase{"depthEight",
                                 8,
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8},
                                 {{0, 0}},
                                 {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}},
                      // I P B B P B B with 3000-tick frames: decode times come out non-decreasing.
                      WindowCase{"bFrames",
                                 3,
                                 {0, 9000, 3000, 6000, 18000, 12000, 15000},
                                 {{0, 0}, {9000, 3000}, {3000, 3000}, {6000, 6000}},
                                 {{18000, 12000}, {12000, 12000}, {15000, 15000}}},
                      WindowCase{"depthZero", 0, {5, 2, 7}, {{5, 5}, {2, 2}, {7, 7}}, {}},
                      WindowCase{"equalTimes", 1, {4, 4, 4}, {{4, 4}, {4, 4}}, {{4, 4}}}),
    [](const auto& info) { return info.param.name; });

TEST(DTSWindowTest, EqualTimesAreBothKeptInPushOrder) {
    DTSWindow window(8);
    window.synthesizeDTS({1}, 5, false);
    window.synthesizeDTS({2}, 3, false);
    window.synthesizeDTS({3}, 5, false);
    // Pending times are listed in ascending order, not push order, and the duplicate 5 stays.
    EXPECT_EQ(window.pendingPTS(), (std::vector<std::uint64_t>{3, 5, 5}));
    const auto flushed = window.flush();
    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(flushed[2].payload, Bytes{3});
    // Releasing the first frame must remove just one of the two 5s, otherwise the last frame would
    // have no pending time left.
    EXPECT_EQ(times(flushed), (std::vector<PTSAndDTS>{{5, 3}, {3, 3}, {5, 5}}));
}

// Flushing does not close the window: it takes new frames afterwards, and another flush returns
// nothing twice over.
TEST(DTSWindowTest, FlushOfAnEmptyWindowIsEmpty) {
    DTSWindow window(8);
    EXPECT_TRUE(window.flush().empty());
    window.synthesizeDTS({1}, 1, true);
    EXPECT_EQ(window.flush().size(), 1u);
    EXPECT_TRUE(window.flush().empty());
}

} // namespace
} // namespace ondaro
