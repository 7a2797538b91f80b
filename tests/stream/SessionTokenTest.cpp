/*
 * Checks that the action given to a shared token runs when its last holder lets go, exactly once
 * even when several threads release together, and that an exception thrown by the action stays
 * inside.
 */
#include "core/stream/SessionToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

TEST(SessionTokenTest, RunsItsEndActionOnceWhenTheLastHolderLetsGo) {
    int runs = 0;
    auto token = SessionToken::make([&] { ++runs; });
    auto copy = token;
    token.reset();
    EXPECT_EQ(runs, 0);
    copy.reset();
    EXPECT_EQ(runs, 1);
}

TEST(SessionTokenTest, HoldersReleasingOnManyThreadsRunTheActionExactlyOnce) {
    std::atomic<int> runs = 0;
    auto token = SessionToken::make([&] { ++runs; });
    std::vector<std::thread> holders;
    for (int i = 0; i < 8; ++i) {
        // Each closure owns its own reference and drops it on its thread, while the test's
        // reference below joins the same race.
        holders.emplace_back([held = token]() mutable { held.reset(); });
    }
    token.reset();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(SessionTokenTest, AnEndActionThatThrowsDoesNotEscapeTheDestructor) {
    bool ran = false;
    EXPECT_NO_THROW({
        auto token = SessionToken::make([&] {
            ran = true;
            throw std::runtime_error("engine already gone");
        });
    });
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace ondaro
