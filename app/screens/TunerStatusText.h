#pragma once

#include "app/model/LiveGuide.h"
#include "core/common/Date.h"
#include "core/stations/LineupOrganizer.h"
#include "core/tuner/TunerSlotManager.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the Tuner screen shows and the rules of its fields, as plain functions of the model's
// values, so that they are tested as tables; the screen only lays the results out.
namespace ondaro::tunerstatus {

// The engine chip of a busy tuner card; the first rule that holds: "x264" (software encoding
// here), "ffmpeg" and "hls" in any case, a relay ("Remote proxy…"), else "DIRECT".
std::string slotEngineLabel(std::string_view detail);
// Whether the tune encodes with x264 (exact case, as the engine names it).
bool encodesWithX264(std::string_view detail);
// "CPU 12% · MEM 84.2 MB", with " · X264 ENCODER ACTIVE (SOFTWARE)" while a tune encodes.
std::string statsLine(double cpuPercent, std::uint64_t memoryBytes,
                      const std::vector<TunerSlotManager::Slot>& inUse);
// "DEVICE 0012ABCD · HDTC-2US" for the header, "0012ABCD · HDTC-2US" for the settings grid.
std::string deviceSubtitle(std::uint32_t deviceID);
std::string deviceIDText(std::uint32_t deviceID);
// "TUNING…" while the engine is not known yet, else the detail in upper case.
std::string slotDetailLine(std::string_view detail);
// The detail line in two parts: what may be shortened (the engine and the title) and what is
// kept whole after it (the codecs in brackets, or how many a shared feed serves); the tail is
// empty when there is none.
struct DetailLine {
    std::string head;
    std::string tail;
    bool operator==(const DetailLine&) const = default;
};
DetailLine slotDetailParts(std::string_view detail);
// An idle card: "Available", "Ready for the next client" while the server answers; a stopped
// server takes no client, and its cards say so.
struct IdleCard {
    std::string title;
    std::string line;
    bool operator==(const IdleCard&) const = default;
};
IdleCard idleCard(bool serving);
// "3.0 Mb/s"; nothing before the first metering.
std::string slotRateText(std::optional<double> mbps);
// The OUTPUT tile's number: "3.0"; nothing when no tuner reports a rate.
std::optional<std::string> outputNumber(std::optional<double> totalMbps);

// The tuner pool: one card per configured tuner, at least one, laid out in as many columns as fit
// at the smallest card width (so that eight tuners wrap into rows on a narrow window).
int poolCardCount(std::int64_t tunerCount);
// The slot each card shows, in the slot manager's order; nullptr for an idle card. Slots beyond
// the cards (the count was lowered while clients watched) get none.
std::vector<const TunerSlotManager::Slot*> poolSlots(const std::vector<TunerSlotManager::Slot>& inUse,
                                                     std::int64_t tunerCount);
inline constexpr double minimumCardWidth = 150.0;
inline constexpr double cardSpacing = 12.0;
int poolColumns(int cards, double width);

// What a busy card shows of the programme on air at `at`: "—" and 0 without one.
struct Progress {
    std::string elapsed;
    double fraction = 0.0;
    bool operator==(const Progress&) const = default;
};
Progress programmeProgress(const std::optional<LiveGuideBlock>& block, Date at);

// The connection card's instruction, chosen by the outside address (when there is one) and the
// configured port. Streams carry no sign-in, and the hint says so.
std::string connectionHint(const std::optional<std::string>& outsideURL, std::uint16_t port);

// Whitespace for the fields: Unicode space separators (Zs, the no-break space too) and tabs at
// either end; line breaks stay.
std::string trimmed(std::string_view text);

// The one port rule of the Tuner screen and the settings window: 1 to 65535, an optional plus
// sign and leading zeros allowed; anything else is refused with a sentence saying why. A port
// below 1024 is taken, with a note that it needs privileges.
struct PortEntry {
    std::optional<std::uint16_t> port;
    std::string refusal;
    bool operator==(const PortEntry&) const = default;
};
PortEntry parsePort(std::string_view text);
// The note shown under a port below 1024; nothing for the others.
std::string portNote(std::uint16_t port);
// Why a port was not taken when the server could not listen on it (the server's reason), and
// that the port stays as it was.
std::string portTakenRefusal(std::string_view reason, std::uint16_t kept);

// The outside address a commit hands on: the trimmed entry, unless it is the stored address up to
// Unicode canonical equivalence (an address typed in decomposed form is the same address).
std::optional<std::string> addressCommit(std::string_view draft, std::string_view current);

// The lineup card.
std::string lineupRule(std::int64_t virtualBase, std::int64_t externalBase);
// A typed numbering base, kept within 1…99,999; nothing when it is not a whole number.
std::optional<std::int64_t> parseBase(std::string_view text);
// After a run: the counts, or, when the run failed, that nothing was renumbered.
std::string lineupResultText(const std::optional<LineupOrganizer::Summary>& summary);

// The status strip's line under "Serving": the application's uptime ("UP 13m"); under "Stopped"
// "OFF THE AIR", since nothing is served however long the application has run.
std::string uptimeLine(bool serving, Date launchedAt, Date now);

// The device grid. Discovery answers only while the server runs, so a stopped server says so
// rather than the setting alone.
std::string discoveryText(bool enabled, bool serving);
// Whole days of the stored window: "14 days" (36 hours read "1 day").
std::string guideWindowText(std::int64_t hours);
inline constexpr std::int64_t offeredTunerCounts[] = {2, 3, 4, 6, 8};
// The guide never reaches past 336 hours anywhere, so 14 days is the longest choice.
inline constexpr std::int64_t offeredGuideDays[] = {3, 7, 14};
std::string engineText(bool ffmpegFound);
inline constexpr std::string_view authenticationText = "None — open to anyone who reaches it";

// The copy buttons' mark: a copy marks its text at once; 1.4 s later that copy's reset clears the
// mark only if it still shows the same text, so a second copy of the same text does not extend
// it and a copy of another text lasts its full time. Time is the caller's clock.
class CopyMark {
public:
    static constexpr double holdSeconds = 1.4;

    void copy(std::string text, Date now);
    // Runs every reset that is due at `now`, earliest first.
    void advance(Date now);
    const std::optional<std::string>& copied() const { return copied_; }
    std::optional<Date> nextReset() const;
    void clear();

private:
    struct Reset {
        std::string text;
        Date at;
    };
    std::optional<std::string> copied_;
    std::deque<Reset> resets_;
};

} // namespace ondaro::tunerstatus
