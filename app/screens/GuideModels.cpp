#include "app/screens/GuideModels.h"

#include "app/viewkit/QtValues.h"

#include <algorithm>
#include <cmath>

namespace ondaro {

namespace {

using viewkit::dateOf;
using viewkit::text;

std::optional<std::string> optionalText(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

LiveGuideBlock blockFromScript(const QVariantMap& map) {
    LiveGuideBlock block;
    block.start = dateOf(map.value(QStringLiteral("start")).toDateTime());
    block.end = dateOf(map.value(QStringLiteral("end")).toDateTime());
    block.id = LiveGuide::blockID(block.start);
    block.title = map.value(QStringLiteral("title")).toString().toStdString();
    block.subtitle = optionalText(map, "subtitle");
    block.isFlex = map.value(QStringLiteral("isFlex")).toBool();
    block.episodeTitle = optionalText(map, "episodeTitle");
    block.codecLine = optionalText(map, "codecLine");
    block.originLabel = optionalText(map, "originLabel");
    block.desc = optionalText(map, "desc");
    if (const QVariant item = map.value(QStringLiteral("mediaItemID")); item.isValid() && !item.isNull()) {
        block.mediaItemID = item.toLongLong();
    }
    return block;
}

QString badgeName(guide::GuideCard::Badge badge) {
    switch (badge) {
    case guide::GuideCard::Badge::onAir:
        return QStringLiteral("onAir");
    case guide::GuideCard::Badge::countdown:
        return QStringLiteral("countdown");
    case guide::GuideCard::Badge::ended:
        return QStringLiteral("ended");
    case guide::GuideCard::Badge::none:
        break;
    }
    return {};
}

QString synopsisName(guide::GuideCard::Synopsis synopsis) {
    switch (synopsis) {
    case guide::GuideCard::Synopsis::text:
        return QStringLiteral("text");
    case guide::GuideCard::Synopsis::missing:
        return QStringLiteral("missing");
    case guide::GuideCard::Synopsis::hidden:
        break;
    }
    return QStringLiteral("hidden");
}

const std::vector<LiveGuideRow>& noRows() {
    static const std::vector<LiveGuideRow> empty;
    return empty;
}

} // namespace

QVariantMap guideBlockValue(const LiveGuideBlock& block) {
    QVariantMap value{{QStringLiteral("id"), block.id},
                      {QStringLiteral("start"), guide::qtDate(block.start)},
                      {QStringLiteral("end"), guide::qtDate(block.end)},
                      {QStringLiteral("title"), text(block.title)},
                      {QStringLiteral("isFlex"), block.isFlex}};
    const auto put = [&value](const char* key, const std::optional<std::string>& field) {
        if (field) {
            value.insert(QLatin1String(key), text(*field));
        }
    };
    put("subtitle", block.subtitle);
    put("episodeTitle", block.episodeTitle);
    put("codecLine", block.codecLine);
    put("originLabel", block.originLabel);
    put("desc", block.desc);
    if (block.mediaItemID) {
        value.insert(QStringLiteral("mediaItemID"), static_cast<qlonglong>(*block.mediaItemID));
    }
    return value;
}

// GuideData

GuideData::GuideData(QObject* parent)
    : QObject(parent) {}

void GuideData::show(const std::vector<LiveGuideRow>* rows, LiveGuideWindow window) {
    rows_ = rows ? rows : &owned_;
    owned_.clear();
    changedTo(window);
}

void GuideData::take(std::vector<LiveGuideRow> rows, LiveGuideWindow window) {
    owned_ = std::move(rows);
    rows_ = &owned_;
    changedTo(window);
}

void GuideData::assign(const QVariantList& rows, const QDateTime& windowStart, const QDateTime& windowEnd) {
    std::vector<LiveGuideRow> made;
    made.reserve(static_cast<std::size_t>(rows.size()));
    for (const QVariant& value : rows) {
        const QVariantMap map = value.toMap();
        LiveGuideRow row;
        row.id = map.value(QStringLiteral("id")).toString().toStdString();
        row.name = map.value(QStringLiteral("name")).toString().toStdString();
        for (const QVariant& block : map.value(QStringLiteral("blocks")).toList()) {
            row.blocks.push_back(blockFromScript(block.toMap()));
        }
        made.push_back(std::move(row));
    }
    take(std::move(made), {dateOf(windowStart), dateOf(windowEnd)});
}

void GuideData::changedTo(LiveGuideWindow window) {
    window_ = window;
    index_.reset();
    overlaps_.reset();
    ++revision_;
    const bool sameIDs =
        std::equal(rowIDs_.begin(), rowIDs_.end(), rows_->begin(), rows_->end(),
                   [](const std::string& id, const LiveGuideRow& row) { return id == row.id; });
    if (!sameIDs) {
        rowIDs_.clear();
        rowIDs_.reserve(rows_->size());
        for (const LiveGuideRow& row : *rows_) {
            rowIDs_.push_back(row.id);
        }
    }
    emit changed();
    if (!sameIDs) {
        emit rowIDsChanged();
    }
}

int GuideData::indexOf(const std::string& rowID) const {
    if (!index_) {
        index_.emplace();
        index_->reserve(rows_->size());
        for (std::size_t i = 0; i < rows_->size(); ++i) {
            index_->try_emplace((*rows_)[i].id, static_cast<int>(i));
        }
    }
    const auto found = index_->find(rowID);
    return found == index_->end() ? -1 : found->second;
}

bool GuideData::overlaps(std::size_t rowIndex) const {
    if (!overlaps_) {
        overlaps_.emplace();
        overlaps_->reserve(rows_->size());
        for (const LiveGuideRow& row : *rows_) {
            overlaps_->push_back(guide::blocksOverlap(row));
        }
    }
    return rowIndex < overlaps_->size() && (*overlaps_)[rowIndex];
}

// GuideView

GuideView::GuideView(QObject* parent)
    : QObject(parent) {
    setNow(QDateTime::currentDateTime());
}

void GuideView::setGuide(GuideData* guide) {
    if (guide_ == guide) {
        return;
    }
    disconnect(guideConnection_);
    guide_ = guide;
    if (guide_) {
        guideConnection_ = connect(guide_, &GuideData::changed, this, &GuideView::derivedChanged);
    }
    emit guideChanged();
    emit derivedChanged();
}

void GuideView::setNow(const QDateTime& now) {
    if (now == qtNow_ && now.isValid()) {
        return;
    }
    qtNow_ = now.isValid() ? now : QDateTime::currentDateTime();
    now_ = dateOf(qtNow_);
    emit nowChanged();
    emit derivedChanged();
}

void GuideView::setWindowHours(int hours) {
    if (hours == windowHours_) {
        return;
    }
    windowHours_ = hours;
    emit windowHoursChanged();
    emit derivedChanged();
}

const std::vector<LiveGuideRow>& GuideView::rows() const {
    return guide_ ? guide_->rows() : noRows();
}

QVariant GuideView::selectedRowID() const {
    return selection_.rowID ? QVariant(text(*selection_.rowID)) : QVariant();
}

QVariant GuideView::selectedBlockID() const {
    return selection_.blockID ? QVariant(*selection_.blockID) : QVariant();
}

int GuideView::selectedRowIndex() const {
    return guide_ && selection_.rowID ? guide_->indexOf(*selection_.rowID) : -1;
}

QString GuideView::headerDate() const {
    return guide::guideDay(now_).toUpper();
}

QString GuideView::horizonText() const {
    return guide::scheduleHorizonText(now_, windowHours_);
}

QString GuideView::caption() const {
    return guide::captionText(static_cast<int>(rows().size()));
}

double GuideView::timelineWidth() const {
    return guide_ ? guide::timelineWidth(guide_->window()) : 0;
}

double GuideView::nowX() const {
    return guide_ ? guide::xPosition(now_, guide_->window()) : 0;
}

bool GuideView::nowInWindow() const {
    return guide_ && guide_->window().start <= now_ && now_ <= guide_->window().end;
}

QString GuideView::nowText() const {
    return guide::guideTime(now_);
}

QVariantList GuideView::rulerLabels() const {
    QVariantList labels;
    if (!guide_) {
        return labels;
    }
    const LiveGuideWindow& window = guide_->window();
    for (double offset : guide::rulerOffsets(window)) {
        const Date at = window.start + Seconds(offset);
        labels.push_back(QVariantMap{{QStringLiteral("x"), guide::xPosition(at, window)},
                                     {QStringLiteral("text"), guide::guideTime(at)}});
    }
    return labels;
}

QVariantMap GuideView::card() const {
    const LiveGuideRow* row = guide::selectedRow(rows(), selection_);
    const LiveGuideBlock* block = guide::selectedBlock(rows(), selection_, now_);
    const guide::GuideCard card = guide::guideCard(row, block, now_);
    return {{QStringLiteral("hasProgramme"), card.hasProgramme},
            {QStringLiteral("badge"), badgeName(card.badge)},
            {QStringLiteral("badgeText"), card.badgeText},
            {QStringLiteral("title"), card.title},
            {QStringLiteral("secondLine"), card.secondLine},
            {QStringLiteral("timeLine"), card.timeLine},
            {QStringLiteral("synopsis"), synopsisName(card.synopsis)},
            {QStringLiteral("synopsisText"), card.synopsisText},
            {QStringLiteral("footerLeft"), card.footerLeft},
            {QStringLiteral("footerRight"), card.footerRight},
            {QStringLiteral("tuneLabel"), card.tuneLabel},
            {QStringLiteral("rowID"), row ? text(row->id) : QString()}};
}

std::optional<std::size_t> GuideView::selectedIndex(const LiveGuideRow& row) const {
    if (selection_.rowID != row.id || !selection_.blockID) {
        return std::nullopt;
    }
    return guide::blockIndex(row, *selection_.blockID);
}

void GuideView::select(guide::GuideSelection selection) {
    if (selection == selection_) {
        return;
    }
    selection_ = std::move(selection);
    emit selectionChanged();
    emit derivedChanged();
}

void GuideView::ensureSelection() {
    select(guide::ensureSelection(rows(), selection_, now_));
}

void GuideView::moveRow(int delta) {
    select(guide::moveRow(rows(), selection_, delta, now_));
}

void GuideView::moveTime(int delta) {
    select(guide::moveTime(rows(), selection_, delta, now_));
}

void GuideView::tuneSelected() {
    select(guide::returnKey(rows(), selection_, now_));
}

void GuideView::selectRow(int rowIndex) {
    const auto& all = rows();
    if (rowIndex < 0 || rowIndex >= static_cast<int>(all.size())) {
        return;
    }
    select(guide::tune(all[static_cast<std::size_t>(rowIndex)], now_));
}

void GuideView::selectCell(int rowIndex, int blockIndex) {
    const auto& all = rows();
    if (rowIndex < 0 || rowIndex >= static_cast<int>(all.size())) {
        return;
    }
    const LiveGuideRow& row = all[static_cast<std::size_t>(rowIndex)];
    if (blockIndex < 0 || blockIndex >= static_cast<int>(row.blocks.size())) {
        return;
    }
    select({row.id, row.blocks[static_cast<std::size_t>(blockIndex)].id});
}

QVariantMap GuideView::cellAt(double x, double y) const {
    const auto& all = rows();
    if (!guide_ || y < 0 || !std::isfinite(x) || !std::isfinite(y)) {
        return {};
    }
    const auto rowIndex = static_cast<std::size_t>(y / guide::rowHeight);
    const double inRow = y - static_cast<double>(rowIndex) * guide::rowHeight;
    if (rowIndex >= all.size() || inRow < guide::cellTop || inRow > guide::cellTop + guide::cellHeight) {
        return {};
    }
    const LiveGuideRow& row = all[rowIndex];
    // Of the cells made, the one drawn on top (the later block) wins.
    const auto drawn =
        guide::drawnBlocks(row, guide_->window(), x, x, guide_->overlaps(rowIndex), selectedIndex(row));
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
        const std::size_t i = *it;
        const guide::CellFrame frame = guide::cellFrame(row.blocks[i], guide_->window());
        if (frame.x <= x && x <= frame.x + frame.width) {
            return {{QStringLiteral("rowIndex"), static_cast<int>(rowIndex)},
                    {QStringLiteral("blockIndex"), static_cast<int>(i)},
                    {QStringLiteral("x"), frame.x},
                    {QStringLiteral("y"), static_cast<double>(rowIndex) * guide::rowHeight + guide::cellTop},
                    {QStringLiteral("width"), frame.width},
                    {QStringLiteral("toolTip"), guide::cellToolTip(row.blocks[i])}};
        }
    }
    return {};
}

// KeyedListModel

KeyedListModel::KeyedListModel(QObject* parent)
    : QAbstractListModel(parent) {}

void KeyedListModel::setView(GuideView* view) {
    if (view_ == view) {
        return;
    }
    for (const auto& connection : viewConnections_) {
        disconnect(connection);
    }
    viewConnections_.clear();
    view_ = view;
    if (view_) {
        viewConnections_.push_back(
            connect(view_, &GuideView::guideChanged, this, &KeyedListModel::followGuide));
        // The picked block is made even where it would lie under others.
        viewConnections_.push_back(connect(view_, &GuideView::selectionChanged, this, [this] {
            update(false);
            stateChanged();
        }));
        viewConnections_.push_back(
            connect(view_, &GuideView::nowChanged, this, &KeyedListModel::stateChanged));
    }
    emit viewObjectChanged();
    followGuide();
}

void KeyedListModel::followGuide() {
    disconnect(guideConnection_);
    if (GuideData* data = guide()) {
        guideConnection_ = connect(data, &GuideData::changed, this, [this] { update(true); });
    }
    update(true);
}

void KeyedListModel::stateChanged() {
    if (!keys_.empty()) {
        emit dataChanged(index(0), index(count() - 1), stateRoles());
    }
}

void KeyedListModel::setViewField(double& field, double value) {
    if (!std::isfinite(value) || field == value) {
        return;
    }
    field = value;
    emit viewChanged();
    update(false);
}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

std::pair<int, int> KeyedListModel::rowsInView() const {
    const auto* all = guideRows();
    if (!all || all->empty() || viewHeight_ <= 0) {
        return {0, -1};
    }
    const double top = viewY_ - margin_;
    const double bottom = viewY_ + viewHeight_ + margin_;
    const double last = static_cast<double>(all->size()) - 1;
    const double first = std::clamp(std::floor(top / guide::rowHeight), 0.0, last + 1);
    const double end = std::clamp(std::ceil(bottom / guide::rowHeight) - 1, -1.0, last);
    return {static_cast<int>(first), static_cast<int>(end)};
}

void KeyedListModel::update(bool rowsChanged) {
    std::vector<std::uint64_t> next = keysInView();
    const int before = count();
    if (next != keys_) {
        // Which of the present keys stay: both lists are ascending.
        std::vector<bool> stays(keys_.size(), false);
        for (std::size_t i = 0, j = 0; i < keys_.size() && j < next.size();) {
            if (keys_[i] == next[j]) {
                stays[i++] = true;
                ++j;
            } else if (keys_[i] < next[j]) {
                ++i;
            } else {
                ++j;
            }
        }
        // Leaving runs, last first so that the earlier positions hold.
        for (auto i = static_cast<int>(keys_.size()) - 1; i >= 0;) {
            if (stays[static_cast<std::size_t>(i)]) {
                --i;
                continue;
            }
            int first = i;
            while (first > 0 && !stays[static_cast<std::size_t>(first - 1)]) {
                --first;
            }
            beginRemoveRows({}, first, i);
            keys_.erase(keys_.begin() + first, keys_.begin() + i + 1);
            endRemoveRows();
            i = first - 1;
        }
        // Entering runs, in place among the keys that stayed.
        std::size_t at = 0;
        for (std::size_t j = 0; j < next.size();) {
            if (at < keys_.size() && keys_[at] == next[j]) {
                ++at;
                ++j;
                continue;
            }
            std::size_t end = j;
            while (end < next.size() && !(at < keys_.size() && keys_[at] == next[end])) {
                ++end;
            }
            beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (end - j)) - 1);
            keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at),
                         next.begin() + static_cast<std::ptrdiff_t>(j),
                         next.begin() + static_cast<std::ptrdiff_t>(end));
            endInsertRows();
            at += end - j;
            j = end;
        }
    }
    // New rows: the items that stayed keep their delegates and take the new values, which costs
    // far less than making every delegate anew.
    if (rowsChanged && !keys_.empty()) {
        emit dataChanged(index(0), index(count() - 1));
    }
    if (count() != before) {
        emit countChanged();
    }
}

// GuideRowsInView

std::vector<std::uint64_t> GuideRowsInView::keysInView() const {
    std::vector<std::uint64_t> keys;
    const auto [first, last] = rowsInView();
    for (int row = first; row <= last; ++row) {
        keys.push_back(key(row, 0));
    }
    return keys;
}

QVariant GuideRowsInView::data(const QModelIndex& index, int role) const {
    const auto* all = guideRows();
    if (!all || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const int rowIndex = rowOf(keyAt(index.row()));
    if (rowIndex >= static_cast<int>(all->size())) {
        return {};
    }
    const LiveGuideRow& row = (*all)[static_cast<std::size_t>(rowIndex)];
    switch (role) {
    case rowIndexRole:
        return rowIndex;
    case rowIDRole:
        return text(row.id);
    case nameRole:
        return text(row.name);
    case rowYRole:
        return guide::rulerHeight + rowIndex * guide::rowHeight;
    case trackWidthRole:
        return guide::timelineWidth(guide()->window());
    case selectedRole:
        return view()->selection().rowID == row.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> GuideRowsInView::roleNames() const {
    return {{rowIndexRole, "rowIndex"}, {rowIDRole, "rowID"},           {nameRole, "name"},
            {rowYRole, "rowY"},         {trackWidthRole, "trackWidth"}, {selectedRole, "selected"}};
}

// GuideCellsInView

std::vector<std::uint64_t> GuideCellsInView::keysInView() const {
    std::vector<std::uint64_t> keys;
    const auto* all = guideRows();
    if (!all || viewWidth() <= 0) {
        return keys;
    }
    const LiveGuideWindow& window = guide()->window();
    const double left = viewX() - margin();
    const double right = viewX() + viewWidth() + margin();
    const auto [first, last] = rowsInView();
    for (int rowIndex = first; rowIndex <= last; ++rowIndex) {
        const LiveGuideRow& row = (*all)[static_cast<std::size_t>(rowIndex)];
        for (const std::size_t block : guide::drawnBlocks(
                 row, window, left, right, guide()->overlaps(static_cast<std::size_t>(rowIndex)),
                 view()->selectedIndex(row))) {
            keys.push_back(key(rowIndex, static_cast<int>(block)));
        }
    }
    return keys;
}

QVariant GuideCellsInView::data(const QModelIndex& index, int role) const {
    const auto* all = guideRows();
    if (!all || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const std::uint64_t k = keyAt(index.row());
    const auto rowIndex = static_cast<std::size_t>(rowOf(k));
    const auto blockIndex = static_cast<std::size_t>(blockOf(k));
    if (rowIndex >= all->size() || blockIndex >= (*all)[rowIndex].blocks.size()) {
        return {};
    }
    const LiveGuideRow& row = (*all)[rowIndex];
    const LiveGuideBlock& block = row.blocks[blockIndex];
    const Date now = view()->moment();
    const auto airing = [&] { return !block.isFlex && block.start <= now && now < block.end; };
    switch (role) {
    case rowIndexRole:
        return static_cast<int>(rowIndex);
    case blockIndexRole:
        return static_cast<int>(blockIndex);
    case rowIDRole:
        return text(row.id);
    case blockIDRole:
        return block.id;
    case xRole:
        return guide::railWidth + guide::cellFrame(block, guide()->window()).x;
    case yRole:
        return guide::rulerHeight + static_cast<double>(rowIndex) * guide::rowHeight + guide::cellTop;
    case widthRole:
        return guide::cellFrame(block, guide()->window()).width;
    case titleRole:
        return text(block.title);
    case isFlexRole:
        return block.isFlex;
    case timeLineRole:
        return guide::cellTimeLine(block);
    case selectedRole:
        return view()->selection().rowID == row.id && view()->selection().blockID == block.id;
    case airingRole:
        return airing();
    case progressRole:
        return airing() ? (now - block.start).count() / std::max(1.0, (block.end - block.start).count())
                        : 0.0;
    default:
        return {};
    }
}

QHash<int, QByteArray> GuideCellsInView::roleNames() const {
    return {{rowIndexRole, "rowIndex"}, {blockIndexRole, "blockIndex"},
            {rowIDRole, "rowID"},       {blockIDRole, "blockID"},
            {xRole, "cellX"},           {yRole, "cellY"},
            {widthRole, "cellWidth"},   {titleRole, "title"},
            {isFlexRole, "isFlex"},     {timeLineRole, "timeLine"},
            {selectedRole, "selected"}, {airingRole, "airing"},
            {progressRole, "progress"}};
}

} // namespace ondaro
