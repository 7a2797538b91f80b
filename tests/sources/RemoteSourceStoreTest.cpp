/*
 * Checks how the remote source store numbers, publishes, hides and deletes channels, and how it
 * looks after the guide files beside them. Tests put stations, sources and channels in through the
 * fixture's helpers, call the store, then compare its return value with the rows read back. Two
 * ideas run through the cases: a channel is published only while it and its source are both
 * enabled, and numbers are compared by value, so "7", "007" and "7.0" are one number. Expected
 * lists are compared in order, so the sequence in which rows are added matters.
 */
#include "tests/sources/RemoteSourceTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reduces records to their ids so that a result can be compared as a plain ordered list. Each
// record must have come from a stored row, because the optional id is dereferenced without a
// check.
std::vector<std::int64_t> idsOf(const std::vector<RemoteChannelRecord>& channels) {
    std::vector<std::int64_t> ids;
    for (const auto& channel : channels) {
        ids.push_back(*channel.id);
    }
    return ids;
}

class RemoteSourceStoreTest : public testing::RemoteSourceFixture {};

TEST_F(RemoteSourceStoreTest, theGuideFolderIsCreatedAndNamesOneFilePerSource) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / "RemoteGuides"));
    // No source 12 was added, so the path is built from the id alone and needs neither a row nor
    // an existing file.
    EXPECT_EQ(store->guideCacheURL(12), dir / "RemoteGuides" / "remote-guide-12.xml");
}

// A run that ended mid-download left its file beside the guide; the next store gives its room back
// and touches nothing else.
TEST_F(RemoteSourceStoreTest, downloadsLeftHalfWayByAnEarlierRunAreRemoved) {
    const auto folder = dir / "RemoteGuides";
    // The flag says whether the file must survive. Only a guide name with a numeric id followed by
    // a six-character suffix goes: "remote-guide-3.xml.a1B2c3" is removed, while the
    // five-character "a1B2c", the ids "x" and empty, the finished guide and the unrelated notes
    // file all stay.
    const std::vector<std::pair<std::string, bool>> files{
        {"remote-guide-3.xml.a1B2c3", false}, {"remote-guide-12.xml.zzzzzz", false},
        {"remote-guide-3.xml", true},         {"remote-guide-3.xml.a1B2c", true},
        {"remote-guide-x.xml.a1B2c3", true},  {"remote-guide-.xml.a1B2c3", true},
        {"notes.xml.a1B2c3", true},
    };
    for (const auto& [name, kept] : files) {
        // The temporary stream closes at the end of the statement, so each file is complete on
        // disk before the next store is built.
        std::ofstream(folder / name) << "<tv>";
    }
    // The old store is destroyed first; assigning directly would construct the new one while the
    // old was still alive on the same folder.
    store.reset();
    store = std::make_unique<RemoteSourceStore>(manager.dbQueue(), folder);
    for (const auto& [name, kept] : files) {
        EXPECT_EQ(std::filesystem::exists(folder / name), kept) << name;
    }
}

struct RenumberCase {
    // Also becomes the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* label;
    std::string requested;
    bool accepted;
    // The number expected in the row after the call; for a refused request it is still the
    // starting "100".
    std::string stored;
    bool manual;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const RenumberCase& c, std::ostream* out) {
    *out << c.label;
}

// Within ondaro, a bare "testing" means the project's own namespace, which is why GoogleTest's is
// written with leading colons.
class RemoteSourceRenumberTest : public testing::RemoteSourceFixture,
                                 public ::testing::WithParamInterface<RenumberCase> {};

TEST_P(RemoteSourceRenumberTest, acceptsOnlyAFreeNumber) {
    // Every number set up here counts as taken, whether its holder is visible or not: 300 by a
    // disabled station, 5 by an enabled one, 400 by a hidden channel of a disabled source, 1002 by
    // a visible channel and 600 by a hidden one. The channel under test starts as 100, not set by
    // hand.
    addStation("300", false);
    addStation("5");
    const auto hidden = addSourceRow("http://127.0.0.1:9/h", std::nullopt, "m3u", false);
    addChannelRow(hidden, "400", std::nullopt, "http://s/h", false);
    const auto other = addSourceRow("http://127.0.0.1:9/o");
    addChannelRow(other, "1002", std::nullopt, "http://s/o");
    addChannelRow(other, "600", std::nullopt, "http://s/hidden", false);
    const auto source = addSourceRow();
    const auto channel = addChannelRow(source, "100", std::nullopt, "http://s/c");

    EXPECT_EQ(store->renumberChannel(*channel.id, GetParam().requested), GetParam().accepted);
    const auto after = rows(source);
    // Stops the test here if the row is missing, since the next lines index it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].guideNumber, GetParam().stored);
    EXPECT_EQ(after[0].numberIsManual, GetParam().manual);
}

// The manual flag follows a change of text, not of value. "100" is accepted but leaves the flag
// false, while "100.0" equals the channel's own number, so it is no conflict, yet is stored as
// typed and marked manual. Against station 5, "05" and "5.0" both compare as 5 with minor 0 and
// are refused; "5.1" has another minor and is free.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RemoteSourceRenumberTest,
    ::testing::Values(RenumberCase{"trimmed", "  205 ", true, "205", true},
                      RenumberCase{"tabsTrimmed", "\t5.1\t", true, "5.1", true},
                      RenumberCase{"sameNumber", "100", true, "100", false},
                      RenumberCase{"empty", "", false, "100", false},
                      RenumberCase{"blank", " \t ", false, "100", false},
                      RenumberCase{"disabledStation", "300", false, "100", false},
                      RenumberCase{"hiddenChannelOfDisabledSource", "400", false, "100", false},
                      RenumberCase{"ownNumberInAnotherForm", "100.0", true, "100.0", true},
                      // Taken by value, as the lineup compares numbers.
                      RenumberCase{"station", "5", false, "100", false},
                      RenumberCase{"stationWithALeadingZero", "05", false, "100", false},
                      RenumberCase{"stationWithAZeroMinor", "5.0", false, "100", false},
                      RenumberCase{"disabledStationWithALeadingZero", "0300", false, "100", false},
                      RenumberCase{"otherChannelWithALeadingZero", "01002", false, "100", false},
                      RenumberCase{"minorOfAStation", "5.1", true, "5.1", true},
                      RenumberCase{"otherMajor", "50", true, "50", true},
                      RenumberCase{"hiddenChannelOfAnEnabledSource", "0600", false, "100", false},
                      // Only ASCII digits, with at most one dot between them, make a number.
                      RenumberCase{"fullWidthDigit", "\xEF\xBC\x99", false, "100", false},
                      RenumberCase{"arabicIndicDigit", "\xD9\xA5", false, "100", false},
                      RenumberCase{"signed", "+9", false, "100", false},
                      RenumberCase{"letters", "9a", false, "100", false},
                      RenumberCase{"twoDots", "9.1.2", false, "100", false},
                      RenumberCase{"leadingDot", ".9", false, "100", false},
                      RenumberCase{"trailingDot", "9.", false, "100", false},
                      RenumberCase{"innerSpace", "9 1", false, "100", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RemoteSourceStoreTest, renumberingAMissingChannelIsRefused) {
    EXPECT_FALSE(store->renumberChannel(999, "5"));
}

// Channel 8 shares the tvg id "news" but is not offered for 7: the search starts from a published
// carrier of the number, and without one there is nothing to match ids against.
TEST_F(RemoteSourceStoreTest, providersOfANumberCarriedOnlyByADisabledSourceAreNone) {
    const auto disabled = addSourceRow("http://127.0.0.1:9/d", std::nullopt, "m3u", false);
    const auto enabled = addSourceRow();
    addChannelRow(disabled, "7", "news", "http://d/7");
    addChannelRow(enabled, "8", "news", "http://e/8");
    EXPECT_THAT(store->failoverChannels("7"), IsEmpty());
}

// The two unusable carriers are added first, so a lookup that settled on the first row numbered 7
// and filtered afterwards would come back empty.
TEST_F(RemoteSourceStoreTest, aHiddenOrDisabledCarrierDoesNotShadowAPublishedOne) {
    const auto disabled = addSourceRow("http://127.0.0.1:9/d", std::nullopt, "m3u", false);
    const auto first = addSourceRow();
    const auto second = addSourceRow();
    addChannelRow(disabled, "7", "x", "http://d/7");
    addChannelRow(first, "7", "x", "http://f/7", false);
    const auto published = addChannelRow(second, "7", "x", "http://s/7");
    EXPECT_THAT(idsOf(store->failoverChannels("7")), ElementsAre(*published.id));
}

// The carrier leads even though its source b comes after a; the others follow by source. The row
// from c is added before the one from a, so insertion order would give the wrong answer. Left out
// are the hidden channel, the one from the disabled source, "NEWS", because tvg ids match
// case-sensitively, and the one whose address is not HTTP.
TEST_F(RemoteSourceStoreTest, providersFollowTheCarrierByTvgIdLowestSourceFirst) {
    const auto a = addSourceRow();
    const auto b = addSourceRow();
    const auto c = addSourceRow();
    const auto off = addSourceRow("http://127.0.0.1:9/off", std::nullopt, "m3u", false);
    const auto carrier = addChannelRow(b, "7", "news", "http://b/7");
    const auto fromC = addChannelRow(c, "1001", "news", "http://c/n");
    const auto fromA = addChannelRow(a, "1002", "news", "http://a/n");
    addChannelRow(a, "1003", "news", "http://a/hidden", false);
    addChannelRow(off, "1004", "news", "http://off/n");
    addChannelRow(c, "1005", "NEWS", "http://c/other-case");
    addChannelRow(c, "1006", "news", "file:///not/a/stream");
    EXPECT_THAT(idsOf(store->failoverChannels("7")), ElementsAre(*carrier.id, *fromA.id, *fromC.id));
}

// A tune names a channel in any form of its number; of published channels that share one (as an
// older version could store them), it reaches the one the lineup keeps: numbered by hand, then
// lowest source.
TEST_F(RemoteSourceStoreTest, aNumberFindsItsCarrierInAnyForm) {
    const auto a = addSourceRow();
    const auto b = addSourceRow();
    const auto seven = addChannelRow(b, "7", std::nullopt, "http://b/7");
    const auto nine = addChannelRow(a, "9", std::nullopt, "http://a/9");
    addChannelRow(b, "9.0", std::nullopt, "http://b/9");
    addChannelRow(a, "11", std::nullopt, "http://a/11");
    const auto handSet = addChannelRow(b, "011", std::nullopt, "http://b/11", true, true);
    addChannelRow(a, "12", std::nullopt, "http://a/12", false);

    // Both 9 and 9.0 are published and neither is set by hand, so the lower source a wins. For 11,
    // the hand-set "011" of source b beats "11" of a. "7.1" finds nothing, because a differing
    // minor is a different number.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases{
        {"7", {*seven.id}}, {"007", {*seven.id}},  {"7.0", {*seven.id}},     {"7.1", {}},
        {"09", {*nine.id}}, {"11", {*handSet.id}}, {"11.00", {*handSet.id}}, {"012", {}}, // hidden
    };
    for (const auto& [number, expected] : cases) {
        EXPECT_EQ(idsOf(store->failoverChannels(number)), expected) << number;
    }
}

// An empty tvg id counts as none. If empty matched empty, channel 8 would be offered as a
// substitute for 7.
TEST_F(RemoteSourceStoreTest, aCarrierWithoutTvgIdStandsAlone) {
    const auto source = addSourceRow();
    const auto carrier = addChannelRow(source, "7", std::string(), "http://s/7");
    addChannelRow(source, "8", std::string(), "http://s/8");
    addChannelRow(source, "9", std::nullopt, "http://s/9");
    EXPECT_THAT(idsOf(store->failoverChannels("7")), ElementsAre(*carrier.id));
}

TEST_F(RemoteSourceStoreTest, aCarrierWithoutAnHTTPStreamIsNeverServed) {
    const auto source = addSourceRow();
    addChannelRow(source, "7", "x", "rtmp://s/live");
    addChannelRow(source, "8", "y", "/local/file.ts");
    EXPECT_THAT(store->failoverChannels("7"), IsEmpty());
    EXPECT_THAT(store->enabledChannels(), IsEmpty());
}

// The hidden channel and the one from the disabled source have the lowest sort order, 0, so either
// would head the list if it slipped through. Of the rest, b1 with order 1 precedes a1 with order
// 2, although a1 was added first.
TEST_F(RemoteSourceStoreTest, publishedChannelsAreTheEnabledOnesOfEnabledSourcesBySortOrder) {
    const auto a = addSourceRow();
    const auto off = addSourceRow("http://127.0.0.1:9/off", std::nullopt, "m3u", false);
    const auto b = addSourceRow();
    const auto a1 = addChannelRow(a, "1", std::nullopt, "http://a/1", true, false, 2);
    addChannelRow(a, "2", std::nullopt, "http://a/2", false, false, 0);
    addChannelRow(off, "3", std::nullopt, "http://off/3", true, false, 0);
    const auto b1 = addChannelRow(b, "4", std::nullopt, "http://b/4", true, false, 1);
    EXPECT_THAT(idsOf(store->enabledChannels()), ElementsAre(*b1.id, *a1.id));
}

TEST_F(RemoteSourceStoreTest, showingAndHidingChannels) {
    const auto a = addSourceRow();
    const auto b = addSourceRow();
    const auto a1 = addChannelRow(a, "1", std::nullopt, "http://a/1");
    addChannelRow(a, "2", std::nullopt, "http://a/2");
    addChannelRow(b, "3", std::nullopt, "http://b/3");

    // An unknown id must pass without throwing and leave the other rows alone.
    store->setChannelEnabled(999, false);
    store->setAllChannelsEnabled(a, false);
    for (const auto& channel : rows(a)) {
        EXPECT_FALSE(channel.isEnabled);
    }
    EXPECT_TRUE(rows(b)[0].isEnabled);

    store->setChannelEnabled(*a1.id, true);
    EXPECT_TRUE(rows(a)[0].isEnabled);
    EXPECT_FALSE(rows(a)[1].isEnabled);
}

// A hidden channel keeps its number; showing one whose number a station or another channel has
// by now (stored by an older version, or by hand) is refused and changes nothing.
TEST_F(RemoteSourceStoreTest, showingAChannelWhoseNumberIsTakenIsRefused) {
    addStation("5", false);
    const auto other = addSourceRow("http://127.0.0.1:9/o", std::nullopt, "m3u", false);
    addChannelRow(other, "7.0", std::nullopt, "http://o/7", false);
    const auto source = addSourceRow();
    // Only 8 is free. "05" meets the disabled station 5, "7" meets the hidden 7.0 of a disabled
    // source, and "9" and "09" block each other though both are hidden. The sort orders 0 to 4
    // keep the rows in this sequence, so the flags read back line up with the expected ones by
    // index.
    const std::vector<RemoteChannelRecord> hidden{
        addChannelRow(source, "05", std::nullopt, "http://s/5", false, false, 0),
        addChannelRow(source, "7", std::nullopt, "http://s/7", false, false, 1),
        addChannelRow(source, "8", std::nullopt, "http://s/8", false, false, 2),
        addChannelRow(source, "9", std::nullopt, "http://s/9", false, false, 3),
        addChannelRow(source, "09", std::nullopt, "http://s/09", false, false, 4),
    };
    const auto shown = [&] {
        std::vector<bool> flags;
        for (const auto& channel : rows(source)) {
            flags.push_back(channel.isEnabled);
        }
        return flags;
    };

    const std::vector<bool> free{false, false, true, false, false};
    for (std::size_t i = 0; i < hidden.size(); ++i) {
        EXPECT_EQ(store->setChannelEnabled(*hidden[i].id, true), free[i]) << hidden[i].guideNumber;
    }
    EXPECT_EQ(shown(), free);
    // Also returns all five channels to hidden, so the bulk call below starts from the same state
    // as the single calls did.
    EXPECT_TRUE(store->setChannelEnabled(*hidden[2].id, false)) << "hiding is never refused";

    // The result is the number of channels refused: four of the five here, and zero when hiding.
    // Neither 9 nor 09 is shown, so the bulk call does not let the first of a clashing pair
    // through.
    EXPECT_EQ(store->setAllChannelsEnabled(source, true), 4);
    EXPECT_EQ(shown(), free);
    EXPECT_EQ(store->setAllChannelsEnabled(source, false), 0);
    EXPECT_EQ(shown(), std::vector<bool>(5, false));
}

TEST_F(RemoteSourceStoreTest, deletingASourceTakesItsChannelsAndGuideFile) {
    const auto kept = addSourceRow();
    addChannelRow(kept, "1", std::nullopt, "http://k/1");
    const auto source = addSourceRow();
    addChannelRow(source, "2", std::nullopt, "http://s/2");
    std::ofstream(store->guideCacheURL(source)) << "<tv></tv>";
    // Parsing before the deletion shows the guide was readable, and means the null expected
    // afterwards also covers anything the store may have kept in memory from this call.
    ASSERT_NE(store->parsedGuide(source), nullptr);

    store->deleteSource(source);
    EXPECT_THAT(rows(source), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(store->guideCacheURL(source)));
    EXPECT_EQ(store->parsedGuide(source), nullptr);
    ASSERT_EQ(store->allSources().size(), 1u);
    EXPECT_EQ(store->allSources()[0].id, kept);
    EXPECT_EQ(rows(kept).size(), 1u);

    // Never downloaded: nothing to remove, and no error.
    const auto bare = addSourceRow();
    EXPECT_NO_THROW(store->deleteSource(bare));
}

TEST_F(RemoteSourceStoreTest, sourcesComeInIdOrder) {
    const auto first = addSourceRow();
    const auto second = addSourceRow();
    const auto all = store->allSources();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, first);
    EXPECT_EQ(all[1].id, second);
}

} // namespace
} // namespace ondaro
