#include "core/stream/OutputPacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ondaro {
namespace {

using Clock = OutputPacer::Clock;

TEST(OutputPacerTest, NothingIsHeldBeforeTheAnchor) {
    const OutputPacer pacer(3.0);
    EXPECT_FALSE(pacer.anchored());
    EXPECT_FALSE(pacer.dueTime(100));
    EXPECT_EQ(pacer.secondsAhead(100, Clock::now()), 0.0);
}

TEST(OutputPacerTest, OutputRunsAtMostTheBurstAheadOfTheClock) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double burst;
        double rate;
        double streamSeconds;
        double elapsed; // wall seconds since the anchor
        double expectedAhead;
    };
    const Case cases[] = {
        {3, 1, 0, 0, -3},      // the start goes at once
        {3, 1, 3, 0, 0},       // the whole burst at once
        {3, 1, 10, 5, 2},      // then real time
        {3, 1, 10, 8, -1},     // a late reader is never held
        {1, 1, 2.5, 0.5, 1},   // the slate's one second
        {0, 2, 4, 0, 2},       // a rate of two plays twice as fast
        {-1, 1, 2, 0, 2},      // a negative burst is none
        {nan, 1, 2, 0, 2},     // and so is one that is not a number
        {0, 0, 2, 0, 2},       // a rate of zero is one
        {0, -3, 2, 0, 2},      // and so is a negative one
        {0, nan, 2, 0, 2},     // or one that is not a number
        {infinity, 1, 2, 0, 2} // an endless burst is none
    };
    const auto origin = Clock::now();
    for (const Case& c : cases) {
        OutputPacer pacer(c.burst, c.rate);
        pacer.anchor(origin);
        pacer.anchor(origin + std::chrono::seconds(30)); // the first anchor stays
        const auto now =
            origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.elapsed));
        EXPECT_NEAR(pacer.secondsAhead(c.streamSeconds, now), c.expectedAhead, 1e-6)
            << "burst " << c.burst << ", rate " << c.rate << ", at " << c.streamSeconds << " s";
    }
}

} // namespace
} // namespace ondaro
