#include "tests/sources/RemoteSourceTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace ondaro {
namespace {

namespace fs = std::filesystem;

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
    RemoteGuideCacheTest()
        : RemoteSourceFixture([] {
            RemoteSourceStoreOptions options;
            options.parseCacheCapacity = 2;
            return options;
        }()) {}

    void writeGuide(std::int64_t sourceID, const std::string& text) {
        const auto aside = store->guideCacheURL(sourceID).string() + ".new";
        std::ofstream(aside, std::ios::binary) << text;
        fs::rename(aside, store->guideCacheURL(sourceID));
    }
};

TEST_F(RemoteGuideCacheTest, noFileNoGuide) {
    EXPECT_EQ(store->parsedGuide(1), nullptr);
}

TEST_F(RemoteGuideCacheTest, anUnchangedFileIsParsedOnceAndAReplacedOneAgain) {
    writeGuide(1, guideWithIcon("a", "http://l/a.png"));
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
    EXPECT_NE(store->parsedGuide(2), two);
}

TEST_F(RemoteGuideCacheTest, invalidUTF8IsRepaired) {
    writeGuide(1, guideWithIcon("a", "http://l/a.png", "Caf\xE9 \xF0\x9F"));
    const auto guide = store->parsedGuide(1);
    ASSERT_NE(guide, nullptr);
    ASSERT_EQ(guide->entries.size(), 1u);
    EXPECT_EQ(guide->entries[0].title, "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST_F(RemoteGuideCacheTest, logosAreAdoptedOnlyByChannelsWithoutOne) {
    const auto source = addSourceRow();
    auto bare = addChannelRow(source, "1", "a", "http://s/a", true, false, 0);
    auto withLogo = addChannelRow(source, "2", "b", "http://s/b", true, false, 1);
    withLogo.logoURL = "http://l/own.png";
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
    EXPECT_EQ(after[2].logoURL, std::nullopt);
}

TEST_F(RemoteGuideCacheTest, aGuideWithoutIconsChangesNothing) {
    const auto source = addSourceRow();
    const auto channel = addChannelRow(source, "1", "a", "http://s/a");
    writeGuide(source, "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>");
    store->adoptGuideLogos(source);
    EXPECT_THAT(rows(source), ::testing::ElementsAre(channel));
}

} // namespace
} // namespace ondaro
