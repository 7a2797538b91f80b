/*
 * Tests how a folder path becomes bookmark bytes, how those bytes resolve back to a path, and how
 * a store maps numeric ids to active root folders. The static calls need no store: one turns a
 * folder into bytes, the other turns bytes into a path with a stale flag. Resolving through a
 * store also makes the folder the active root of an id, and relative file names are then joined to
 * that root until access stops. Every test gets its own temporary tree and a store with no roots.
 */
#include "core/library/BookmarkStore.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class BookmarkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // file.txt lies beside media, so it serves both as a path that is no folder and as a real
        // target for names that climb out of the root.
        fs::create_directories(dir / "media/shows");
        std::ofstream(dir / "file.txt") << "x";
    }

    testing::TempDir dir;
    BookmarkStore store;
};

TEST_F(BookmarkStoreTest, BookmarkIsTheCanonicalPath) {
    fs::create_symlink(dir / "media", dir / "link");
    // The link leads to media, so link/shows/.. is media itself. Dropping "shows/.." from the text
    // alone would leave the link's path, which the comparison rejects.
    const Bytes bookmark = BookmarkStore::makeBookmark(dir / "link/shows/..");
    const std::string expected = fs::canonical(dir / "media").string();
    EXPECT_EQ(bookmark, bytesOf(expected));

    const auto resolved = BookmarkStore::resolve(bookmark);
    EXPECT_EQ(resolved.path, fs::path(expected));
    EXPECT_FALSE(resolved.isStale);
}

TEST_F(BookmarkStoreTest, MakingABookmarkNeedsAnExistingFolder) {
    EXPECT_THROW(BookmarkStore::makeBookmark(dir / "missing"), BookmarkError);
    EXPECT_THROW(BookmarkStore::makeBookmark(dir / "file.txt"), BookmarkError);
}

TEST_F(BookmarkStoreTest, ResolveReportsStaleFolders) {
    const Bytes bookmark = BookmarkStore::makeBookmark(dir / "media/shows");
    fs::remove(dir / "media/shows");
    EXPECT_TRUE(BookmarkStore::resolve(bookmark).isStale);
    // The bytes are built by hand because makeBookmark throws for a plain file. A path that exists
    // but is no folder counts as stale.
    EXPECT_TRUE(BookmarkStore::resolve(bytesOf((dir / "file.txt").string())).isStale);
}

TEST_F(BookmarkStoreTest, ResolveRefusesBytesThatAreNoPath) {
    // In order: empty, relative, a NUL inside the path, and 0xC3 followed by 0x28, which is not a
    // valid UTF-8 continuation byte.
    const std::vector<Bytes> invalid = {
        {},
        bytesOf("relative/path"),
        Bytes{'/', 't', 'm', 'p', 0, 'x'},
        Bytes{'/', 0xC3, 0x28},
    };
    for (const Bytes& bookmark : invalid) {
        EXPECT_THROW(BookmarkStore::resolve(bookmark), BookmarkError) << bookmark.size();
    }
}

TEST_F(BookmarkStoreTest, FileURLJoinsTheActiveRoot) {
    const fs::path root = fs::canonical(dir / "media");
    EXPECT_FALSE(store.fileURL(1, "shows/a.mkv"));
    EXPECT_EQ(store.resolve(1, BookmarkStore::makeBookmark(root)), root);
    EXPECT_EQ(store.fileURL(1, "shows/a.mkv"), root / "shows" / "a.mkv");
    EXPECT_EQ(store.fileURL(1, "a.mkv"), root / "a.mkv");
    EXPECT_FALSE(store.fileURL(2, "a.mkv"));
}

TEST_F(BookmarkStoreTest, FileURLStaysInsideTheRoot) {
    store.resolve(1, BookmarkStore::makeBookmark(dir / "media"));
    // "shows/.." names the root itself and is refused too. The explicit length 3 keeps the NUL and
    // the "b" after it.
    for (const std::string& relative :
         std::vector<std::string>{"", "/etc/passwd", "../file.txt", "shows/../../file.txt", "..", "shows/..",
                                  std::string("a\0b", 3)}) {
        EXPECT_FALSE(store.fileURL(1, relative)) << relative;
    }
    // A name that merely contains two dots is a name.
    EXPECT_TRUE(store.fileURL(1, "shows/..hidden"));
    EXPECT_TRUE(store.fileURL(1, "a..b.mkv"));
}

TEST_F(BookmarkStoreTest, ActivateReplacesAndDeactivateForgets) {
    store.resolve(1, BookmarkStore::makeBookmark(dir / "media"));
    store.resolve(1, BookmarkStore::makeBookmark(dir / "media/shows"));
    EXPECT_EQ(store.fileURL(1, "a.mkv"), fs::canonical(dir / "media/shows") / "a.mkv");

    store.stopAccessing(1);
    EXPECT_FALSE(store.fileURL(1, "a.mkv"));
    store.stopAccessing(1);
    store.stopAccessing(99);
    EXPECT_FALSE(store.fileURL(1, "a.mkv"));
}

TEST_F(BookmarkStoreTest, RootURLFollowsResolveRegisterAndStop) {
    EXPECT_EQ(store.rootURL(1), std::nullopt);
    store.resolve(1, BookmarkStore::makeBookmark(dir / "media"));
    EXPECT_EQ(store.rootURL(1), fs::canonical(dir / "media"));
    store.registerRoot(1, dir / "media/shows");
    EXPECT_EQ(store.rootURL(1), dir / "media/shows");
    EXPECT_EQ(store.fileURL(1, "a.mkv"), dir / "media/shows/a.mkv");
    store.stopAccessing(1);
    EXPECT_EQ(store.rootURL(1), std::nullopt);
}

TEST_F(BookmarkStoreTest, FailedActivationKeepsTheEarlierRoot) {
    const Bytes good = BookmarkStore::makeBookmark(dir / "media");
    store.resolve(1, good);
    // A missing folder is only flagged stale by the static resolve, but throws when resolved for
    // an id.
    EXPECT_THROW(store.resolve(1, bytesOf((dir / "gone").string())), BookmarkError);
    EXPECT_THROW(store.resolve(1, bytesOf("not a path")), BookmarkError);
    EXPECT_EQ(store.fileURL(1, "a.mkv"), fs::canonical(dir / "media") / "a.mkv");
}

TEST_F(BookmarkStoreTest, ConcurrentUse) {
    const Bytes bookmark = BookmarkStore::makeBookmark(dir / "media");
    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int j = 0; j < 200; ++j) {
                // Four threads share each id, so another may stop it before fileURL runs; that
                // result is therefore not checked.
                store.resolve(i % 2, bookmark);
                (void)store.fileURL(i % 2, "x.mkv");
                store.stopAccessing(i % 2);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Each worker's resolve is followed by its own stop, so the last call on id 0 is a stop,
    // whatever the interleaving.
    EXPECT_FALSE(store.fileURL(0, "x.mkv"));
}

} // namespace
} // namespace ondaro
