// The station editor's guide preview of a station of 5-s clips: 14 days are 241,920 rows. Off the
// GUI thread: building and grouping the rows (and what they hold in memory). On the GUI thread,
// on the software renderer: showing them (the first frame of a new preview) and frames while the
// list scrolls (the aim is 60 fps: under 16.7 ms a frame).
#include "app/model/GuidePreview.h"
#include "app/screens/GuidePreviewModel.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

// Measures a station's guide preview twice over: as plain data, and as a QML view drawn in an
// offscreen window. clips() supplies the schedule and items; Stage builds a preview from them once
// and gives it to BenchApp, the object the view receives as its app. The view benchmarks time
// themselves with QElapsedTimer and report manual time, so setting up and tearing down stay out of
// the figures. stage() has to be called before any Qt Quick object is made, as it creates the
// application. The two import lines link the statically built QML modules into the executable.
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

namespace {

using namespace ondaro;

// At 5 s each, one pass through the playlist lasts 200 s and a day holds 432 passes, or 17,280
// rows.
constexpr int clipCount = 40;

struct Clips {
    // Must stay declared before schedule, whose initializer reads it: members are initialised in
    // the order of declaration.
    Date now = currentDate();
    StationSchedule schedule;
    std::map<std::int64_t, MediaItemRecord> items;
    StationRecord station;

    Clips()
        : schedule(*StationSchedule::make(now, playlist(), OrderingMode::ordered, 1, false)) {
        // The ids match those of playlist(), so every scheduled entry has its item here.
        for (std::int64_t id = 1; id <= clipCount; ++id) {
            auto& item = items[id];
            item.id = id;
            item.title = "A clip of five seconds, number " + std::to_string(id);
            item.showTitle = "Clips";
            item.seasonNumber = 1;
            item.episodeNumber = id;
            item.artworkPath = std::to_string(id) + ".jpg";
        }
        station.id = 1;
        station.name = "Clips";
    }
    // Static because it is called while the members are still being initialised; it touches none
    // of them.
    static std::vector<PlaylistItem> playlist() {
        std::vector<PlaylistItem> list;
        for (std::int64_t id = 1; id <= clipCount; ++id) {
            list.push_back({id, 5});
        }
        return list;
    }
    // Building and grouping are measured together, and both use the stored time, so every call
    // works from the same input.
    GuidePreview build() const {
        auto preview = GuidePreview::build(schedule, items, station, "/artwork", now);
        preview.groupByDay(now);
        return preview;
    }
};

const Clips& clips() {
    static const Clips made;
    return made;
}

// Counts capacity rather than size, since the spare room of a vector or string is held too. A
// short string kept inside its own object is counted twice, so the result is an estimate.
std::size_t bytesHeld(const GuidePreview& p) {
    std::size_t bytes = p.rows.capacity() * sizeof(GuidePreview::Row) +
                        p.labels.capacity() * sizeof(GuidePreview::Label) +
                        p.sections.capacity() * sizeof(GuidePreview::Day);
    for (const auto& label : p.labels) {
        bytes += label.title.capacity() + (label.subtitle ? label.subtitle->capacity() : 0) +
                 (label.artworkURL ? label.artworkURL->native().capacity() : 0);
    }
    return bytes;
}

void BM_PreviewBuild(benchmark::State& state) {
    const Clips& c = clips();
    std::size_t rows = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto preview = c.build();
        rows = preview.rows.size();
        bytes = bytesHeld(preview);
        benchmark::DoNotOptimize(preview);
    }
    state.counters["rows"] = static_cast<double>(rows);
    // Decimal megabytes. The counter below adds 4 bytes a row, about 0.97 MB for 241,920 rows.
    state.counters["MB_held"] = static_cast<double>(bytes) / 1e6;
    // The list model keeps one day index per row besides.
    state.counters["MB_in_view"] = static_cast<double>(bytes + rows * sizeof(std::uint32_t)) / 1e6;
}
BENCHMARK(BM_PreviewBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the preview reads of the app: a load that answers at once with the prebuilt rows.
class BenchSettings : public QObject {
    Q_OBJECT

public:
    explicit BenchSettings(GuidePreview preview)
        : preview_(std::move(preview)) {}
    Q_INVOKABLE void loadPreview(ondaro::GuidePreviewModel* model, const QVariant&) {
        // beginLoad() yields the value that show() takes, so the load is begun and answered within
        // this one call. preview_ stays here for the next view.
        model->show(model->beginLoad(), preview_);
    }

private:
    GuidePreview preview_;
};

class BenchApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* stationSettings READ stationSettings CONSTANT)

public:
    explicit BenchApp(GuidePreview preview)
        : settings_(std::move(preview)) {}
    QObject* stationSettings() { return &settings_; }

private:
    BenchSettings settings_;
};

// Members are destroyed in reverse order: the engine goes first, then the window, and the app
// object that the views refer to goes last.
struct Stage {
    Stage()
        : app(clips().build()) {
        window.resize(296, 700);
        window.show();
        // Lets the engine find the QML modules compiled into the resources.
        engine.addImportPath(QStringLiteral("qrc:/"));
    }
    // The properties are set during creation, so the view has its app and station before it
    // completes. setParentItem only places the item in the scene; the caller owns it through the
    // returned pointer, and dropping that removes the view.
    std::unique_ptr<QQuickItem> makePreview() {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ondaro/Screens/GuidePreviewView.qml")));
        QObject* made = component.createWithInitialProperties(
            {{QStringLiteral("app"), QVariant::fromValue(&app)}, {QStringLiteral("stationID"), 1}});
        if (made == nullptr) {
            qFatal("%s", qPrintable(component.errorString()));
        }
        std::unique_ptr<QQuickItem> preview(qobject_cast<QQuickItem*>(made));
        preview->setParentItem(window.contentItem());
        preview->setSize(QSizeF(296, 700));
        return preview;
    }
    // Queued work runs first so that its effects show in this frame. grabWindow() renders before
    // it returns, which puts the drawing inside the caller's measurement.
    void frame() {
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(window.grabWindow());
    }

    BenchApp app;
    QQuickWindow window;
    QQmlEngine engine;
};

// The order matters: the environment variables are read when Qt starts, so they come before the
// application, and the window in Stage needs an application to exist. QGuiApplication keeps
// referring to argc and argv, hence their static storage. Destruction runs the other way, Stage
// before application.
Stage& stage() {
    static int argc = 1;
    static char name[] = "GuidePreviewBench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    static QGuiApplication application(argc, argv);
    static Stage made;
    return made;
}

// Sorts the caller's samples in place. For 600 samples p95 is index 570; for 10 it is index 9, the
// same as the maximum. Without samples no counters are set.
void reportFrames(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        return;
    }
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

// A new preview whose rows are all there: the view, the list over 241,920 rows, the first frame.
void BM_PreviewFirstFrame(benchmark::State& state) {
    // Fetched before the timer starts, so starting Qt and building the rows do not count.
    Stage& s = stage();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto preview = s.makePreview();
        s.frame();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
        // The time is already taken; removing the view and drawing once more gives the next pass
        // an empty window.
        preview.reset();
        s.frame();
    }
    reportFrames(state, ms);
}
BENCHMARK(BM_PreviewFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Scrolling: 40 points a frame, and jumps of a day at a time.
void scroll(benchmark::State& state, double step) {
    Stage& s = stage();
    auto preview = s.makePreview();
    s.frame();
    // Looks the list up by its objectName, which has to match the one in the QML.
    auto* list = preview->findChild<QObject*>(QStringLiteral("previewList"));
    std::vector<double> ms;
    double position = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        position += step;
        list->setProperty("contentY", position);
        s.frame();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
    }
    state.counters["rows"] = list->property("count").toDouble();
    reportFrames(state, ms);
}

void BM_PreviewScroll(benchmark::State& state) {
    scroll(state, 40);
}
// 600 steps of 40 points cover 24,000 points, about 545 rows.
BENCHMARK(BM_PreviewScroll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_PreviewJumpADay(benchmark::State& state) {
    // 17,280 rows of 44 points.
    scroll(state, 17'280.0 * 44);
}
// Thirteen jumps of 760,320 points reach 9,884,160, still inside the 10,644,480 points of 241,920
// rows; a fourteenth would land on the very end.
BENCHMARK(BM_PreviewJumpADay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(13);

} // namespace

#include "GuidePreviewBench.moc"
