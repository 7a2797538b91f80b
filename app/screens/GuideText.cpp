/*
 * Turns guide rows, blocks and instants into cell geometry, display texts, the detail card and the
 * next keyboard selection. Nothing is kept between calls but the date formatters, which are built
 * on first use. Geometry rests on `xPosition` and `cellFrame`, and `drawnBlocks` picks cells from
 * those frames with binary searches that need blocks sorted by start. Selections go in and out as
 * ids; `selectedRow` and `selectedBlock` resolve them to pointers into the caller's rows, which
 * hold only while those rows stay unchanged.
 */
#include "app/screens/GuideText.h"

#include "app/viewkit/TextFormats.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace ondaro::guide {

namespace {

// A date pattern with the locale it was made under; made once per pattern. Qt's "h" counts 0 to 23
// unless the pattern shows the day period, so a 12-hour time without it is written with the period
// and the period taken out again.
class DateFormatter {
public:
    enum class DayPeriod { shown, dropped };
    explicit DateFormatter(QString pattern, DayPeriod period = DayPeriod::shown)
        : pattern_(std::move(pattern))
        , period_(period) {}
    QString format(Date at) const {
        // `qtDate` gives local time, so the text shows the viewer's clock.
        QString text = locale_.toString(qtDate(at), pattern_);
        if (period_ == DayPeriod::dropped) {
            // "9:30 PM" becomes "9:30 " and, trimmed, "9:30". Trimming also serves locales that
            // write the period first.
            text.remove(locale_.amText()).remove(locale_.pmText());
            text = text.trimmed();
        }
        return text;
    }

private:
    QString pattern_;
    DayPeriod period_;
    // Default-constructed, so it takes the application's default locale at that moment; a later
    // change of the default does not reach a formatter that already exists.
    QLocale locale_;
};

const DateFormatter& timeFormatter() {
    static const DateFormatter formatter(QStringLiteral("h:mm AP"));
    return formatter;
}
const DateFormatter& shortTimeFormatter() {
    static const DateFormatter formatter(QStringLiteral("h:mm AP"), DateFormatter::DayPeriod::dropped);
    return formatter;
}
const DateFormatter& dayFormatter() {
    static const DateFormatter formatter(QStringLiteral("ddd d MMM"));
    return formatter;
}
const DateFormatter& monthDayFormatter() {
    static const DateFormatter formatter(QStringLiteral("MMM d"));
    return formatter;
}

QString text(std::string_view value) {
    // The size is passed along because a string view need not end in a null character.
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Two characters that are both decimal digits, as a number.
std::optional<int> twoDigits(std::string_view value) {
    // Comparing with '0' and '9' refuses signs and spaces, which a general number parser might
    // accept. "07" gives 7.
    if (value.size() != 2 || value[0] < '0' || value[0] > '9' || value[1] < '0' || value[1] > '9') {
        return std::nullopt;
    }
    return (value[0] - '0') * 10 + (value[1] - '0');
}

// An unset id and an id that no row has both give null, so callers need a single check.
const LiveGuideRow* rowWithID(const std::vector<LiveGuideRow>& rows, const std::optional<std::string>& id) {
    if (!id) {
        return nullptr;
    }
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const LiveGuideRow& row) { return row.id == *id; });
    return found == rows.end() ? nullptr : &*found;
}

// Lets `tune` pass on "nothing airs" as a selection without a block.
std::optional<double> idOf(const LiveGuideBlock* block) {
    return block ? std::optional<double>(block->id) : std::nullopt;
}

} // namespace

double xPosition(Date at, const LiveGuideWindow& window) {
    // Half an hour after the window's start lies at 30 × 4.6 = 138 points.
    return (at - window.start).count() / 60.0 * pointsPerMinute;
}

double timelineWidth(const LiveGuideWindow& window) {
    // A window that ends before it starts gets width 0, not a negative one.
    return std::max(0.0, (window.end - window.start).count() / 60.0 * pointsPerMinute);
}

CellFrame cellFrame(const LiveGuideBlock& block, const LiveGuideWindow& window) {
    // A block already running when the window opens is clipped to x = 0. If it has 40 minutes left
    // there, its width is 40 × 4.6 − 4 = 180.
    const Date visibleStart = std::max(window.start, block.start);
    const double x = xPosition(visibleStart, window);
    const double width = (block.end - visibleStart).count() / 60.0 * pointsPerMinute - cellGap;
    // A 2-second block would come out at about −3.85 points, as would similar short ones below
    // zero, so the minimum of 24 applies.
    return {x, std::max(minimumCellWidth, width)};
}

std::vector<std::size_t> drawnBlocks(const LiveGuideRow& row, const LiveGuideWindow& window, double left,
                                     double right, bool overlapping, std::optional<std::size_t> also) {
    const auto& blocks = row.blocks;
    const std::size_t count = blocks.size();
    const auto frame = [&](std::size_t i) { return cellFrame(blocks[i], window); };
    const auto rightEdge = [&](std::size_t i) {
        const CellFrame f = frame(i);
        return f.x + f.width;
    };
    // A cell at x = 50 lies in column 2, since 50 / 24 is a little over 2.
    const auto column = [&](std::size_t i) { return std::floor(frame(i).x / minimumCellWidth); };
    // The binary search needs x never to fall from one block to the next. Sorting by start ensures
    // that, and clipping early blocks to 0 does not disturb it.
    const auto startsBefore = [&](double edge) {
        return static_cast<std::size_t>(std::partition_point(blocks.begin(), blocks.end(),
                                                             [&](const LiveGuideBlock& block) {
                                                                 return cellFrame(block, window).x < edge;
                                                             }) -
                                        blocks.begin());
    };
    // Earlier cells reach into view while they end right of the left edge (any of them, where
    // blocks overlap); then whole columns.
    std::size_t begin = overlapping ? 0 : startsBefore(left);
    // Without overlaps the right edges never fall along the row, so the first cell that ends left
    // of the view ends the walk. With overlaps a long block could hide behind a short one, which
    // is why the search then starts at 0.
    while (begin > 0 && rightEdge(begin - 1) >= left) {
        --begin;
    }
    // Backs up to the start of the column, so that its first cell is the same wherever the view's
    // edge cuts through it. `begin` equals `count` when all blocks start left of the view, and
    // there is then no column to read at that index.
    while (begin > 0 && begin < count && column(begin - 1) == column(begin)) {
        --begin;
    }
    std::size_t end = static_cast<std::size_t>(
        std::partition_point(
            blocks.begin() + static_cast<std::ptrdiff_t>(begin), blocks.end(),
            [&](const LiveGuideBlock& block) { return cellFrame(block, window).x <= right; }) -
        blocks.begin());
    // Completes the last column in the same way, so its last cell does not change while scrolling.
    // The `end > begin` test keeps an empty range from widening.
    while (end > begin && end < count && column(end) == column(end - 1)) {
        ++end;
    }

    std::vector<std::size_t> drawn;
    // Widening to whole columns brought in cells that may lie outside the view, so each is tested
    // against the real edges here. Requiring ascending indices drops repeats, such as a column
    // whose first and last cell are the same.
    const auto put = [&](std::size_t i) {
        const CellFrame f = frame(i);
        if (f.x <= right && f.x + f.width >= left && (drawn.empty() || drawn.back() < i)) {
            drawn.push_back(i);
        }
    };
    // Each pass handles one column, from `first` to `last`, and the next begins right after it.
    for (std::size_t first = begin; first < end;) {
        const double at = column(first);
        std::size_t last = first;
        while (last + 1 < end && column(last + 1) == at) {
            ++last;
        }
        std::optional<std::size_t> furthest;
        // Cells between the two matter only if they reach strictly further. With right edges 24,
        // 60 and 34 the middle cell is made as well; with 24, 30 and 34 it is not, as the last one
        // covers it.
        double reach = std::max(rightEdge(first), rightEdge(last));
        for (std::size_t i = first + 1; i < last; ++i) {
            if (const double edge = rightEdge(i); edge > reach) {
                furthest = i;
                reach = edge;
            }
        }
        std::vector<std::size_t> made{first};
        if (furthest) {
            made.push_back(*furthest);
        }
        made.push_back(last);
        // The first and last cells are made already, so only a picked block between them needs
        // adding. If it is also the furthest one, `put` drops the repeat. A picked block outside
        // the view is not added.
        if (also && *also > first && *also < last) {
            made.push_back(*also);
        }
        // `put` accepts ascending indices only, and the furthest and picked blocks may come in
        // either order.
        std::sort(made.begin(), made.end());
        for (const std::size_t i : made) {
            put(i);
        }
        first = last + 1;
    }
    return drawn;
}

bool blocksOverlap(const LiveGuideRow& row) {
    // Neighbours are enough to find whether any overlap exists in a sorted row. A block that ends
    // exactly when the next starts does not count.
    return std::adjacent_find(row.blocks.begin(), row.blocks.end(),
                              [](const LiveGuideBlock& a, const LiveGuideBlock& b) {
                                  return a.end > b.start;
                              }) != row.blocks.end();
}

std::optional<std::size_t> blockIndex(const LiveGuideRow& row, double blockID) {
    // Searching by halves needs ids that ascend along the row. The search stops at the first id
    // not below the wanted one, so the equality test after it tells a hit from a gap.
    const auto found = std::partition_point(row.blocks.begin(), row.blocks.end(),
                                            [&](const LiveGuideBlock& block) { return block.id < blockID; });
    if (found == row.blocks.end() || found->id != blockID) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - row.blocks.begin());
}

std::vector<double> rulerOffsets(const LiveGuideWindow& window) {
    std::vector<double> offsets;
    const double length = (window.end - window.start).count();
    // A window of 2.5 hours gives 0, 3600 and 7200; one of exactly 2 hours gives the same three,
    // as the end is included.
    for (double offset = 0; offset <= length; offset += rulerStride) {
        offsets.push_back(offset);
    }
    return offsets;
}

QDateTime qtDate(Date at) {
    // Rounding, not cutting, keeps an instant stored a hair below 9:30:00 from showing as 9:29.
    // The clamp has to come before the cast, because converting a double outside the integer's
    // range is undefined.
    const double ms = std::round(unixSeconds(at) * 1000.0);
    // Beyond any date a guide holds; keeps the conversion defined.
    constexpr double limit = 8.64e15;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::clamp(ms, -limit, limit)), Qt::LocalTime);
}

QString guideTime(Date at) {
    return timeFormatter().format(at);
}

QString guideShortTime(Date at) {
    return shortTimeFormatter().format(at);
}

QString guideDay(Date at) {
    return dayFormatter().format(at);
}

QString guideMonthDay(Date at) {
    return monthDayFormatter().format(at);
}

QString countdownText(Date target, Date now) {
    return QString::fromStdString(viewkit::elapsedText((target - now).count()));
}

QString episodeLine(const LiveGuideBlock& block, std::string_view lead) {
    if (!block.subtitle) {
        return text(lead);
    }
    const std::string& subtitle = *block.subtitle;
    // The length is checked first, so both `substr` calls stay in range. In "S01E02" the season is
    // at positions 1 and 2 and the episode at 4 and 5; if either is not two digits, the subtitle
    // is shown as it stands.
    if (subtitle.size() == 6 && subtitle[0] == 'S') {
        const auto season = twoDigits(std::string_view(subtitle).substr(1, 2));
        const auto episode = twoDigits(std::string_view(subtitle).substr(4, 2));
        if (season && episode) {
            // The block's own title takes the place of `lead` in this form.
            return QStringLiteral("%1 · Season %2, Episode %3")
                .arg(text(block.title))
                .arg(*season)
                .arg(*episode);
        }
    }
    return text(lead) + QStringLiteral(" · ") + text(subtitle);
}

QString cellTimeLine(const LiveGuideBlock& block) {
    QString line = guideShortTime(block.start) + QStringLiteral("–") + guideTime(block.end);
    if (block.subtitle) {
        line += QStringLiteral(" · ") + text(*block.subtitle);
    }
    return line;
}

QString cellToolTip(const LiveGuideBlock& block) {
    return text(block.title) + QStringLiteral(" · ") + guideTime(block.start) + QStringLiteral("–") +
           guideTime(block.end);
}

QString scheduleHorizonText(Date now, int hours) {
    const Date through = now + Seconds(static_cast<double>(hours) * 3600.0);
    // Whole days only: 36 hours count as 1 day, while the date before it still uses all 36 hours.
    return QStringLiteral("SCHEDULE THROUGH %1 · %2 PUBLISHED")
        .arg(guideMonthDay(through).toUpper())
        .arg(QString::fromStdString(viewkit::countText(hours / 24, "DAY", "DAYS")));
}

QString captionText(int rowCount) {
    return QStringLiteral("SCHEDULE · ") +
           QString::fromStdString(viewkit::countText(rowCount, "CHANNEL", "CHANNELS"));
}

GuideCard guideCard(const LiveGuideRow* row, const LiveGuideBlock* block, Date now) {
    GuideCard card;
    // The badge depends on the block alone, so it is set even when the row is missing and the rest
    // of the card stays empty. The start belongs to the programme and the end does not: at the
    // very moment of its end a block is already "ENDED".
    if (block) {
        if (block->start <= now && now < block->end) {
            card.badge = GuideCard::Badge::onAir;
        } else if (now < block->start) {
            card.badge = GuideCard::Badge::countdown;
            card.badgeText = QStringLiteral("STARTS IN ") + countdownText(block->start, now);
        } else {
            card.badge = GuideCard::Badge::ended;
            card.badgeText = QStringLiteral("ENDED");
        }
    }
    if (!row || !block) {
        return card;
    }
    card.hasProgramme = true;
    card.title = text(block->episodeTitle ? *block->episodeTitle : block->title);
    card.secondLine = episodeLine(*block, row->name);
    // Part minutes are cut off, so 29 minutes 59 seconds reads as 29.
    const auto minutes = static_cast<long long>(std::floor((block->end - block->start).count() / 60.0));
    card.timeLine = QStringLiteral("%1 – %2 · %3 MIN · CH %4")
                        .arg(guideTime(block->start), guideTime(block->end))
                        .arg(minutes)
                        .arg(text(row->id));
    // An empty description counts as none. A flex block without one keeps the synopsis hidden,
    // while a programme says that it is missing.
    if (block->desc && !block->desc->empty()) {
        card.synopsis = GuideCard::Synopsis::text;
        card.synopsisText = text(*block->desc);
    } else if (!block->isFlex) {
        card.synopsis = GuideCard::Synopsis::missing;
        card.synopsisText = QStringLiteral("NO SYNOPSIS IN THIS GUIDE");
    }
    // Falls back from the origin label to the subtitle and then to the row's name, so an unset
    // optional is never read.
    const std::string& origin = block->originLabel ? *block->originLabel
                                : block->subtitle  ? *block->subtitle
                                                   : row->name;
    card.footerLeft = text(origin).toUpper();
    card.footerRight = block->codecLine ? text(*block->codecLine) : QString();
    card.tuneLabel = QStringLiteral("Tune to ") + text(row->id);
    return card;
}

const LiveGuideRow* selectedRow(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection) {
    return rowWithID(rows, selection.rowID);
}

const LiveGuideBlock* selectedBlock(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection,
                                    Date now) {
    const LiveGuideRow* row = selectedRow(rows, selection);
    if (!row) {
        return nullptr;
    }
    // An id the row no longer has falls through to the airing block. The search covers flex blocks
    // too, so a picked one is found.
    if (selection.blockID) {
        const auto found =
            std::find_if(row->blocks.begin(), row->blocks.end(),
                         [&](const LiveGuideBlock& block) { return block.id == *selection.blockID; });
        if (found != row->blocks.end()) {
            return &*found;
        }
    }
    return airingBlock(*row, now);
}

GuideSelection tune(const LiveGuideRow& row, Date now) {
    // The id of the airing block is stored, so the selection stays on that programme after it
    // ends. When nothing airs the id is unset, and `selectedBlock` then looks up what airs at each
    // call.
    return {row.id, idOf(airingBlock(row, now))};
}

GuideSelection ensureSelection(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection,
                               Date now) {
    // The row alone decides: a block id that has gone stale is handed back unchanged.
    if (selectedRow(rows, selection) || rows.empty()) {
        return selection;
    }
    return tune(rows.front(), now);
}

GuideSelection moveRow(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, int delta,
                       Date now) {
    const LiveGuideRow* row = selectedRow(rows, selection);
    if (!row) {
        return ensureSelection(rows, selection, now);
    }
    // The row pointer points into `rows`, so the subtraction gives its index.
    const auto index = static_cast<long long>(row - rows.data());
    const auto last = static_cast<long long>(rows.size()) - 1;
    // A found row means `last` is at least 0, which the clamp needs. At the edge of the list the
    // same row is tuned again, so a block picked by hand there gives way to what airs now.
    const auto target = std::clamp(index + delta, 0LL, last);
    return tune(rows[static_cast<std::size_t>(target)], now);
}

GuideSelection moveTime(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, int delta,
                        Date now) {
    const LiveGuideRow* row = selectedRow(rows, selection);
    if (!row) {
        // Unlike `moveRow`, this does not choose a row when none is selected.
        return selection;
    }
    std::vector<const LiveGuideBlock*> candidates;
    for (const LiveGuideBlock& block : row->blocks) {
        if (!block.isFlex) {
            candidates.push_back(&block);
        }
    }
    // A row holding nothing but flex blocks has nowhere to move, and the clamp below needs at
    // least one candidate.
    if (candidates.empty()) {
        return selection;
    }
    GuideSelection moved = selection;
    // With no block picked this is the airing one, so the first key press moves on from what is on
    // now.
    const LiveGuideBlock* current = selectedBlock(rows, selection, now);
    const auto at = current
                        ? std::find_if(candidates.begin(), candidates.end(),
                                       [&](const LiveGuideBlock* block) { return block->id == current->id; })
                        : candidates.end();
    // A picked flex block is not among the candidates, so either direction leads to the first
    // programme.
    if (at == candidates.end()) {
        moved.blockID = candidates.front()->id;
        return moved;
    }
    const auto index = static_cast<long long>(at - candidates.begin());
    const auto last = static_cast<long long>(candidates.size()) - 1;
    // With three programmes, a step of 1 from index 2 stays at 2.
    moved.blockID = candidates[static_cast<std::size_t>(std::clamp(index + delta, 0LL, last))]->id;
    return moved;
}

GuideSelection returnKey(const std::vector<LiveGuideRow>& rows, const GuideSelection& selection, Date now) {
    const LiveGuideRow* row = selectedRow(rows, selection);
    // Drops a block picked by hand in favour of the one on air.
    return row ? tune(*row, now) : selection;
}

} // namespace ondaro::guide
