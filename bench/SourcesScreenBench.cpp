// The Sources screen with 50 media folders and 5 outside sources holding 20,000 channels (one of
// them a network tuner), in the main window (offscreen platform, software renderer, 1180×720):
//  - "first frame": from loading the main window on the Sources screen to its first rendered frame;
//  - stateMs: one working-out of the screen's values (`SourcesPresenter::state`), which every
//    change of the model's folders, scans or sources asks for again.

#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/ProcessStats.h"
#include "app/shell/QtMainExecutor.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>

// These macros refer to the plugin classes of the statically linked QML modules. Without them the
// linker may drop the modules, and MainWindow.qml could not find its types.
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

using namespace ondaro;

namespace {

constexpr int folderCount = 50;
constexpr int sourceCount = 5;
constexpr int channelsPerSource = 4'000;

// The first call builds the application and later calls return the same one. `argc` and `argv` are
// static because QGuiApplication refers to them for its whole life, and the two variables are set
// before the constructor because it picks the platform plugin there.
QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "SourcesScreenBench";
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
    // Looks at the condition every 10 ms while events are delivered. Nothing is returned, so after
    // a timeout the caller has to check its own condition again; a condition that already holds
    // returns without entering the loop.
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

struct Library {
    // First: every Qt object below needs the application.
    QGuiApplication& app = application();
    std::filesystem::path dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppBridge> bridge;
    QQmlEngine engine;

    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-sources-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const auto data = dir / "Ondaro";
        std::filesystem::create_directories(data);
        {
            // The manager lives only in this block, so it is gone before the model below is
            // constructed on the same data folder.
            DatabaseManager manager(data / "db.sqlite");
            LibraryStore store(manager.dbQueue());
            for (int i = 0; i < folderCount; ++i) {
                // Only rows are stored: the media folders themselves are not created on disk.
                const std::string path = (dir / "media" / ("Folder " + std::to_string(i))).string();
                store.addFolder(Bytes(path.begin(), path.end()), path);
            }
            manager.dbQueue()->write([](Connection& db) {
                for (int s = 0; s < sourceCount; ++s) {
                    RemoteSourceRecord source;
                    source.name = "Source " + std::to_string(s);
                    source.m3uURL = "http://127.0.0.1:9/list" + std::to_string(s) + ".m3u";
                    source.lastStatus = s == 3 ? "Failed: HTTP 404" : "OK";
                    if (s == 0) {
                        source.kind = "hdhr";
                        source.deviceID = "1040ABCD";
                        source.tunerCount = 4;
                        source.tunersInUse = 1;
                    }
                    insertRecord(db, source);
                    for (int c = 0; c < channelsPerSource; ++c) {
                        RemoteChannelRecord channel;
                        // insertRecord has filled in the id by now, and the channels need it to
                        // point at their source.
                        channel.sourceId = *source.id;
                        // The ranges of the sources overlap: source 0 covers 1000 to 4999 and
                        // source 1 starts at 2000, so a guide number alone does not identify a
                        // channel.
                        channel.guideNumber = std::to_string(1000 * (s + 1) + c);
                        channel.name = "Channel " + std::to_string(c);
                        channel.streamURL = "http://127.0.0.1:9/" + std::to_string(c) + ".ts";
                        channel.sortOrder = c;
                        // Every third channel is off, beginning with channel 0: 1,334 of a
                        // source's 4,000.
                        channel.isEnabled = c % 3 != 0;
                        insertRecord(db, channel);
                    }
                }
            });
        }
        model = std::make_unique<AppModel>(main, AppModelOptions{data, std::nullopt, 0});
        int loaded = 0;
        // Both reloads report back by raising `loaded`, so the count reaches 2 whichever ends
        // first. The model is not started here; only these two lists are asked for.
        model->reloadFolders([&] { ++loaded; });
        model->reloadRemoteSources([&] { ++loaded; });
        waitFor([&] { return loaded == 2; }, 60'000);
        bridge = std::make_unique<AppBridge>(*model);
        engine.addImportPath(QStringLiteral("qrc:/"));
    }
    ~Library() {
        bridge.reset();
        model.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Library& library() {
    static Library* shared = new Library;
    return *shared;
}

void BM_SourcesFirstFrame(benchmark::State& state) {
    auto& lib = library();
    // waitFor does not report that its limit passed, so a library that failed to load shows up
    // here as a wrong count.
    if (lib.model->folders.get().size() != folderCount ||
        lib.model->remoteSources.get().size() != sourceCount) {
        state.SkipWithError("the library did not load");
        return;
    }
    for (auto _ : state) {
        auto view = std::make_unique<QQuickView>(&lib.engine, nullptr);
        auto* stats = new ProcessStats(lib.main, view.get());
        bool drawn = false;
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] { drawn = true; });
        QElapsedTimer clock;
        // Timing starts once the view and its stats object exist, so the figure covers loading the
        // QML, building the screen and drawing it.
        clock.start();
        // These have to be in place before setSource, which creates the root object with them.
        view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(lib.bridge.get())},
                                    {QStringLiteral("stats"), QVariant::fromValue(stats)},
                                    {QStringLiteral("selection"), QStringLiteral("sources")}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(1180, 720);
        view->setSource(QUrl(QStringLiteral("qrc:/Ondaro/Screens/MainWindow.qml")));
        view->show();
        waitFor([&] { return drawn; }, 30'000);
        if (!drawn) {
            state.SkipWithError("the window never drew");
            return;
        }
        // UseManualTime takes the iteration's time from here, in seconds. waitFor looks every 10
        // ms, so the figure has about that grain.
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
    QElapsedTimer clock;
    clock.start();
    constexpr int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        benchmark::DoNotOptimize(lib.bridge->sources()->state(QDateTime::currentDateTimeUtc()));
    }
    // Nanoseconds to milliseconds, then the mean of the rounds: 50,000,000 ns in all gives 2.5.
    state.counters["stateMs"] = static_cast<double>(clock.nsecsElapsed()) / 1e6 / rounds;
}
BENCHMARK(BM_SourcesFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
