#include "core/tuner/ThrottledReport.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using namespace ondaro;
using namespace std::chrono_literals;

// The first failure is reported at once; those that follow within the interval only counted; the
// first after it is reported with the count of those left out, which starts again from none.
TEST(ThrottledReport, ReportsAtOnceThenOnceAnIntervalWithWhatItLeftOut) {
    constexpr auto interval = 500ms;
    ThrottledReport report(interval);
    struct Step {
        std::chrono::milliseconds waitBefore;
        std::size_t count;
        std::optional<std::size_t> due;
    };
    const std::vector<Step> steps = {
        {0ms, 1, 0},             // the first, at once
        {0ms, 1, std::nullopt},  // counted
        {0ms, 3, std::nullopt},  // several at once, counted
        {interval + 20ms, 2, 4}, // reported with the four left out
        {0ms, 1, std::nullopt},  // counted anew
        {interval + 20ms, 1, 1}, // reported with that one
        {interval + 20ms, 1, 0}, // nothing was left out since
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::this_thread::sleep_for(steps[i].waitBefore);
        EXPECT_EQ(report.due(steps[i].count), steps[i].due) << "step " << i;
    }
}
