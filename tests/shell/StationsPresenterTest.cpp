/*
 * Drives the stations presenter over a real model and database, checking what its edits leave on
 * disk and what the playlist pane shows. Each fixture seeds a database, closes it, then builds the
 * model and presenter on the same file. Edits finish later on the Qt event loop, so tests poll for
 * the result instead of reading it straight after the call. Stored state is read through a
 * separate database connection, which keeps the pane's own copy out of the check. The last test
 * needs no fixture and feeds a pane its load results by hand.
 */
#include "app/shell/StationsPresenter.h"

#include "app/model/AppModel.h"
#include "app/shell/QtMainExecutor.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"
#include "core/stations/SmartRules.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/TempDir.h"

#include <QtTest>
#include <memory>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// A real model on a fresh database holding station 5 "Five" with items A–D on its playlist and
// station 10 "Ten", driven by the Qt event loop; the presenter over it.
struct Fixture {
    // Members are destroyed in reverse order, so the order here matters: the presenter goes before
    // the model it refers to, the model before its executor, and the directory last.
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<StationsPresenter> presenter;
    std::vector<std::int64_t> items;
    std::int64_t five = 0;
    std::int64_t ten = 0;

    explicit Fixture(bool smart = false) {
        {
            // The inner block closes this connection before the model opens the same file.
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore settingsStore(manager.dbQueue());
            auto settings = settingsStore.load();
            // Saved before the model exists, so the model starts from a database that already has
            // discovery off.
            settings.udpDiscoveryEnabled = false;
            settingsStore.save(settings);
            LibraryStore store(manager.dbQueue());
            const auto folder = store.addFolder(Bytes{}, (dir / "media").string());
            for (const char* title : {"A", "B", "C", "D"}) {
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = std::string(title) + ".mkv";
                item.title = title;
                item.duration = 600;
                item.probeStatus = "ok";
                manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
                // The insert fills in the record's ID, which is why it can be read here; items
                // therefore holds A to D in playlist order.
                items.push_back(*item.id);
            }
            // Ten is created first so that creation order is the reverse of channel order. Sorted
            // as text, "10" would also come before "5", so only a numeric sort gives the expected
            // list.
            ten = *store.createStation("10", "Ten").id;
            five = *store.createStation("5", "Five").id;
            store.setStationItems(five, items, true);
            if (smart) {
                manager.dbQueue()->write([&](Connection& db) {
                    auto station = *fetchRecord<StationRecord>(db, five);
                    station.isSmart = true;
                    // Empty rules are still readable rules. The playlist set above stays in place,
                    // so smart and plain fixtures start with the same four entries.
                    setRules(station, SmartRules{});
                    updateRecord(db, station);
                });
            }
        }
        model = std::make_unique<AppModel>(main, AppModelOptions{data, freeTCPPort(), 65001});
        presenter = std::make_unique<StationsPresenter>(*model);
        bool reloaded = false;
        model->reloadStations([&] { reloaded = true; });
        // The wait runs the event loop, which the reload needs in order to call back; until then
        // the presenter has no stations to offer.
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, 10'000);
    }

    // Opens the file afresh on each call, so it sees what has been written and can be polled while
    // the model is working.
    std::vector<std::int64_t> stored(std::int64_t station) {
        DatabaseManager manager(data / "db.sqlite");
        LibraryStore store(manager.dbQueue());
        std::vector<std::int64_t> ids;
        for (const auto& entry : store.playlist(station)) {
            ids.push_back(*entry.mediaItem.id);
        }
        return ids;
    }
    StationRecord record(std::int64_t station) {
        DatabaseManager manager(data / "db.sqlite");
        // The result is dereferenced unchecked, so the station must exist.
        return *manager.dbQueue()->read(
            [&](Connection& db) { return fetchRecord<StationRecord>(db, station); });
    }

    // A playlist pane on station 5, loaded.
    std::unique_ptr<PlaylistData> loaded() {
        auto playlist = std::make_unique<PlaylistData>();
        // The station has to be set before the load, since the load takes only the pane.
        playlist->setStation(presenter->station(static_cast<double>(five)));
        presenter->loadPlaylist(playlist.get());
        const auto* raw = playlist.get();
        // The QTRY macros return without a value on failure and so can't be used in a function
        // that returns one. A timeout here only warns, and the caller gets the pane unloaded.
        if (!QTest::qWaitFor([raw] { return raw->state() == QLatin1String("loaded"); }, 10'000)) {
            qWarning("the playlist never loaded");
        }
        return playlist;
    }
    static QVariantList entryIDs(const PlaylistData& playlist, std::initializer_list<int> rows) {
        QVariantList ids;
        for (const int row : rows) {
            // Edits name entries by ID, so the rows are translated at the time of the call,
            // against whatever the pane shows then.
            ids.push_back(playlist.data(playlist.index(row), PlaylistData::EntryIDRole));
        }
        return ids;
    }
};

} // namespace

class StationsPresenterTest : public QObject {
    Q_OBJECT

private slots:
    void listsInChannelOrderWithTheScreensKeys() {
        Fixture f;
        const QVariantList list = f.presenter->list();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].toMap().value("guideNumber").toString(), QStringLiteral("5"));
        QCOMPARE(list[1].toMap().value("guideNumber").toString(), QStringLiteral("10"));
        const QVariantMap five = list[0].toMap();
        for (const char* key :
             {"id", "name", "guideNumber", "logoPath", "orderingMode", "anchorDate", "padToHalfHour",
              "alwaysTranscode", "isEnabled", "isSmart", "shuffleSeed", "hasSmartRules", "faceURL"}) {
            // Passing the key as the message makes a failure name the one that is missing.
            QVERIFY2(five.contains(key), key);
        }
        QCOMPARE(f.presenter->firstStationID().toDouble(), static_cast<double>(f.five));
        QCOMPARE(f.presenter->subtitle(), QStringLiteral("2 STATIONS · 2 ENABLED · 0 TUNED IN"));
        QCOMPARE(f.presenter->deleteTitle(static_cast<double>(f.five)), QStringLiteral("Delete Five?"));
        // An ID that matches no station falls back to a general question instead of an empty name.
        QCOMPARE(f.presenter->deleteTitle(999.0), QStringLiteral("Delete station?"));
    }

    // Two edits sent from the same load, the second before the first's reload: both count.
    void editsFromOneLoadBothCount() {
        Fixture f;
        auto playlist = f.loaded();
        f.presenter->removeEntries(playlist.get(), Fixture::entryIDs(*playlist, {0}));
        // Row 2 is still C, because no event loop has run since the first call and the pane shows
        // all four entries. With A and C gone, B and D remain, which are items 1 and 3.
        f.presenter->removeEntries(playlist.get(), Fixture::entryIDs(*playlist, {2}));
        QTRY_COMPARE_WITH_TIMEOUT(f.stored(f.five), (std::vector<std::int64_t>{f.items[1], f.items[3]}),
                                  10'000);
        // The pane reloads by itself after the edits; nothing here asks for it.
        QTRY_COMPARE_WITH_TIMEOUT(playlist->totalCount(), 2, 10'000);
    }

    void appendKeepsWhatIsStoredAndWaitsForALoad() {
        Fixture f;
        // A pane whose load has not answered takes no edit.
        PlaylistData waiting;
        // The load is never started for this pane, so it stays in the waiting state.
        waiting.setStation(f.presenter->station(static_cast<double>(f.five)));
        f.presenter->appendItems(&waiting, {static_cast<double>(f.items[0])});
        auto playlist = f.loaded();
        // Loading the second pane ran the event loop, yet the list is unchanged.
        QCOMPARE(f.stored(f.five), f.items);
        // Appending items already there adds nothing and still restarts the timeline.
        const Date before = f.record(f.five).anchorDate;
        f.presenter->appendItems(playlist.get(), {static_cast<double>(f.items[2])});
        // A later anchor is the only sign that the append was carried out, as the list itself
        // stays the same.
        QTRY_VERIFY_WITH_TIMEOUT(f.record(f.five).anchorDate > before, 10'000);
        QCOMPARE(f.stored(f.five), f.items);
        QTRY_COMPARE_WITH_TIMEOUT(playlist->totalCount(), 4, 10'000);
    }

    // Moves are offered only where the stored order plays: on an "ordered" station none is sent.
    void movesOnlyWhereTheStoredOrderPlays() {
        Fixture f;
        auto playlist = f.loaded();
        QVERIFY(!playlist->offersMoves());
        const Date before = f.record(f.five).anchorDate;
        f.presenter->moveEntries(playlist.get(), Fixture::entryIDs(*playlist, {3}), true);
        // There is no event to wait for when nothing should happen, so the loop runs for a fixed
        // time to let a wrongly sent move reach the database.
        QTest::qWait(300);
        QCOMPARE(f.stored(f.five), f.items);
        QCOMPARE(f.record(f.five).anchorDate, before);
    }

    // A smart station with readable rules: removal records an exclusion and keeps the anchor.
    void smartRemovalExcludesAndKeepsTheAnchor() {
        Fixture f(true);
        auto playlist = f.loaded();
        QVERIFY(playlist->smart());
        const Date before = f.record(f.five).anchorDate;
        f.presenter->removeEntries(playlist.get(), Fixture::entryIDs(*playlist, {1}));
        // Waiting for the exclusion first means the anchor is compared after the write, not before
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(f.record(f.five).excludedItemIDs(), (std::set<std::int64_t>{f.items[1]}),
                                  10'000);
        QCOMPARE(f.record(f.five).anchorDate, before);
    }

    void onlyTheNewestLoadIsShown() {
        PlaylistData playlist;
        const int older = playlist.beginLoad();
        const int newer = playlist.beginLoad();
        MediaItemRecord item;
        item.id = 1;
        item.title = "New";
        playlist.finishLoad(newer, std::vector<StationPlaylistEntry>{{7, item}});
        // The older answer arrives last and carries no entries. If it were accepted, the pane
        // would lose the state and the single entry that the newer load gave it.
        playlist.finishLoad(older, std::nullopt);
        QCOMPARE(playlist.state(), QStringLiteral("loaded"));
        QCOMPARE(playlist.totalCount(), 1);
    }
};

// Supplies a main function with a Qt application, whose event loop the waits above depend on.
QTEST_MAIN(StationsPresenterTest)
#include "StationsPresenterTest.moc"
