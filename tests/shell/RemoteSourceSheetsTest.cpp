/*
 * Drives the calls behind the remote source forms against a real app model and a real database in
 * a temporary folder. A test seeds the database, makes a call with a script callback, lets the
 * event loop run until the callback has stored its answer in a script array, and then checks the
 * answer and what the model or the list holds. Refused writes come from triggers put into the
 * database, and network peers are local fakes or a loopback port where nothing answers. A call
 * must be followed by its wait before the next one, since answers are matched by their position.
 */
#include "app/shell/RemoteSourceSheets.h"

#include "app/model/AppModel.h"
#include "app/screens/RemoteChannelList.h"
#include "app/shell/QtMainExecutor.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"
#include "tests/sources/FakeHDHomeRun.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/TempDir.h"

#include <QJSEngine>
#include <QtTest>
#include <memory>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// A real app model on a fresh data folder, driven by the Qt event loop, with the sheets' calls.
struct Fixture {
    TempDir dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<RemoteSourceSheets> sheets;
    QJSEngine engine;
    // A child of the engine, which deletes it. The calls take it as the object that wants the
    // answer.
    QObject* requester = new QObject(&engine);

    // `prepare` fills the database before the model opens it.
    explicit Fixture(const std::function<void(Connection&)>& prepare = {}) {
        // Seeds the database through a manager of its own, which is closed before the model opens
        // the same file. The model so reads the settings and rows at its start, as it would from
        // an earlier run.
        const auto data = dir / "Ondaro";
        {
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore store(manager.dbQueue());
            // The settings are loaded, changed in one place and saved whole, so the others keep
            // their values.
            auto settings = store.load();
            settings.udpDiscoveryEnabled = false;
            store.save(settings);
            // Calling an empty std::function throws, so a test without seed data must skip this
            // step.
            if (prepare) {
                manager.dbQueue()->write(prepare);
            }
        }
        AppModelOptions options{data, freeTCPPort(), 0};
        // Discovery looks only at loopback, on a port nothing answers, and asks no cloud list.
        options.hdhomerun.discoveryTargets = {"127.0.0.1"};
        options.hdhomerun.discoveryPort = 9;
        options.hdhomerun.cloudURL.clear();
        options.hdhomerun.guideHost = "http://127.0.0.1:9";
        // Short times keep the discovery test quick; the resend still falls inside the window, 100
        // of 200 milliseconds.
        options.hdhomerun.discoveryWindow = std::chrono::milliseconds(200);
        options.hdhomerun.resendAfter = std::chrono::milliseconds(100);
        model = std::make_unique<AppModel>(main, std::move(options));
        sheets = std::make_unique<RemoteSourceSheets>(*model);
        // The sheets make their answers' lists in the requester's engine, as a QML sheet's.
        engine.newQObject(requester);
        // Keeps the script garbage collector from deleting the requester, which the engine already
        // owns as its parent.
        QJSEngine::setObjectOwnership(requester, QJSEngine::CppOwnership);
        engine.globalObject().setProperty(QStringLiteral("answers"), engine.newArray());
    }
    // Left to themselves, members are destroyed in reverse order, so the engine would go before
    // the sheets and the model. They are reset here so that script callbacks they may still hold
    // are released while the engine lives, and the sheets go before the model they refer to.
    ~Fixture() {
        sheets.reset();
        model.reset();
    }

    // A callback that keeps its first argument in `answers`.
    QJSValue keeper() {
        return engine.evaluate(QStringLiteral("(function (value) { answers.push(value) })"));
    }
    // Keeps every argument of an answer, as an array.
    QJSValue keeperOfAll() {
        // `arguments` is only an array-like object; Array.from copies it, so the stored value has
        // a fixed length that C++ can walk.
        return engine.evaluate(QStringLiteral("(function () { answers.push(Array.from(arguments)) })"));
    }
    int answered() {
        return engine.globalObject()
            .property(QStringLiteral("answers"))
            .property(QStringLiteral("length"))
            .toInt();
    }
    // An index past the end gives an undefined value, not a failure.
    QJSValue answer(int index) {
        return engine.globalObject()
            .property(QStringLiteral("answers"))
            .property(static_cast<quint32>(index));
    }
    // Returns the first answer that arrives after this call. The count is taken on entry, so an
    // answer that had come before would not be seen and the wait would run out; this works because
    // answers are delivered by the event loop, after the sheet's call has returned.
    QJSValue waitAnswer() {
        const int before = answered();
        // On failure the macro leaves with a bare return, which a function that returns a value
        // cannot contain, hence the lambda. After a timeout the function goes on and gives an
        // undefined answer, while the test is already marked as failed.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered() > before, 20'000); }();
        return answer(before);
    }
    // Waits until the model has read the sources again, so that the checks that follow see what
    // the database stores and not an older list.
    void reloadSources() {
        bool done = false;
        model->reloadRemoteSources([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10'000);
    }
};

// Puts a trigger in the database that aborts the given event on the table. It is stored in the
// file, so it also stops writes from the model's own connections. Its name comes from the event
// alone, as in refuseINSERT, so one database can take only one such trigger per event. Table and
// event are joined into the text because SQL cannot bind them as parameters.
void refuse(Connection& db, const char* table, const char* event) {
    db.execute(std::string("CREATE TRIGGER refuse") + event + " BEFORE " + event + " ON " + table +
               " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
}

// Its addresses point at a port where nothing answers, so a refresh fails without leaving the
// machine. The id is unset until insertRecord fills it in.
RemoteSourceRecord storedSource() {
    RemoteSourceRecord source;
    source.name = "Den";
    source.m3uURL = "http://127.0.0.1:9/list.m3u";
    source.guideURL = "http://127.0.0.1:9/guide.xml";
    source.numberBase = 60;
    source.lastStatus = "Failed: nothing there";
    return source;
}

// Builds the map that a form passes back for the source it edits. It reads the id without a check,
// so the record must come from the database or have been inserted.
QVariantMap mapOf(const RemoteSourceRecord& source) {
    return {{QStringLiteral("id"), static_cast<qint64>(*source.id)},
            {QStringLiteral("name"), QString::fromStdString(source.name)},
            {QStringLiteral("m3uURL"), QString::fromStdString(source.m3uURL)},
            {QStringLiteral("kind"), QString::fromStdString(source.kind)}};
}

} // namespace

// The slots make their own fixture with its own folder where they need one, so they leave nothing
// behind for each other.
class RemoteSourceSheetsTest : public QObject {
    Q_OBJECT

private slots:
    // A playlist on loopback is added, its channels listed, switched, renumbered and hidden. A
    // number is taken when the lineup would count it as taken: by value, not by its text.
    void aPlaylistIsAddedAndItsChannelsChanged() {
        // Declared before the fixture, so the server outlives the model that reads from it.
        FixtureHTTPServer playlist;
        playlist.serve("/list.m3u",
                       "#EXTM3U\n#EXTINF:-1 tvg-chno=\"5\" group-title=\"News\",News One\n" +
                           playlist.url("/a.ts") + "\n#EXTINF:-1 tvg-chno=\"6\",Sport\n" +
                           playlist.url("/b.ts") + "\n",
                       "audio/x-mpegurl");
        // The station's number 300 is there to clash with the channel number "0300" further down.
        Fixture f([](Connection& db) {
            StationRecord station;
            station.guideNumber = "300";
            station.name = "Films";
            insertRecord(db, station);
        });
        // An empty variant instead of a source's map means a new source. The fields are padded on
        // purpose: the address and the number base are trimmed, a blank guide address becomes
        // none, and a name of blanks is stored as it was typed.
        f.sheets->saveSource(f.requester, QVariant(), QStringLiteral("   "),
                             QString::fromStdString(" " + playlist.url("/list.m3u") + " "),
                             QStringLiteral(" "), QStringLiteral(" 2000 "), f.keeper());
        // An empty text means success; otherwise the answer is the message for the form.
        QCOMPARE(f.waitAnswer().toString(), QString());
        const auto sources = f.model->remoteSources.get();
        QCOMPARE(sources.size(), 1u);
        QCOMPARE(sources[0].name, std::string("   "));
        QCOMPARE(sources[0].m3uURL, playlist.url("/list.m3u"));
        QCOMPARE(sources[0].guideURL, std::optional<std::string>());
        QCOMPARE(sources[0].numberBase, std::optional<std::int64_t>(2000));

        RemoteChannelList list;
        f.sheets->loadChannels(f.requester, *sources[0].id, &list, f.keeper());
        f.waitAnswer();
        QCOMPARE(list.count(), 2);
        // Gives the channel id in a row as last loaded, since the calls take ids and not row
        // numbers.
        const auto id = [&](int row) {
            return list.data(list.index(row), RemoteChannelList::ChannelIDRole).toLongLong();
        };
        QCOMPARE(list.data(list.index(0), RemoteChannelList::GroupTitleRole).toString(),
                 QStringLiteral("News"));

        f.sheets->setChannelEnabled(f.requester, id(1), false, f.keeper());
        QCOMPARE(f.waitAnswer().toBool(), true);
        f.sheets->renumberChannel(f.requester, id(0), QStringLiteral("77"), f.keeper());
        QCOMPARE(f.waitAnswer().toBool(), true);
        // The list has not been loaded again, so this row still has its number from before the
        // change; the check against "77" below relies on that.
        const QString second = list.data(list.index(0), RemoteChannelList::GuideNumberRole).toString();
        f.sheets->renumberChannel(f.requester, id(1), QStringLiteral("77"), f.keeper());
        QCOMPARE(f.waitAnswer().toBool(), false);
        // "77.0" equals the number the first channel was just given, and "0300" equals the
        // station's 300, so both are refused although their texts differ.
        for (const auto* taken : {"77.0", "0300"}) {
            f.sheets->renumberChannel(f.requester, id(1), QString::fromLatin1(taken), f.keeper());
            QVERIFY2(!f.waitAnswer().toBool(), taken);
        }
        // Switching and renumbering change the store, not this list, so it is loaded again before
        // the rows are checked.
        f.sheets->loadChannels(f.requester, *sources[0].id, &list, f.keeper());
        f.waitAnswer();
        QCOMPARE(list.data(list.index(0), RemoteChannelList::GuideNumberRole).toString(),
                 QStringLiteral("77"));
        QVERIFY(list.data(list.index(0), RemoteChannelList::NumberIsManualRole).toBool());
        QVERIFY(!list.data(list.index(1), RemoteChannelList::IsEnabledRole).toBool());
        QVERIFY(second != QStringLiteral("77"));

        f.sheets->setAllChannelsEnabled(f.requester, *sources[0].id, false, f.keeper());
        f.waitAnswer();
        f.sheets->loadChannels(f.requester, *sources[0].id, &list, f.keeper());
        f.waitAnswer();
        QVERIFY(!list.data(list.index(0), RemoteChannelList::IsEnabledRole).toBool());
        // The counts belong to the model and not to the list, so they are checked after a reload
        // of the sources.
        f.reloadSources();
        QCOMPARE(f.model->remoteChannelCounts.get().at(*sources[0].id).enabled, 0);
    }

    // An insert the database refuses comes back as the form's red line; nothing is stored.
    void aRefusedInsertIsReported() {
        Fixture f([](Connection& db) { refuse(db, "remoteSource", "INSERT"); });
        f.sheets->saveSource(f.requester, QVariant(), QStringLiteral("Den"),
                             QStringLiteral("http://127.0.0.1:9/list.m3u"), QString(), QString(), f.keeper());
        const QString error = f.waitAnswer().toString();
        // The message has two parts: the form's own words in front, and the database's reason,
        // here the trigger's text, after them.
        QVERIFY2(error.startsWith(QStringLiteral("Could not add the source: ")), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("refused by the test")), qPrintable(error));
        QVERIFY(f.model->remoteSources.get().empty());
    }

    // An update the database refuses is reported; a refresh that fails is not an error.
    void aRefusedUpdateIsReportedAndAFailedRefreshIsNot() {
        Fixture f([](Connection& db) {
            auto source = storedSource();
            insertRecord(db, source);
        });
        f.reloadSources();
        const auto stored = f.model->remoteSources.get().at(0);
        // An empty name field keeps the stored name "Den", while an empty guide address clears the
        // stored one. The new address does not answer either, so the refresh after saving fails,
        // yet the form gets the empty text that means success.
        f.sheets->saveSource(f.requester, mapOf(stored), QString(),
                             QStringLiteral("http://127.0.0.1:9/other.m3u"), QString(), QStringLiteral("61"),
                             f.keeper());
        QCOMPARE(f.waitAnswer().toString(), QString());
        auto saved = f.model->remoteSources.get().at(0);
        QCOMPARE(saved.name, std::string("Den"));
        QCOMPARE(saved.m3uURL, std::string("http://127.0.0.1:9/other.m3u"));
        QCOMPARE(saved.guideURL, std::optional<std::string>());
        QCOMPARE(saved.numberBase, std::optional<std::int64_t>(61));
        // The failed refresh is told by the source's status instead.
        QVERIFY(saved.lastStatus.value_or("").starts_with("Failed"));

        // An unreadable numbering text never reaches the store, so the base stays.
        f.sheets->saveSource(f.requester, mapOf(saved), QString(),
                             QStringLiteral("http://127.0.0.1:9/other.m3u"), QString(), QStringLiteral("6l"),
                             f.keeper());
        QVERIFY(f.waitAnswer().toString().startsWith(QStringLiteral("Could not save the source: ")));
        // Reads the sources again, so the check is on the stored base and not on a copy the model
        // kept from before.
        f.reloadSources();
        QCOMPARE(f.model->remoteSources.get().at(0).numberBase, std::optional<std::int64_t>(61));

        {
            // The trigger is added only now, through a second connection, because the first save
            // in this test had to succeed.
            DatabaseManager manager(f.dir / "Ondaro" / "db.sqlite");
            manager.dbQueue()->write([](Connection& db) { refuse(db, "remoteSource", "UPDATE"); });
        }
        f.sheets->saveSource(f.requester, mapOf(saved), QStringLiteral("Renamed"),
                             QStringLiteral("http://127.0.0.1:9/other.m3u"), QString(), QString(),
                             f.keeper());
        const QString error = f.waitAnswer().toString();
        QVERIFY2(error.startsWith(QStringLiteral("Could not save the source: ")), qPrintable(error));
        // The reload shows that the refused name reached neither the database nor the model's
        // list.
        f.reloadSources();
        QCOMPARE(f.model->remoteSources.get().at(0).name, std::string("Den"));
    }

    // A failed switch is reported as not stored.
    void aRefusedSwitchIsReported() {
        Fixture f([](Connection& db) {
            auto source = storedSource();
            insertRecord(db, source);
            RemoteChannelRecord channel;
            channel.sourceId = *source.id;
            channel.guideNumber = "5";
            channel.name = "Five";
            channel.streamURL = "http://127.0.0.1:9/5";
            insertRecord(db, channel);
            refuse(db, "remoteChannel", "UPDATE");
        });
        // The channel is the first row in a fresh table, so its id is 1.
        f.sheets->setChannelEnabled(f.requester, 1, false, f.keeper());
        QCOMPARE(f.waitAnswer().toBool(), false);
    }

    // A hidden channel whose number a station has by now is kept hidden, and the sheet is told so.
    void showingAChannelWhoseNumberIsTakenIsAnsweredAsSuch() {
        Fixture f([](Connection& db) {
            auto source = storedSource();
            insertRecord(db, source);
            // Both channels start hidden. They get the ids 1 and 2, in this order, which the calls
            // below use.
            for (const char* number : {"5", "6"}) {
                RemoteChannelRecord channel;
                channel.sourceId = *source.id;
                channel.guideNumber = number;
                channel.name = number;
                channel.streamURL = std::string("http://127.0.0.1:9/") + number;
                channel.isEnabled = false;
                insertRecord(db, channel);
            }
            StationRecord station;
            // "05" has the same value as the first channel's "5", so that channel's number is
            // taken although the texts differ.
            station.guideNumber = "05";
            station.name = "Films";
            insertRecord(db, station);
        });
        // Waits for one answer and joins all its arguments with blanks, so a pair such as (false,
        // 1) can be compared as "false 1".
        const auto answer = [&] {
            const QJSValue all = f.waitAnswer();
            QStringList parts;
            for (int i = 0; i < all.property(QStringLiteral("length")).toInt(); ++i) {
                parts << all.property(static_cast<quint32>(i)).toString();
            }
            return parts.join(QLatin1Char(' '));
        };
        f.sheets->setChannelEnabled(f.requester, 1, true, f.keeperOfAll());
        // The first argument tells whether the switch was stored, the second how many channels
        // stayed hidden because their number is taken.
        QCOMPARE(answer(), QStringLiteral("false 1"));
        // Showing all channels leaves out only the first one, so the answer is the single count 1.
        f.sheets->setAllChannelsEnabled(f.requester, 1, true, f.keeperOfAll());
        QCOMPARE(answer(), QStringLiteral("1"));
        // Hiding needs no free number, so it succeeds with nothing held back.
        f.sheets->setChannelEnabled(f.requester, 2, false, f.keeperOfAll());
        QCOMPARE(answer(), QStringLiteral("true 0"));
    }

    // A tuner on loopback is added by address; the same tuner again is refused with the store's
    // words, and an address where nothing answers with the client's.
    void aTunerIsAddedOnceByAddress() {
        FakeHDHomeRun tuner("10ABCDEF");
        tuner.serveLineup(
            nlohmann::json::array({lineupEntry("5.1", "Five", tuner.server.url("/auto/v5.1"))}));
        Fixture f;
        // The blanks around the address are trimmed before it is used.
        f.sheets->addTuner(f.requester, QString::fromStdString("  " + tuner.base() + " "), f.keeper());
        QCOMPARE(f.waitAnswer().toString(), QString());
        QCOMPARE(f.model->hdhomerunSources().size(), 1u);
        QCOMPARE(f.model->hdhomerunSources()[0].deviceID, std::optional<std::string>("10ABCDEF"));

        f.sheets->addTuner(f.requester, QString::fromStdString(tuner.base()), f.keeper());
        QCOMPARE(f.waitAnswer().toString(), QStringLiteral("that tuner is already added"));
        f.sheets->addTuner(f.requester, QStringLiteral("http://127.0.0.1:9"), f.keeper());
        // The wording comes from the network client and may vary, so only its presence is checked;
        // the count below shows that nothing was added.
        QVERIFY(!f.waitAnswer().toString().isEmpty());
        QCOMPARE(f.model->hdhomerunSources().size(), 1u);

        // Discovery asks only the loopback port where nothing answers, so the tuner added by
        // address is not found. The answer must still be an array, an empty one, because a sheet
        // reads its length.
        f.sheets->discoverTuners(f.requester, f.keeper());
        const QJSValue found = f.waitAnswer();
        QVERIFY(found.isArray());
        QCOMPARE(found.property(QStringLiteral("length")).toInt(), 0);
    }

    // An answer for a sheet that has gone is dropped.
    void anAnswerForAGoneSheetIsDropped() {
        Fixture f;
        auto* gone = new QObject;
        f.sheets->renumberChannel(gone, 1, QStringLiteral("5"), f.keeper());
        // The object is deleted before the event loop runs again, so its answer cannot have been
        // delivered yet.
        delete gone;
        // The second call, for a living requester, shows that answers do arrive. It gets false
        // because the fresh database has no channel 1.
        f.sheets->renumberChannel(f.requester, 1, QStringLiteral("5"), f.keeper());
        QCOMPARE(f.waitAnswer().toBool(), false);
        // Leaves time for a late answer to the first call, which would raise the count to 2.
        QTest::qWait(100);
        QCOMPARE(f.answered(), 1);
    }

    // tunerValue is static and only converts, so no model or engine is needed. The state is passed
    // on as the enumerator's name in text, which a sheet can compare.
    void tunersAreGivenToTheSheetWithTheirState() {
        AppModel::DiscoveredTuner tuner;
        tuner.device.deviceID = "1040ABCD";
        tuner.device.friendlyName = "Den";
        tuner.device.modelNumber = "HDTC-2US";
        tuner.device.firmwareVersion = "—";
        tuner.device.tunerCount = 2;
        tuner.device.baseURL = "http://127.0.0.1:5004";
        tuner.state = AppModel::DiscoveredTunerState::thisComputer;
        const QVariantMap value = RemoteSourceSheets::tunerValue(tuner);
        QCOMPARE(value.value(QStringLiteral("state")).toString(), QStringLiteral("thisComputer"));
        QCOMPARE(value.value(QStringLiteral("tunerCount")).toInt(), 2);
        QCOMPARE(value.value(QStringLiteral("baseURL")).toString(), QStringLiteral("http://127.0.0.1:5004"));
    }
};

// Gives the tests an event loop, which the answers need, without a GUI application, so they also
// run where there is no display.
QTEST_GUILESS_MAIN(RemoteSourceSheetsTest)

#include "RemoteSourceSheetsTest.moc"
