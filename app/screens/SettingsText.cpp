/*
 * Turns settings values into display text and applies the limits of the fields that edit them.
 * Functions share no state: each works from its arguments and returns a new value, so they can be
 * called in any order. The steppers first bring a stored value into range and onto a whole step,
 * then move it, so a value from outside the range still gives a usable result. The licence text is
 * the exception to plain computation, as it reads files from disk.
 */
#include "app/screens/SettingsText.h"

#include "app/screens/TunerStatusText.h"
#include "app/viewkit/TextFormats.h"

#include <fmt/format.h>

#include <QString>
#include <QUrl>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace ondaro::settingstext {

namespace {

constexpr std::int64_t hoursPerDay = 24;
constexpr std::int64_t longestWindowDays = 14;
constexpr std::int64_t boostStep = 3;
// A multiple of boostStep, so stepping up from 0 reaches it exactly: 3, 6, 9, 12.
constexpr std::int64_t loudestBoost = 12;
// A licence file is a few hundred kilobytes at most; anything larger is not one.
constexpr std::streamsize largestLicense = 4 * 1024 * 1024;

} // namespace

BaseURLEntry parseBaseURLOverride(std::string_view text) {
    const std::string entry = tunerstatus::trimmed(text);
    if (entry.empty()) {
        return {};
    }
    const QUrl url(QString::fromStdString(entry), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) {
        return {std::nullopt,
                "The base URL must start with http:// or https://, like http://192.168.1.20:5004."};
    }
    if (url.host().isEmpty()) {
        return {std::nullopt, "The base URL needs a host, like http://192.168.1.20:5004."};
    }
    if (entry.find_first_of(" \t") != std::string::npos) {
        return {std::nullopt, "The base URL cannot contain spaces."};
    }
    // Returns the trimmed text as typed rather than the form QUrl would write.
    return {entry, {}};
}

std::string tunerCountLabel(std::int64_t count) {
    return "Tuner count: " + std::to_string(count);
}

// The division drops a part day: 36 hours reads as 1 day.
std::string guideWindowLabel(std::int64_t hours) {
    return "Guide window: " + viewkit::countText(hours / hoursPerDay, "day", "days");
}

// Clamped twice: first so that a stored value out of range steps from the nearest limit, then so
// that the step cannot leave the range. 50 hours counts as 2 days and steps up to 72; 500 hours
// counts as 14 days and steps down to 312; 336 stepped up stays 336. Direction 0 just rounds to
// whole days within the limits.
std::int64_t guideWindowStep(std::int64_t hours, int direction) {
    const std::int64_t days = std::clamp<std::int64_t>(hours / hoursPerDay, 1, longestWindowDays);
    const std::int64_t stepped = direction > 0 ? days + 1 : direction < 0 ? days - 1 : days;
    return std::clamp<std::int64_t>(stepped, 1, longestWindowDays) * hoursPerDay;
}

std::string audioBoostLabel(std::int64_t decibels) {
    return "Transcoded audio boost: +" + std::to_string(decibels) + " dB";
}

std::int64_t audioBoostStep(std::int64_t decibels, int direction) {
    // Dividing and multiplying back rounds down to a step: 7 becomes 6, which goes up to 9 or down
    // to 3.
    const std::int64_t level = std::clamp<std::int64_t>(decibels, 0, loudestBoost) / boostStep * boostStep;
    const std::int64_t stepped = direction > 0   ? level + boostStep
                                 : direction < 0 ? level - boostStep
                                                 : level;
    return std::clamp<std::int64_t>(stepped, 0, loudestBoost);
}

std::string ffmpegSourceLine(const FFmpegLocator::Resolved& resolved) {
    return fmt::format("Source: {} · ffprobe {}", FFmpegLocator::Resolved::rawValue(resolved.source),
                       resolved.ffprobe ? "found" : "missing");
}

std::string guideSummary(const GuideValidator::Report& report) {
    const std::int64_t errors = report.errorCount();
    if (errors == 0) {
        return "No problems";
    }
    return std::to_string(errors) + (errors == 1 ? " problem" : " problems");
}

std::string coverageText(double hours) {
    // Written as "%.0f" writes it: 0.5 reads "0", 1.4 reads "1 hour".
    const std::string whole = fmt::format("{:.0f}", hours);
    // The plural follows the rounded text, not the number, so 0.6 reads "1 hour".
    return whole + (whole == "1" ? " hour" : " hours") + " on every channel";
}

std::string_view severitySymbol(GuideValidator::Finding::Severity severity) {
    switch (severity) {
    case GuideValidator::Finding::Severity::error:
        return "exclamationmark.triangle.fill";
    case GuideValidator::Finding::Severity::warning:
        return "exclamationmark.circle";
    case GuideValidator::Finding::Severity::info:
        break;
    }
    return "info.circle";
}

// Each part has its own fallback: an empty version with build "7" reads "1.0 (7)".
std::string versionText(std::string_view version, std::string_view build) {
    return std::string(version.empty() ? "1.0" : version) + " (" + std::string(build.empty() ? "1" : build) +
           ")";
}

std::string ffmpegLicenseText(const std::filesystem::path& docRoot) {
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop, and the
    // statement at the end is returned.
    for (const auto& entry : std::filesystem::directory_iterator(docRoot, error)) {
        const std::string name = entry.path().filename().string();
        // libavcodec59, libavcodec60…: the run-time package, not -dev or -extra.
        if (!name.starts_with("libavcodec") || name.find('-') != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "copyright", std::ios::binary);
        if (!file) {
            continue;
        }
        std::string text(static_cast<std::size_t>(largestLicense), '\0');
        file.read(text.data(), largestLicense);
        // A file shorter than the buffer makes read stop early; cutting to gcount removes the zero
        // bytes left over.
        text.resize(static_cast<std::size_t>(file.gcount()));
        // An empty file does not end the search; the next matching package is tried.
        if (!text.empty()) {
            return text;
        }
    }
    return "FFmpeg is licensed under the GNU Lesser General Public License (LGPL) version 2.1 or later; "
           "Debian's "
           "build enables GPL parts, which make it available under the GNU General Public License (GPL) "
           "version 2 "
           "or later. The full license texts are available at https://www.gnu.org/licenses/old-licenses/"
           "gpl-2.0.html and https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html and ship with the "
           "FFmpeg "
           "source at https://ffmpeg.org.";
}

} // namespace ondaro::settingstext
