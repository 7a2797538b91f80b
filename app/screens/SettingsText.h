#pragma once

#include "core/stations/GuideValidator.h"
#include "core/stream/FFmpegLocator.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the settings window shows and the rules of its fields, as plain functions, so that they
// are tested as tables; the window only lays the results out.
namespace ondaro::settingstext {

// The base URL override as stored: trimmed, blank is none, and only an http or https address with
// a host; anything else is refused with a sentence saying why.
struct BaseURLEntry {
    std::optional<std::string> value;
    std::string refusal;
    bool operator==(const BaseURLEntry&) const = default;
};
BaseURLEntry parseBaseURLOverride(std::string_view text);

std::string tunerCountLabel(std::int64_t count);
// "Guide window: 14 days": whole days ("1 day").
std::string guideWindowLabel(std::int64_t hours);
// The window's stepper: 1 to 14 days in whole days, from whatever was stored.
std::int64_t guideWindowStep(std::int64_t hours, int direction);
std::string audioBoostLabel(std::int64_t decibels);
std::int64_t audioBoostStep(std::int64_t decibels, int direction);

// "Source: userConfigured · ffprobe found".
std::string ffmpegSourceLine(const FFmpegLocator::Resolved& resolved);

// The guide check's summary: "No problems", "1 problem", "3 problems" (errors only count).
std::string guideSummary(const GuideValidator::Report& report);
std::string coverageText(double hours);
std::string_view severitySymbol(GuideValidator::Finding::Severity severity);

// "0.1.0 (1)": the version and build number the build was configured with.
std::string versionText(std::string_view version, std::string_view build);

// The FFmpeg licence: the copyright file of the installed libavcodec package, else a short
// statement of the licence with where to read it.
std::string ffmpegLicenseText(const std::filesystem::path& docRoot = "/usr/share/doc");

} // namespace ondaro::settingstext
