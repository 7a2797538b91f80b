/*
 * Checks the texts and stepping rules behind a settings screen by calling its functions directly:
 * a typed base URL, stepper labels and limits, the guide summary, the FFmpeg lines and the license
 * text. Typed addresses and stepper moves run through tables of cases, with the failing case
 * printed beside the mismatch. Labels are compared as exact strings, so a change of wording,
 * plural or rounding has to be made here as well. The tests share no state, and the license test
 * works in a temporary directory of its own.
 */
#include "app/screens/SettingsText.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace ondaro;
using namespace ondaro::settingstext;

TEST(SettingsText, BaseURLOverride) {
    struct Case {
        std::string text;
        std::optional<std::string> value;
        // Tells a blank text from a bad one, since both give no value: a blank leaves the refusal
        // empty, a bad address fills it.
        bool refused;
    };
    const std::vector<Case> cases{
        {"", std::nullopt, false},
        {"   ", std::nullopt, false},
        {"http://192.168.1.20:5004", "http://192.168.1.20:5004", false},
        // One stray space used to reach every client's lineup.
        {" http://tuner.lan:5004 ", "http://tuner.lan:5004", false},
        {"\u00a0https://tuner.lan/\t", "https://tuner.lan/", false},
        {"HTTP://tuner.lan", "HTTP://tuner.lan", false},
        {"tuner.lan:5004", std::nullopt, true},
        {"ftp://tuner.lan", std::nullopt, true},
        {"http://", std::nullopt, true},
        {"http:///path", std::nullopt, true},
        {"http://tuner lan:5004", std::nullopt, true},
        {"javascript:alert(1)", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto entry = parseBaseURLOverride(c.text);
        EXPECT_EQ(entry.value, c.value) << "'" << c.text << "'";
        EXPECT_EQ(!entry.refusal.empty(), c.refused) << "'" << c.text << "': " << entry.refusal;
    }
    EXPECT_EQ(parseBaseURLOverride("tuner.lan").refusal,
              "The base URL must start with http:// or https://, like http://192.168.1.20:5004.");
    EXPECT_EQ(parseBaseURLOverride("http://").refusal,
              "The base URL needs a host, like http://192.168.1.20:5004.");
}

TEST(SettingsText, Steppers) {
    EXPECT_EQ(tunerCountLabel(4), "Tuner count: 4");
    EXPECT_EQ(guideWindowLabel(336), "Guide window: 14 days");
    EXPECT_EQ(guideWindowLabel(24), "Guide window: 1 day");
    // 100 hours are 4 days and 4 hours; the label drops the remainder.
    EXPECT_EQ(guideWindowLabel(100), "Guide window: 4 days");
    struct Step {
        std::int64_t from;
        int direction;
        std::int64_t to;
    };
    // A start outside 24 to 336 hours is brought inside before the step: 504 counts as 336, so one
    // day down gives 312, and 0 counts as 24, so one day up gives 48. A start between whole days
    // lands on one: 100 goes up to 120, not 124.
    const std::vector<Step> windows{{24, -1, 24},  {24, 1, 48},    {336, 1, 336}, {312, 1, 336},
                                    {100, 1, 120}, {504, -1, 312}, {504, 1, 336}, {0, 1, 48}};
    for (const auto& s : windows) {
        EXPECT_EQ(guideWindowStep(s.from, s.direction), s.to) << s.from << " " << s.direction;
    }
    EXPECT_EQ(audioBoostLabel(0), "Transcoded audio boost: +0 dB");
    // The same rule in steps of 3 from 0 to 12: 5 goes up to 6 rather than 8, and 20 counts as 12
    // before it goes down to 9.
    const std::vector<Step> boosts{{0, -1, 0}, {0, 1, 3}, {9, 1, 12}, {12, 1, 12}, {5, 1, 6}, {20, -1, 9}};
    for (const auto& s : boosts) {
        EXPECT_EQ(audioBoostStep(s.from, s.direction), s.to) << s.from << " " << s.direction;
    }
}

TEST(SettingsText, GuideSummary) {
    using Severity = GuideValidator::Finding::Severity;
    GuideValidator::Report report;
    // Warnings and notes do not count as problems, so a report that holds findings can still read
    // "No problems".
    report.findings = {{Severity::warning, "w", "warn", 1, {}}, {Severity::info, "i", "note", 1, {}}};
    EXPECT_EQ(guideSummary(report), "No problems");
    report.findings.push_back({Severity::error, "e", "bad", 1, {}});
    EXPECT_EQ(guideSummary(report), "1 problem");
    report.findings.push_back({Severity::error, "f", "worse", 1, {}});
    EXPECT_EQ(guideSummary(report), "2 problems");
    // Hours go to the nearest whole number, but a half goes to 0 here, where std::round would give
    // 1. The singular follows the rounded number: 1.4 reads as "1 hour".
    EXPECT_EQ(coverageText(23.6), "24 hours on every channel");
    EXPECT_EQ(coverageText(0), "0 hours on every channel");
    EXPECT_EQ(coverageText(1.4), "1 hour on every channel");
    EXPECT_EQ(coverageText(0.5), "0 hours on every channel");
    EXPECT_EQ(severitySymbol(Severity::error), "exclamationmark.triangle.fill");
    EXPECT_EQ(severitySymbol(Severity::warning), "exclamationmark.circle");
    EXPECT_EQ(severitySymbol(Severity::info), "info.circle");
}

TEST(SettingsText, FFmpegSourceAndVersion) {
    FFmpegLocator::Resolved resolved;
    resolved.ffmpeg = "/usr/bin/ffmpeg";
    resolved.source = FFmpegLocator::Resolved::Source::userConfigured;
    EXPECT_EQ(ffmpegSourceLine(resolved), "Source: userConfigured · ffprobe missing");
    resolved.ffprobe = "/usr/bin/ffprobe";
    resolved.source = FFmpegLocator::Resolved::Source::wellKnownPath;
    EXPECT_EQ(ffmpegSourceLine(resolved), "Source: wellKnownPath · ffprobe found");
    EXPECT_EQ(versionText("0.1.0", "7"), "0.1.0 (7)");
    EXPECT_EQ(versionText("", ""), "1.0 (1)");
}

TEST(SettingsText, LicenseFromThePackageElseTheFallback) {
    ondaro::testing::TempDir docs;
    // A folder that does not exist yields the built-in text. Two fragments of it are pinned, and
    // the later check compares with this result as a whole.
    const std::string fallback = ffmpegLicenseText(docs / "nothing-here");
    EXPECT_NE(fallback.find("GNU General Public License (GPL) version 2 or later"), std::string::npos);
    EXPECT_NE(fallback.find("/licenses/old-licenses/lgpl-2.1.html"), std::string::npos);

    std::filesystem::create_directories(docs / "libavcodec-dev");
    std::ofstream(docs / "libavcodec-dev" / "copyright") << "the development package";
    std::filesystem::create_directories(docs / "libavcodec59");
    EXPECT_EQ(ffmpegLicenseText(docs.path()), fallback) << "a package folder without its file";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(docs / "libavcodec59" / "copyright") << "Format: copyright\nLicense: GPL-2+\n";
    EXPECT_EQ(ffmpegLicenseText(docs.path()), "Format: copyright\nLicense: GPL-2+\n");
}
