/*
 * Runs the bridge between the application model and the QML screens against a real model on a
 * temporary database, with the Qt event loop delivering the answers. Values go in through the
 * model's own operations, or through TestAccess where no operation sets them, and come out through
 * the bridge's properties, presenters and list models, with QSignalSpy counting the notices.
 * Changes made by TestAccess are checked at once, while reloads, server starts and edits are
 * waited for with the QTRY macros. Fixture makes a separate folder, port, model and bridge for
 * each test that uses it, and stops a running server before taking them down.
 */
#include "app/shell/AppBridge.h"

#include "app/model/AppModel.h"
#include "app/shell/ProcessStats.h"
#include "app/shell/QtMainExecutor.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/HeapAllocations.h"
#include "tests/support/TempDir.h"

#include <QAbstractItemModelTester>
#include <QJSEngine>
#include <QLocale>
#include <QSignalSpy>
#include <QtTest>
#include <cstdlib>
#include <ctime>
#include <memory>

using namespace ondaro;
using namespace ondaro::testing;

// The one way around the model's operations, for values that no operation sets.
struct ondaro::AppModel::TestAccess {
    // T is deduced from both arguments, so a caller must pass exactly the property's type. That is
    // why the error tests write out std::optional<std::string>.
    template <typename T>
    static void set(Observed<T, AppModel>& property, T value) {
        property.set(std::move(value));
    }
};

namespace {

// A real app model on a fresh data folder, driven by the Qt event loop, discovery off.
struct Fixture {
    // The folder and the executor are declared before the model and so are destroyed after it; the
    // model has its database in the one and holds on to the other.
    TempDir dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppBridge> bridge;

    // `prepare` fills the database before the model opens it; `clock` is the model's.
    explicit Fixture(const std::function<void(DatabaseManager&)>& prepare = {},
                     std::function<Date()> clock = {}) {
        // The inner block closes this database manager before the model opens the same file. The
        // settings are saved first, so the model already finds discovery switched off when it
        // loads them.
        const auto data = dir / "Ondaro";
        {
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore store(manager.dbQueue());
            auto settings = store.load();
            settings.udpDiscoveryEnabled = false;
            store.save(settings);
            if (prepare) {
                prepare(manager);
            }
        }
        AppModelOptions options{data, freeTCPPort(), 65001};
        // Assigned only when given, because an empty function would replace the clock that the
        // options start with.
        if (clock) {
            options.clock = std::move(clock);
        }
        model = std::make_unique<AppModel>(main, std::move(options));
        bridge = std::make_unique<AppBridge>(*model);
    }
    // Stopping ends in a callback that needs the event loop, so the destructor keeps the loop
    // turning until the callback has run. Only then is the model released.
    ~Fixture() {
        if (model->serverRunning.get()) {
            bool stopped = false;
            model->stopServer([&] { stopped = true; });
            QTRY_VERIFY_WITH_TIMEOUT(stopped, 10'000);
        }
        // The model goes first here; left to the members, the bridge would be destroyed before it.
        model.reset();
        bridge.reset();
    }
};

// Only the first byte of the ID varies, which is enough to tell slots apart and to recognise the
// same slot in a later list. The half second in the start time shows whether milliseconds survive
// the conversion to a Qt date.
TunerSlotManager::Slot slot(std::uint8_t id, const std::string& guideNumber,
                            std::optional<double> mbps = {}) {
    TunerSlotManager::Slot s;
    s.id.bytes[0] = id;
    s.guideNumber = guideNumber;
    s.stationName = "Station " + guideNumber;
    s.clientAddress = "127.0.0.1";
    s.startedAt = dateFromUnixSeconds(1'700'000'000.5);
    s.detail = "Direct play";
    s.mbps = mbps;
    return s;
}

} // namespace

// On Air: a station with a programme around `evening`, and the card's texts there.
const Date evening = dateFromUnixSeconds(1'796'864'400); // 2026-12-10 01:00 UTC

StationRecord onAirStation(std::int64_t id, const std::string& number, bool enabled = true) {
    StationRecord s;
    s.id = id;
    s.guideNumber = number;
    s.name = "Station " + number;
    s.isEnabled = enabled;
    return s;
}

// Minutes are counted from `evening` and may be negative or fractional. The ID is derived from the
// start, so two blocks with the same start share an ID.
LiveGuideBlock onAirBlock(double fromMinutes, double toMinutes, const std::string& title) {
    LiveGuideBlock b;
    b.start = evening + Seconds(fromMinutes * 60);
    b.end = evening + Seconds(toMinutes * 60);
    b.id = LiveGuide::blockID(b.start);
    b.title = title;
    return b;
}

// Qt counts milliseconds, so the seconds are multiplied before the cast drops what is finer than
// that.
QDateTime qtDate(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(unixSeconds(date) * 1000), Qt::UTC);
}

// Qt Test runs each private slot as a test, except that initTestCase runs once before them and a
// slot ending in _data only supplies rows for its namesake. Q_OBJECT in a source file is why the
// generated .moc file is included at the end.
class AppBridgeTest : public QObject {
    Q_OBJECT

private slots:
    // A change of TZ reaches the C library's local time only after tzset. Both the zone and the
    // default locale hold for the whole process, not just for this class.
    void initTestCase() {
        // The On Air dates in English, in UTC.
        qputenv("TZ", "UTC");
        ::tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Builds one model state with a station on air, one without guide data, one disabled, and an
    // outside channel with two viewers, then checks every part of the screen's state against it.
    void onAirStateFollowsTheModel() {
        Fixture f;
        auto* onAir = f.bridge->onAir();
        QSignalSpy changed(onAir, &OnAirPresenter::changed);
        using Slots = std::vector<TunerSlotManager::Slot>;
        // The stations are set out of channel order, and the third is disabled: it must appear
        // neither in the cards nor in the station count.
        AppModel::TestAccess::set(f.model->stations,
                                  std::vector<StationRecord>{onAirStation(1, "10"), onAirStation(2, "9"),
                                                             onAirStation(3, "8", false)});
        // 62.05 minutes are 3723 s, or 1:02:03. The film therefore has the same time behind and
        // ahead of it, and runs from 23:57:57 to 02:02:03.
        LiveGuideRow nine{
            "9", "Station 9", {onAirBlock(-62.05, 62.05, "Long Film"), onAirBlock(62.05, 90, "Next")}};
        LiveGuideRow outside{"1003", "News", {onAirBlock(0, 30, "Headlines")}};
        outside.blocks.front().subtitle = "IPTV";
        AppModel::TestAccess::set(f.model->guideRows,
                                  std::vector<LiveGuideRow>{nine, {"10", "Station 10", {}}, outside});
        // Two viewers share channel 1003, and the slot on channel 9 has no rate. This feeds the
        // duplicate cards and the sum of rates below.
        AppModel::TestAccess::set(f.model->activeSlots,
                                  Slots{slot(1, "1003", 4.2), slot(2, "9"), slot(3, "1003", 1.5)});
        AppSettings settings = f.model->settings.get();
        settings.tunerCount = 2;
        settings.xmltvWindowHours = 36;
        AppModel::TestAccess::set(f.model->settings, settings);
        QVERIFY(changed.count() >= 4);
        // Each notice raises the revision by one, so the two counts stay equal. A binding that
        // reads the revision is re-evaluated for each change.
        QCOMPARE(onAir->revision(), changed.count());

        const QVariantMap state = onAir->state(qtDate(evening));
        const QVariantList cards = state["cards"].toList();
        QStringList numbers;
        for (const auto& card : cards) {
            numbers << card.toMap()["number"].toString();
        }
        // Channel 9 comes before 10, so the order is not that of the text nor of the station list.
        // The outside channel has one card per viewer and would have none without viewers.
        QCOMPARE(numbers, (QStringList{"9", "10", "1003", "1003"}));
        const QVariantMap film = cards[0].toMap();
        QCOMPARE(film["title"].toString(), QStringLiteral("Long Film"));
        QCOMPARE(film["detail"].toString(), QStringLiteral("Station 9  ·  11:57 PM – 2:02 AM"));
        // The times are handed apart, for a narrow card to keep them whole.
        QCOMPARE(film["detailLead"].toString(), QStringLiteral("Station 9  ·  "));
        QCOMPARE(film["detailTime"].toString(), QStringLiteral("11:57 PM – 2:02 AM"));
        QCOMPARE(film["elapsed"].toString(), QStringLiteral("1:02:03"));
        QCOMPARE(film["remaining"].toString(), QStringLiteral("−1:02:03"));
        // 3723 s of 7446 s have passed, which is exactly one half.
        QCOMPARE(film["fraction"].toDouble(), 0.5);
        QCOMPARE(film["idle"].toBool(), false);
        QCOMPARE(film["mode"].toString(), QStringLiteral("DIRECT PLAY"));
        // Channel 10 has a guide row without blocks. The card then falls back to the station's
        // name as its title, shows a dash for the time and leaves the remaining time empty.
        const QVariantMap noGuide = cards[1].toMap();
        QCOMPARE(noGuide["idle"].toBool(), true);
        QCOMPARE(noGuide["title"].toString(), QStringLiteral("Station 10"));
        QCOMPARE(noGuide["detail"].toString(), QStringLiteral("manual playlist"));
        QCOMPARE(noGuide["elapsed"].toString(), QStringLiteral("—"));
        QCOMPARE(noGuide["remaining"].toString(), QString());
        QCOMPARE(noGuide["fraction"].toDouble(), 0.0);
        const QVariantMap news = cards[2].toMap();
        // The name comes from the slot and not from the guide row, which calls this channel
        // "News".
        QCOMPARE(news["name"].toString(), QStringLiteral("Station 1003"));
        QCOMPARE(news["detail"].toString(), QStringLiteral("IPTV  ·  1:00 AM – 1:30 AM"));
        // The rate follows the mode only when the slot has one; the film's card above, whose slot
        // has none, shows the mode alone.
        QCOMPARE(news["mode"].toString(), QStringLiteral("DIRECT PLAY · 4.2 Mb/s"));

        // Only the two enabled stations are counted, but all three slots are, including both on
        // the outside channel.
        QCOMPARE(state["broadcasting"].toString(), QStringLiteral("OFF THE AIR · 2 STATIONS · 3 TUNED IN"));
        // The server is stopped: no tuner is free for anyone.
        QCOMPARE(state["freeCaption"].toString(), QStringLiteral("off the air"));
        // 4.2 + 1.5 = 5.7; the slot without a rate adds nothing.
        QCOMPARE(state["output"].toString(), QStringLiteral("5.7"));
        QCOMPARE(state["transcoding"].toString(), QStringLiteral("0"));
        QCOMPARE(state["directCaption"].toString(), QStringLiteral("3 direct play"));
        // The window of 36 hours shows as one whole day. Counted from 10 December 01:00 it reaches
        // into 11 December.
        QCOMPARE(state["scheduleValue"].toString(), QStringLiteral("1d"));
        QCOMPARE(state["scheduleCaption"].toString(), QStringLiteral("rolls to Dec 11"));
        // The tuner count was lowered to 2 with 3 slots in use. The text tells the real numbers,
        // while the tiles stop at the tuner count, so the third slot has no tile.
        QCOMPARE(state["tunersText"].toString(), QStringLiteral("TUNERS · 3 OF 2 IN USE"));
        const QVariantList tiles = state["tiles"].toList();
        QCOMPARE(tiles.size(), 2);
        QCOMPARE(tiles[1].toMap()["title"].toString(), QStringLiteral("Tuner 2 · 9"));
        QCOMPARE(state["tileColumns"].toInt(), 2);
        // Only stations' programmes come next, and only after the display date.
        const QVariantList next = state["nextUp"].toList();
        // "Headlines" belongs to the outside channel and the film has already begun, which leaves
        // one programme.
        QCOMPARE(next.size(), 1);
        QCOMPARE(next[0].toMap()["title"].toString(), QStringLiteral("Next"));
        QCOMPARE(next[0].toMap()["time"].toString(), QStringLiteral("2:02 AM"));
        QCOMPARE(state["statusText"].toString(),
                 QStringLiteral("TUNER STOPPED · ") + f.bridge->baseURL().mid(7));
        QCOMPARE(state["statusRight"].toString(), QStringLiteral("SERVER STOPPED"));

        // The log is shared by the whole process, so it may already hold entries from other tests.
        // The expectations are worked out from what it holds now.
        const auto& entries = ActivityLog::shared().entries();
        const QVariantList activity = state["activity"].toList();
        // At most six lines are shown and at least one: an empty log still gives a row to draw.
        QCOMPARE(activity.size(), static_cast<qsizetype>(std::clamp<std::size_t>(entries.size(), 1, 6)));
        if (!entries.empty()) {
            QCOMPARE(activity[0].toMap()["message"].toString(), QString::fromStdString(entries[0].message));
        }
        const int before = onAir->revision();
        ActivityLog::shared().log(ActivityLog::Kind::tune, "192.168.1.30 tuned 9 Station 9");
        // The notice comes during the log call itself, without a turn of the event loop, and the
        // new entry is the first line.
        QCOMPARE(onAir->revision(), before + 1);
        const QVariantMap line = onAir->state(qtDate(evening))["activity"].toList()[0].toMap();
        QCOMPARE(line["kind"].toString(), QStringLiteral("TUNE"));
        QVERIFY(line["emphasized"].toBool());
    }

    // On Air works out what it shows from the few programmes it shows: a station of 2-s programmes
    // (22,500 in the guide's window) costs it what a station of films does, each time a viewer's
    // rate or the clock moves it.
    void onAirStateCostsAStationOfShortProgrammesWhatAStationOfFilmsDoes() {
        // Without the allocation hooks there is nothing to measure, so the test is skipped rather
        // than passed.
        if (!ondaro::testing::HeapAllocations::available()) {
            QSKIP("allocations are counted through a sanitizer's hooks");
        }
        Fixture f;
        auto* onAir = f.bridge->onAir();
        AppModel::TestAccess::set(f.model->stations,
                                  std::vector<StationRecord>{onAirStation(1, "9"), onAirStation(2, "10")});
        AppModel::TestAccess::set(f.model->activeSlots,
                                  std::vector<TunerSlotManager::Slot>{slot(1, "10", 3.5)});
        // The rows cover 750 minutes, from 30 before `evening` to 720 after it. Programmes of 2 s
        // make about 22,500 blocks per row, those of 5400 s make 9. The step is in minutes, hence
        // the division by 60.
        const auto rowsOf = [](double seconds) {
            std::vector<LiveGuideRow> rows;
            for (const char* number : {"9", "10"}) {
                LiveGuideRow row{number, std::string("Station ") + number, {}};
                for (double from = -30; from < 720; from += seconds / 60) {
                    row.blocks.push_back(
                        onAirBlock(from, from + seconds / 60, "A programme with a long title"));
                    // Title and subtitle are too long for the string's internal buffer, so each
                    // copy of a block costs allocations and shows up in the count.
                    row.blocks.back().subtitle = "A subtitle too long for a short string";
                }
                rows.push_back(std::move(row));
            }
            return rows;
        };
        // The first call to state() is left out of the measurement, so work done once for new
        // guide rows does not count. The second call, half a second later, is what a moving clock
        // costs.
        const auto cost = [&](double seconds) {
            AppModel::TestAccess::set(f.model->guideRows, rowsOf(seconds));
            onAir->state(qtDate(evening));
            return ondaro::testing::HeapAllocations::during(
                [&] { onAir->state(qtDate(evening + Seconds(0.5))); });
        };
        const std::size_t films = cost(5400);
        const std::size_t stings = cost(2);
        // The comparison allows a tenth more than the films cost. Work that grew with the number
        // of blocks would exceed that many times over.
        QVERIFY2(stings <= films + films / 10,
                 qPrintable(QStringLiteral("films %1, 2-s programmes %2").arg(films).arg(stings)));
    }

    // Nothing is loaded, so the state has to stand on defaults: no cards, an empty output, four
    // tiles for the default tuner count, and one row under next up that says nothing is scheduled.
    void onAirStateOfAnEmptyModel() {
        Fixture f;
        const QVariantMap state = f.bridge->onAir()->state(qtDate(evening));
        QVERIFY(state["cards"].toList().isEmpty());
        QCOMPARE(state["broadcasting"].toString(), QStringLiteral("OFF THE AIR · 0 STATIONS · 0 TUNED IN"));
        QCOMPARE(state["output"].toString(), QString());
        QCOMPARE(state["tiles"].toList().size(), 4);
        // A stopped server's tuners are not available.
        QCOMPARE(state["freeCaption"].toString(), QStringLiteral("off the air"));
        QCOMPARE(state["tiles"].toList()[3].toMap()["mode"].toString(), QStringLiteral("OFF THE AIR"));
        QCOMPARE(state["nextUp"].toList()[0].toMap()["title"].toString(),
                 QStringLiteral("Nothing scheduled"));
    }

    // The clock every screen reads is the model's.
    void nowIsTheModelsClock() {
        TempDir dir;
        QtMainExecutor main;
        AppModelOptions options{dir / "Ondaro", freeTCPPort(), 65001};
        // The clock always gives the same instant, so the comparison below can be exact.
        options.clock = [] { return evening; };
        AppModel model(main, options);
        AppBridge bridge(model);
        QCOMPARE(bridge.now(), qtDate(evening));
    }

    // A screen that went away before its guide refresh ended gets no answer; one that stays does.
    void refreshGuideAnswersOnlyAScreenThatStays() {
        Fixture f;
        QJSEngine engine;
        // Each callback appends its name to one string in the script engine, which records both
        // who was answered and in which order.
        engine.globalObject().setProperty(QStringLiteral("answers"), QStringLiteral(""));
        const QJSValue goesDone = engine.evaluate(QStringLiteral("(function() { answers += 'goes;' })"));
        const QJSValue staysDone = engine.evaluate(QStringLiteral("(function() { answers += 'stays;' })"));
        const QJSValue plainDone = engine.evaluate(QStringLiteral("(function() { answers += 'plain;' })"));
        auto goes = std::make_unique<QObject>();
        QObject stays;
        f.bridge->refreshGuide(goes.get(), true, goesDone);
        // Destroyed right after asking, before the event loop has run again, so the build's answer
        // finds the requester gone.
        goes.reset();
        // Forced during the running build: answered after a build of its own, so after the first.
        f.bridge->refreshGuide(&stays, true, staysDone);
        // Without a requester there is nobody whose absence could cancel the answer, so this one
        // is always called.
        f.bridge->refreshGuide(nullptr, true, plainDone);
        // The whole string is compared. The first build ends before the one that answers "stays",
        // so a wrong "goes;" would stand at the front by then.
        QTRY_COMPARE_WITH_TIMEOUT(engine.globalObject().property(QStringLiteral("answers")).toString(),
                                  QStringLiteral("stays;plain;"), 10'000);
    }

    // Starts and stops the server through the model and through each of the bridge's own calls,
    // waiting for the property every time because both operations finish later.
    void serverRunningFollowsStartStopAndToggle() {
        Fixture f;
        auto& bridge = *f.bridge;
        QSignalSpy running(&bridge, &AppBridge::serverRunningChanged);
        QVERIFY(!bridge.serverRunning());
        f.model->start();
        QTRY_VERIFY_WITH_TIMEOUT(bridge.serverRunning(), 10'000);
        QCOMPARE(running.count(), 1);
        QVERIFY(bridge.baseURL().startsWith(QStringLiteral("http://")));

        bridge.toggleServer();
        QTRY_VERIFY_WITH_TIMEOUT(!bridge.serverRunning(), 10'000);
        bridge.toggleServer();
        QTRY_VERIFY_WITH_TIMEOUT(bridge.serverRunning(), 10'000);
        bridge.stopServer();
        QTRY_VERIFY_WITH_TIMEOUT(!bridge.serverRunning(), 10'000);
        bridge.startServer();
        QTRY_VERIFY_WITH_TIMEOUT(bridge.serverRunning(), 10'000);
        // One notice for each real change: start, toggle off, toggle on, stop, start. A repeated
        // notice for the same state would raise the count.
        QCOMPARE(running.count(), 5);
    }

    void countsAndSettingsFollowTheModel() {
        Fixture f;
        auto& bridge = *f.bridge;
        // A new database gives these defaults. The modes are handed to QML as the names of their
        // enum values.
        QCOMPARE(bridge.stationCount(), 0);
        QCOMPARE(bridge.folderCount(), 0);
        QCOMPARE(bridge.remoteSourceCount(), 0);
        QCOMPARE(bridge.tunerCount(), 4);
        QCOMPARE(bridge.appShapeMode(), QStringLiteral("windowAndMenuBar"));
        QCOMPARE(bridge.appearanceMode(), QStringLiteral("system"));

        QSignalSpy stations(&bridge, &AppBridge::stationCountChanged);
        bool created = false;
        // Both callbacks set the same flag, so the count of 2 is what shows that both stations
        // were stored. The number of notices is left open as at least one, since the reloads may
        // arrive together.
        f.model->createStation([&](auto) { created = true; });
        f.model->createStation([&](auto) { created = true; });
        QTRY_VERIFY_WITH_TIMEOUT(bridge.stationCount() == 2, 10'000);
        QVERIFY(created);
        QVERIFY(stations.count() >= 1);

        QSignalSpy sources(&bridge, &AppBridge::remoteSourceCountChanged);
        RemoteSourceRecord source;
        source.name = "Outside";
        AppModel::TestAccess::set(f.model->remoteSources, std::vector<RemoteSourceRecord>{source, source});
        QCOMPARE(bridge.remoteSourceCount(), 2);
        // One new list gives one notice, however many sources it adds.
        QCOMPARE(sources.count(), 1);

        QSignalSpy tuners(&bridge, &AppBridge::tunerCountChanged);
        QSignalSpy shape(&bridge, &AppBridge::appShapeModeChanged);
        QSignalSpy appearance(&bridge, &AppBridge::appearanceModeChanged);
        // Tuner count and shape change in a single assignment, and each property still sends its
        // own notice. The appearance stays silent until its own field changes below.
        auto settings = f.model->settings.get();
        settings.tunerCount = 2;
        settings.appShapeMode = AppShapeMode::menuBarOnly;
        AppModel::TestAccess::set(f.model->settings, settings);
        QCOMPARE(bridge.tunerCount(), 2);
        QCOMPARE(bridge.appShapeMode(), QStringLiteral("menuBarOnly"));
        QCOMPARE(tuners.count(), 1);
        QCOMPARE(shape.count(), 1);
        // An unrelated field changed nothing the bridge shows.
        QCOMPARE(appearance.count(), 0);
        settings.appearanceMode = AppearanceMode::dark;
        AppModel::TestAccess::set(f.model->settings, settings);
        QCOMPARE(bridge.appearanceMode(), QStringLiteral("dark"));
        QCOMPARE(tuners.count(), 1);
    }

    // Supplies the rows for alertQueue, which runs once for each on a new model. `shown` has one
    // entry per step, so the two lists must be of equal length.
    void alertQueue_data() {
        // Steps: "A" (the model sets that error), "-" (the bridge's alert is dismissed), "c" (the
        // model clears its error itself). After each step: the alert shown; at the end: the
        // model's error ("" for none).
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("modelError");
        QTest::newRow("one error, dismissed") << QStringList{"A", "-"} << QStringList{"A", ""} << "";
        QTest::newRow("two in order")
            << QStringList{"A", "B", "-", "-"} << QStringList{"A", "A", "B", ""} << "";
        QTest::newRow("second arrives after the first is dismissed")
            << QStringList{"A", "-", "B", "-"} << QStringList{"A", "", "B", ""} << "";
        // Dismissing "A" moves "B" up but leaves the model's error set, because the newest error
        // has not been dismissed yet.
        QTest::newRow("the model keeps the newest while older ones wait")
            << QStringList{"A", "B", "-"} << QStringList{"A", "A", "B"} << "B";
        QTest::newRow("the same text again after a clear")
            << QStringList{"A", "-", "A"} << QStringList{"A", "", "A"} << "A";
        // The queue becomes A, B, A. The first dismissal takes an "A" while the model's error is
        // also "A", and still must not clear it: the later "A" is waiting. Matching by text alone
        // would lose it.
        QTest::newRow("returning to an earlier text queues it again")
            << QStringList{"A", "B", "A", "-", "-"} << QStringList{"A", "A", "A", "B", "A"} << "A";
        QTest::newRow("dismissing nothing changes nothing")
            << QStringList{"-", "A"} << QStringList{"", "A"} << "A";
        // A clear by the model removes its own error but not the alert on screen, which the user
        // still has to dismiss.
        QTest::newRow("the model's own clear keeps the queue")
            << QStringList{"A", "c", "-"} << QStringList{"A", "A", ""} << "";
    }

    void alertQueue() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, shown);
        QFETCH(QString, modelError);
        Fixture f;
        auto& bridge = *f.bridge;
        QSignalSpy changed(&bridge, &AppBridge::alertTextChanged);
        QString last;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            if (steps[i] == "-") {
                bridge.dismissAlert();
            } else if (steps[i] == "c") {
                f.model->clearStartupError();
            } else {
                AppModel::TestAccess::set(f.model->startupError,
                                          std::optional<std::string>(steps[i].toStdString()));
            }
            QCOMPARE(bridge.alertText(), shown[i]);
            // A notice is required only where the shown text changes. Queuing "B" behind "A"
            // changes nothing on screen, so no signal is asked for there.
            if (shown[i] != last) {
                QVERIFY2(!changed.isEmpty(), qPrintable(QStringLiteral("no signal at step %1").arg(i)));
            }
            last = shown[i];
            changed.clear();
        }
        // The model has no error as nullopt, which the table writes as an empty string.
        QCOMPARE(QString::fromStdString(f.model->startupError.get().value_or("")), modelError);
    }

    void aKeptFailingModelQueuesABoundedNumberOfAlerts() {
        Fixture f;
        auto& bridge = *f.bridge;
        // Ten more than the queue holds, so the limit is passed whatever its value is.
        const int errors = static_cast<int>(AppBridge::maxQueuedAlerts) + 10;
        for (int i = 0; i < errors; ++i) {
            AppModel::TestAccess::set(f.model->startupError,
                                      std::optional<std::string>("error " + std::to_string(i)));
        }
        QStringList shown;
        // Dismisses one alert after another until none is left, which lists the queue in the order
        // a user would see it.
        while (!bridge.alertText().isEmpty()) {
            shown.append(bridge.alertText());
            bridge.dismissAlert();
        }
        QCOMPARE(shown.size(), static_cast<qsizetype>(AppBridge::maxQueuedAlerts));
        // The first error is kept and the newest is last, so the ones lost to the limit come from
        // between them.
        QCOMPARE(shown.front(), QStringLiteral("error 0"));
        QCOMPARE(shown.back(), QStringLiteral("error %1").arg(errors - 1));
        // The last alert is the model's current error, so dismissing it clears the model too.
        QVERIFY(!f.model->startupError.get());
    }

    void anErrorSetBeforeTheBridgeIsShown() {
        TempDir dir;
        // A file where the data folder should be: the database cannot be opened.
        std::ofstream(dir / "Ondaro") << "not a folder";
        QtMainExecutor main;
        AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 65001});
        QVERIFY(model.isDegraded());
        // The bridge is made after the error was set, so no change notice can reach it. It has to
        // read the current value when it is constructed.
        AppBridge bridge(model);
        QVERIFY(bridge.alertText().startsWith(QStringLiteral("Could not open the Ondaro database")));
        // A model without its database has no address to offer, and the bridge hands out an empty
        // string.
        QCOMPARE(bridge.baseURL(), QString());
        bridge.dismissAlert();
        QVERIFY(!model.startupError.get());
    }

    // Replaces the whole slot list again and again and checks that the list model turns each new
    // list into the smallest fitting row changes. A view can then keep the rows that stayed.
    void slotRowsFollowTheModel() {
        Fixture f;
        auto* rows = f.bridge->activeSlots();
        // The tester listens to the model's signals and fails the test when rows, counts or
        // indexes contradict one another during a change.
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy count(rows, &SlotListModel::countChanged);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        using Slots = std::vector<TunerSlotManager::Slot>;
        auto set = [&](Slots value) { AppModel::TestAccess::set(f.model->activeSlots, std::move(value)); };
        // Finds the role's number by its name, since QML reaches the values by name too. An
        // unknown name would give the default role and an unexpected value.
        auto role = [&](int row, const char* name) {
            return rows->data(rows->index(row), rows->roleNames().key(name));
        };

        set({slot(1, "101")});
        QCOMPARE(rows->count(), 1);
        QCOMPARE(role(0, "guideNumber").toString(), QStringLiteral("101"));
        QCOMPARE(role(0, "stationName").toString(), QStringLiteral("Station 101"));
        QCOMPARE(role(0, "clientAddress").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(role(0, "detail").toString(), QStringLiteral("Direct play"));
        QCOMPARE(role(0, "startedAt").toDateTime().toMSecsSinceEpoch(), 1'700'000'000'500);
        QCOMPARE(role(0, "slotID").toString(), QString::fromStdString(slot(1, "").id.uuidString()));
        // A missing rate is an invalid QVariant and not 0, so the screen can tell "not measured"
        // from "no data".
        QVERIFY(!role(0, "mbps").isValid());

        set({slot(1, "101"), slot(2, "1003", 6.5)});
        // Counts run on from step to step: this is the second insertion in all, for the one row
        // added at the end.
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(role(1, "mbps").toDouble(), 6.5);

        set({slot(1, "101", 2.0), slot(2, "1003", 6.5)});
        // Only the rate of the first slot is new, so one row reports a change and the equal second
        // row stays silent.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.front().at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(role(0, "mbps").toDouble(), 2.0);

        set({slot(2, "1003", 6.5), slot(3, "7")});
        // Slot 1 leaves and slot 3 arrives in the same list. The change is told as one removal and
        // one insertion, and slot 2 keeps its row on the way.
        QCOMPARE(removed.count(), 1);
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(role(0, "guideNumber").toString(), QStringLiteral("1003"));
        QCOMPARE(role(1, "guideNumber").toString(), QStringLiteral("7"));

        set({slot(3, "7"), slot(2, "1003", 6.5)});
        // Slots 2 and 3 have traded places. A change of order is not told row by row; the whole
        // model is reset.
        QCOMPARE(reset.count(), 1);
        QCOMPARE(role(0, "guideNumber").toString(), QStringLiteral("7"));

        set({});
        QCOMPARE(rows->count(), 0);
        // The count went 0, 1, 2, 2, 2, 0. Its notice comes only for the three changes, not for
        // the exchange or the new order that left it at 2.
        QCOMPARE(count.count(), 3);
    }

    void processStatsSampleWhileStartedAndReleaseTheTimer() {
        QtMainExecutor main;
        ProcessStats stats(main);
        QSignalSpy memory(&stats, &ProcessStats::memoryBytesChanged);
        QSignalSpy running(&stats, &ProcessStats::runningChanged);
        // The first sample is taken within start(), so the memory figure is there before any tick
        // of the timer.
        stats.start(0.05);
        QVERIFY(stats.running());
        QVERIFY(stats.memoryBytes() > 0);
        // A second start while running sends no further notice.
        stats.start(0.05);
        QCOMPARE(running.count(), 1);
        QTRY_VERIFY(memory.count() >= 1);

        stats.stop();
        QVERIFY(!stats.running());
        QCOMPARE(running.count(), 2);
        // Nothing samples once stopped, not even a tick already queued.
        const auto before = stats.memoryBytes();
        QSignalSpy afterStop(&stats, &ProcessStats::cpuPercentChanged);
        // 300 ms is six of the 50 ms intervals, time enough for a forgotten timer to show itself.
        QTest::qWait(300);
        QCOMPARE(afterStop.count(), 0);
        QCOMPARE(stats.memoryBytes(), before);

        // A second window's statistics start from nothing and run on their own.
        ProcessStats second(main);
        QCOMPARE(second.cpuPercent(), 0.0);
        QVERIFY(!second.running());
    }

    void processStatsCpuShareFromTheSampler() {
        QtMainExecutor main;
        // The sampler reads both numbers by reference, so the test moves the time and the CPU use
        // by hand. They are declared before `stats` and so outlive it.
        double now = 1'000.0;
        double cpu = 10.0;
        ProcessStatsSampler::Sources sources;
        sources.clock = [&] { return dateFromUnixSeconds(now); };
        sources.cpuSeconds = [&] { return cpu; };
        sources.memoryBytes = [] { return std::uint64_t{3 * 1024 * 1024}; };
        ProcessStats stats(main, sources);
        QSignalSpy cpuChanged(&stats, &ProcessStats::cpuPercentChanged);
        // The base is read when `stats` is constructed. By the first sample 2 s have passed with 1
        // s of CPU time used: 1 / 2 = 50%.
        now += 2.0;
        cpu += 1.0;
        // An interval of a minute keeps the timer from adding a second sample during the test.
        stats.start(60.0);
        QCOMPARE(stats.cpuPercent(), 50.0);
        QCOMPARE(stats.memoryBytes(), 3.0 * 1024 * 1024);
        QCOMPARE(cpuChanged.count(), 1);
        stats.stop();
    }

    // Switching "Watch folders for changes": the screen's last redraw shows the watcher's new
    // state, which follows the settings' own notice. With no folder yet, watching that is on is
    // shown as on.
    void sourcesWatchingFollowsTheWatcher() {
        struct Case {
            bool watch;
            QString value;
            QString caption;
            QString status;
        };
        const QString none = QStringLiteral("ADD A MEDIA FOLDER TO BEGIN");
        const QString one = QStringLiteral("WATCHING 1 FOLDER FOR CHANGES");
        // The model is not started: the setting is on, the watcher not yet running.
        const std::vector<std::pair<bool, std::vector<Case>>> runs{
            {true,
             {
                 {true, "On", "new files index automatically", one},
                 {false, "Off", "enable in Settings", "FOLDER WATCHING OFF — ENABLE IN SETTINGS"},
                 {true, "On", "new files index automatically", one},
             }},
            {false,
             {
                 {true, "On", "new files index automatically", none},
                 {false, "Off", "enable in Settings", none},
                 {true, "On", "new files index automatically", none},
             }},
        };
        for (const auto& [withFolder, cases] : runs) {
            // A structured binding cannot be captured by its name in C++17, so the value is copied
            // into a capture of the same name.
            Fixture f([withFolder = withFolder](DatabaseManager& manager) {
                if (withFolder) {
                    LibraryStore(manager.dbQueue()).addFolder(Bytes{'/', 'a'}, "/media/A Films");
                }
            });
            bool loaded = false;
            f.model->reloadFolders([&] { loaded = true; });
            // The loading flag shows that the folders are in the model before the presenter is
            // asked, as the status text depends on whether there is one.
            QTRY_VERIFY_WITH_TIMEOUT(loaded, 10'000);
            auto* sources = f.bridge->sources();
            QVariantMap drawn;
            // Every notice redraws, so `drawn` ends as the screen would after the last one. If the
            // last notice came before the watcher had changed, the old state would remain here.
            QObject::connect(sources, &SourcesPresenter::changed,
                             [&] { drawn = sources->state(qtDate(evening)); });
            for (const Case& c : cases) {
                // Emptied before each switch, so that a switch without any notice is caught
                // instead of passing on the previous drawing.
                drawn.clear();
                AppSettings settings = f.model->settings.get();
                settings.watchFoldersEnabled = c.watch;
                f.model->applySettings(settings);
                // The watcher has already followed when applySettings returns, so there is nothing
                // to wait for.
                QCOMPARE(f.model->isWatchingFolders(), c.watch);
                QVERIFY(!drawn.isEmpty());
                QCOMPARE(drawn["watchingValue"].toString(), c.value);
                QCOMPARE(drawn["watchingCaption"].toString(), c.caption);
                QCOMPARE(drawn["watchStatus"].toString(), c.status);
            }
        }
    }

    // Sources: the screen's rows from a real database, and a removal that goes through.
    void sourcesStateFollowsTheModel() {
        std::int64_t tunerID = 0;
        std::int64_t outsideID = 0;
        // Writes the records straight into the database before the model opens it: a folder that
        // works, one marked as lost, a tuner with five channels and an outside source that failed.
        Fixture f([&](DatabaseManager& manager) {
            LibraryStore store(manager.dbQueue());
            store.addFolder(Bytes{'/', 'a'}, "/media/A Films");
            auto gone = store.addFolder(Bytes{'/', 'b'}, "/media/B Gone");
            // The last argument marks the folder as lost, which the state below shows as a
            // reconnect control, a dash for its count and the attention text.
            store.updateFolderBookmark(*gone.id, gone.bookmarkData, true);
            manager.dbQueue()->write([&](Connection& db) {
                RemoteSourceRecord tuner;
                tuner.name = "Den";
                tuner.kind = "hdhr";
                tuner.m3uURL = "http://Den.local:5004/lineup.json";
                tuner.tunerCount = 4;
                tuner.tunersInUse = 2;
                insertRecord(db, tuner);
                // insertRecord fills in the new ID, so it can be read from the record right after
                // the insert.
                tunerID = *tuner.id;
                RemoteSourceRecord outside;
                outside.name = "Pluto";
                outside.m3uURL = "http://iptv.example.com:8080/list.m3u";
                outside.lastStatus = "Failed: HTTP 404";
                insertRecord(db, outside);
                outsideID = *outside.id;
                for (int i = 0; i < 5; ++i) {
                    RemoteChannelRecord channel;
                    channel.sourceId = tunerID;
                    channel.guideNumber = std::to_string(10 + i);
                    channel.name = "Channel " + std::to_string(i);
                    channel.streamURL = "http://127.0.0.1:9/" + std::to_string(i);
                    channel.sortOrder = i;
                    // Channels 10, 11 and 12 are enabled, 13 and 14 are not.
                    channel.isEnabled = i < 3;
                    insertRecord(db, channel);
                }
                // Written by hand: a station in the tuner's channel 10, which the lineup leaves out.
                StationRecord station;
                // "010" is the same channel as the tuner's 10 although the texts differ, so the
                // clash has to be found by number.
                station.guideNumber = "010";
                station.name = "Ten";
                insertRecord(db, station);
            });
        });
        auto* sources = f.bridge->sources();
        QSignalSpy changed(sources, &SourcesPresenter::changed);
        int loaded = 0;
        f.model->reloadFolders([&] { ++loaded; });
        f.model->reloadRemoteSources([&] { ++loaded; });
        // The two reloads finish in either order, so they are counted instead of waited for one by
        // one.
        QTRY_COMPARE_WITH_TIMEOUT(loaded, 2, 10'000);
        QVERIFY(changed.count() > 0);
        const std::int64_t filmsID = *f.model->folders.get()[0].id;
        // Probing is at item 1 of 4, which gives the fraction 0.25 and the one running scan in the
        // texts below.
        AppModel::TestAccess::set(f.model->scanStages, std::map<std::int64_t, ScanProgress::Stage>{
                                                           {filmsID, ScanProgress::Stage::probing(1, 4)}});

        const QVariantMap state = sources->state(qtDate(evening));
        QCOMPARE(state["subtitle"].toString(), QStringLiteral("2 FOLDERS · 1 HDHOMERUN · 1 EXTERNAL"));
        QVERIFY(!state["empty"].toBool());
        QCOMPARE(state["attention"].toString(), QStringLiteral("B GONE · FOLDER ACCESS LOST"));
        // Three channels are enabled, but channel 10 is taken by the station, so 2 of the 5 remain
        // in the lineup.
        QCOMPARE(state["channelsEnabled"].toLongLong(), 2);
        QCOMPARE(state["channelsTotal"].toLongLong(), 5);
        QCOMPARE(state["channelsCaption"].toString(), QStringLiteral("1 source failing"));
        QCOMPARE(state["tunerInUse"].toString(), QStringLiteral("2"));
        QCOMPARE(state["tunerTotal"].toString(), QStringLiteral("4"));
        QCOMPARE(state["lastScanCaption"].toString(), QStringLiteral("ago · 1 running now"));

        const QVariantList folders = state["folders"].toList();
        QCOMPARE(folders.size(), 2);
        const QVariantMap films = folders[0].toMap();
        QCOMPARE(films["control"].toString(), QStringLiteral("scanning"));
        QCOMPARE(films["statusLine"].toString(), QStringLiteral("PROBING 1 OF 4"));
        QVERIFY(films["showsProgress"].toBool());
        QCOMPARE(films["probeFraction"].toDouble(), 0.25);
        const QVariantMap gone = folders[1].toMap();
        QCOMPARE(gone["control"].toString(), QStringLiteral("reconnect"));
        QCOMPARE(gone["count"].toString(), QStringLiteral("—"));
        QVERIFY(gone["statusFailed"].toBool());
        QCOMPARE(gone["confirmTitle"].toString(), QStringLiteral("Remove “B Gone”?"));

        const QVariantMap tuner = state["tuners"].toList()[0].toMap();
        QCOMPARE(tuner["shown"].toString(), QStringLiteral("2 / 5"));
        QCOMPARE(tuner["statusLine"].toString(),
                 QStringLiteral("1 NOT IN LINEUP — NUMBER TAKEN · Den.local"));
        QCOMPARE(tuner["useText"].toString(), QStringLiteral("2 OF 4 IN USE"));
        QCOMPARE(tuner["confirmAction"].toString(), QStringLiteral("Remove Tuner"));
        // The record as the sheets read it: the record's own member names.
        const QVariantMap record = tuner["source"].toMap();
        QCOMPARE(record["id"].toLongLong(), tunerID);
        QCOMPARE(record["kind"].toString(), QStringLiteral("hdhr"));
        QCOMPARE(record["m3uURL"].toString(), QStringLiteral("http://Den.local:5004/lineup.json"));
        QCOMPARE(record["tunerCount"].toLongLong(), 4);
        // Fields without a value are null in the map rather than an empty text or a zero date.
        QVERIFY(record["guideURL"].isNull());
        QVERIFY(record["lastRefreshAt"].isNull());
        QVERIFY(record["isEnabled"].toBool());
        const QVariantMap outside = state["outside"].toList()[0].toMap();
        QVERIFY(outside["failed"].toBool());
        // The source failed before it brought any channels, so both numbers are 0. Its stored
        // status appears in capitals as the status line.
        QCOMPARE(outside["shown"].toString(), QStringLiteral("0 / 0"));
        QCOMPARE(outside["statusLine"].toString(), QStringLiteral("FAILED: HTTP 404"));

        // The removal runs through the model and its database, and the source leaves the list only
        // after that. An empty alert afterwards shows that nothing was refused.
        sources->removeSource(outsideID);
        QTRY_COMPARE_WITH_TIMEOUT(f.model->remoteSources.get().size(), std::size_t{1}, 10'000);
        QVERIFY(sources->state(qtDate(evening))["outside"].toList().isEmpty());
        QCOMPARE(f.bridge->alertText(), QString());
    }
};

// The live guide's side of the bridge.
class AppBridgeGuideTest : public QObject {
    Q_OBJECT

private slots:
    // Follows one station from an empty guide through a refresh and two re-rolls, checking the
    // bridge's look-ups on the rows in between.
    void guideShowsTheModelsRowsAndRepliesReachOnlyRequestersStillThere() {
        // One station with one playable item of 20 minutes.
        const auto prepare = [](DatabaseManager& manager) {
            LibraryStore store(manager.dbQueue());
            const auto folder = store.addFolder(Bytes{}, "/media");
            const auto station = store.createStation("5", "Five");
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = "a.mkv";
            item.title.push_back('A'); // assigning the literal trips a false -Wrestrict in gcc 12
            item.duration = 1200;
            item.probeStatus = "ok";
            manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
            store.setStationItems(*station.id, {*item.id}, true);
        };
        // A clock that stands still, with a quarter of a second to show that the milliseconds come
        // through as 250.
        const Date fixed = dateFromUnixSeconds(1'796'101'200.25);
        Fixture f(prepare, [fixed] { return fixed; });
        auto& bridge = *f.bridge;
        QCOMPARE(bridge.now(), QDateTime::fromMSecsSinceEpoch(1'796'101'200'250, Qt::UTC));
        QCOMPARE(bridge.xmltvWindowHours(), 336);
        // No guide has been computed yet, so the rows appear only with the refresh below.
        QCOMPARE(bridge.guide()->rowCount(), 0);

        QJSEngine engine;
        engine.globalObject().setProperty(QStringLiteral("calls"), 0);
        const QJSValue done = engine.evaluate(QStringLiteral("(function() { calls += 1 })"));
        // Reads the counter from the script engine each time, so the waiting macros see the newest
        // value.
        const auto calls = [&] { return engine.globalObject().property(QStringLiteral("calls")).toInt(); };
        QObject requester;
        QSignalSpy changed(bridge.guide(), &GuideData::changed);
        QSignalSpy stations(&bridge, &AppBridge::stationsChanged);
        bool reloaded = false;
        // The stations must be in the model before the refresh, since the guide is built from
        // them.
        f.model->reloadStations([&] { reloaded = true; });
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, 10'000);
        bridge.refreshGuide(&requester, true, done);
        QTRY_COMPARE_WITH_TIMEOUT(calls(), 1, 10'000);
        QCOMPARE(bridge.guide()->rowCount(), 1);
        QCOMPARE(bridge.guide()->rows().front().id, std::string("5"));
        // The addresses are compared, not the contents: the guide data hands on the model's own
        // rows without a copy.
        QCOMPARE(&bridge.guide()->rows(), &f.model->guideRows.get());
        QCOMPARE(bridge.guide()->window(), f.model->guideWindow.get());
        QCOMPARE(changed.count(), 1);
        QVERIFY(stations.count() >= 1);

        // The look-ups read the rows the model holds.
        const QDateTime now = bridge.now();
        const QVariantMap airing = bridge.currentBlock(QStringLiteral("5"), now);
        QCOMPARE(airing.value(QStringLiteral("title")).toString(), QStringLiteral("A"));
        // The start may equal the time asked for but the end may not, so exactly one of two
        // adjoining blocks counts as on air.
        QVERIFY(airing.value(QStringLiteral("start")).toDateTime() <= now);
        QVERIFY(now < airing.value(QStringLiteral("end")).toDateTime());
        // A block without a subtitle has no such key at all, rather than one with an empty text.
        QVERIFY(!airing.contains(QStringLiteral("subtitle")));
        // An unknown channel gives an empty map and no error.
        QVERIFY(bridge.currentBlock(QStringLiteral("6"), now).isEmpty());
        const QVariantList next = bridge.upcomingBlocks(2, now);
        QCOMPARE(next.size(), 2);
        const QVariantMap first = next.front().toMap();
        QCOMPARE(first.value(QStringLiteral("rowID")).toString(), QStringLiteral("5"));
        QCOMPARE(first.value(QStringLiteral("rowName")).toString(), QStringLiteral("Five"));
        // Strictly later than now, so the programme on air is not listed among the upcoming ones.
        QVERIFY(first.value(QStringLiteral("block")).toMap().value(QStringLiteral("start")).toDateTime() >
                now);
        QVERIFY(bridge.artworkURL(QStringLiteral("5"), QVariant()).isEmpty());
        // Without slots there is no total, and that is an invalid value rather than 0.
        QVERIFY(!bridge.totalMbps().isValid());
        QCOMPARE(bridge.transcodingSlotCount(), 0);
        QSignalSpy totals(&bridge, &AppBridge::slotTotalsChanged);
        auto transcoding = slot(1, "5", 2.5);
        transcoding.detail = "Transcode (x264)";
        AppModel::TestAccess::set(f.model->activeSlots, std::vector<TunerSlotManager::Slot>{
                                                            transcoding, slot(2, "5", 1.0), slot(3, "5")});
        QCOMPARE(totals.count(), 1);
        // 2.5 + 1.0 = 3.5, and the slot without a rate is passed over. Total and transcoding count
        // changed together with a single notice.
        QCOMPARE(bridge.totalMbps().toDouble(), 3.5);
        QCOMPARE(bridge.transcodingSlotCount(), 1);

        // The re-roll of every station: it ends in a rebuilt guide, and a requester that went away
        // meanwhile is not answered.
        auto gone = std::make_unique<QObject>();
        bridge.rerollAllStations(gone.get(), done);
        gone.reset();
        // Waits for the rebuilt guide itself, as no answer will come that could be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 2 && !f.model->guideComputing.get(), 10'000);
        // Leaves the loop time to deliver an answer that should not come, so that the unchanged
        // count below means something.
        QTest::qWait(50);
        QCOMPARE(calls(), 1);
        bridge.rerollAllStations(&requester, done);
        const int before = static_cast<int>(changed.count());
        QTRY_COMPARE_WITH_TIMEOUT(calls(), 2, 10'000);
        // The second re-roll answers only after the guide has been rebuilt, so the caller can read
        // the new rows in its callback.
        QVERIFY(changed.count() > before);
    }
};

// Station settings pane: its edits and previews through the bridge, on a real model.
class AppBridgeStationSettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Sends three edits at once, one of them refused and one whose control disappears, and checks
    // the answers apart from what was stored.
    void editsAnswerTheControlThatAskedWhileItIsThere() {
        const auto prepare = [](DatabaseManager& manager) {
            LibraryStore store(manager.dbQueue());
            // In a new database the two stations get the IDs 1 and 2, which the calls below use.
            store.createStation("5", "Five");
            store.createStation("6", "Six");
        };
        Fixture f(prepare);
        bool reloaded = false;
        f.model->reloadStations([&] { reloaded = true; });
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, 10'000);
        auto* settings = f.bridge->stationSettings();
        const auto six = settings->stationValue(QVariant(2));
        QCOMPARE(six.value("name").toString(), QStringLiteral("Six"));
        QCOMPARE(six.value("hasSmartRules").toBool(), false);
        QCOMPARE(six.value("faceURL").toString(), QString());
        // An invalid ID, as when no station is selected, gives an empty map.
        QVERIFY(settings->stationValue(QVariant()).isEmpty());

        QJSEngine engine;
        engine.evaluate(QStringLiteral("var answers = []"));
        const QJSValue done = engine.evaluate(QStringLiteral("(function(stored) { answers.push(stored) })"));
        // The edits run side by side: their answers come in any order.
        const auto answers = [&] {
            // Sorts a copy made by slice(), so polling the answers does not reorder the array. As
            // text, "false" comes before "true".
            return engine.evaluate(QStringLiteral("answers.slice().sort().join(',')")).toString();
        };
        QObject field;
        auto gone = std::make_unique<QObject>();
        // Channel 5 belongs to the other station, so this edit is the one that answers false.
        settings->renumber(&field, QVariant(2), QStringLiteral("5"), done);
        settings->rename(gone.get(), QVariant(1), QStringLiteral("Gone"), done);
        gone.reset();
        settings->rename(&field, QVariant(2), QStringLiteral("News"), done);
        // Exactly two answers: false from the renumber and true from the rename to "News". The
        // control that went away would have added a third.
        QTRY_COMPARE_WITH_TIMEOUT(answers(), QStringLiteral("false,true"), 10'000);
        // The refusal names channel 5's station as it is when the renumber is tried: the
        // rename beside it may have landed first.
        const QString alert = f.bridge->alertText();
        QVERIFY2(
            alert == QStringLiteral(
                         "Could not change the channel number: channel 5 is already the station “Five”.") ||
                alert == QStringLiteral(
                             "Could not change the channel number: channel 5 is already the station “Gone”."),
            qPrintable(alert));
        QTRY_COMPARE_WITH_TIMEOUT(settings->stationValue(QVariant(2)).value("name").toString(),
                                  QStringLiteral("News"), 10'000);
        // The refused renumber left the old number in place while the rename beside it went
        // through.
        QCOMPARE(settings->stationValue(QVariant(2)).value("guideNumber").toString(), QStringLiteral("6"));
        // Stored all the same: only the answer is dropped with the control that asked.
        QTRY_COMPARE_WITH_TIMEOUT(settings->stationValue(QVariant(1)).value("name").toString(),
                                  QStringLiteral("Gone"), 10'000);
    }

    // Guards the two ways a late preview answer can go astray: overwriting a newer load, or
    // reaching a model that no longer exists.
    void onlyTheNewestPreviewLoadIsShownAndNoneReachesAPreviewThatIsGone() {
        const auto prepare = [](DatabaseManager& manager) {
            LibraryStore store(manager.dbQueue());
            const auto folder = store.addFolder(Bytes{}, "/media");
            const auto station = store.createStation("5", "Five");
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = "a.mkv";
            item.title = "A";
            item.duration = 1200;
            item.probeStatus = "ok";
            manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
            store.setStationItems(*station.id, {*item.id}, true);
        };
        Fixture f(prepare);
        bool reloaded = false;
        f.model->reloadStations([&] { reloaded = true; });
        QTRY_VERIFY_WITH_TIMEOUT(reloaded, 10'000);
        auto* settings = f.bridge->stationSettings();

        GuidePreviewModel preview;
        QSignalSpy shown(&preview, &GuidePreviewModel::shownChanged);
        settings->loadPreview(&preview, QVariant(1));
        settings->loadPreview(&preview, QVariant(1));
        // Two loads began (each empties the list); only the second one's answer is shown.
        QCOMPARE(shown.count(), 2);
        // The third notice is the answer of the second load. The pause after it gives the first
        // load's answer time to arrive, and the count must stay at 3.
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 3, 10'000);
        QTest::qWait(100);
        QCOMPARE(shown.count(), 3);
        QVERIFY(!preview.noContent());
        // Programmes of 20 minutes make 72 a day, so 14 days give 1008 rows, and the preview has
        // one more.
        QCOMPARE(preview.rowCount(), 14 * 72 + 1);

        auto gone = std::make_unique<GuidePreviewModel>();
        settings->loadPreview(gone.get(), QVariant(1));
        gone.reset();
        GuidePreviewModel after;
        QSignalSpy afterShown(&after, &GuidePreviewModel::shownChanged);
        // A second load after the lost one keeps the loop running until there is an answer to wait
        // for: one notice for emptying the list and one for the result.
        settings->loadPreview(&after, QVariant(1));
        // The load of the preview that is gone answers into nothing (AddressSanitizer would see it).
        QTRY_COMPARE_WITH_TIMEOUT(afterShown.count(), 2, 10'000);
        // The lost load may finish later than this one, so the loop is kept turning a little
        // longer to let its answer arrive within the test.
        QTest::qWait(200);
    }
};

// The tests need an application object for the event loop that delivers their answers. The results
// are joined with | and not ||, so all three classes run even when one fails, and the exit code is
// 0 only if each of them returned 0.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppBridgeTest bridge;
    AppBridgeGuideTest guide;
    AppBridgeStationSettingsTest stationSettings;
    return QTest::qExec(&bridge, argc, argv) | QTest::qExec(&guide, argc, argv) |
           QTest::qExec(&stationSettings, argc, argv);
}

#include "AppBridgeTest.moc"
