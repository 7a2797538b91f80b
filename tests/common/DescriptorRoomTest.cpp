#include "core/common/DescriptorRoom.h"

#include "core/common/FileDescriptor.h"
#include "tests/support/StarvedOfDescriptors.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using ondaro::testing::StarvedOfDescriptors;

TEST(DescriptorRoom, TellsAShortageFromOtherFailures) {
    EXPECT_TRUE(isDescriptorShortage(EMFILE));
    EXPECT_TRUE(isDescriptorShortage(ENFILE));
    EXPECT_FALSE(isDescriptorShortage(ENOENT));
    EXPECT_FALSE(isDescriptorShortage(0));
}

TEST(DescriptorRoom, WithoutAGiverAShortageStaysAFailure) {
    bool available = true;
    int fd = 0;
    int error = 0;
    bool retried = true;
    std::size_t held = 0;
    const std::uint64_t shortagesBefore = DescriptorRoom::shortagesOnThisThread();
    std::uint64_t shortagesAfter = 0;
    {
        StarvedOfDescriptors starved;
        held = starved.held.size();
        available = DescriptorRoom::available(2);
        fd = DescriptorRoom::openFile("/dev/null", O_RDONLY | O_CLOEXEC);
        error = errno;
        int retries = 0;
        retried = DescriptorRoom::madeRoomAfter(EMFILE, retries);
        shortagesAfter = DescriptorRoom::shortagesOnThisThread();
    }
    ASSERT_GT(held, 0u);
    EXPECT_FALSE(available);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_FALSE(retried);
    // The opening and the retry that both gave up, on this thread; other failures count nothing.
    EXPECT_EQ(shortagesAfter - shortagesBefore, 2u);
    int retries = 0;
    EXPECT_FALSE(DescriptorRoom::madeRoomAfter(ENOENT, retries));
    EXPECT_EQ(DescriptorRoom::shortagesOnThisThread(), shortagesAfter);
    std::uint64_t elsewhere = 1;
    std::thread([&] { elsewhere = DescriptorRoom::shortagesOnThisThread(); }).join();
    EXPECT_EQ(elsewhere, 0u);
}

// The givers below are added, and asked once, before the process starves: the sanitizers check
// the types they meet there, and a type met for the first time needs a descriptor of their own.
TEST(DescriptorRoom, AGiverMakesRoomForAnOpeningThatLacksADescriptor) {
    std::vector<std::size_t> asked;
    asked.reserve(8);
    StarvedOfDescriptors* starved = nullptr;
    const auto giver = DescriptorRoom::add([&](std::size_t wanted) {
        asked.push_back(wanted);
        return starved ? starved->giveBack(wanted) : 0;
    });
    ASSERT_EQ(DescriptorRoom::make(1), 0u);
    asked.clear();

    bool available = false;
    int fd = -1;
    std::size_t askedForAvailable = 0;
    const std::uint64_t shortagesBefore = DescriptorRoom::shortagesOnThisThread();
    {
        StarvedOfDescriptors hunger;
        starved = &hunger;
        available = DescriptorRoom::available(6);
        askedForAvailable = asked.size();
        // What `available` was given back is free again: take it, so the opening lacks one too.
        hunger.takeFree();
        fd = DescriptorRoom::openFile("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        starved = nullptr;
    }
    EXPECT_TRUE(available);
    EXPECT_EQ(askedForAvailable, 1u);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(DescriptorRoom::shortagesOnThisThread(), shortagesBefore) << "the opening got its room";
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[0], 6u);
    EXPECT_EQ(asked[1], DescriptorRoom::batch);
}

// Free descriptors are counted, wherever they lie below the limit, without opening one: an
// opening elsewhere meanwhile never finds them taken by the count.
TEST(DescriptorRoom, CountsFreeDescriptorsWithoutOpeningAny) {
    const FileDescriptor opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(opens.valid());
    ASSERT_GE(::inotify_add_watch(opens.get(), "/dev/null", IN_OPEN), 0);
    std::array<char, 4096> events{};
    std::size_t counted = 0;
    std::size_t countedUpToTwo = 0;
    bool three = false;
    bool four = true;
    std::size_t countedWithALowOne = 0;
    ssize_t openedMeanwhile = 0;
    {
        StarvedOfDescriptors starved(3);
        // The starving itself opened /dev/null over and over.
        while (::read(opens.get(), events.data(), events.size()) > 0) {
        }
        counted = DescriptorRoom::freeCount(100);
        countedUpToTwo = DescriptorRoom::freeCount(2);
        three = DescriptorRoom::available(3);
        four = DescriptorRoom::available(4);
        ::close(starved.held.front());
        starved.held.erase(starved.held.begin());
        countedWithALowOne = DescriptorRoom::freeCount(100);
        openedMeanwhile = ::read(opens.get(), events.data(), events.size());
    }
    EXPECT_EQ(counted, 3u);
    EXPECT_EQ(countedUpToTwo, 2u);
    EXPECT_TRUE(three);
    EXPECT_FALSE(four) << "no giver makes room here";
    EXPECT_EQ(countedWithALowOne, 4u);
    EXPECT_LT(openedMeanwhile, 0) << "the count opened a descriptor";
}

// A giver that says it gave room which an opening then does not find is asked a bounded number of
// times; a failure of another kind asks nobody; the failure's errno is left as it was.
TEST(DescriptorRoom, RetriesAreBoundedAndOnlyForAShortage) {
    int calls = 0;
    const auto giver = DescriptorRoom::add([&](std::size_t) {
        ++calls;
        return std::size_t{1};
    });
    ASSERT_EQ(DescriptorRoom::make(1), 1u);
    calls = 0;

    int fd = 0;
    int error = 0;
    {
        StarvedOfDescriptors starved;
        fd = DescriptorRoom::openFile("/dev/null", O_RDONLY | O_CLOEXEC);
        error = errno;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(calls, DescriptorRoom::maxRetries);

    calls = 0;
    EXPECT_EQ(DescriptorRoom::openFile("/no/such/file", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
    int retries = 0;
    errno = EINVAL;
    EXPECT_FALSE(DescriptorRoom::madeRoomAfter(ENOENT, retries));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(calls, 0);
}

TEST(DescriptorRoom, AGiverLetGoOfIsNoLongerAsked) {
    int calls = 0;
    {
        const auto giver = DescriptorRoom::add([&](std::size_t wanted) {
            ++calls;
            return wanted;
        });
        EXPECT_EQ(DescriptorRoom::make(3), 3u);
    }
    EXPECT_EQ(DescriptorRoom::make(3), 0u);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace ondaro
