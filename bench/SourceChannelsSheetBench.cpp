// The channels sheet of one outside source with 20,000 channels, on a real model and database
// (offscreen platform, software renderer, the sheet over an 800×700 window):
//  - "open": from making the sheet to the first frame that shows its rows, the channels read
//    from the store off the GUI thread on the way (firstFrame_ms);
//  - "filter": each keystroke of a search typed into the field, from the text changing to the
//    next frame (p50_ms, p95_ms, max_ms; aim: under 50 ms);
//  - "toggle": one channel switched off through the sheet and written to the store, from the
//    click to the next frame; the list model is not reset (resets) and one row changes
//    (rowsChanged).

#include "app/model/AppModel.h"
#include "app/screens/RemoteChannelList.h"
#include "app/shell/AppBridge.h"
#include "app/shell/QtMainExecutor.h"
#include "bench/OffscreenApplication.h"
#include "core/database/DatabaseManager.h"
#include "core/database/Record.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

using namespace ondaro;

namespace {

constexpr int channelCount = 20'000;

// Runs the event loop until `done` holds or the limit passes.
void waitFor(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

// A data folder with one playlist source of 20,000 channels in a few groups.
struct Library {
    QGuiApplication& app = bench::offscreenApplication();
    std::filesystem::path dir;
    QtMainExecutor main;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppBridge> bridge;
    QQmlEngine engine;

    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-channels-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const auto data = dir / "Ondaro";
        {
            DatabaseManager manager(data / "db.sqlite");
            manager.dbQueue()->write([](Connection& db) {
                RemoteSourceRecord source;
                source.name = "Provider";
                source.m3uURL = "http://127.0.0.1:9/list.m3u";
                insertRecord(db, source);
                const char* groups[] = {"News", "Sports", "Movies", "Kids", "Music"};
                for (int i = 0; i < channelCount; ++i) {
                    RemoteChannelRecord channel;
                    channel.sourceId = *source.id;
                    channel.guideNumber = std::to_string(1000 + i);
                    channel.name = "Channel " + std::to_string(i) + (i % 7 == 0 ? " HD" : "");
                    channel.groupTitle = groups[i % 5];
                    channel.streamURL = "http://127.0.0.1:9/" + std::to_string(i);
                    channel.sortOrder = i;
                    insertRecord(db, channel);
                }
            });
        }
        model = std::make_unique<AppModel>(main, AppModelOptions{data, std::nullopt, 0});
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

// A window whose root holds the bridge as `app`, which the sheet finds by itself.
struct SheetWindow {
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    QObject* sheet = nullptr;
    RemoteChannelList* list = nullptr;
    int frames = 0;

    explicit SheetWindow(Library& lib) {
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] { ++frames; });
        window.resize(800, 700);
        window.show();
        QQmlComponent component(&lib.engine);
        component.setData("import QtQuick\nItem { property var app }", QUrl());
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        root->setProperty("app", QVariant::fromValue(lib.bridge.get()));
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(800, 700));
    }

    // Makes the sheet and waits for the first frame that shows rows; the seconds it took.
    double open() {
        QQmlComponent component(&library().engine,
                                QUrl(QStringLiteral("qrc:/Ondaro/Screens/RemoteChannelsSheet.qml")));
        QElapsedTimer clock;
        clock.start();
        sheet = component.beginCreate(qmlContext(root.get()));
        sheet->setParent(root.get());
        sheet->setProperty("parent", QVariant::fromValue(root.get()));
        sheet->setProperty("source",
                           QVariantMap{{QStringLiteral("id"), 1}, {QStringLiteral("name"), "Provider"}});
        component.completeCreate();
        list = sheet->property("channels").value<RemoteChannelList*>();
        waitFor([&] { return list && list->count() == channelCount; }, 60'000);
        const int before = frames;
        waitFor([&] { return frames > before; }, 10'000);
        return static_cast<double>(clock.nsecsElapsed()) / 1e9;
    }

    QQuickItem* item(const char* name) const {
        return sheet->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    // Sets the property and waits for the frame after it; the milliseconds it took.
    double frameAfter(const std::function<void()>& change) {
        const int before = frames;
        QElapsedTimer clock;
        clock.start();
        change();
        window.requestUpdate();
        waitFor([&] { return frames > before; }, 10'000);
        return static_cast<double>(clock.nsecsElapsed()) / 1e6;
    }
};

void percentiles(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

void BM_ChannelsSheetOpen(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        SheetWindow w(lib);
        const double seconds = w.open();
        if (!w.list || w.list->count() != channelCount) {
            state.SkipWithError("the channels never came");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["firstFrame_ms"] = seconds * 1000;
        QMetaObject::invokeMethod(w.sheet, "close");
        waitFor([] { return false; }, 100);
    }
}
BENCHMARK(BM_ChannelsSheetOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChannelsSheetFilterKeystroke(benchmark::State& state) {
    auto& lib = library();
    SheetWindow w(lib);
    w.open();
    QQuickItem* field = w.item("searchField");
    if (!field) {
        state.SkipWithError("no search field");
        return;
    }
    // Typed and taken back a character at a time: wide matches first, then narrow ones, then none.
    const QString typed = QStringLiteral("channel 1999 hd");
    std::vector<double> ms;
    for (auto _ : state) {
        for (qsizetype n = 1; n <= typed.size(); ++n) {
            ms.push_back(w.frameAfter([&] { field->setProperty("text", typed.left(n)); }));
        }
        for (qsizetype n = typed.size() - 1; n >= 0; --n) {
            ms.push_back(w.frameAfter([&] { field->setProperty("text", typed.left(n)); }));
        }
        state.SetIterationTime(std::accumulate(ms.end() - typed.size() * 2, ms.end(), 0.0) / 1000);
    }
    percentiles(state, ms);
}
BENCHMARK(BM_ChannelsSheetFilterKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChannelsSheetToggle(benchmark::State& state) {
    auto& lib = library();
    SheetWindow w(lib);
    w.open();
    int resets = 0;
    int rowsChanged = 0;
    QObject::connect(w.list, &QAbstractItemModel::modelReset, w.list, [&] { ++resets; });
    QObject::connect(
        w.list, &QAbstractItemModel::dataChanged, w.list,
        [&](const QModelIndex& from, const QModelIndex& to) { rowsChanged += to.row() - from.row() + 1; });
    std::vector<double> ms;
    bool enabled = false;
    for (auto _ : state) {
        const qint64 id = w.list->data(w.list->index(3), RemoteChannelList::ChannelIDRole).toLongLong();
        const double took = w.frameAfter([&] {
            QMetaObject::invokeMethod(w.sheet, "setEnabled", Q_ARG(QVariant, id), Q_ARG(QVariant, enabled));
        });
        ms.push_back(took);
        state.SetIterationTime(took / 1000);
        enabled = !enabled;
    }
    // Let the writes land; a stored switch reads nothing again.
    waitFor([] { return false; }, 500);
    state.counters["resets"] = resets;
    state.counters["rowsChanged"] = static_cast<double>(rowsChanged) / static_cast<double>(ms.size());
    percentiles(state, ms);
}
BENCHMARK(BM_ChannelsSheetToggle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
