// The Tuner screen and the settings window, drawn for real (offscreen platform, software renderer):
//  - "tuner first frame": the main window at 1180×720 turning to the Tuner screen with eight
//    busy tuners, until its first rendered frame (aim: under 300 ms);
//  - "settings first frame": the settings window from loading to its first frame (aim: 300 ms);
//  - "guide check": the settings window checking a published guide of 45 stations over 14 days
//    (about 45,000 programmes); the counter longestStallMs is the longest the GUI thread's event
//    loop went without turning while the check ran and its report was drawn;
//  - "sample" and "tick": the GUI thread's cost of one 2-s process sample and of one 15-s
//    timeline tick of the shown Tuner screen (the values worked out again and the bindings that
//    read them), and of drawing one frame of the screen (frameMs).

#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/ProcessStats.h"
#include "app/shell/QtMainExecutor.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

using namespace ondaro;

// The one way around the model's operations: the tuners in use, which only clients set.
struct ondaro::AppModel::TestAccess {
    static void setSlots(AppModel& model, std::vector<TunerSlotManager::Slot> inUse) {
        model.activeSlots.set(std::move(inUse));
    }
};

namespace {

constexpr int stationCount = 45;
constexpr int busyTuners = 8;

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "TunerScreenBench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` holds or the limit passes.
void waitFor(const std::function<bool()>& done, int limitMs) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(1);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!done()) {
        loop.exec();
    }
}

// 45 stations, each playing one 20-minute item around the clock, eight tuners busy.
struct Library {
    QGuiApplication& app = application();
    std::filesystem::path dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppBridge> bridge;
    QQmlEngine engine;

    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-tuner-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const auto data = dir / "Ondaro";
        {
            DatabaseManager manager(data / "db.sqlite");
            SettingsStore settings(manager.dbQueue());
            auto stored = settings.load();
            stored.tunerCount = busyTuners;
            stored.udpDiscoveryEnabled = false;
            settings.save(stored);
            LibraryStore store(manager.dbQueue());
            const auto folder = store.addFolder(Bytes{}, (dir / "media").string());
            for (int i = 0; i < stationCount; ++i) {
                const auto station =
                    store.createStation(std::to_string(100 + i), "Station " + std::to_string(i));
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = "item-" + std::to_string(i) + ".mkv";
                item.title = "Programme " + std::to_string(i);
                item.duration = 1200;
                item.probeStatus = "ok";
                manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
                store.setStationItems(*station.id, {*item.id}, true);
            }
        }
        model = std::make_unique<AppModel>(main, AppModelOptions{data, std::nullopt, 0});
        bool loaded = false;
        model->reloadStations([&] { loaded = true; });
        waitFor([&] { return loaded; }, 30'000);
        bool built = false;
        model->refreshGuide(true, [&] { built = true; });
        waitFor([&] { return built; }, 60'000);
        std::vector<TunerSlotManager::Slot> inUse;
        for (int i = 0; i < busyTuners; ++i) {
            TunerSlotManager::Slot slot;
            slot.id.bytes[0] = static_cast<std::uint8_t>(i + 1);
            slot.guideNumber = std::to_string(100 + i);
            slot.stationName = "Station " + std::to_string(i);
            slot.clientAddress = "192.168.1." + std::to_string(30 + i);
            slot.detail = i % 2 == 0 ? "Transcode (x264)" : "Direct Play";
            slot.mbps = 4.0 + i;
            inUse.push_back(slot);
        }
        AppModel::TestAccess::setSlots(*model, std::move(inUse));
        bridge = std::make_unique<AppBridge>(*model);
        engine.addImportPath(QStringLiteral("qrc:/"));
    }
    ~Library() {
        bridge.reset();
        model.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Loads `source` into a shown view of the given size and waits for its first frame.
    std::unique_ptr<QQuickView> show(const char* source, QVariantMap properties, QSize size,
                                     double* seconds) {
        auto view = std::make_unique<QQuickView>(&engine, nullptr);
        bool drawn = false;
        auto connection =
            QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] { drawn = true; });
        QElapsedTimer clock;
        clock.start();
        properties.insert(QStringLiteral("app"), QVariant::fromValue(bridge.get()));
        view->setInitialProperties(properties);
        view->setResizeMode(size.isEmpty() ? QQuickView::SizeViewToRootObject
                                           : QQuickView::SizeRootObjectToView);
        if (!size.isEmpty()) {
            view->resize(size);
        }
        view->setSource(QUrl(QString::fromLatin1(source)));
        view->show();
        waitFor([&] { return drawn; }, 30'000);
        *seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        QObject::disconnect(connection);
        return drawn ? std::move(view) : nullptr;
    }

    // Runs `change` and waits for the frame it causes; the seconds from the change to that frame.
    static double untilFrame(QQuickView& view, const std::function<void()>& change) {
        bool drawn = false;
        auto connection = QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] { drawn = true; });
        QElapsedTimer clock;
        clock.start();
        change();
        waitFor([&] { return drawn; }, 30'000);
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        QObject::disconnect(connection);
        return seconds;
    }

    // The main window, shown on the Tuner screen.
    std::unique_ptr<QQuickView> tunerScreen(double* seconds) {
        double shown = 0;
        auto* stats = new ProcessStats(main);
        auto view = show("qrc:/Ondaro/Screens/MainWindow.qml",
                         {{QStringLiteral("stats"), QVariant::fromValue(stats)}}, QSize(1180, 720), &shown);
        if (!view) {
            return nullptr;
        }
        stats->setParent(view.get());
        *seconds =
            untilFrame(*view, [&] { view->rootObject()->setProperty("selection", QStringLiteral("tuner")); });
        return view;
    }
};

Library& library() {
    static Library* shared = new Library;
    return *shared;
}

void BM_TunerFirstFrame(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        double seconds = 0;
        auto view = lib.tunerScreen(&seconds);
        if (!view) {
            state.SkipWithError("the window never drew");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_TunerFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SettingsFirstFrame(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        double seconds = 0;
        auto view = lib.show("qrc:/Ondaro/Screens/SettingsView.qml", {}, QSize(), &seconds);
        if (!view) {
            state.SkipWithError("the window never drew");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_SettingsFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GuideCheck(benchmark::State& state) {
    auto& lib = library();
    double ignored = 0;
    auto view = lib.show("qrc:/Ondaro/Screens/SettingsView.qml", {}, QSize(), &ignored);
    if (!view) {
        state.SkipWithError("the window never drew");
        return;
    }
    view->rootObject()->setProperty("current", 2);
    auto* settings = lib.bridge->settings();
    for (auto _ : state) {
        // A timer every millisecond: the longest gap between its turns is the longest stall.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        beat.start(1);
        settings->checkGuide();
        waitFor([&] { return !settings->state()[QStringLiteral("checking")].toBool(); }, 120'000);
        // The report's rows drawn.
        Library::untilFrame(*view, [] {});
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        state.counters["longestStallMs"] = static_cast<double>(longest) / 1e6;
        state.counters["programmes"] = settings->state()[QStringLiteral("programmes")].toDouble();
    }
}
BENCHMARK(BM_GuideCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TunerSampleAndTick(benchmark::State& state) {
    auto& lib = library();
    double ignored = 0;
    auto view = lib.tunerScreen(&ignored);
    if (!view) {
        state.SkipWithError("the window never drew");
        return;
    }
    auto* screen = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("screen_tuner"));
    auto* tuner = lib.bridge->tuner();
    ProcessStatsSampler sampler(lib.main);
    // The GUI thread's work for a change, up to the queued events it leaves; then a frame drawn.
    const auto cost = [](const std::function<void()>& change) {
        QElapsedTimer clock;
        clock.start();
        change();
        QCoreApplication::processEvents();
        return static_cast<double>(clock.nsecsElapsed()) / 1e9;
    };
    double sampleSeconds = 0;
    double tickSeconds = 0;
    double frameSeconds = 0;
    int rounds = 0;
    for (auto _ : state) {
        // A sample reads the process's figures and redraws the status bar's line, as the screen's own
        // sampler does.
        sampleSeconds += cost([&] {
            sampler.sample();
            emit tuner->statsChanged();
        });
        // A tick works out the screen's values again at the new timeline date.
        tickSeconds += cost([&] {
            screen->setProperty("timelineDate", QDateTime::currentDateTimeUtc().addSecs(15 * (rounds + 1)));
        });
        frameSeconds += Library::untilFrame(*view, [&] { view->update(); });
        ++rounds;
        state.SetIterationTime(tickSeconds / rounds);
    }
    state.counters["sampleMs"] = sampleSeconds / rounds * 1e3;
    state.counters["tickMs"] = tickSeconds / rounds * 1e3;
    state.counters["frameMs"] = frameSeconds / rounds * 1e3;
}
BENCHMARK(BM_TunerSampleAndTick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
