#pragma once

#include "app/screens/StationText.h"
#include "core/database/LibraryRecords.h"

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace ondaro {

// The media picker's state: the whole library as loaded, the search, the tab, one selection of
// media item ids across the three lists, and the rows of the tab shown, as a list model. A search
// pass (matching, grouping, sorting) runs on the thread pool over a snapshot, 250 ms after typing
// stops or at once when the library arrives; only the newest pass's result is shown. GUI thread
// only.
//
// Rows: kind "group" (a show: title, count, expanded) or "item" (title, path, artwork, selected).
class MediaPickerData : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QUrl artworkFolder READ artworkFolder WRITE setArtworkFolder NOTIFY artworkFolderChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(QString footerText READ footerText NOTIFY resultsChanged)
    // Why the tab shows no row, once the library is read; empty otherwise.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY resultsChanged)
    Q_PROPERTY(int passCount READ passCount NOTIFY resultsChanged)
    Q_PROPERTY(int libraryCount READ libraryCount NOTIFY resultsChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        KeyRole,
        TitleRole,
        PathRole,
        ArtworkRole,
        SelectedRole,
        ExpandedRole
    };

    explicit MediaPickerData(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString tab() const { return tab_; }
    void setTab(const QString& tab);
    QString query() const { return query_; }
    void setQuery(const QString& query);
    QUrl artworkFolder() const { return artworkFolder_; }
    void setArtworkFolder(const QUrl& folder);
    int selectedCount() const { return static_cast<int>(selection_.size()); }
    QString footerText() const;
    QString emptyText() const;
    int passCount() const { return passesShown_; }
    int libraryCount() const { return static_cast<int>(items_ ? items_->size() : 0); }

    // modifiers: 0 a plain click, 1 Ctrl-click, 2 Shift-click.
    Q_INVOKABLE void click(int row, int modifiers);
    // Every item row of the tab shown (Ctrl+A).
    Q_INVOKABLE void selectAllShown();
    Q_INVOKABLE void toggleGroup(const QString& show);
    // Adds every episode of the show in the whole library, whatever the search shows.
    Q_INVOKABLE void selectAllEpisodes(const QString& show);
    Q_INVOKABLE QVariantList selectedIDsInLibraryOrder() const;
    // The library as plain maps (fixtures); runs a pass at once.
    Q_INVOKABLE void showItems(const QVariantList& items);

    void setItems(std::vector<MediaItemRecord> items);
    // Runs a pass over the query and library as they are now.
    void recompute();

signals:
    void tabChanged();
    void queryChanged();
    void artworkFolderChanged();
    void selectionChanged();
    void resultsChanged();

private:
    struct Row {
        bool group = false;
        std::size_t index = 0; // a group of the pass, or an item of the library
    };
    void takePass(int number, std::shared_ptr<const std::vector<MediaItemRecord>> items,
                  stations::PickerPass pass);
    void rebuildRows();
    std::optional<std::int64_t> itemIDAt(int row) const;
    void setSelection(std::set<std::int64_t> selection);

    QString tab_ = QStringLiteral("series");
    // Until the library's first pass, or a tab the user picks, the tab follows what it holds.
    bool openingTab_ = true;
    QString query_;
    QUrl artworkFolder_;
    std::shared_ptr<const std::vector<MediaItemRecord>> items_;
    stations::PickerPass pass_;
    std::vector<Row> rows_;
    std::set<QString> expanded_;
    std::set<std::int64_t> selection_;
    std::optional<std::int64_t> anchor_;
    QTimer settle_;
    int passesStarted_ = 0;
    int passesShown_ = 0;
};

} // namespace ondaro
