#include "app/shell/TunerStatus.h"

#include "app/model/ActivityLog.h"
#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/QtMainExecutor.h"
#include "app/shell/SettingsPresenter.h"
#include "core/database/DatabaseManager.h"
#include "core/database/SettingsStore.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/TempDir.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>
#include <memory>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// A real app model on a fresh data folder whose stored port is free, discovery off, driven by the
// Qt event loop; the model's clock is the test's.
struct Fixture {
    TempDir dir;
    QtMainExecutor main;
    std::uint16_t port = freeTCPPort();
    Date now = dateFromUnixSeconds(1'796'864'400);
    std::unique_ptr<AppModel> model;
    std::unique_ptr<TunerStatus> tuner;
    std::unique_ptr<SettingsPresenter> settings;
    // Made by the tests that read it; it observes the model and goes after it.
    std::unique_ptr<AppBridge> bridge;
    int serverChanges = 0;

    // `runPort`: a port given for this run only, as with --port.
    explicit Fixture(std::optional<std::uint16_t> runPort = std::nullopt) {
        const auto data = dir / "Ondaro";
        {
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore store(manager.dbQueue());
            auto stored = store.load();
            stored.udpDiscoveryEnabled = false;
            stored.httpPort = port;
            store.save(stored);
        }
        AppModelOptions options{data, runPort, 65001};
        model = std::make_unique<AppModel>(main, std::move(options));
        model->guideClock = [this] { return now; };
        model->serverRunning.observe([this](bool) { ++serverChanges; });
        tuner = std::make_unique<TunerStatus>(*model);
        settings = std::make_unique<SettingsPresenter>(*model);
    }
    ~Fixture() {
        if (model->serverRunning.get()) {
            bool stopped = false;
            model->stopServer([&] { stopped = true; });
            QTRY_VERIFY_WITH_TIMEOUT(stopped, 10'000);
        }
        tuner.reset();
        settings.reset();
        model.reset();
        bridge.reset();
    }

    bool start() {
        bool started = false;
        model->startServer([&] { started = true; });
        return QTest::qWaitFor([&] { return started && model->serverRunning.get(); }, 10'000);
    }

    AppSettings stored() {
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        return SettingsStore(manager.dbQueue()).load();
    }
};

bool answers(std::uint16_t port) {
    const auto result = httpRequest(port, "GET", "/discover.json", std::chrono::seconds(5));
    return result && result->status == 200;
}

// Another program listening on a port of 127.0.0.1, as long as it lives.
struct HeldPort {
    QTcpServer listener;
    std::uint16_t port = 0;
    HeldPort() {
        listener.listen(QHostAddress::LocalHost, 0);
        port = listener.serverPort();
    }
};

} // namespace

class TunerStatusTest : public QObject {
    Q_OBJECT

private slots:
    // The port is read when the server starts: a new one stops the server, then starts it there.
    void aNewPortRestartsTheServerOnIt() {
        Fixture f;
        QVERIFY(f.start());
        QVERIFY(answers(f.port));
        const std::uint16_t next = freeTCPPort();
        QCOMPARE(f.tuner->commitPort(QStringLiteral(" +%1 ").arg(next)), QString());
        // The addresses follow the stored port.
        QTRY_COMPARE_WITH_TIMEOUT(
            f.tuner->state(QDateTime::currentDateTimeUtc())["baseURL"].toString().endsWith(
                QStringLiteral(":%1").arg(next)),
            true, 5'000);
        QCOMPARE(f.model->settings.get().httpPort, next);
        QTRY_VERIFY_WITH_TIMEOUT(f.serverChanges >= 3 && f.model->serverRunning.get(), 10'000);
        QVERIFY(answers(next));
        QVERIFY(!answers(f.port));
        QCOMPARE(f.stored().httpPort, next);
    }

    // Return on the port already in use must not cut every viewer.
    void theSamePortRestartsNothing() {
        Fixture f;
        QVERIFY(f.start());
        const int changes = f.serverChanges;
        const auto server = f.model->httpServer();
        for (const QString& same : {QString::number(f.port), QStringLiteral("+%1").arg(f.port),
                                    QStringLiteral("00%1").arg(f.port)}) {
            QCOMPARE(f.tuner->commitPort(same), QString());
        }
        QTest::qWait(500);
        QCOMPARE(f.serverChanges, changes);
        QCOMPARE(f.model->httpServer(), server);
        QVERIFY(f.model->serverRunning.get());
    }

    // The bridge's address (the tray panel's, On Air's) follows a port stored from the Tuner screen.
    void theBridgesAddressFollowsANewPort() {
        Fixture f;
        f.bridge = std::make_unique<AppBridge>(*f.model);
        auto& bridge = *f.bridge;
        QVERIFY(bridge.baseURL().endsWith(QStringLiteral(":%1").arg(f.port)));
        const std::uint16_t next = freeTCPPort();
        QCOMPARE(f.tuner->commitPort(QString::number(next)), QString());
        QTRY_VERIFY_WITH_TIMEOUT(bridge.baseURL().endsWith(QStringLiteral(":%1").arg(next)), 5'000);
    }

    void refusedPortsChangeNothingAndSayWhy() {
        Fixture f;
        for (const char* entry : {"", "0", "-0", "65536", "5 004", "abc"}) {
            const QString refusal = f.tuner->commitPort(QString::fromUtf8(entry));
            QVERIFY2(!refusal.isEmpty(), entry);
            QCOMPARE(f.tuner->portRefusal(), refusal);
            QCOMPARE(f.model->settings.get().httpPort, f.port);
        }
        QTest::qWait(200);
        QCOMPARE(f.serverChanges, 0);
        // A good entry clears the refusal.
        QCOMPARE(f.tuner->commitPort(QString::number(f.port)), QString());
        QCOMPARE(f.tuner->portRefusal(), QString());
    }

    void externalAddressCommits() {
        Fixture f;
        f.tuner->commitExternalAddress(QStringLiteral("  t\u00e9l\u00e9.example.org "));
        QCOMPARE(f.model->settings.get().externalDomain,
                 std::optional<std::string>("t\u00e9l\u00e9.example.org"));
        const int revision = f.tuner->revision();
        // The same address in decomposed form is no change.
        f.tuner->commitExternalAddress(QStringLiteral("te\u0301le\u0301.example.org"));
        QCOMPARE(f.tuner->revision(), revision);
        const auto shown = [&f] { return f.tuner->state(QDateTime::currentDateTimeUtc()); };
        QTRY_COMPARE_WITH_TIMEOUT(shown()["connection"].toList().size(), 4, 5'000);
        QCOMPARE(shown()["connection"].toList()[3].toMap()["value"].toString(),
                 QStringLiteral("https://t\u00e9l\u00e9.example.org"));
        QVERIFY(
            shown()["hint"].toString().startsWith(QStringLiteral("LAN CLIENTS USE THE ADDRESSES ABOVE.")));
        f.tuner->commitExternalAddress(QStringLiteral("  "));
        QCOMPARE(f.model->settings.get().externalDomain, std::nullopt);
        QTRY_COMPARE_WITH_TIMEOUT(shown()["connection"].toList().size(), 3, 5'000);
    }

    void gridSettersStoreOneFieldEach() {
        Fixture f;
        f.tuner->setTunerCount(6);
        f.tuner->setGuideDays(7);
        f.tuner->setWatchFolders(false);
        QVERIFY(f.tuner->setLineupBase(QStringLiteral("virtual"), QStringLiteral("0")));
        QVERIFY(f.tuner->setLineupBase(QStringLiteral("external"), QStringLiteral("250000")));
        QVERIFY(!f.tuner->setLineupBase(QStringLiteral("virtual"), QStringLiteral("ten")));
        const AppSettings s = f.stored();
        QCOMPARE(s.tunerCount, 6);
        QCOMPARE(s.xmltvWindowHours, 168);
        QCOMPARE(s.watchFoldersEnabled, false);
        QCOMPARE(s.lineupVirtualBase, 1);
        QCOMPARE(s.lineupExternalBase, 99'999);
        QCOMPARE(s.httpPort, f.port);
        const QVariantMap shown = f.tuner->state(QDateTime::currentDateTimeUtc());
        QCOMPARE(shown["guideWindowText"].toString(), QStringLiteral("7 days"));
        QCOMPARE(
            shown["lineupRule"].toString(),
            QStringLiteral("Tuner channels keep their broadcast numbers, your stations follow from 1, and "
                           "imported sources from 99999."));
        QCOMPARE(shown["cards"].toList().size(), 6);
    }

    // A stopped server shows nothing as up or answering; the strip follows the server's start.
    void aStoppedServerSaysItIsOffTheAir() {
        Fixture f;
        AppSettings changed = f.model->settings.get();
        changed.udpDiscoveryEnabled = true;
        f.model->applySettings(changed);
        const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(13 * 60 + 5);
        QVariantMap shown = f.tuner->state(later);
        QCOMPARE(shown["servingText"].toString(), QStringLiteral("Stopped"));
        QCOMPARE(shown["uptime"].toString(), QStringLiteral("OFF THE AIR"));
        QCOMPARE(shown["discoveryText"].toString(), QStringLiteral("Not answering: server stopped"));
        QCOMPARE(shown["statusRight"].toString(), QStringLiteral("SERVER STOPPED"));

        // Started without the responder, which would take the discovery port.
        changed.udpDiscoveryEnabled = false;
        f.model->applySettings(changed);
        QVERIFY(f.start());
        shown = f.tuner->state(later);
        QCOMPARE(shown["servingText"].toString(), QStringLiteral("Serving"));
        QCOMPARE(shown["uptime"].toString(), QStringLiteral("UP 13m"));
        QCOMPARE(shown["discoveryText"].toString(), QStringLiteral("Off"));
    }

    // A stopped server's tuners offer nothing, and the stop is told in the activity log as the
    // start is.
    void stoppingTheServerIsLoggedAndItsCardsOfferNothing() {
        Fixture f;
        QVERIFY(f.start());
        QVariantMap card = f.tuner->state(QDateTime::currentDateTimeUtc())["cards"].toList()[0].toMap();
        QCOMPARE(card["station"].toString(), QStringLiteral("Available"));
        QCOMPARE(card["client"].toString(), QStringLiteral("Ready for the next client"));
        QCOMPARE(QString::fromStdString(ActivityLog::shared().entries().front().message),
                 QStringLiteral("Tuner serving on port %1").arg(f.port));

        f.tuner->toggleServer();
        QTRY_VERIFY_WITH_TIMEOUT(!f.model->serverRunning.get(), 10'000);
        const auto& newest = ActivityLog::shared().entries().front();
        QVERIFY(newest.kind == ActivityLog::Kind::server);
        QCOMPARE(QString::fromStdString(newest.message), QStringLiteral("Tuner stopped"));
        card = f.tuner->state(QDateTime::currentDateTimeUtc())["cards"].toList()[0].toMap();
        QCOMPARE(card["busy"].toBool(), false);
        QCOMPARE(card["station"].toString(), QStringLiteral("Off the air"));
        QCOMPARE(card["client"].toString(), QStringLiteral("Start the server to take clients"));

        // Stopping what is already stopped tells nothing more.
        const std::string last = ActivityLog::shared().entries().front().id;
        bool stopped = false;
        f.model->stopServer([&] { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10'000);
        QCOMPARE(ActivityLog::shared().entries().front().id, last);
    }

    // Discovery is read when the server starts, so switching it restarts a stopped server too.
    void discoveryRestartsEvenAStoppedServer() {
        Fixture f;
        QVERIFY(!f.model->serverRunning.get());
        f.tuner->setDiscovery(false);
        QTRY_VERIFY_WITH_TIMEOUT(f.model->serverRunning.get(), 10'000);
        QVERIFY(answers(f.port));
    }

    void organizeShowsTheCountsAndDropsAnAnswerForAGoneScreen() {
        Fixture f;
        f.tuner->begin();
        f.tuner->organizeLineup();
        QVERIFY(f.tuner->organizing());
        QTRY_VERIFY_WITH_TIMEOUT(!f.tuner->organizing(), 10'000);
        QCOMPARE(f.tuner->lineupResult(), QStringLiteral("0 tuner · 0 stations · 0 imported"));

        f.tuner->organizeLineup();
        // The screen is left and another one built before the answer.
        f.tuner->end();
        f.tuner->begin();
        QCOMPARE(f.tuner->lineupResult(), QString());
        QVERIFY(!f.tuner->organizing());
        QTest::qWait(1'000);
        QCOMPARE(f.tuner->lineupResult(), QString());
        f.tuner->end();
    }

    void copyPutsTheTextOnTheClipboardAndMarksItOnTheModelsClock() {
        Fixture f;
        f.tuner->begin();
        f.tuner->copy(QStringLiteral("http://127.0.0.1:5004"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:5004"));
        QCOMPARE(f.tuner->copied(), QStringLiteral("http://127.0.0.1:5004"));
        // Real time passes, the model's clock does not: the mark stays.
        QTest::qWait(1'700);
        QCOMPARE(f.tuner->copied(), QStringLiteral("http://127.0.0.1:5004"));
        f.now += Seconds(1.4);
        QTRY_COMPARE_WITH_TIMEOUT(f.tuner->copied(), QString(), 5'000);
        f.tuner->end();
    }

    void theSamplerRunsWhileAScreenIsShown() {
        Fixture f;
        QVERIFY(!f.tuner->sampling());
        f.tuner->begin();
        QVERIFY(f.tuner->sampling());
        QSignalSpy sampled(f.tuner.get(), &TunerStatus::statsChanged);
        const int revision = f.tuner->revision();
        QTRY_VERIFY_WITH_TIMEOUT(f.tuner->statsLine().contains(QStringLiteral(" MB")), 5'000);
        // A sample redraws the status line alone.
        QTRY_VERIFY_WITH_TIMEOUT(sampled.count() >= 2, 10'000);
        QCOMPARE(f.tuner->revision(), revision);
        f.tuner->end();
        QVERIFY(!f.tuner->sampling());
    }

    // The settings window's Tuner tab edits a draft: nothing reaches the settings, not even through
    // an unrelated change that saves them, until Apply & Restart.
    void theTunerTabKeepsADraftUntilApplied() {
        Fixture f;
        QVERIFY(f.start());
        const std::uint16_t next = freeTCPPort();
        f.settings->editPort(QString::number(next));
        f.settings->stepTunerCount(1);
        f.settings->editBaseURL(QStringLiteral(" http://tuner.lan:%1 ").arg(next));
        QVERIFY(f.settings->unapplied());
        QCOMPARE(f.settings->state()["port"].toString(), QString::number(next));
        f.settings->setWatchFolders(false);
        QCOMPARE(f.model->settings.get().httpPort, f.port);
        QCOMPARE(f.stored().httpPort, f.port);
        QCOMPARE(f.stored().baseURLOverride, std::nullopt);
        QVERIFY(f.settings->unapplied());

        const int changes = f.serverChanges;
        f.settings->applyTunerDraft();
        // A new port is checked before anything is applied.
        QTRY_VERIFY_WITH_TIMEOUT(!f.settings->unapplied(), 5'000);
        QCOMPARE(f.stored().httpPort, next);
        QCOMPARE(f.stored().tunerCount, 5);
        QCOMPARE(f.stored().baseURLOverride,
                 std::optional<std::string>("http://tuner.lan:" + std::to_string(next)));
        QTRY_VERIFY_WITH_TIMEOUT(f.serverChanges >= changes + 2 && f.model->serverRunning.get(), 10'000);
        QVERIFY(answers(next));
    }

    // A port another program holds is refused before anything changes: the server goes on where
    // it was, without a restart, and the stored port stays, from the Tuner screen and from the
    // settings window alike.
    void aPortInUseElsewhereChangesNothingAndSaysWhy_data() {
        QTest::addColumn<bool>("fromSettingsWindow");
        QTest::newRow("Tuner screen") << false;
        QTest::newRow("settings window") << true;
    }
    void aPortInUseElsewhereChangesNothingAndSaysWhy() {
        QFETCH(bool, fromSettingsWindow);
        Fixture f;
        QVERIFY(f.start());
        HeldPort held;
        QVERIFY(held.port != 0);
        const int changes = f.serverChanges;
        const QString why =
            QStringLiteral("Port %1 is already in use; the port stays %2.").arg(held.port).arg(f.port);
        if (fromSettingsWindow) {
            f.settings->editPort(QString::number(held.port));
            f.settings->stepTunerCount(1);
            f.settings->applyTunerDraft();
            QTRY_COMPARE_WITH_TIMEOUT(f.settings->state()["portRefusal"].toString(), why, 5'000);
            QVERIFY2(f.settings->unapplied(), "the draft stays, to be corrected");
            QCOMPARE(f.settings->state()["port"].toString(), QString::number(held.port));
            QCOMPARE(f.model->settings.get().tunerCount, 4);
        } else {
            QSignalSpy refused(f.tuner.get(), &TunerStatus::portRefused);
            QCOMPARE(f.tuner->commitPort(QString::number(held.port)), QString());
            QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 5'000);
            QCOMPARE(f.tuner->portRefusal(), why);
        }
        QCOMPARE(f.model->settings.get().httpPort, f.port);
        QCOMPARE(f.stored().httpPort, f.port);
        QCOMPARE(f.serverChanges, changes);
        QVERIFY(f.model->serverRunning.get());
        QVERIFY(answers(f.port));
        QCOMPARE(f.model->startupError.get(), std::nullopt);
        // The refusal reaches the activity log, and through it the process log.
        const auto& newest = ActivityLog::shared().entries().front();
        QVERIFY(newest.kind == ActivityLog::Kind::error);
        QCOMPARE(QString::fromStdString(newest.message),
                 QStringLiteral("Port %1 is already in use; the tuner stays on port %2")
                     .arg(held.port)
                     .arg(f.port));
    }

    // With a port given for this run only, the stored port stays until the user picks one, the
    // run's own included.
    void aPortPickedOverTheRunsPortIsStored_data() {
        QTest::addColumn<bool>("same");
        QTest::newRow("the run's port again") << true;
        QTest::newRow("another port") << false;
    }
    void aPortPickedOverTheRunsPortIsStored() {
        QFETCH(bool, same);
        const std::uint16_t runPort = freeTCPPort();
        Fixture f(runPort);
        QVERIFY(f.start());
        QVERIFY(answers(runPort));
        f.tuner->setTunerCount(6);
        QCOMPARE(f.stored().httpPort, f.port);
        const std::uint16_t picked = same ? runPort : freeTCPPort();
        QCOMPARE(f.tuner->commitPort(QString::number(picked)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(f.stored().httpPort, picked, 5'000);
        QTRY_VERIFY_WITH_TIMEOUT(f.model->serverRunning.get() && answers(picked), 10'000);
        QCOMPARE(f.stored().tunerCount, 6);
    }

    void refusedDraftEntriesSayWhyAndDiscardDropsTheDraft() {
        Fixture f;
        f.settings->editPort(QStringLiteral("0"));
        QVERIFY(!f.settings->state()["portRefusal"].toString().isEmpty());
        QVERIFY(!f.settings->unapplied());
        f.settings->editBaseURL(QStringLiteral("tuner.lan:5004"));
        QVERIFY(!f.settings->state()["baseURLRefusal"].toString().isEmpty());
        QVERIFY(!f.settings->unapplied());
        f.settings->setDiscovery(true);
        QVERIFY(f.settings->unapplied());
        f.settings->discardTunerDraft();
        QVERIFY(!f.settings->unapplied());
        QCOMPARE(f.settings->state()["discovery"].toBool(), false);
        QCOMPARE(f.settings->state()["portRefusal"].toString(), QString());
    }

    void guideCheckStates() {
        Fixture f;
        QVERIFY(!f.settings->state()["hasReport"].toBool());
        f.settings->checkGuide();
        QVERIFY(f.settings->state()["checking"].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!f.settings->state()["checking"].toBool(), 10'000);
        QVariantMap shown = f.settings->state();
        QVERIFY(shown["hasReport"].toBool());
        QCOMPARE(shown["channels"].toString(), QStringLiteral("0"));
        // The report describes the guide before a change of how it is published.
        f.settings->setStrictXMLTV(true);
        QVERIFY(!f.settings->state()["hasReport"].toBool());
        QCOMPARE(f.stored().strictXMLTV, true);
    }
};

QTEST_MAIN(TunerStatusTest)

#include "TunerStatusTest.moc"
