/*
 * Checks the text helpers behind a station's settings form and the list model that previews its
 * guide. The helpers are plain functions, tested with tables of input and expected output. The
 * model is driven through its load protocol: beginLoad hands out a token, and show accepts an
 * answer only for the newest one. Expected clock times depend on process-wide state, the time zone
 * and the default locale, which a global gtest environment sets before the first test runs.
 */
#include "app/screens/StationSettingsText.h"

#include "app/screens/GuidePreviewModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QLocale>
#include <QUrl>
#include <cstdlib>
#include <ctime>
#include <optional>

using namespace ondaro;
using namespace ondaro::stationSettings;

namespace {

// gtest runs a global environment's SetUp once, ahead of the tests, so they can compare local
// clock times with fixed strings. Without it "4:40 PM" would fail on a machine set to another zone
// or language.
class FixedLocale : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        // setenv changes only the variable; tzset makes the C library read it again.
        tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};
// The variable exists for its initializer, which registers the environment before RUN_ALL_TESTS
// starts. gtest takes ownership, so nothing here may delete the object.
const auto* const fixedLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

// Decodes UTF-8, which the byte escapes in the tables rely on: \xC2\xA0 becomes the single
// character U+00A0.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// Spaces of every kind (Zs) and tabs go from both ends; line breaks and inner spaces stay.
TEST(StationSettingsText, CommitTrimRemovesSpaceSeparatorsAndTabsOnly) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"News", "News"},
        {"  News  ", "News"},
        {"\tNews\t", "News"},
        {" \t Late  Show \t ", "Late  Show"},
        {"\xC2\xA0News\xC2\xA0", "News"},         // no-break space
        {"\xE3\x80\x80News\xE2\x80\x83", "News"}, // ideographic space, em space
        {"\xE2\x80\xAFNews", "News"},             // narrow no-break space
        {"News\n", "News\n"},                     // a line break is not trimmed
        {"\nNews", "\nNews"},
        {"\r News \r", "\r News \r"},
        {"\xE2\x80\x8BNews", "\xE2\x80\x8BNews"}, // zero-width space is Cf, not Zs
        {" \t\xC2\xA0 ", ""},
        {"", ""},
    };
    for (const auto& [draft, trimmed] : cases) {
        SCOPED_TRACE(draft);
        EXPECT_EQ(commitTrim(q(draft)), q(trimmed));
    }
}

// What Return or leaving the field hands on: nothing for a blank or unchanged draft.
TEST(StationSettingsText, ADraftIsCommittedOnlyWhenItSaysSomethingNew) {
    struct Case {
        const char* draft;
        const char* stored;
        // nullopt means no commit at all, which is different from committing an empty string.
        std::optional<const char*> committed;
    };
    const std::vector<Case> cases{
        {"News", "Movies", "News"},
        {"  News  ", "Movies", "News"},
        {"  Late  Show ", "Movies", "Late  Show"},
        {" \t ", "Movies", std::nullopt},
        {"", "Movies", std::nullopt},
        {"", "", std::nullopt},
        {"Movies", "Movies", std::nullopt},
        {"  Movies\t", "Movies", std::nullopt},
        {"Caf\xC3\xA9", "Cafe\xCC\x81", std::nullopt}, // precomposed and decomposed é are one text
        {"cafe", "Cafe", "cafe"},                      // case counts
        {"5.1", "5", "5.1"},
        {"Late\nShow", "Movies", "Late\nShow"}, // reaches the model, which refuses it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.draft) + " / " + c.stored);
        const auto committed = committedValue(q(c.draft), q(c.stored));
        // ASSERT ends the test on a mismatch, so neither optional is dereferenced below while
        // empty.
        ASSERT_EQ(committed.has_value(), c.committed.has_value());
        if (committed) {
            EXPECT_EQ(*committed, q(*c.committed));
        }
    }
}

TEST(StationSettingsText, LabelsAndSwitches) {
    EXPECT_EQ(orderLabel("shuffle"), "Shuffle");
    EXPECT_EQ(orderLabel("ordered"), "In Order");
    EXPECT_EQ(orderLabel("Shuffle"), "In Order") << "only the exact raw value";
    EXPECT_EQ(orderLabel(""), "In Order");
    EXPECT_EQ(orderLabel("random"), "In Order");

    // The switch is disabled only when both flags are false: a station that is already smart keeps
    // a working switch even without rules.
    struct Case {
        bool isSmart, hasRules, enabled;
    };
    for (const auto& c : std::vector<Case>{
             {false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}}) {
        EXPECT_EQ(smartSwitchEnabled(c.isSmart, c.hasRules), c.enabled) << c.isSmart << c.hasRules;
    }
}

TEST(StationSettingsText, PreviewTimesAreTheLocalesShortTime) {
    // 2026-12-09 21:40 UTC is 4:40 PM in New York; 2026-03-08 07:30 UTC is 3:30 AM, after the
    // clocks went forward.
    EXPECT_EQ(previewTime(dateFromUnixSeconds(1'796'852'400)), "4:40 PM");
    // The clocks changed at 07:00 UTC, so the offset here is already -4 hours; the winter offset
    // of -5 would give 2:30 AM.
    EXPECT_EQ(previewTime(dateFromUnixSeconds(1'772'955'000)), "3:30 AM");
    // The locale argument changes the format, not the zone: 21:40 UTC stays New York's 16:40 and
    // does not become Germany's 22:40.
    EXPECT_EQ(previewTime(dateFromUnixSeconds(1'796'852'400), QLocale(QLocale::German, QLocale::Germany)),
              "16:40");
}

// The list model of the preview: one row per programme carrying its day; a load answered after a
// newer one began is dropped.
TEST(GuidePreviewModel, ShowsOnlyTheNewestLoad) {
    GuidePreviewModel model;
    // Attached before the first load so that it sees the signals of each change; Fatal aborts the
    // run as soon as the model breaks the item model contract.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Needs at least one row: front() reads the first, and rows - 1 is unsigned and would wrap at
    // 0.
    const auto preview = [](std::size_t rows, const std::string& title) {
        GuidePreview p;
        p.labels.push_back({title, "S01E01 · Pilot", "/art/1.jpg", false});
        p.labels.push_back({"Station", std::nullopt, std::nullopt, true});
        for (std::size_t i = 0; i < rows; ++i) {
            const Date start = dateFromUnixSeconds(1'796'852'400 + 1800.0 * static_cast<double>(i));
            // The last field is an index into labels, so rows 0 and 2 show the programme and row 1
            // the flex entry "Station".
            p.rows.push_back({start, start + Seconds(1800), static_cast<std::uint32_t>(i % 2)});
        }
        p.sections.push_back({p.rows.front().start, "Today", 0, 1});
        // This section starts 60 minutes in, but row 1 starts 30 minutes in and is still expected
        // under "Tomorrow": the day follows the row positions given here, not a comparison of
        // times.
        p.sections.push_back({p.rows.front().start + Seconds(3600), "Tomorrow", 1, rows - 1});
        return p;
    };
    const auto older = model.beginLoad();
    const auto newer = model.beginLoad();
    EXPECT_TRUE(model.show(newer, preview(3, "Night Shift")));
    // Five rows against three, so a wrongly accepted answer would also show in the row count.
    EXPECT_FALSE(model.show(older, preview(5, "Old"))) << "an older answer arriving later";
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_FALSE(model.noContent());
    EXPECT_EQ(model.sectionTitles(), QStringList({"Today", "Tomorrow"}));
    const auto value = [&](int row, int role) { return model.data(model.index(row), role); };
    EXPECT_EQ(value(0, GuidePreviewModel::TitleRole).toString(), "Night Shift");
    EXPECT_EQ(value(0, GuidePreviewModel::SubtitleRole).toString(), "S01E01 · Pilot");
    EXPECT_EQ(value(0, GuidePreviewModel::ArtworkRole).toUrl(), QUrl::fromLocalFile("/art/1.jpg"));
    EXPECT_EQ(value(0, GuidePreviewModel::StartTextRole).toString(), "4:40 PM");
    EXPECT_EQ(value(0, GuidePreviewModel::EndTextRole).toString(), "5:10 PM");
    EXPECT_EQ(value(0, GuidePreviewModel::DayTitleRole).toString(), "Today");
    EXPECT_EQ(value(1, GuidePreviewModel::DayTitleRole).toString(), "Tomorrow");
    EXPECT_EQ(value(1, GuidePreviewModel::FlexRole).toBool(), true);
    EXPECT_EQ(value(1, GuidePreviewModel::SubtitleRole).toString(), "");
    EXPECT_EQ(value(1, GuidePreviewModel::ArtworkRole).toUrl(), QUrl());

    // A new load empties the list without claiming there is nothing scheduled.
    const auto third = model.beginLoad();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.noContent());
    EXPECT_TRUE(model.show(third, GuidePreview{}));
    // Zero rows alone do not set this; it takes an accepted answer that is empty.
    EXPECT_TRUE(model.noContent());
}
