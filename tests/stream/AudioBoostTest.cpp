/*
 * Checks that the shared audio boost level stays within 0 to 12, whether stored directly or
 * changed in place, and that concurrent changes all count.
 */
#include "core/stream/AudioBoost.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ondaro {
namespace {

class AudioBoostTest : public ::testing::Test {
protected:
    // The level is set through static calls, not on a fixture object, so a test's last value could
    // otherwise reach the next.
    void TearDown() override { AudioBoost::setLevel(0); }
};

TEST_F(AudioBoostTest, StoresLevelsClampedToItsRange) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {-4, 0}, {0, 0}, {1, 1}, {6, 6}, {12, 12}, {13, 12}, {20, 12}, {INT64_MIN, 0}, {INT64_MAX, 12}};
    for (const auto& [stored, expected] : cases) {
        AudioBoost::setLevel(stored);
        EXPECT_EQ(AudioBoost::level(), expected) << stored;
    }
    EXPECT_EQ(AudioBoost::range.lowerBound, 0);
    EXPECT_EQ(AudioBoost::range.upperBound, 12);
}

TEST_F(AudioBoostTest, InPlaceChangesEndClampedAndLoseNoUpdate) {
    AudioBoost::setLevel(10);
    EXPECT_EQ(AudioBoost::modifyLevel([](std::int64_t level) { return level + 5; }), 12);
    // 12 - 20 gives -8, clamped to 0, which is where the threads below start.
    EXPECT_EQ(AudioBoost::modifyLevel([](std::int64_t level) { return level - 20; }), 0);

    std::vector<std::thread> writers;
    // Four threads adding 1 three times reach exactly 12, so clamping hides nothing: one lost
    // update would leave 11.
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([] {
            for (int j = 0; j < 3; ++j) {
                AudioBoost::modifyLevel([](std::int64_t level) { return level + 1; });
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(AudioBoost::level(), 12);
}

} // namespace
} // namespace ondaro
