// The On Air screen with 100 stations, each with a 640×360 logo, in the main window (offscreen
// platform, software renderer, 1180×720):
//  - "first frame": from loading the main window to its first rendered frame (aim: under 300 ms);
//  - counters after the artwork has settled: the bytes of decoded artwork the wells keep
//    (artworkBytes) and how many pictures (artworkCount), for the cards in view and after
//    scrolling through all of them (scrolledBytes, scrolledCount);
//  - "idle": the process's CPU share while the shown screen sits for 5 s with nothing changing but
//    its pulsing dot and header clock (cpuPercent).

#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/ProcessStats.h"
#include "app/shell/QtMainExecutor.h"
#include "app/viewkit/ArtworkCache.h"
#include "bench/OffscreenApplication.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"

#include <QtQml/qqmlextensionplugin.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

using namespace ondaro;

namespace {

constexpr int stationCount = 100;

// Runs the event loop (sleeping between events) until `done` holds or the limit passes.
void waitFor(const std::function<bool()>& done, int limitMs) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(10);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!done()) {
        loop.exec();
    }
}

void runFor(int ms) {
    waitFor([] { return false; }, ms);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A data folder with 100 enabled stations, each with a logo of its own.
struct Library {
    // First: every Qt object below needs the application.
    QGuiApplication& app = bench::offscreenApplication();
    std::filesystem::path dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppBridge> bridge;
    QQmlEngine engine;

    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-onair-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const auto data = dir / "Ondaro";
        std::filesystem::create_directories(data / "Logos");
        {
            DatabaseManager manager(data / "db.sqlite");
            LibraryStore store(manager.dbQueue());
            for (int i = 0; i < stationCount; ++i) {
                auto station = store.createStation(std::to_string(100 + i), "Station " + std::to_string(i));
                const std::string logo = "station-" + std::to_string(*station.id) + ".png";
                QImage picture(640, 360, QImage::Format_RGB32);
                picture.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
                QPainter(&picture).drawText(picture.rect(), Qt::AlignCenter, QString::number(i));
                picture.save(QString::fromStdString((data / "Logos" / logo).string()));
                station.logoPath = logo;
                store.updateStation(station, false);
            }
        }
        model = std::make_unique<AppModel>(main, AppModelOptions{data, std::nullopt, 0});
        bool loaded = false;
        model->reloadStations([&] { loaded = true; });
        waitFor([&] { return loaded; }, 30'000);
        bridge = std::make_unique<AppBridge>(*model);
        engine.addImportPath(QStringLiteral("qrc:/"));
    }
    ~Library() {
        bridge.reset();
        model.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // The main window on the On Air screen, shown; nothing when it never drew.
    std::unique_ptr<QQuickView> show(double* firstFrameSeconds) {
        auto view = std::make_unique<QQuickView>(&engine, nullptr);
        auto* stats = new ProcessStats(main, view.get());
        bool drawn = false;
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] { drawn = true; });
        QElapsedTimer clock;
        clock.start();
        view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(bridge.get())},
                                    {QStringLiteral("stats"), QVariant::fromValue(stats)}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(1180, 720);
        view->setSource(QUrl(QStringLiteral("qrc:/Ondaro/Screens/MainWindow.qml")));
        view->show();
        waitFor([&] { return drawn; }, 30'000);
        *firstFrameSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        QObject::disconnect(view.get(), &QQuickWindow::frameSwapped, nullptr, nullptr);
        return drawn ? std::move(view) : nullptr;
    }
};

Library& library() {
    static Library* shared = new Library;
    return *shared;
}

void BM_OnAirFirstFrame(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        ArtworkCache::wells().clear();
        double seconds = 0;
        auto view = lib.show(&seconds);
        if (!view) {
            state.SkipWithError("the window never drew");
            return;
        }
        state.SetIterationTime(seconds);
        // The wells in view decode their pictures off the GUI thread; let them land.
        qsizetype before = -1;
        for (int i = 0; i < 50; ++i) {
            runFor(200);
            const qsizetype now = ArtworkCache::wells().count();
            if (now > 0 && now == before) {
                break;
            }
            before = now;
        }
        state.counters["artworkCount"] = static_cast<double>(ArtworkCache::wells().count());
        state.counters["artworkBytes"] = static_cast<double>(ArtworkCache::wells().totalBytes());
        // Scrolled through every card, most of a page at a time: every station's picture decoded.
        if (auto* body = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("body"))) {
            const double height = body->property("contentHeight").toDouble();
            for (double y = 0; y <= height; y += body->height() * 0.8) {
                body->setProperty("contentY", y);
                runFor(500);
            }
            body->setProperty("contentY", height);
            runFor(1'000);
        }
        state.counters["scrolledCount"] = static_cast<double>(ArtworkCache::wells().count());
        state.counters["scrolledBytes"] = static_cast<double>(ArtworkCache::wells().totalBytes());
    }
}
BENCHMARK(BM_OnAirFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OnAirIdle(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        double seconds = 0;
        auto view = lib.show(&seconds);
        if (!view) {
            state.SkipWithError("the window never drew");
            return;
        }
        runFor(2'000);
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        runFor(5'000);
        const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(wall);
        state.counters["cpuPercent"] = (cpuSeconds() - cpuBefore) / wall * 100.0;
    }
}
BENCHMARK(BM_OnAirIdle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
