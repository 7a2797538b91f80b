/*
 * Checks how the store keeps parsed guides in memory: a guide text is put in place as the source's
 * cache file, and parsedGuide is then asked for it. Because it hands out shared pointers, equal
 * pointers mean the kept parse was used and different ones mean the file was parsed again. The
 * budget is set to two and a half small guides, so the order of the calls decides which guide is
 * dropped. The last two tests go one step further and let adoptGuideLogos carry icons from the
 * guide into the channel rows.
 */
#include "tests/sources/RemoteSourceTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;

// The texts are joined in unescaped, so ids and icons must already be fit for XML. With ids of
// similar length the guides take about the same room, which lets the budget be counted in guides.
// The title may hold broken bytes on purpose.
std::string guideWithIcon(const std::string& channelID, const std::string& icon,
                          const std::string& title = "News") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n<channel id=\"" + channelID +
           "\"><display-name>Display " + channelID + "</display-name><icon src=\"" + icon +
           "\"/></channel>\n<programme start=\"20240101000000 +0000\" stop=\"20240101010000 +0000\" "
           "channel=\"" +
           channelID + "\"><title>" + title + "</title></programme>\n</tv>\n";
}

class RemoteGuideCacheTest : public testing::RemoteSourceFixture {
protected:
    // The base class needs its options before this constructor's body runs, so a lambda builds
    // them and is called on the spot.
    RemoteGuideCacheTest()
        : RemoteSourceFixture([] {
            // The product is taken before the division: a guide of 1000 bytes gives 5000 / 2 =
            // 2500, which holds two guides (2000) but not three (3000).
            RemoteSourceStoreOptions options;
            // Room for two and a half of the small guides below.
            options.parseCacheBytes = RemoteGuideSplicer::approximateBytes(
                                          RemoteGuideSplicer::parse(guideWithIcon("c1", "http://l/x.png"))) *
                                      5 / 2;
            return options;
        }()) {}

    void writeGuide(std::int64_t sourceID, const std::string& text) {
        const auto aside = store->guideCacheURL(sourceID).string() + ".new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename below.
        std::ofstream(aside, std::ios::binary) << text;
        // Renaming puts a different file in place in one step. The store can't meet a half-written
        // guide, and a replacement differs from the old file even when its bytes are the same.
        fs::rename(aside, store->guideCacheURL(sourceID));
    }
};

TEST_F(RemoteGuideCacheTest, noFileNoGuide) {
    EXPECT_EQ(store->parsedGuide(1), nullptr);
}

TEST_F(RemoteGuideCacheTest, anUnchangedFileIsParsedOnceAndAReplacedOneAgain) {
    writeGuide(1, guideWithIcon("a", "http://l/a.png"));
    // Holding this pointer keeps the first parse alive, so a later parse can't land at the same
    // address and pass for it.
    const auto first = store->parsedGuide(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(store->parsedGuide(1), first);

    // Same size, same content: the replacement alone must be noticed.
    writeGuide(1, guideWithIcon("a", "http://l/a.png"));
    const auto second = store->parsedGuide(1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->icons, first->icons);
}

// After asking for 1, 2 and 1 again, guide 2 is the oldest. Guide 3 then needs room that the
// budget of two and a half guides lacks, and 2 is the one dropped.
TEST_F(RemoteGuideCacheTest, theLeastRecentlyUsedGuideIsDroppedFirst) {
    for (std::int64_t id : {1, 2, 3}) {
        writeGuide(id, guideWithIcon("c" + std::to_string(id), "http://l/x.png"));
    }
    const auto one = store->parsedGuide(1);
    const auto two = store->parsedGuide(2);
    EXPECT_EQ(store->parsedGuide(1), one); // 1 is now the most recent
    const auto three = store->parsedGuide(3);
    EXPECT_EQ(store->parsedGuide(1), one);
    EXPECT_EQ(store->parsedGuide(3), three);
    // Guide 2 has to be asked for last: it is parsed anew, and that would push out another guide
    // and spoil the two checks above.
    EXPECT_NE(store->parsedGuide(2), two);
}

TEST_F(RemoteGuideCacheTest, callersThatAskAtOnceShareOneParse) {
    // Big enough that the parse takes a while, so that the callers overlap.
    std::string text = "<tv>\n";
    for (int i = 0; i < 20000; ++i) {
        text += "<programme start=\"20240101000000 +0000\" stop=\"20240101010000 +0000\" channel=\"c" +
                std::to_string(i) +
                "\"><title>News</title><desc>Some words of a description</desc></programme>\n";
    }
    writeGuide(1, text + "</tv>\n");
    // Sized before the threads start, so the references stay valid and each thread writes to a
    // slot of its own.
    std::vector<std::shared_ptr<const RemoteGuideSplicer::Parsed>> got(6);
    {
        // The inner scope ends by joining the threads, so the results below are read after the
        // last write.
        std::vector<std::jthread> callers;
        for (auto& result : got) {
            callers.emplace_back([&] { result = store->parsedGuide(1); });
        }
    }
    // Without this check six null pointers would count as one shared parse.
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->entries.size(), 20000u);
    for (const auto& result : got) {
        EXPECT_EQ(result, got[0]);
    }
}

// The guide of a hundred programmes exceeds the whole budget. It is still kept after its parse, at
// the cost of the small one, so asking twice in a row doesn't parse twice.
TEST_F(RemoteGuideCacheTest, aGuideLargerThanTheBudgetIsKeptAlone) {
    writeGuide(1, guideWithIcon("a", "http://l/a.png"));
    std::string large = "<tv>\n";
    for (int i = 0; i < 100; ++i) {
        large += "<programme start=\"20240101000000 +0000\" stop=\"20240101010000 +0000\" channel=\"c" +
                 std::to_string(i) + "\"><title>News</title></programme>\n";
    }
    writeGuide(2, large + "</tv>\n");
    const auto one = store->parsedGuide(1);
    const auto two = store->parsedGuide(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(store->parsedGuide(2), two);
    EXPECT_NE(store->parsedGuide(1), one) << "the small guide had to go to make room";
    // Kept alone only until another is asked for: then it goes, so the budget holds again.
    EXPECT_NE(store->parsedGuide(2), two) << "the large guide had to go once the small one came back";
}

TEST_F(RemoteGuideCacheTest, invalidUTF8IsRepaired) {
    // E9 announces a longer character but a space follows, and F0 9F is the start of a four-byte
    // character cut short. Each broken run becomes one U+FFFD (EF BF BD), so the two bytes at the
    // end give one mark, not two.
    writeGuide(1, guideWithIcon("a", "http://l/a.png", "Caf\xE9 \xF0\x9F"));
    const auto guide = store->parsedGuide(1);
    ASSERT_NE(guide, nullptr);
    ASSERT_EQ(guide->entries.size(), 1u);
    EXPECT_EQ(RemoteGuideSplicer::title(*guide, guide->entries[0]), "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST_F(RemoteGuideCacheTest, logosAreAdoptedOnlyByChannelsWithoutOne) {
    const auto source = addSourceRow();
    auto bare = addChannelRow(source, "1", "a", "http://s/a", true, false, 0);
    auto withLogo = addChannelRow(source, "2", "b", "http://s/b", true, false, 1);
    withLogo.logoURL = "http://l/own.png";
    // The logo was set on the local record alone; the store sees it once the row is updated.
    pool().write([&](Connection& db) { updateRecord(db, withLogo); });
    addChannelRow(source, "3", "c", "http://s/c", true, false, 2);

    writeGuide(source,
               "<tv>\n"
               "<channel id=\"a\"><display-name>A</display-name><icon src=\"http://l/a.png\"/></channel>\n"
               "<channel id=\"b\"><display-name>B</display-name><icon src=\"http://l/b.png\"/></channel>\n"
               "<channel id=\"c\"><display-name>C</display-name><icon src=\"file:///etc/c.png\"/></channel>\n"
               "</tv>\n");
    store->adoptGuideLogos(source);
    const auto after = rows(source);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].logoURL, "http://l/a.png");
    EXPECT_EQ(after[1].logoURL, "http://l/own.png");
    // The guide does name an icon for this channel, but with a file address, and that is not
    // adopted.
    EXPECT_EQ(after[2].logoURL, std::nullopt);
}

TEST_F(RemoteGuideCacheTest, aGuideWithoutIconsChangesNothing) {
    const auto source = addSourceRow();
    const auto channel = addChannelRow(source, "1", "a", "http://s/a");
    writeGuide(source, "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>");
    store->adoptGuideLogos(source);
    // Whole records are compared, so a change to another field would show as well.
    EXPECT_THAT(rows(source), ::testing::ElementsAre(channel));
}

} // namespace
} // namespace ondaro
