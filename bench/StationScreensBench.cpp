// The station screens on the software renderer: the workbench over a 10,000-entry playlist (its
// first frame, frames while the list scrolls, a keystroke in the search field with the frame that
// shows it) and the media picker's search pass over a 20,000-item library (it runs off the GUI
// thread; the aim is under 100 ms a pass), plus the process's resident memory after the picker's
// "Everything" list has been scrolled through with a picture on every row.
#include "app/screens/MediaPickerData.h"
#include "app/screens/PlaylistData.h"
#include "app/screens/StationText.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Both modules are linked statically; naming their plugins here keeps them in the binary so that
// the engine finds them under qrc:/.
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

namespace {

using namespace ondaro;

// Makes the same items for the same count, so figures from different runs compare. Every third
// item is a film and the others are episodes: i = 4 becomes id 5, episode 5 of its season, at
// `Show 4/Season 5/Episode 4.mkv`.
std::vector<MediaItemRecord> library(std::size_t count) {
    std::vector<MediaItemRecord> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        MediaItemRecord item;
        item.id = static_cast<std::int64_t>(i + 1);
        item.probeStatus = i % 50 == 0 ? "failed" : "ok";
        item.duration = 1500 + static_cast<double>(i % 900);
        item.videoCodec = "h264";
        item.height = 1080;
        if (i % 3 == 0) {
            item.title = "Film number " + std::to_string(i);
            item.year = 1950 + static_cast<std::int64_t>(i % 70);
            item.relativePath = "Films/Film number " + std::to_string(i) + ".mkv";
        } else {
            const auto show = "Show " + std::to_string(i % 400);
            item.showTitle = show;
            item.seasonNumber = static_cast<std::int64_t>(1 + i % 9);
            item.episodeNumber = static_cast<std::int64_t>(1 + i % 24);
            item.title = "Episode " + std::to_string(i);
            item.relativePath =
                show + "/Season " + std::to_string(*item.seasonNumber) + "/" + item.title + ".mkv";
        }
        // Stage writes art0.jpg to art499.jpg, so the 500 here must match its loop. In the library
        // of 20,000 each picture serves 40 items.
        item.artworkPath = "art" + std::to_string(i % 500) + ".jpg";
        items.push_back(std::move(item));
    }
    return items;
}

// What the station screens read of the app: a presenter that answers at once from memory.
class BenchStations : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision CONSTANT)
    Q_PROPERTY(QUrl artworkFolder READ artworkFolder CONSTANT)

public:
    // Stage fills these three before a screen is made. The CONSTANT properties send no change
    // signal, so a later change to `folder` would not reach QML bindings.
    std::vector<StationPlaylistEntry> entries;
    std::vector<MediaItemRecord> items;
    QUrl folder;

    int revision() const { return 0; }
    QUrl artworkFolder() const { return folder; }
    Q_INVOKABLE int tunedCount(const QString&) const { return 1; }
    Q_INVOKABLE QVariant airingItemID(const QString&) const { return 42.0; }
    Q_INVOKABLE void cycleLength(QObject*, qint64, const QJSValue& done) {
        QJSValue(done).call({QJSValue(QStringLiteral("11h 40m"))});
    }
    Q_INVOKABLE void loadPlaylist(ondaro::PlaylistData* playlist) {
        // The load begins and ends in one call, so the playlist has been given its entries when
        // this returns.
        playlist->finishLoad(playlist->beginLoad(), entries);
    }
    // Only hands the items over. The picker's search pass comes later, which is why the memory
    // benchmark waits for `passCount`.
    Q_INVOKABLE void loadLibrary(ondaro::MediaPickerData* picker) { picker->setItems(items); }
    // The edits change nothing and never call the callback, so no benchmark may depend on an edit
    // taking effect.
    Q_INVOKABLE void appendItems(ondaro::PlaylistData*, const QVariantList&, const QJSValue& = {}) {}
    Q_INVOKABLE void removeEntries(ondaro::PlaylistData*, const QVariantList&, const QJSValue& = {}) {}
    Q_INVOKABLE void moveEntries(ondaro::PlaylistData*, const QVariantList&, bool, const QJSValue& = {}) {}
};

class BenchGuide : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision CONSTANT)

public:
    int revision() const { return 0; }
};

class BenchApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* stationList READ stationList CONSTANT)
    Q_PROPERTY(QObject* guide READ guide CONSTANT)

public:
    BenchStations stations;
    BenchGuide guideData;
    QObject* stationList() { return &stations; }
    QObject* guide() { return &guideData; }
};

// Holds what the screen benchmarks share: window, engine, data and pictures. All of it is prepared
// once in the constructor, and they fetch the stage before their loops, so none of that work is
// timed.
struct Stage {
    Stage() {
        window.resize(1180, 720);
        window.show();
        engine.addImportPath(QStringLiteral("qrc:/"));
        const auto items = library(10'000);
        for (std::size_t i = 0; i < items.size(); ++i) {
            app.stations.entries.push_back({static_cast<std::int64_t>(i + 1), items[i]});
        }
        // Pictures for the picker's rows: 500 different files, each a 320 × 180 JPEG.
        QImage picture(320, 180, QImage::Format_RGB32);
        for (int i = 0; i < 500; ++i) {
            // Hues repeat after 360 pictures, so 400 looks like 40, but the file names differ and
            // an image cache keyed by URL keeps them apart.
            picture.fill(QColor::fromHsv(i % 360, 200, 200));
            picture.save(artwork.filePath(QStringLiteral("art%1.jpg").arg(i)), "JPG");
        }
        app.stations.folder = QUrl::fromLocalFile(artwork.path());
        app.stations.items = library(20'000);
    }

    // Creates a screen from its QML file and gives the caller ownership. A load or creation error
    // ends the process with the component's message, and the file's root has to be an Item for the
    // cast below.
    std::unique_ptr<QQuickItem> make(const char* file, QVariantMap properties) {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ondaro/Screens/") + QLatin1String(file)));
        QObject* made = component.createWithInitialProperties(properties);
        if (made == nullptr) {
            qFatal("%s", qPrintable(component.errorString()));
        }
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(made));
        // This only puts the item into the window's scene; it does not make the window its QObject
        // owner, so the unique_ptr stays the one that deletes it.
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(1180 - 214 - 176, 720 - 52 - 28));
        return item;
    }
    std::unique_ptr<QQuickItem> workbench() {
        QVariantMap station{{QStringLiteral("id"), 1.0},
                            {QStringLiteral("guideNumber"), QStringLiteral("101")},
                            {QStringLiteral("name"), QStringLiteral("Classics")},
                            {QStringLiteral("orderingMode"), QStringLiteral("shuffle")},
                            {QStringLiteral("isEnabled"), true}};
        return make("StationWorkbench.qml", {{QStringLiteral("app"), QVariant::fromValue(&app)},
                                             {QStringLiteral("station"), station}});
    }

    // processEvents delivers pending changes first, then grabWindow renders the scene and returns
    // once the image is complete. That makes a frame synchronous, and its time includes copying
    // the picture out.
    void frame() {
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(window.grabWindow());
    }

    // Members are destroyed from the bottom up, so the engine goes before the window and before
    // the objects its bindings read.
    BenchApp app;
    QQuickWindow window;
    QQmlEngine engine;
    QTemporaryDir artwork;
};

Stage& stage() {
    static int argc = 1;
    static char name[] = "StationScreensBench";
    static char* argv[] = {name, nullptr};
    // Both variables take effect only if set before the QGuiApplication is built. The application
    // in turn comes before `made`, whose window needs it, and as static locals they are destroyed
    // in reverse order.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    static QGuiApplication application(argc, argv);
    static Stage made;
    return made;
}

// Sorts the caller's samples in place and picks by index: with 600 samples p50 is element 300 and
// p95 element 570. With 20 samples p95 is element 19, the same as the maximum. Without samples no
// counters are set.
void reportFrames(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        return;
    }
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

double seconds(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// The screen is created and drawn inside the timer. Taking it down comes after the time is
// recorded, so that the next iteration starts without the old one in the scene.
void BM_PlaylistFirstFrame(benchmark::State& state) {
    Stage& s = stage();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto bench = s.workbench();
        s.frame();
        state.SetIterationTime(seconds(timer));
        ms.push_back(seconds(timer) * 1000);
        state.PauseTiming();
        bench.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    reportFrames(state, ms);
}
BENCHMARK(BM_PlaylistFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One frame per iteration: the list moves 40 pt and is drawn.
void BM_PlaylistScroll(benchmark::State& state) {
    Stage& s = stage();
    auto bench = s.workbench();
    // Draws once outside the timer so that the list is laid out before its height is read.
    s.frame();
    QObject* list = bench->findChild<QObject*>(QStringLiteral("playlistRows"));
    const double most = list->property("contentHeight").toDouble() - list->property("height").toDouble();
    double position = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Wraps to the top instead of passing the end: with `most` at 100 the positions are 40,
        // 80, 0, 40.
        position = position + 40 > most ? 0 : position + 40;
        list->setProperty("contentY", position);
        s.frame();
        state.SetIterationTime(seconds(timer));
        ms.push_back(seconds(timer) * 1000);
    }
    reportFrames(state, ms);
}
BENCHMARK(BM_PlaylistScroll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

// A keystroke in the search field: the whole playlist filtered again and the next frame drawn.
void BM_PlaylistFilterKeystroke(benchmark::State& state) {
    Stage& s = stage();
    auto bench = s.workbench();
    s.frame();
    auto* playlist = bench->findChild<PlaylistData*>(QStringLiteral("playlistData"));
    // Typing, one backspace and clearing, so the filter both narrows and widens. The 90 iterations
    // go through the nine strings ten times.
    const QStringList typed = {QStringLiteral("s"),       QStringLiteral("sh"),     QStringLiteral("sho"),
                               QStringLiteral("show"),    QStringLiteral("show "),  QStringLiteral("show 1"),
                               QStringLiteral("show 12"), QStringLiteral("show 1"), QStringLiteral("")};
    std::size_t next = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        playlist->setSearch(typed[static_cast<qsizetype>(next++ % static_cast<std::size_t>(typed.size()))]);
        s.frame();
        state.SetIterationTime(seconds(timer));
        ms.push_back(seconds(timer) * 1000);
    }
    reportFrames(state, ms);
}
BENCHMARK(BM_PlaylistFilterKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

// The picker's pass as its worker runs it: match, group, sort.
void BM_PickerPass(benchmark::State& state, const char* query) {
    const auto items = library(20'000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stations::searchPass(items, query));
    }
}
BENCHMARK_CAPTURE(BM_PickerPass, everything, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PickerPass, two_words, "show 12")->Unit(benchmark::kMillisecond);
// No generated title, show or path contains this word, so the pass has nothing to group or sort.
BENCHMARK_CAPTURE(BM_PickerPass, no_match, "zebra")->Unit(benchmark::kMillisecond);

std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line. From `VmRSS:   20480 kB` the substr leaves the
        // number with blanks around it; stoll skips those before it and stops at the one after.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

// The picker's "Everything" list scrolled from top to bottom, a picture on every row: what the
// process holds afterwards, above what it held before the sheet was built.
void BM_PickerThumbnailMemory(benchmark::State& state) {
    Stage& s = stage();
    for (auto _ : state) {
        // Taken after the stage exists, so the shared library data does not count as growth.
        const std::int64_t before = residentKiB();
        auto body = s.make("MediaPickerBody.qml", {{QStringLiteral("app"), QVariant::fromValue(&s.app)},
                                                   {QStringLiteral("sheet"), QVariant()}});
        body->setSize(QSizeF(760, 640));
        auto* picker = body->findChild<MediaPickerData*>(QStringLiteral("pickerData"));
        QElapsedTimer wait;
        wait.start();
        // The first pass runs off the GUI thread and its result arrives through events, so they
        // are pumped here, for at most 10 s.
        while (picker->passCount() == 0 && wait.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        picker->setTab(QStringLiteral("all"));
        QObject* list = body->findChild<QObject*>(QStringLiteral("pickerList"));
        const double most = list->property("contentHeight").toDouble() - list->property("height").toDouble();
        for (double y = 0; y < most; y += 400) {
            list->setProperty("contentY", y);
            s.frame();
        }
        state.counters["rss_growth_MiB"] = static_cast<double>(residentKiB() - before) / 1024.0;
        body.reset();
        QCoreApplication::processEvents();
    }
}
// Runs once: a second iteration would start from memory the first had already grown, and could
// show less.
BENCHMARK(BM_PickerThumbnailMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

#include "StationScreensBench.moc"
