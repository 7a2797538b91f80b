#pragma once

#include "core/common/Date.h"
#include "core/stations/XMLTVCollector.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Reads the published XMLTV guide and M3U playlist the way client importers do and reports what
// would keep a client from importing them. Stateless; a validation never fails: every problem,
// a guide that is not XML included, becomes a finding.
namespace ondaro::GuideValidator {

// One rule's result. A report holds at most one finding per rule.
struct Finding {
    // Declaration order is the order of findings in a report.
    enum class Severity { error, warning, info };

    Severity severity = Severity::error;
    std::string rule;
    std::string message;
    std::int64_t count = 0;
    std::optional<std::string> sample;

    const std::string& id() const { return rule; }
    bool operator==(const Finding&) const = default;
};

std::string_view rawValue(Finding::Severity severity);
// Only "error", "warning" and "info".
std::optional<Finding::Severity> severityFromRawValue(std::string_view raw);

struct Report {
    std::vector<Finding> findings; // sorted by severity, then by rule code
    std::int64_t channelCount = 0;
    std::int64_t programmeCount = 0;
    std::int64_t channelsWithFutureListings = 0;
    double minimumForwardCoverageHours = 0.0;

    std::int64_t errorCount() const;
    std::int64_t warningCount() const;
    // Only errors fail a guide; warnings and infos are advice.
    bool passes() const { return errorCount() == 0; }

    bool operator==(const Report&) const = default;
};

// Checks the guide and, when given, the playlist against it. `now` and `expectedCoverageHours`
// set how far ahead every channel's listings should reach.
Report validate(std::string_view xmltv, std::optional<std::string_view> playlist, Date now,
                double expectedCoverageHours);

// `validate` fed the guide a piece at a time, so that it need never be whole in memory: the
// pieces may split it anywhere. What is kept of it is one record per programme.
class StreamValidation {
public:
    StreamValidation();
    ~StreamValidation();
    StreamValidation(const StreamValidation&) = delete;
    StreamValidation& operator=(const StreamValidation&) = delete;

    void feed(std::string_view piece);
    // After the last piece; once only.
    Report finish(std::optional<std::string_view> playlist, Date now, double expectedCoverageHours);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The rule codes.
namespace Rule {
inline constexpr std::string_view xmlEncoding = "xml.encoding";
inline constexpr std::string_view xmlMalformed = "xml.malformed";
inline constexpr std::string_view channelDuplicateID = "channel.duplicate-id";
inline constexpr std::string_view channelMissingName = "channel.missing-name";
inline constexpr std::string_view programmeOrphanChannel = "programme.orphan-channel";
inline constexpr std::string_view programmeMissingTitle = "programme.missing-title";
inline constexpr std::string_view programmeMissingTime = "programme.missing-time";
inline constexpr std::string_view programmeStopBeforeStart = "programme.stop-before-start";
inline constexpr std::string_view programmeNoTimezone = "programme.no-timezone";
inline constexpr std::string_view programmeChildOrder = "programme.child-order";
inline constexpr std::string_view programmeDuplicate = "programme.duplicate";
inline constexpr std::string_view programmeOverlap = "programme.overlap";
inline constexpr std::string_view programmeGap = "programme.gap";
inline constexpr std::string_view channelNoProgrammes = "channel.no-programmes";
inline constexpr std::string_view guideCoverage = "guide.coverage";
inline constexpr std::string_view playlistUnmatchedTvgID = "playlist.unmatched-tvg-id";
inline constexpr std::string_view playlistGuideOnlyChannel = "playlist.guide-only-channel";
inline constexpr std::string_view xmltvExtensionElement = "xmltv.extension-element";
} // namespace Rule

// The user-facing sentence of each rule, from the finding's count and sample.
namespace Message {
using Sample = const std::optional<std::string>&;
std::string xmlEncoding();
// `description` is the parser's; absent gives "unknown parse error".
std::string xmlMalformed(const std::optional<std::string>& description);
std::string channelDuplicateID(std::int64_t count, Sample sample);
std::string channelMissingName(std::int64_t count, Sample sample);
std::string programmeOrphanChannel(std::int64_t count, Sample sample);
std::string programmeMissingTitle(std::int64_t count, Sample sample);
std::string programmeMissingTime(std::int64_t count, Sample sample);
std::string programmeStopBeforeStart(std::int64_t count, Sample sample);
std::string programmeNoTimezone(std::int64_t count, Sample sample);
std::string programmeChildOrder(std::int64_t count, Sample sample);
std::string programmeDuplicate(std::int64_t count, Sample sample);
std::string programmeOverlap(std::int64_t count, Sample sample);
std::string programmeGap(std::int64_t count, Sample sample);
std::string channelNoProgrammes(std::int64_t count, Sample sample);
std::string guideCoverage(double minimumHours, double expectedHours);
std::string playlistUnmatchedTvgID(std::int64_t count, Sample sample);
std::string playlistGuideOnlyChannel(std::int64_t count, Sample sample);
std::string xmltvExtensionElement(std::int64_t count, Sample sample);
} // namespace Message

// A timestamp with a numeric UTC offset: two blank-separated pieces, the second a sign and four
// digits. Only what the offset looks like is judged, not the date.
bool hasUTCOffset(std::string_view timestamp);

// The first element of a programme that comes before one already seen in the DTD's child order.
std::optional<std::string> firstOutOfOrderElement(const std::vector<std::string>& order);

// The "tvg-id" (else "channel-id") values of a playlist's #EXTINF lines.
std::unordered_set<std::string> playlistIDs(std::string_view playlist);

// JSON form. Keys in a fixed order; a finding without a sample has no "sample" key; a report also
// carries "errorCount", "warningCount" and "passes", which decoding ignores.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void to_json(nlohmann::ordered_json& json, const Finding& finding);
void to_json(nlohmann::ordered_json& json, const Report& report);
// Throw DecodingError.
void from_json(const nlohmann::ordered_json& json, Finding& finding);
void from_json(const nlohmann::ordered_json& json, Report& report);

// Compact text, slashes unescaped. Never fails: text that is not UTF-8 (a playlist can hold
// anything) is written with replacement characters.
std::string jsonText(const Report& report);
// Throws DecodingError, also for text that is not JSON.
Report reportFromJSON(std::string_view text);

} // namespace ondaro::GuideValidator
