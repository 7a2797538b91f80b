#include "core/common/ItemFile.h"

#include "tests/support/HangingFiles.h"
#include "tests/support/LogLines.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;
using testing::HangingFiles;
using ::testing::HasSubstr;
using testing::LogLines;
using Clock = std::chrono::steady_clock;

// The kind of error a call threw, and how long it took; none when it answered.
struct Outcome {
    std::optional<ItemFileError::Kind> kind;
    std::string text;
    Clock::duration took{};
};

template <typename Call>
Outcome outcomeOf(Call call) {
    Outcome outcome;
    const auto start = Clock::now();
    try {
        call();
    } catch (const ItemFileError& error) {
        outcome.kind = error.kind();
        outcome.text = error.what();
    }
    outcome.took = Clock::now() - start;
    return outcome;
}

std::size_t readWhole(const std::filesystem::path& path) {
    ItemFile file = ItemFile::open(path);
    std::array<std::uint8_t, 64> bytes{};
    return file.readAt(bytes, 0);
}

// An item's file opens only when it is a regular file, links followed; anything else in its place
// is refused at once, a FIFO too, whose opening as a file's would wait for a writer without end.
TEST(ItemFile, OpensOnlyARegularFileAndNeverWaitsOnAnythingElse) {
    testing::TempDir dir;
    std::ofstream(dir / "film.ts") << "bytes";
    std::filesystem::create_symlink(dir / "film.ts", dir / "link.ts");
    std::filesystem::create_symlink(dir / "gone.ts", dir / "dangling.ts");
    std::filesystem::create_directory(dir / "folder.ts");
    const testing::NonRegularFiles others(dir.path(), ".ts");
    ASSERT_EQ(others.entries().size(), others.kinds);

    struct Case {
        std::string what;
        std::filesystem::path path;
        std::optional<ItemFileError::Kind> refusal;
        bool exists;
    };
    std::vector<Case> cases{{"a file", dir / "film.ts", std::nullopt, true},
                            {"a link to a file", dir / "link.ts", std::nullopt, true},
                            {"nothing", dir / "missing.ts", ItemFileError::Kind::failed, false},
                            {"a link to nothing", dir / "dangling.ts", ItemFileError::Kind::failed, false},
                            {"a folder", dir / "folder.ts", ItemFileError::Kind::notRegularFile, true}};
    for (const auto& entry : others.entries()) {
        // A socket's opening fails by itself; the rest are refused once opened.
        cases.push_back(
            {entry.kind, entry.path,
             entry.kind == "socket" ? std::nullopt : std::optional(ItemFileError::Kind::notRegularFile),
             true});
    }
    for (const Case& c : cases) {
        Outcome opened;
        ItemFile file;
        ASSERT_TRUE(
            others.returnsWithin(10s, [&] { opened = outcomeOf([&] { file = ItemFile::open(c.path); }); }))
            << c.what << ": the opening waited";
        if (c.what == "socket") {
            EXPECT_TRUE(opened.kind) << c.what;
        } else {
            EXPECT_EQ(opened.kind, c.refusal) << c.what << ": " << opened.text;
        }
        EXPECT_EQ(file.isOpen(), !opened.kind) << c.what;
        if (opened.kind) {
            EXPECT_THAT(opened.text, HasSubstr(c.path.filename().string())) << c.what;
        }
        const auto status = ItemFile::status(c.path);
        EXPECT_EQ(status.exists, c.exists) << c.what;
        EXPECT_EQ(status.regular, c.exists && !c.refusal && c.what != "socket") << c.what;
        if (file.isOpen()) {
            EXPECT_EQ(file.size(), 5u) << c.what;
            std::array<std::uint8_t, 8> bytes{};
            EXPECT_EQ(file.readAt(bytes, 0), 5u) << c.what;
            EXPECT_EQ(file.readAt(bytes, 2), 3u) << c.what << ": from the offset to the end";
            EXPECT_EQ(bytes[0], 't') << c.what;
        }
    }
}

// A read that never returns fails once the deadline has passed, naming the file; the file's next
// opening then fails at once rather than spend another thread, until the read answers.
TEST(ItemFile, AReadThatNeverAnswersFailsAtItsDeadlineAndTheFileIsRefusedUntilItAnswers) {
    testing::TempDir dir;
    std::ofstream(dir / "stuck.ts") << "bytes of a file on a share that went away";
    const auto files = HangingFiles::install("stuck");

    const auto first = outcomeOf([&] { readWhole(dir / "stuck.ts"); });
    EXPECT_EQ(first.kind, ItemFileError::Kind::unanswered) << first.text;
    EXPECT_EQ(first.text, "stuck.ts did not answer within 1.5 s");
    EXPECT_GE(first.took, 1400ms);
    EXPECT_LT(first.took, 8s);
    EXPECT_EQ(files->blocked(), 1u) << "its thread is left to the call";
    EXPECT_EQ(ItemFile::hangingUnder(dir.path()), 1u);

    const auto again = outcomeOf([&] { readWhole(dir / "stuck.ts"); });
    EXPECT_EQ(again.kind, ItemFileError::Kind::unanswered);
    EXPECT_THAT(again.text, HasSubstr("stuck.ts did not answer"));
    EXPECT_LT(again.took, 1s) << "refused at once";
    EXPECT_EQ(files->blockedEver(), 1u) << "no second thread was spent on it";

    files->release();
    for (const auto until = Clock::now() + 10s; ItemFile::callsGivenUp() > 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ItemFile::hangingUnder(dir.path()), 0u);
    EXPECT_EQ(readWhole(dir / "stuck.ts"), 41u) << "it answers again";
}

// A stop never waits for a file: a cancelled scope's openings and a cancelled file end their
// waiting read at once.
TEST(ItemFile, ACancelEndsAWaitingReadAtOnce) {
    testing::TempDir dir;
    std::ofstream(dir / "stuck-a.ts") << "bytes";
    std::ofstream(dir / "stuck-b.ts") << "bytes";
    const auto files = HangingFiles::install("stuck", HangingFiles::Where::reads, {60s, 8});

    std::stop_source stop;
    auto scoped = std::async(std::launch::async, [&] {
        const ItemFile::CancelScope scope(stop.get_token());
        return outcomeOf([&] { readWhole(dir / "stuck-a.ts"); });
    });
    ItemFile file = ItemFile::open(dir / "stuck-b.ts");
    auto direct = std::async(std::launch::async, [&] {
        return outcomeOf([&] {
            std::array<std::uint8_t, 4> bytes{};
            file.readAt(bytes, 0);
        });
    });
    for (const auto until = Clock::now() + 10s; files->blocked() < 2 && Clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(files->blocked(), 2u);
    stop.request_stop();
    file.cancel();
    ASSERT_EQ(scoped.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(direct.wait_for(5s), std::future_status::ready);
    const auto a = scoped.get();
    const auto b = direct.get();
    EXPECT_EQ(a.kind, ItemFileError::Kind::cancelled) << a.text;
    EXPECT_EQ(b.kind, ItemFileError::Kind::cancelled) << b.text;
    EXPECT_EQ(ItemFile::hangingUnder(dir.path()), 0u) << "a cancelled call hangs only once past its deadline";
}

// Past the bound, a folder whose reads hang costs no further thread: its other files are refused
// at once, which the log says once, while the files of other folders are read; when a call there
// answers, the folder's files are read again.
TEST(ItemFile, PastTheBoundAFolderWhoseReadsHangIsRefusedAtOnce) {
    testing::TempDir dir;
    const auto share = dir / "share";
    const auto local = dir / "local";
    std::filesystem::create_directories(share);
    std::filesystem::create_directories(local);
    for (int i = 0; i < 4; ++i) {
        std::ofstream(share / ("film" + std::to_string(i) + ".ts")) << "bytes";
    }
    std::ofstream(local / "film.ts") << "bytes";
    const LogLines lines(logCategory::library);
    const auto files = HangingFiles::install("/share/", HangingFiles::Where::reads, {300ms, 2});

    for (int i = 0; i < 2; ++i) {
        const auto hung = outcomeOf([&] { readWhole(share / ("film" + std::to_string(i) + ".ts")); });
        EXPECT_EQ(hung.kind, ItemFileError::Kind::unanswered) << hung.text;
    }
    EXPECT_EQ(files->blockedEver(), 2u);
    for (int i = 2; i < 4; ++i) {
        const auto refused = outcomeOf([&] { readWhole(share / ("film" + std::to_string(i) + ".ts")); });
        EXPECT_EQ(refused.kind, ItemFileError::Kind::unanswered) << refused.text;
        EXPECT_THAT(refused.text, HasSubstr("reads under " + share.string() + " hang"));
        EXPECT_LT(refused.took, 250ms) << "refused at once";
    }
    EXPECT_EQ(files->blockedEver(), 2u) << "the bound of hanging calls holds";
    EXPECT_EQ(lines.containing("Reads under " + share.string() + " do not answer").size(), 1u);
    EXPECT_EQ(readWhole(local / "film.ts"), 5u) << "other folders are read";

    files->release();
    for (const auto until = Clock::now() + 10s; ItemFile::callsGivenUp() > 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(lines.containing("Reads under " + share.string() + " answer again").size(), 1u);
    EXPECT_EQ(readWhole(share / "film3.ts"), 5u);
}

} // namespace
} // namespace ondaro
