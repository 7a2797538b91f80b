#pragma once

#include "app/model/LiveGuide.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

// The live guide's texts, geometry and keyboard rules as plain functions, so that tables test
// them without a view; the guide's QML only lays out what they give.
namespace ondaro::guide {

// Geometry of the grid, in points.
inline constexpr double pointsPerMinute = 4.6;
inline constexpr double rulerHeight = 26;
inline constexpr double rowHeight = 48;
inline constexpr double railWidth = 124;
inline constexpr double cellTop = 5;
inline constexpr double cellHeight = 38;
inline constexpr double cellGap = 4;
inline constexpr double minimumCellWidth = 24;
inline constexpr double rulerStride = 3600; // seconds between ruler labels

// Where an instant falls on the timeline, from the window's start (negative before it).
double xPosition(Date at, const LiveGuideWindow& window);
double timelineWidth(const LiveGuideWindow& window);

struct CellFrame {
    double x = 0;
    double width = 0;
    bool operator==(const CellFrame&) const = default;
};
// From the later of the window's start and the block's start to the block's end, less the gap;
// never narrower than the minimum (a block that ended before the window still shows at 0).
CellFrame cellFrame(const LiveGuideBlock& block, const LiveGuideWindow& window);

// The blocks of a row whose cells are made, as indices in ascending order, of those whose cells
// reach into [left, right]. Cells are drawn in block order, each later one over the earlier, and
// the minimum width makes short programmes pile up: of the blocks whose cells start in one column
// of the minimum width (counted from the timeline's start), only the first, the last and, where it
// reaches further right than both, the one that reaches furthest are made. Together they cover
// every point the others would, so a row of 2-s programmes makes at most three cells a column,
// while programmes longer than a few minutes all show. `also` (the picked block) is made too.
// Blocks are earliest first. Where they do not overlap, only the blocks from the last one whose
// cell ends left of the view are looked at; where they may (`overlapping`), every earlier one is.
std::vector<std::size_t> drawnBlocks(const LiveGuideRow& row, const LiveGuideWindow& window, double left,
                                     double right, bool overlapping = false,
                                     std::optional<std::size_t> also = std::nullopt);
// Whether a block of the row ends after the next one starts, as an outside guide's may.
bool blocksOverlap(const LiveGuideRow& row);
// The index of the row's block with that id; the blocks are earliest first.
std::optional<std::size_t> blockIndex(const LiveGuideRow& row, double blockID);

// Seconds from the window's start of each ruler label: every hour from 0 up to and including the
// window's length.
std::vector<double> rulerOffsets(const LiveGuideWindow& window);

// Date texts. Each pattern belongs to one formatter made on first use and kept for the process;
// it reads the locale and the time zone in force then.
QString guideTime(Date at);      // "9:30 PM": ruler, now pill, tooltips, the card's times
QString guideShortTime(Date at); // "9:30": the start in a cell's time line
QString guideDay(Date at);       // "Tue 9 Dec": the screen header (upper-cased there)
QString guideMonthDay(Date at);  // "Dec 23": the published horizon
QDateTime qtDate(Date at);

// Time until `target`: whole seconds (halves away from zero), never below 0; "04:05" below an
// hour, then "1:02:03".
QString countdownText(Date target, Date now);
// A block's place in its series or channel: "Title · Season 1, Episode 2" for a subtitle of the
// form S01E02 (the fourth character is not looked at), else "lead · subtitle", or the lead alone.
QString episodeLine(const LiveGuideBlock& block, std::string_view lead);
// "9:00–9:30 PM", then " · " and the subtitle when there is one.
QString cellTimeLine(const LiveGuideBlock& block);
// "Title · 9:00 PM–9:30 PM", with the block's own start also when it began before the window.
QString cellToolTip(const LiveGuideBlock& block);
// "SCHEDULE THROUGH DEC 23 · 14 DAYS PUBLISHED" ("1 DAY") for a guide published `hours` ahead of now.
QString scheduleHorizonText(Date now, int hours);
// "SCHEDULE · 12 CHANNELS", "SCHEDULE · 1 CHANNEL".
QString captionText(int rowCount);

// What the detail card shows for a selected row and programme at a moment.
struct GuideCard {
    enum class Badge { none, onAir, countdown, ended };
    enum class Synopsis { text, missing, hidden };

    bool hasProgramme = false; // false: the "SELECT A PROGRAMME" form
    Badge badge = Badge::none;
    QString badgeText;
    QString title;
    QString secondLine;
    QString timeLine;
    Synopsis synopsis = Synopsis::hidden;
    QString synopsisText;
    QString footerLeft;
    QString footerRight;
    QString tuneLabel;
};
GuideCard guideCard(const LiveGuideRow* row, const LiveGuideBlock* block, Date now);

// The selection of the guide screen: ids, so that it survives a rebuild of the rows.
struct GuideSelection {
    std::optional<std::string> rowID;
    std::optional<double> blockID;
    bool operator==(const GuideSelection&) const = default;
};

// The first block of the row that is not flex and airs at `at`.
using LiveGuide::airingBlock;
const LiveGuideRow* selectedRow(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection);
// The picked block of the selected row, else what the row airs now; a picked block that is gone
// falls back to what airs without being forgotten.
const LiveGuideBlock* selectedBlock(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection,
                                    Date now);
// The row and what it airs now (the card's "Tune to" and the Return key).
GuideSelection tune(const LiveGuideRow& row, Date now);
// Unchanged while the selected row exists or there are no rows; otherwise the first row.
GuideSelection ensureSelection(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection,
                               Date now);
// ↑ ↓: the neighbouring row (clamped), with what it airs now.
GuideSelection moveRow(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, int delta,
                       Date now);
// ← →: the neighbouring programme of the row, flex blocks skipped (clamped); from a flex block or
// from nothing, the row's first programme.
GuideSelection moveTime(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, int delta,
                        Date now);
// Return: what the selected row airs now; nothing without a selected row.
GuideSelection returnKey(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, Date now);

} // namespace ondaro::guide
