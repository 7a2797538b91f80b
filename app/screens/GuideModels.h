#pragma once

#include "app/model/LiveGuide.h"
#include "app/screens/GuideText.h"

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ondaro {

// A block as script values: {id, start, end (dates), title, subtitle, isFlex, episodeTitle,
// codecLine, originLabel, mediaItemID, desc}; a field that is none is left out.
QVariantMap guideBlockValue(const LiveGuideBlock& block);

// The rows and window of the live guide as the screens draw them. The bridge shows the app
// model's rows without copying them; fixtures (tests, the tour, benchmarks) hand over rows of
// their own. GUI thread only.
class GuideData : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int rowCount READ rowCount NOTIFY changed)
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    explicit GuideData(QObject* parent = nullptr);

    // Rows held elsewhere: they must stay as they are, and alive, until the next show or take.
    void show(const std::vector<LiveGuideRow>* rows, LiveGuideWindow window);
    void take(std::vector<LiveGuideRow> rows, LiveGuideWindow window);
    // Rows written as script values, each {id, name, blocks: [{start, end, title, subtitle,
    // isFlex, episodeTitle, codecLine, originLabel, mediaItemID, desc}]} with dates for the
    // times; for fixtures written in QML.
    Q_INVOKABLE void assign(const QVariantList& rows, const QDateTime& windowStart,
                            const QDateTime& windowEnd);

    const std::vector<LiveGuideRow>& rows() const { return *rows_; }
    const LiveGuideWindow& window() const { return window_; }
    int rowCount() const { return static_cast<int>(rows_->size()); }
    int revision() const { return revision_; }
    // The index of the first row with that id, or -1.
    int indexOf(const std::string& rowID) const;
    // Whether the row's blocks overlap (guide::blocksOverlap), worked out once per rows.
    bool overlaps(std::size_t rowIndex) const;

signals:
    void changed();
    // After `changed`, when the row ids, in order, differ from those before.
    void rowIDsChanged();

private:
    void changedTo(LiveGuideWindow window);

    std::vector<LiveGuideRow> owned_;
    const std::vector<LiveGuideRow>* rows_ = &owned_;
    LiveGuideWindow window_{};
    int revision_ = 0;
    mutable std::optional<std::unordered_map<std::string, int>> index_;
    mutable std::optional<std::vector<bool>> overlaps_;
    std::vector<std::string> rowIDs_;
};

// The guide screen's state and everything it derives from it: the selection (ids, repaired by
// ensureSelection), the keyboard and mouse actions, the detail card's texts, the header and
// status texts and the timeline's geometry. `now` is the screen's moment: the screen sets it
// from the clock each time it redraws or handles input.
class GuideView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ondaro::GuideData* guide READ guide WRITE setGuide NOTIFY guideChanged)
    Q_PROPERTY(QDateTime now READ now WRITE setNow NOTIFY nowChanged)
    Q_PROPERTY(int windowHours READ windowHours WRITE setWindowHours NOTIFY windowHoursChanged)
    // Undefined when nothing is selected.
    Q_PROPERTY(QVariant selectedRowID READ selectedRowID NOTIFY selectionChanged)
    Q_PROPERTY(QVariant selectedBlockID READ selectedBlockID NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRowIndex READ selectedRowIndex NOTIFY derivedChanged)
    Q_PROPERTY(double nowMs READ nowMs NOTIFY nowChanged)
    Q_PROPERTY(QString headerDate READ headerDate NOTIFY nowChanged)
    Q_PROPERTY(QString horizonText READ horizonText NOTIFY derivedChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY derivedChanged)
    Q_PROPERTY(double timelineWidth READ timelineWidth NOTIFY derivedChanged)
    Q_PROPERTY(double nowX READ nowX NOTIFY derivedChanged)
    Q_PROPERTY(bool nowInWindow READ nowInWindow NOTIFY derivedChanged)
    Q_PROPERTY(QString nowText READ nowText NOTIFY nowChanged)
    // [{x, text}]: the ruler's labels.
    Q_PROPERTY(QVariantList rulerLabels READ rulerLabels NOTIFY derivedChanged)
    // The detail card: {hasProgramme, badge ("", "onAir", "countdown", "ended"), badgeText, title,
    // secondLine, timeLine, synopsis ("text", "missing", "hidden"), synopsisText, footerLeft,
    // footerRight, tuneLabel, rowID}.
    Q_PROPERTY(QVariantMap card READ card NOTIFY derivedChanged)

public:
    explicit GuideView(QObject* parent = nullptr);

    GuideData* guide() const { return guide_; }
    void setGuide(GuideData* guide);
    QDateTime now() const { return qtNow_; }
    void setNow(const QDateTime& now);
    int windowHours() const { return windowHours_; }
    void setWindowHours(int hours);

    QVariant selectedRowID() const;
    QVariant selectedBlockID() const;
    int selectedRowIndex() const;
    double nowMs() const { return static_cast<double>(qtNow_.toMSecsSinceEpoch()); }
    QString headerDate() const;
    QString horizonText() const;
    QString caption() const;
    double timelineWidth() const;
    double nowX() const;
    bool nowInWindow() const;
    QString nowText() const;
    QVariantList rulerLabels() const;
    QVariantMap card() const;

    const guide::GuideSelection& selection() const { return selection_; }
    // The index of the picked block when it is on that row.
    std::optional<std::size_t> selectedIndex(const LiveGuideRow& row) const;
    Date moment() const { return now_; }

    Q_INVOKABLE void ensureSelection();
    Q_INVOKABLE void moveRow(int delta);
    Q_INVOKABLE void moveTime(int delta);
    // The Return key, and the card's "Tune to" for the selected row.
    Q_INVOKABLE void tuneSelected();
    Q_INVOKABLE void selectRow(int rowIndex);
    Q_INVOKABLE void selectCell(int rowIndex, int blockIndex);
    // The cell under a point of the tracks (x from the timeline's start, y from the first row's
    // top): {rowIndex, blockIndex, x, y, width, toolTip}, or an empty map. Of the overlapping cells
    // made (guide::drawnBlocks) the one drawn on top (the later block) wins.
    Q_INVOKABLE QVariantMap cellAt(double x, double y) const;

signals:
    void guideChanged();
    void nowChanged();
    void windowHoursChanged();
    void selectionChanged();
    void derivedChanged();

private:
    void select(guide::GuideSelection selection);
    const std::vector<LiveGuideRow>& rows() const;

    QPointer<GuideData> guide_;
    QMetaObject::Connection guideConnection_;
    Date now_{};
    QDateTime qtNow_;
    int windowHours_ = 336;
    guide::GuideSelection selection_;
};

// A list model of the items in view, each known by a key that orders them; moving the view
// inserts and removes only the items that enter and leave it, so delegates of the others stay. The
// items follow the view's guide (a rebuild makes them anew) and its selection and moment (their
// state roles change in place). Positions are in the grid's content: the rail at the left, the
// ruler on top.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(ondaro::GuideView* view READ view WRITE setView NOTIFY viewObjectChanged)
    // The part of the tracks in view: x from the timeline's start, y from the first row's top.
    Q_PROPERTY(double viewX READ viewX WRITE setViewX NOTIFY viewChanged)
    Q_PROPERTY(double viewY READ viewY WRITE setViewY NOTIFY viewChanged)
    Q_PROPERTY(double viewWidth READ viewWidth WRITE setViewWidth NOTIFY viewChanged)
    Q_PROPERTY(double viewHeight READ viewHeight WRITE setViewHeight NOTIFY viewChanged)
    // How far beyond the view items are made ahead of time.
    Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY viewChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit KeyedListModel(QObject* parent = nullptr);

    GuideView* view() const { return view_; }
    void setView(GuideView* view);
    GuideData* guide() const { return view_ ? view_->guide() : nullptr; }
    double viewX() const { return viewX_; }
    void setViewX(double value) { setViewField(viewX_, value); }
    double viewY() const { return viewY_; }
    void setViewY(double value) { setViewField(viewY_, value); }
    double viewWidth() const { return viewWidth_; }
    void setViewWidth(double value) { setViewField(viewWidth_, value); }
    double viewHeight() const { return viewHeight_; }
    void setViewHeight(double value) { setViewField(viewHeight_, value); }
    double margin() const { return margin_; }
    void setMargin(double value) { setViewField(margin_, value); }
    int count() const { return static_cast<int>(keys_.size()); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex&, int) const override { return {}; }

    // The rows in view, with the margin: [first, last], empty when first > last.
    std::pair<int, int> rowsInView() const;

signals:
    void viewObjectChanged();
    void viewChanged();
    void countChanged();

protected:
    // The keys of the items in view, ascending.
    virtual std::vector<std::uint64_t> keysInView() const { return {}; }
    // The roles that depend on the selection or the moment.
    virtual QList<int> stateRoles() const { return {}; }
    std::uint64_t keyAt(int row) const { return keys_[static_cast<std::size_t>(row)]; }
    const std::vector<LiveGuideRow>* guideRows() const { return guide() ? &guide()->rows() : nullptr; }
    static std::uint64_t key(int rowIndex, int blockIndex) {
        return (static_cast<std::uint64_t>(rowIndex) << 32) | static_cast<std::uint32_t>(blockIndex);
    }
    static int rowOf(std::uint64_t key) { return static_cast<int>(key >> 32); }
    static int blockOf(std::uint64_t key) { return static_cast<int>(key & 0xffff'ffffU); }

private:
    void setViewField(double& field, double value);
    void followGuide();
    // Moves to the items now in view; when the rows changed, the items that stay are told so.
    void update(bool rowsChanged);
    void stateChanged();

    QPointer<GuideView> view_;
    std::vector<QMetaObject::Connection> viewConnections_;
    QMetaObject::Connection guideConnection_;
    double viewX_ = 0;
    double viewY_ = 0;
    double viewWidth_ = 0;
    double viewHeight_ = 0;
    double margin_ = 0;
    std::vector<std::uint64_t> keys_;
};

// The guide rows in view: the rail's rows and the tracks' hairlines.
class GuideRowsInView : public ondaro::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT

public:
    enum Role {
        rowIndexRole = Qt::UserRole + 1,
        rowIDRole,
        nameRole,
        rowYRole,
        trackWidthRole,
        selectedRole
    };
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    std::vector<std::uint64_t> keysInView() const override;
    QList<int> stateRoles() const override { return {selectedRole}; }
};

// The programme cells in view, in row order and, within a row, in block order (so a later cell
// is drawn over an earlier one it overlaps): those guide::drawnBlocks makes, and the picked one.
// Assumes a row's blocks are in ascending start and do not overlap, as the guide builds them.
class GuideCellsInView : public ondaro::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT

public:
    enum Role {
        rowIndexRole = Qt::UserRole + 1,
        blockIndexRole,
        rowIDRole,
        blockIDRole,
        xRole,
        yRole,
        widthRole,
        titleRole,
        isFlexRole,
        timeLineRole,
        selectedRole,
        airingRole,
        progressRole,
    };
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    std::vector<std::uint64_t> keysInView() const override;
    QList<int> stateRoles() const override { return {selectedRole, airingRole, progressRole}; }
};

} // namespace ondaro
