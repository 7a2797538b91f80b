/*
 * Turns tuner state and typed field text into the strings, numbers and optionals that a screen
 * shows. The free functions keep no state: slot details become labels and card lines, counts and
 * widths become a card layout, and entries are trimmed before they are parsed or compared. Text is
 * UTF-8 at the edges and passes through QString where letter case, Unicode categories or
 * normalization matter. CopyMark alone holds state, a marked text and a queue of timed resets, and
 * it moves on only when its caller passes in the time.
 */
#include "app/screens/TunerStatusText.h"

#include "app/viewkit/TextFormats.h"

#include <fmt/format.h>

#include <QChar>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace ondaro::tunerstatus {

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .contains(QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())), Qt::CaseInsensitive);
}

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A tab is a control character, not a Unicode space separator, so it needs its own test; line
// breaks match neither and stay in the text.
bool isFieldSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

constexpr std::string_view portRange = "use a port from 1 to 65535";

} // namespace

bool encodesWithX264(std::string_view detail) {
    return detail.find("x264") != std::string_view::npos;
}

// The order of the tests decides: a detail naming both ffmpeg and x264 reads "SW TRANSCODE",
// because x264 is looked for first.
std::string slotEngineLabel(std::string_view detail) {
    if (encodesWithX264(detail)) {
        return "SW TRANSCODE";
    }
    if (containsIgnoringCase(detail, "ffmpeg")) {
        return "FFMPEG";
    }
    if (containsIgnoringCase(detail, "hls")) {
        return "HLS RELAY";
    }
    if (detail.starts_with("Remote proxy")) {
        return "PASSTHROUGH";
    }
    return "DIRECT";
}

std::string statsLine(double cpuPercent, std::uint64_t memoryBytes,
                      const std::vector<TunerSlotManager::Slot>& inUse) {
    // Capped before the cast, so that a count above INT64_MAX cannot turn negative.
    const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(memoryBytes, INT64_MAX));
    std::string line = fmt::format("CPU {:.0f}% · MEM {}", cpuPercent, viewkit::memoryText(bytes));
    if (std::any_of(inUse.begin(), inUse.end(),
                    [](const TunerSlotManager::Slot& slot) { return encodesWithX264(slot.detail); })) {
        line += " · X264 ENCODER ACTIVE (SOFTWARE)";
    }
    return line;
}

std::string deviceSubtitle(std::uint32_t deviceID) {
    return fmt::format("DEVICE {:08X} · HDTC-2US", deviceID);
}

std::string deviceIDText(std::uint32_t deviceID) {
    return fmt::format("{:08X} · HDTC-2US", deviceID);
}

std::string slotDetailLine(std::string_view detail) {
    if (detail.empty()) {
        return "TUNING…";
    }
    return qtext(detail).toUpper().toStdString();
}

DetailLine slotDetailParts(std::string_view detail) {
    const std::string line = slotDetailLine(detail);
    std::size_t cut = std::string::npos;
    // A closing bracket takes precedence over dashes, and the last " (" starts the tail, so
    // earlier brackets in a title stay in the head.
    if (line.ends_with(')')) {
        cut = line.rfind(" (");
    } else if (const std::size_t second = line.rfind(" — ");
               second != std::string::npos && second > 0 &&
               line.rfind(" — ", second - 1) != std::string::npos) {
        // A shared feed: "REMOTE PROXY — NEWS — 1 UPSTREAM SERVING 2".
        cut = second;
    }
    // Without a cut, or with one at the very start that would leave an empty head, the whole line
    // stays in the head.
    if (cut == std::string::npos || cut == 0) {
        return {line, {}};
    }
    // The tail keeps its leading separator, so head + tail is the full line: "REMOTE PROXY — NEWS"
    // and " — 1 UPSTREAM SERVING 2".
    return {line.substr(0, cut), line.substr(cut)};
}

IdleCard idleCard(bool serving) {
    if (serving) {
        return {"Available", "Ready for the next client"};
    }
    return {"Off the air", "Start the server to take clients"};
}

// A measured zero still reads "0.0 Mb/s"; only a missing rate gives an empty string.
std::string slotRateText(std::optional<double> mbps) {
    return mbps ? fmt::format("{:.1f} Mb/s", *mbps) : std::string();
}

std::optional<std::string> outputNumber(std::optional<double> totalMbps) {
    if (!totalMbps) {
        return std::nullopt;
    }
    return fmt::format("{:.1f}", *totalMbps);
}

int poolCardCount(std::int64_t tunerCount) {
    // Clamped while still 64 bits wide, so a huge stored count cannot wrap when narrowed to int.
    return static_cast<int>(std::clamp<std::int64_t>(tunerCount, 1, 64));
}

// The pointers refer to elements of inUse, so they are valid only while that vector lives and is
// not resized.
std::vector<const TunerSlotManager::Slot*> poolSlots(const std::vector<TunerSlotManager::Slot>& inUse,
                                                     std::int64_t tunerCount) {
    std::vector<const TunerSlotManager::Slot*> cards(static_cast<std::size_t>(poolCardCount(tunerCount)),
                                                     nullptr);
    for (std::size_t i = 0; i < cards.size() && i < inUse.size(); ++i) {
        cards[i] = &inUse[i];
    }
    return cards;
}

int poolColumns(int cards, double width) {
    if (cards < 1) {
        return 1;
    }
    // n cards fit when n × minimum + (n − 1) × spacing ≤ width.
    const double fitting = std::floor((width + cardSpacing) / (minimumCardWidth + cardSpacing));
    // The clamp comes before the cast because converting an out-of-range double to int is
    // undefined; an infinite or NaN width falls back to one column.
    const int columns = std::isfinite(fitting) ? static_cast<int>(std::clamp(fitting, 1.0, 64.0)) : 1;
    return std::min(cards, columns);
}

Progress programmeProgress(const std::optional<LiveGuideBlock>& block, Date at) {
    // The block is half-open: its start belongs to it and its end does not, so the fraction stays
    // below 1. Twelve minutes into a half-hour block gives 0.4.
    if (!block || at < block->start || at >= block->end) {
        return {"—", 0.0};
    }
    const double elapsed = (at - block->start).count();
    const double duration = (block->end - block->start).count();
    return {viewkit::elapsedText(elapsed), duration > 0 ? elapsed / duration : 0.0};
}

std::string connectionHint(const std::optional<std::string>& outsideURL, std::uint16_t port) {
    if (outsideURL) {
        return "LAN CLIENTS USE THE ADDRESSES ABOVE. REMOTE CLIENTS USE " +
               qtext(*outsideURL).toUpper().toStdString() + " — IT MUST REACH PORT " + std::to_string(port) +
               " AND SHOULD TERMINATE TLS. STREAMS ARE NOT AUTHENTICATED: ANYONE WHO REACHES THAT ADDRESS "
               "CAN "
               "WATCH.";
    }
    if (port == 80) {
        return "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS, THEN THE XMLTV URL AS THE GUIDE. "
               "CHANNELS DVR "
               "FINDS THE TUNER ON ITS OWN.";
    }
    return "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS, THEN THE XMLTV URL AS THE GUIDE. CHANNELS "
           "DVR AND "
           "JELLYFIN: ADD A CUSTOM CHANNELS SOURCE WITH THE M3U AND XMLTV URLS — CHANNELS DVR READS A "
           "TUNER'S "
           "LINEUP FROM PORT 80, WHICH LINUX GIVES ONLY TO PRIVILEGED PROGRAMS, SO ON PORT " +
           std::to_string(port) + " IT WILL SHOW THE DEVICE WITH NO CHANNELS.";
}

// Works on QString characters rather than bytes, since a no-break space takes two bytes in UTF-8.
std::string trimmed(std::string_view text) {
    const QString value = qtext(text);
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && isFieldSpace(value[begin])) {
        ++begin;
    }
    while (end > begin && isFieldSpace(value[end - 1])) {
        --end;
    }
    return value.mid(begin, end - begin).toStdString();
}

// The checks run in a fixed order, and the first that fails supplies the sentence. "+080" loses
// its sign, then its leading zero, and is accepted as 80.
PortEntry parsePort(std::string_view text) {
    const std::string entry = trimmed(text);
    if (entry.empty()) {
        return {std::nullopt, "Enter a port: " + std::string(portRange) + "."};
    }
    std::string_view digits = entry;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; });
    if (!allDigits) {
        return {std::nullopt, "“" + entry + "” is not a port number: " + std::string(portRange) + "."};
    }
    const auto first = digits.find_first_not_of('0');
    const std::string_view significant =
        first == std::string_view::npos ? std::string_view() : digits.substr(first);
    // Zero is tested before the sign, so "-0" is refused as port 0 and not as a negative port.
    if (significant.empty()) {
        return {std::nullopt, "Port 0 cannot be served: " + std::string(portRange) + "."};
    }
    if (negative) {
        return {std::nullopt, "A port cannot be negative: " + std::string(portRange) + "."};
    }
    unsigned long value = 0;
    // More than five significant digits already exceed 65535, so stoul only sees short numbers and
    // cannot overflow. "70000" is converted and then refused by its value, "100000" by its length.
    if (significant.size() <= 5) {
        value = std::stoul(std::string(significant));
    }
    if (significant.size() > 5 || value > 65535) {
        return {std::nullopt, "Ports stop at 65535: " + std::string(portRange) + "."};
    }
    return {static_cast<std::uint16_t>(value), {}};
}

std::string portTakenRefusal(std::string_view reason, std::uint16_t kept) {
    return std::string(reason) + "; the port stays " + std::to_string(kept) + ".";
}

std::string portNote(std::uint16_t port) {
    if (port == 0 || port >= 1024) {
        return {};
    }
    return "Ports below 1024 need privileges on Linux (root or CAP_NET_BIND_SERVICE); without them the tuner "
           "cannot start on port " +
           std::to_string(port) + ".";
}

std::optional<std::string> addressCommit(std::string_view draft, std::string_view current) {
    const std::string entry = trimmed(draft);
    // Normalization serves the comparison only; a changed address is handed on as typed, apart
    // from the trimming. An emptied field differs from a stored address and so is returned as an
    // empty string, not as nullopt.
    if (qtext(entry).normalized(QString::NormalizationForm_C) ==
        qtext(current).normalized(QString::NormalizationForm_C)) {
        return std::nullopt;
    }
    return entry;
}

std::string lineupRule(std::int64_t virtualBase, std::int64_t externalBase) {
    return fmt::format(
        "Tuner channels keep their broadcast numbers, your stations follow from {}, and imported "
        "sources from {}.",
        virtualBase, externalBase);
}

// A number outside the range is moved to the nearest limit, so "0" gives 1 and "250000" gives
// 99,999. One too large for 64 bits fails to parse and gives nullopt instead.
std::optional<std::int64_t> parseBase(std::string_view text) {
    const std::string entry = trimmed(text);
    bool ok = false;
    // Plain digits of the C locale, with an optional sign; grouping is never used.
    const qlonglong value = qtext(entry).toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return std::clamp<std::int64_t>(value, 1, 99'999);
}

std::string lineupResultText(const std::optional<LineupOrganizer::Summary>& summary) {
    if (!summary) {
        return "Organizing failed: nothing was renumbered.";
    }
    std::string line =
        fmt::format("{} tuner · {} · {} imported", summary->tunerChannels,
                    viewkit::countText(summary->ondaro, "station", "stations"), summary->externalChannels);
    if (summary->preserved >= 1) {
        line += fmt::format(" · {} kept by hand", summary->preserved);
    }
    return line;
}

std::string uptimeLine(bool serving, Date launchedAt, Date now) {
    if (!serving) {
        return "OFF THE AIR";
    }
    const auto timePoint = [](Date date) {
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(date);
    };
    return "UP " + viewkit::uptimeText(timePoint(launchedAt), timePoint(now));
}

std::string discoveryText(bool enabled, bool serving) {
    if (!enabled) {
        return "Off";
    }
    return serving ? "Answering on UDP 65001" : "Not answering: server stopped";
}

std::string guideWindowText(std::int64_t hours) {
    return viewkit::countText(hours / 24, "day", "days");
}

std::string engineText(bool ffmpegFound) {
    return ffmpegFound ? "Native + ffmpeg — all formats" : "Native engine — MP4, MOV, MKV, WebM";
}

void CopyMark::copy(std::string text, Date now) {
    // Overdue resets run before the new mark is set; otherwise one left from an earlier copy of
    // the same text would clear the new mark at the next advance.
    advance(now);
    copied_ = text;
    // The hold time is constant, so appending keeps the queue in time order as long as the
    // caller's clock does not go backwards.
    resets_.push_back({std::move(text), now + Seconds(holdSeconds)});
}

void CopyMark::advance(Date now) {
    while (!resets_.empty() && resets_.front().at <= now) {
        // Copy A at 0 s and B at 1 s: the reset at 1.4 s finds B and leaves it, and B clears at
        // 2.4 s. With A copied both times, the mark clears at 1.4 s and the later reset finds
        // nothing to do.
        if (copied_ == resets_.front().text) {
            copied_.reset();
        }
        resets_.pop_front();
    }
}

// The time at which advance next has work, even if that reset will leave the mark as it is.
std::optional<Date> CopyMark::nextReset() const {
    if (resets_.empty()) {
        return std::nullopt;
    }
    return resets_.front().at;
}

void CopyMark::clear() {
    copied_.reset();
    // Pending resets go too, or an old one could cut short a later mark of the same text.
    resets_.clear();
}

} // namespace ondaro::tunerstatus
