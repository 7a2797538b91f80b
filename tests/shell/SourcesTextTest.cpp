/*
 * Pins down, as exact strings, the wording that the sourcestext functions build for media folders,
 * tuners and playlist sources. Most tests run a table of inputs through one function and compare
 * each result with its expected line; the failure message names the case. Ages are measured
 * against one fixed instant, so no result depends on the clock. Texts that group digits run under
 * a fixture that fixes the locale first, since the separators would otherwise vary by machine. The
 * upper-case letters, dots and dashes in the expectations are part of what is checked.
 */
#include "app/shell/SourcesText.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <tuple>

using namespace ondaro;
using namespace ondaro::sourcestext;

namespace {

// A fixed instant handed to the functions as the present, so "5M AGO" stays true whenever the
// tests run.
const Date now = dateFromUnixSeconds(1'800'000'000);

// A negative argument gives a moment after now, which is how the age cases below reach dates in
// the future.
Date ago(double seconds) {
    return now - Seconds(seconds);
}

// Grouped numbers as an English reader sees them, whatever the machine's locale.
struct EnglishNumbers : ::testing::Test {
    // Setting the default locale affects the whole process, so it has to happen before any text
    // with grouped digits is built.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // Puts back the system's locale rather than a remembered one, so tests without the fixture
    // don't inherit the English default.
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

// Fills only what the cases share: the fixed name reappears in the attention and removal texts,
// while status, refresh time, tuner counts and number base keep their defaults until a test sets
// them.
RemoteSourceRecord source(std::string kind, std::string url) {
    RemoteSourceRecord record;
    record.id = 7;
    record.name = "Plex Live";
    record.kind = std::move(kind);
    record.m3uURL = std::move(url);
    return record;
}

} // namespace

TEST(SourcesText, FormatAgeSteps) {
    // The age is cut, not rounded, to the largest whole unit: 59.9 gives 59s, and 200000 / 86400
    // is about 2.3 days, so 2d. The pairs 59/60, 3599/3600 and 86399/86400 sit on either side of
    // each change of unit. A date in the future stays in seconds however far off it is, so -3600
    // reads -3600s and not -1h, and -5.9 is cut toward zero to -5s.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0s"},      {59, "59s"},   {59.9, "59s"},  {60, "1m"},  {3599, "59m"}, {3600, "1h"},
        {86399, "23h"}, {86400, "1d"}, {200000, "2d"}, {-5, "-5s"}, {-5.9, "-5s"}, {-3600, "-3600s"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(formatAge(ago(seconds), now), expected) << seconds;
    }
}

TEST(SourcesText, OnlyAStatusThatBeginsWithFailedIsAFailure) {
    // The match is a case-sensitive prefix: a lower-case f, all capitals or a leading space each
    // make it an ordinary status, and so does having no status. The bare word with nothing after
    // it still counts.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},      {"OK · 12 channels", false},
        {"Failed: HTTP 404", true}, {"failed: HTTP 404", false},
        {"FAILED", false},          {" Failed", false},
        {"Failed", true},
    };
    for (const auto& [status, failed] : cases) {
        EXPECT_EQ(isFailedStatus(status), failed) << status.value_or("(none)");
    }
}

TEST(SourcesText, HeaderAndStatusBar) {
    // The folder part stays even at zero, while a tuner or external count of zero drops its whole
    // part together with the separating dot.
    EXPECT_EQ(headerSubtitle(0, 0, 0), "0 FOLDERS");
    EXPECT_EQ(headerSubtitle(1, 0, 0), "1 FOLDER");
    EXPECT_EQ(headerSubtitle(3, 0, 2), "3 FOLDERS · 2 EXTERNAL");
    EXPECT_EQ(headerSubtitle(3, 1, 2), "3 FOLDERS · 1 HDHOMERUN · 2 EXTERNAL");
    // With no folders the prompt to add one takes the place of the watching text, although
    // watching is on.
    EXPECT_EQ(watchStatusText(0, true), "ADD A MEDIA FOLDER TO BEGIN");
    EXPECT_EQ(watchStatusText(2, true), "WATCHING 2 FOLDERS FOR CHANGES");
    EXPECT_EQ(watchStatusText(1, true), "WATCHING 1 FOLDER FOR CHANGES");
    EXPECT_EQ(watchStatusText(2, false), "FOLDER WATCHING OFF — ENABLE IN SETTINGS");

    // The trailing slash is deliberate: the folder's name must still come out as FILMS, not as an
    // empty last path component.
    MediaFolderRecord stale{1, {}, "/media/Films/", std::nullopt, true};
    MediaFolderRecord fine{2, {}, "/media/TV", std::nullopt, false};
    auto failing = source("m3u", "http://example.test/a.m3u");
    failing.lastStatus = "Failed: timed out";
    auto lowerCase = failing;
    lowerCase.lastStatus = "failed: timed out";
    // The stale folder stands second in its list, so the search has to pass over the healthy one
    // before it.
    EXPECT_EQ(attentionText({fine, stale}, {failing}), "FILMS · FOLDER ACCESS LOST")
        << "the folder comes first";
    // The lower-case status comes first and must be skipped, as it isn't a failure under the
    // prefix rule; the text then comes from the second source.
    EXPECT_EQ(attentionText({fine}, {lowerCase, failing}), "PLEX LIVE · FAILED: TIMED OUT");
    // With nothing stale and nothing failing there is no text at all, rather than an empty string.
    EXPECT_EQ(attentionText({fine}, {lowerCase}), std::nullopt);
}

// The WATCHING cell says what the setting holds, folders or none: watching that is on is never
// shown as off for want of a folder.
TEST(SourcesText, WatchingFollowsTheSettingWithOrWithoutFolders) {
    const std::string on = "new files index automatically";
    const std::string off = "enable in Settings";
    // Status, value and caption don't follow the same input. Value and caption depend on the
    // setting alone, whereas the status asks for a folder whenever the count is zero and looks at
    // the setting only after that.
    const std::vector<std::tuple<std::size_t, bool, WatchingText>> cases{
        {0, true, {"ADD A MEDIA FOLDER TO BEGIN", "On", on}},
        {0, false, {"ADD A MEDIA FOLDER TO BEGIN", "Off", off}},
        {1, true, {"WATCHING 1 FOLDER FOR CHANGES", "On", on}},
        {3, false, {"FOLDER WATCHING OFF — ENABLE IN SETTINGS", "Off", off}},
    };
    for (const auto& [folders, watching, expected] : cases) {
        const WatchingText shown = watchingText(folders, watching);
        EXPECT_EQ(shown, expected) << folders << " folders, watching " << watching << ": " << shown.status
                                   << " / " << shown.value << " / " << shown.caption;
    }
}

TEST(SourcesText, SummaryCaptions) {
    EXPECT_EQ(itemsCaption(1), "across 1 folder");
    EXPECT_EQ(itemsCaption(2), "across 2 folders");
    EXPECT_EQ(channelsCaption(0), "all sources healthy");
    EXPECT_EQ(channelsCaption(1), "1 source failing");
    EXPECT_EQ(channelsCaption(2), "2 sources failing");
    // With no scan running the caption is the bare word; a running count is added after a dot only
    // when it is above zero.
    EXPECT_EQ(lastScanCaption(0), "ago");
    EXPECT_EQ(lastScanCaption(2), "ago · 2 running now");
    // A stale folder takes the plural even for one item, so the last row differs from the second
    // only in its flag.
    const std::vector<std::tuple<std::int64_t, bool, std::string>> countLabels{
        {0, false, "ITEMS"}, {1, false, "ITEM"}, {2, false, "ITEMS"}, {1, true, "ITEMS"}};
    for (const auto& [items, stale, label] : countLabels) {
        EXPECT_EQ(folderCountLabel(items, stale), label) << items << (stale ? " stale" : "");
    }
    struct Case {
        // Both numbers are optional, and each can be missing without the other.
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> inUse;
        std::string caption;
    };
    // Free tuners are the count less those in use, never below zero: 4 - 1 gives 3, while 2 - 5
    // would be -3 and shows 0. Without an in-use number the caption says so, whatever the count. A
    // missing count with 0 in use still reads as 0 free.
    const std::vector<Case> cases{
        {4, std::nullopt, "live count unavailable"},
        {4, 1, "3 free right now"},
        {2, 5, "0 free right now"},
        {std::nullopt, 0, "0 free right now"},
    };
    for (const auto& c : cases) {
        auto tuner = source("hdhr", "http://10.0.0.5/lineup.json");
        tuner.tunerCount = c.count;
        tuner.tunersInUse = c.inUse;
        EXPECT_EQ(tunerCellCaption(tuner), c.caption);
    }
}

TEST(SourcesText, StatusLinesOfTunersAndOutsideSources) {
    struct Case {
        const char* what;
        RemoteSourceRecord record;
        std::string line;
    };
    // The host has mixed case and a port so that the expected line can show both rules for tuners:
    // the case is kept and the port is dropped. Model and ID are stored in lower case and must
    // come out in capitals.
    auto tuner = source("hdhr", "http://Tuner-Den.local:5004/lineup.json");
    tuner.deviceModel = "hdhr5-4k";
    tuner.deviceID = "10a2b3c4";
    tuner.firmware = "20240101";
    tuner.lastRefreshAt = ago(300);
    // No host can be read from this address and no other detail is set, so each part is left out
    // and the line ends up empty.
    auto bareTuner = source("hdhr", "not a url");
    auto failedTuner = tuner;
    // Copied from the full tuner, so the case shows that a failure replaces every detail rather
    // than joining them.
    failedTuner.lastStatus = "Failed: no answer from 10.0.0.5";
    auto lowerFailed = tuner;
    lowerFailed.lastStatus = "failed: whatever";

    // Unlike a tuner's host, this one is expected in capitals with its port. The path and the
    // query are not part of the line.
    auto outside = source("m3u", "http://iptv.example.com:8080/list.m3u?key=1");
    outside.numberBase = 2000;
    outside.lastRefreshAt = ago(7200);
    auto noPort = source("m3u", "https://iptv.example.com/list.m3u");
    // A file address has no host, so the line must start with the numbering part and carry no
    // stray separator.
    auto noHost = source("m3u", "file:///srv/list.m3u");
    noHost.numberBase = 500;
    auto never = source("m3u", "garbage");
    auto failedOutside = outside;
    failedOutside.lastStatus = "Failed: HTTP 404";

    // The refreshed part is the age in capitals: 300 seconds is 5M.
    const std::vector<Case> tuners{
        {"everything, the host as stored", tuner,
         "HDHR5-4K · 10A2B3C4 · Tuner-Den.local · FW 20240101 · REFRESHED 5M AGO"},
        {"nothing known", bareTuner, ""},
        {"failed", failedTuner, "FAILED: NO ANSWER FROM 10.0.0.5"},
        {"a lower-case failure is not shown", lowerFailed,
         "HDHR5-4K · 10A2B3C4 · Tuner-Den.local · FW 20240101 · REFRESHED 5M AGO"},
    };
    for (const auto& c : tuners) {
        EXPECT_EQ(tunerStatusLine(c.record, now), c.line) << c.what;
    }
    const std::vector<Case> outsides{
        {"host and port upper-cased", outside,
         "IPTV.EXAMPLE.COM:8080 · NUMBERING FROM 2000 · REFRESHED 2H AGO"},
        {"no port", noPort, "IPTV.EXAMPLE.COM"},
        {"no host", noHost, "NUMBERING FROM 500"},
        {"never refreshed, no base", never, ""},
        {"failed", failedOutside, "FAILED: HTTP 404"},
    };
    for (const auto& c : outsides) {
        EXPECT_EQ(outsideStatusLine(c.record, now), c.line) << c.what;
    }

    // Channels the lineup leaves out for their numbers are said first; a failure says more.
    EXPECT_EQ(
        outsideStatusLine(outside, now, 1),
        "1 NOT IN LINEUP — NUMBER TAKEN · IPTV.EXAMPLE.COM:8080 · NUMBERING FROM 2000 · REFRESHED 2H AGO");
    // With no other parts the notice stands alone, without a trailing dot, and NUMBER becomes
    // NUMBERS from two on.
    EXPECT_EQ(outsideStatusLine(never, now, 2), "2 NOT IN LINEUP — NUMBERS TAKEN");
    EXPECT_EQ(tunerStatusLine(bareTuner, now, 3), "3 NOT IN LINEUP — NUMBERS TAKEN");
    // A failed source shows only its failure, even when channels are left out of the lineup.
    EXPECT_EQ(outsideStatusLine(failedOutside, now, 1), "FAILED: HTTP 404");
    EXPECT_EQ(tunerStatusLine(failedTuner, now, 1), "FAILED: NO ANSWER FROM 10.0.0.5");
}

TEST(SourcesText, TunerUse) {
    EXPECT_EQ(tunerUseText(4, std::nullopt), "4 TUNERS");
    EXPECT_EQ(tunerUseText(1, std::nullopt), "1 TUNER");
    EXPECT_EQ(tunerUseText(4, 2), "2 OF 4 IN USE");
    // The two numbers are shown as they are, even when more are in use than the device has; only
    // the free count in the tuner caption is held at zero.
    EXPECT_EQ(tunerUseText(2, 3), "3 OF 2 IN USE");
}

TEST(SourcesText, DiscoveryCountsDevices) {
    // While listening goes on, the count is left out even though three have answered; it appears
    // only once listening has ended, and then also for zero.
    EXPECT_EQ(listeningText(true, 3), "LISTENING ON UDP 65001…");
    EXPECT_EQ(listeningText(false, 0), "LISTENING ON UDP 65001 · 0 DEVICES ANSWERED");
    EXPECT_EQ(listeningText(false, 1), "LISTENING ON UDP 65001 · 1 DEVICE ANSWERED");
    EXPECT_EQ(listeningText(false, 3), "LISTENING ON UDP 65001 · 3 DEVICES ANSWERED");
}

TEST_F(EnglishNumbers, FolderStatusLines) {
    using Stage = ScanProgress::Stage;
    const MediaFolderRecord never{3, {}, "/media/Films", std::nullopt, false};
    MediaFolderRecord scanned = never;
    scanned.lastScanAt = ago(300);
    MediaFolderRecord stale = scanned;
    stale.isStale = true;
    MediaFolderRecord withoutID = never;
    // The station part needs a folder with an ID, so this one shows none although three stations
    // are passed in.
    withoutID.id = std::nullopt;
    struct Case {
        const char* what;
        MediaFolderRecord folder;
        std::optional<Stage> stage;
        std::int64_t stations;
        FolderLine line;
        bool scanning;
    };
    // A stale folder's line comes first, then the running or failed stage, then the last scan. The
    // line and the scanning flag are separate answers: a stale folder being enumerated shows the
    // lost access, yet still counts as scanning. The second value of each expected line is true
    // just for failed and stale folders.
    const std::vector<Case> cases{
        {"never scanned", never, std::nullopt, 0, {"NOT SCANNED YET", false}, false},
        {"one station", never, std::nullopt, 1, {"NOT SCANNED YET · FEEDS 1 STATION", false}, false},
        {"three stations", never, std::nullopt, 3, {"NOT SCANNED YET · FEEDS 3 STATIONS", false}, false},
        {"no id, no station part", withoutID, std::nullopt, 3, {"NOT SCANNED YET", false}, false},
        {"scanned", scanned, std::nullopt, 0, {"SCANNED 5M AGO", false}, false},
        {"finished reads as idle",
         scanned,
         Stage::finished(12),
         2,
         {"SCANNED 5M AGO · FEEDS 2 STATIONS", false},
         false},
        {"enumerating", scanned, Stage::enumerating(), 0, {"SCANNING…", false}, true},
        {"probing", scanned, Stage::probing(1200, 34567), 0, {"PROBING 1,200 OF 34,567", false}, true},
        {"probing nothing", scanned, Stage::probing(0, 0), 0, {"PROBING 0 OF 0", false}, true},
        {"failed",
         scanned,
         Stage::failed("Permission denied"),
         0,
         {"SCAN FAILED — PERMISSION DENIED", true},
         false},
        {"stale wins over a failure",
         stale,
         Stage::failed("gone"),
         0,
         {"FOLDER ACCESS LOST — RE-ADD TO RESTORE", true},
         false},
        {"stale while scanning",
         stale,
         Stage::enumerating(),
         0,
         {"FOLDER ACCESS LOST — RE-ADD TO RESTORE", true},
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folderStatusLine(c.folder, c.stage, c.stations, now), c.line) << c.what;
        EXPECT_EQ(isScanning(c.stage), c.scanning) << c.what;
    }
}

TEST_F(EnglishNumbers, RemovalQuestionsNameWhatGoes) {
    const MediaFolderRecord folder{3, {}, "/media/Films", std::nullopt, false};
    // The item count is grouped, and the title takes the last part of the folder's path inside
    // curly quotes.
    EXPECT_EQ(folderRemoval(folder, 1234, 3),
              (Confirmation{"Remove “Films”?",
                            "The folder's 1,234 items leave the library, and 3 stations lose them. The files "
                            "themselves stay on disk.",
                            "Remove Folder"}));
    // Noun and verb both follow their count, "1 item leaves" and "1 station loses", while the
    // closing "them" stays as it is.
    EXPECT_EQ(
        folderRemoval(folder, 1, 1).message,
        "The folder's 1 item leaves the library, and 1 station loses them. The files themselves stay on "
        "disk.");
    // With no stations the whole clause about them goes, along with its comma.
    EXPECT_EQ(folderRemoval(folder, 0, 0).message,
              "The folder's 0 items leave the library. The files themselves stay on disk.");

    // The kind decides the button: hdhr gives Remove Tuner, m3u gives Remove Source.
    const auto tuner = source("hdhr", "http://10.0.0.5/lineup.json");
    EXPECT_EQ(
        sourceRemoval(tuner, 40),
        (Confirmation{"Remove “Plex Live”?",
                      "Its 40 channels leave the lineup, with their hand-set numbers and hidden choices.",
                      "Remove Tuner"}));
    const auto outside = source("m3u", "http://10.0.0.5/list.m3u");
    EXPECT_EQ(sourceRemoval(outside, 1).message,
              "Its 1 channel leaves the lineup, with their hand-set numbers and hidden choices.");
    // An unknown channel count drops the number and keeps the plural, so it isn't mistaken for
    // zero channels.
    EXPECT_EQ(sourceRemoval(outside, std::nullopt).message,
              "Its channels leave the lineup, with their hand-set numbers and hidden choices.");
    EXPECT_EQ(sourceRemoval(outside, std::nullopt).action, "Remove Source");
}
