/*
 * Checks which ffmpeg and ffprobe the locator picks, by laying out small fake tools in a temporary
 * folder and comparing the whole result: both paths and the source they came from. The expected
 * order is the bundled folder, then the user's bookmark, then the well-known paths in list order,
 * with ffprobe taken only from beside the chosen ffmpeg. Most cases pass their own places, so the
 * machine's real tools play no part. The exceptions are the test of the standard places, which
 * changes PATH for a moment, and the one that looks for the installed tools.
 */
#include "core/stream/FFmpegLocator.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using Resolved = FFmpegLocator::Resolved;
using Source = Resolved::Source;

// A bookmark here is just the path's bytes, with no terminator or header, so the cases below can
// also write broken ones byte by byte.
std::vector<std::uint8_t> bookmarkOf(const fs::path& path) {
    const auto text = path.string();
    return {text.begin(), text.end()};
}

class FFmpegLocatorTest : public ::testing::Test {
protected:
    // A file with the given permission bits, its folders made on the way.
    fs::path makeFile(const std::string& relative, fs::perms mode = fs::perms::owner_all) {
        const auto path = dir / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement. Writing comes before the
        // mode is set because a mode such as owner_read alone could keep the file from being
        // opened for writing.
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, mode);
        return path;
    }

    // The first place is a folder that holds the tools, while the others are full paths of ffmpeg
    // itself. None of them exists until a test makes it.
    FFmpegLocator::Places places() const {
        return {dir / "app" / "libexec" / "ondaro", {dir / "homebrew" / "ffmpeg", dir / "local" / "ffmpeg"}};
    }

    testing::TempDir dir;
};

TEST_F(FFmpegLocatorTest, BookmarkedFolderWithBinFindsBothTools) {
    const auto ffmpeg = makeFile("tools/bin/ffmpeg");
    const auto ffprobe = makeFile("tools/bin/ffprobe");
    // A usable well-known ffmpeg, there to show that the bookmark is preferred to it.
    makeFile("local/ffmpeg");
    EXPECT_EQ(FFmpegLocator::resolve(bookmarkOf(dir / "tools"), places()),
              (Resolved{ffmpeg, ffprobe, Source::userConfigured}));
}

TEST_F(FFmpegLocatorTest, FolderOwnFfmpegComesBeforeItsBin) {
    const auto ffmpeg = makeFile("tools/ffmpeg");
    makeFile("tools/bin/ffmpeg");
    // The only ffprobe lies in bin, yet none is expected: the tools of two folders are not mixed.
    makeFile("tools/bin/ffprobe");
    EXPECT_EQ(FFmpegLocator::resolve(bookmarkOf(dir / "tools"), places()),
              (Resolved{ffmpeg, std::nullopt, Source::userConfigured}));
}

TEST_F(FFmpegLocatorTest, BookmarkedFileWithoutExecutableFfprobeHasNoFfprobe) {
    const auto ffmpeg = makeFile("tools/ffmpeg");
    makeFile("tools/ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(FFmpegLocator::resolve(bookmarkOf(ffmpeg), places()),
              (Resolved{ffmpeg, std::nullopt, Source::userConfigured}));
}

TEST_F(FFmpegLocatorTest, BundledFfmpegWinsOverTheBookmark) {
    const auto bundled = makeFile("app/libexec/ondaro/ffmpeg");
    const auto bundledProbe = makeFile("app/libexec/ondaro/ffprobe");
    const auto chosen = makeFile("tools/ffmpeg");
    EXPECT_EQ(FFmpegLocator::resolve(bookmarkOf(chosen), places()),
              (Resolved{bundled, bundledProbe, Source::bundled}));
}

TEST_F(FFmpegLocatorTest, UnusableBookmarksFallThroughToTheWellKnownPaths) {
    // The homebrew path is left missing, so each case must also get past the first well-known path
    // to the second.
    const auto local = makeFile("local/ffmpeg");
    makeFile("plain/ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir / "emptyFolder");
    fs::create_directories(dir / "folderNamed" / "ffmpeg");
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bookmarks{
        {"relative path", bookmarkOf("tools/ffmpeg")},
        {"empty", {}},
        {"not UTF-8", {'/', 0xff, 0xfe}},
        {"with NUL", {'/', 't', 0, 'x'}},
        {"gone", bookmarkOf(dir / "gone" / "ffmpeg")},
        {"not executable", bookmarkOf(dir / "plain" / "ffmpeg")},
        {"folder without ffmpeg", bookmarkOf(dir / "emptyFolder")},
        {"folder holding a folder named ffmpeg", bookmarkOf(dir / "folderNamed")},
    };
    for (const auto& [name, bookmark] : bookmarks) {
        EXPECT_EQ(FFmpegLocator::resolve(bookmark, places()),
                  (Resolved{local, std::nullopt, Source::wellKnownPath}))
            << name;
    }
}

TEST_F(FFmpegLocatorTest, FirstWellKnownPathWins) {
    const auto first = makeFile("homebrew/ffmpeg");
    const auto firstProbe = makeFile("homebrew/ffprobe");
    makeFile("local/ffmpeg");
    EXPECT_EQ(FFmpegLocator::resolve(std::nullopt, places()),
              (Resolved{first, firstProbe, Source::wellKnownPath}));
}

TEST_F(FFmpegLocatorTest, NothingFoundGivesNoResult) {
    // The file exists but is not executable, so a well-known path needs more than presence to
    // count.
    makeFile("homebrew/ffmpeg", fs::perms::owner_read);
    EXPECT_EQ(FFmpegLocator::resolve(bookmarkOf(dir / "nowhere"), places()), std::nullopt);
}

TEST_F(FFmpegLocatorTest, StandardPlacesAddDebiansPathAndAbsolutePathEntries) {
    const char* saved = std::getenv("PATH");
    // Copied at once, since setenv may invalidate the pointer getenv returned.
    const std::string original = saved ? saved : "";
    ::setenv("PATH", (std::string("relative/bin::") + (dir / "pathbin").string()).c_str(), 1);
    // Called while the changed PATH is in force; PATH is put back before the checks, as a failed
    // ASSERT leaves the test early.
    const auto standard = FFmpegLocator::Places::standard();
    ::setenv("PATH", original.c_str(), 1);

    // PATH held three entries: a relative one, an empty one and an absolute one. Only the last
    // adds a path, after the fixed three, and it is listed although pathbin was never created.
    const std::vector<fs::path> expected{"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                         "/usr/bin/ffmpeg", dir / "pathbin" / "ffmpeg"};
    EXPECT_EQ(standard.wellKnownPaths, expected);
    ASSERT_TRUE(standard.bundleExecutables);
    EXPECT_EQ(standard.bundleExecutables->filename(), "ondaro");
}

TEST_F(FFmpegLocatorTest, FindsTheInstalledFfmpegAndFfprobe) {
    const auto resolved = FFmpegLocator::resolve(std::nullopt);
    ASSERT_TRUE(resolved) << "ffmpeg is not installed (the set-up script installs Debian's package)";
    EXPECT_EQ(resolved->source, Source::wellKnownPath);
    EXPECT_EQ(resolved->ffmpeg.filename(), "ffmpeg");
    ASSERT_TRUE(resolved->ffprobe);
    EXPECT_EQ(resolved->ffprobe->parent_path(), resolved->ffmpeg.parent_path());
}

TEST(FFmpegLocatorSourceTest, RawValuesRoundTripExactly) {
    for (const auto source : {Source::bundled, Source::userConfigured, Source::wellKnownPath}) {
        EXPECT_EQ(Resolved::sourceFromRawValue(Resolved::rawValue(source)), source);
    }
    EXPECT_EQ(Resolved::rawValue(Source::userConfigured), "userConfigured");
    // Matching is exact: a different case, an empty string or a trailing space gives no source.
    for (const auto* raw : {"Bundled", "BUNDLED", "wellknownpath", "", "bundled "}) {
        EXPECT_EQ(Resolved::sourceFromRawValue(raw), std::nullopt) << raw;
    }
}

} // namespace
} // namespace ondaro
