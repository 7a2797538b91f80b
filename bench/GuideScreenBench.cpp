// The live guide screen on the software renderer with a full guide: 100 stations over the 12.5-h
// window and 2,000 outside channels. Measured on the GUI thread: the first frame of the screen,
// frames while the grid scrolls down and sideways (the aim is 60 fps: under 16.7 ms a frame), and
// taking a rebuilt guide (showing the new rows, then the next frame).
#include "app/screens/GuideModels.h"

#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

// Draws the guide screen offscreen with made-up rows and times single frames. Stage owns the
// application object, the window, the QML engine and the rows; each benchmark makes its own screen
// on that shared Stage and destroys it afterwards. GuideData is handed a pointer to the rows, so
// whoever calls show() must keep them alive until other rows replace them. Times come from
// QElapsedTimer as manual time, and reportFrames() turns the samples into percentiles. The import
// lines link the statically built QML modules.
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

namespace {

using namespace ondaro;

// What the guide screen reads of the app: the guide, a fixed clock, and operations that answer
// at once.
class BenchApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(ondaro::GuideData* guide READ guide CONSTANT)
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY serverRunningChanged)
    Q_PROPERTY(int xmltvWindowHours READ xmltvWindowHours CONSTANT)
    Q_PROPERTY(int stationsRevision READ stationsRevision NOTIFY stationsChanged)

public:
    explicit BenchApp(QDateTime now)
        : now_(std::move(now)) {}
    GuideData* guide() { return &guide_; }
    bool serverRunning() const { return true; }
    // 336 hours are 14 days.
    int xmltvWindowHours() const { return 336; }
    // Stays 0, and stationsChanged is not emitted here, so no change of stations interrupts a
    // measurement.
    int stationsRevision() const { return 0; }
    Q_INVOKABLE QDateTime now() const { return now_; }
    Q_INVOKABLE void refreshGuide(QObject*, bool, QJSValue done = {}) { answer(done); }
    Q_INVOKABLE void rerollAllStations(QObject*, QJSValue done = {}) { answer(done); }
    Q_INVOKABLE void openSettings() {}

signals:
    void stationsChanged();
    void serverRunningChanged();

private:
    // Calls back before the invoking method returns. QML may leave the callback out, in which case
    // done is undefined and not callable.
    static void answer(QJSValue& done) {
        if (done.isCallable()) {
            done.call();
        }
    }
    GuideData guide_;
    QDateTime now_;
};

// The id is derived from the start alone, so the blocks of one row need different starts. Filler
// blocks leave out the episode details.
LiveGuideBlock block(Date start, double seconds, std::string title, bool flex) {
    LiveGuideBlock b;
    b.id = LiveGuide::blockID(start);
    b.start = start;
    b.end = start + Seconds(seconds);
    b.title = std::move(title);
    b.isFlex = flex;
    if (!flex) {
        b.subtitle = "S01E02";
        b.episodeTitle = "An episode";
        b.codecLine = "H264 · 1080P · AAC";
        b.originLabel = "Series";
    }
    return b;
}

// 100 stations of 22-minute episodes with 8 minutes of filler, then 2,000 outside channels of
// half-hour programmes, over the window.
std::vector<LiveGuideRow> fullGuide(const LiveGuideWindow& window) {
    std::vector<LiveGuideRow> rows;
    for (int s = 0; s < 100; ++s) {
        LiveGuideRow row{std::to_string(100 + s), "Station " + std::to_string(s), {}};
        // Each station starts a minute earlier than the one above, so block edges differ between
        // neighbouring rows. Station 45 starts 45 minutes early, and its second half-hour
        // straddles the start of the window.
        for (Date t = window.start - Seconds(60.0 * s); t < window.end; t += Seconds(1800)) {
            row.blocks.push_back(block(t, 1320, "Show " + std::to_string(s), false));
            row.blocks.push_back(block(t + Seconds(1320), 480, row.name, true));
        }
        rows.push_back(std::move(row));
    }
    for (int c = 0; c < 2000; ++c) {
        LiveGuideRow row{std::to_string(1000 + c), "Outside " + std::to_string(c), {}};
        // Starting ten minutes early gives a first programme that is cut by the window's start.
        // Over 12.5 h that makes 26 blocks a row, 52,000 for the outside channels.
        for (Date t = window.start - Seconds(600); t < window.end; t += Seconds(1800)) {
            auto b = block(t, 1800, "Programme " + std::to_string(c), false);
            // Replaces the episode subtitle that block() has filled in.
            b.subtitle = "Provider";
            b.desc = "A programme of the outside guide.";
            row.blocks.push_back(std::move(b));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

struct Stage {
    Stage()
        : now(QDateTime::currentDateTime())
        , app(now) {
        window.resize(1180, 720);
        window.show();
        engine.addImportPath(QStringLiteral("qrc:/"));
        // Qt gives milliseconds; dividing by 1000.0 rather than 1000 keeps the fraction of a
        // second.
        guideWindow =
            LiveGuide::window(dateFromUnixSeconds(static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0));
        rows = fullGuide(guideWindow);
        // Passes the address of the member, which lives as long as Stage, so the guide can go on
        // reading it between benchmarks.
        app.guide()->show(&rows, guideWindow);
    }

    // A new guide screen in the window.
    std::unique_ptr<QQuickItem> makeScreen() {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ondaro/Screens/GuideScreen.qml")));
        QObject* made =
            component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&app)}});
        if (made == nullptr) {
            qFatal("%s", qPrintable(component.errorString()));
        }
        std::unique_ptr<QQuickItem> screen(qobject_cast<QQuickItem*>(made));
        // Gives the item a place in the scene but not an owner: the returned pointer still deletes
        // it.
        screen->setParentItem(window.contentItem());
        // The screen is 966 points wide in a window of 1180, and as tall as the window.
        screen->setSize(QSizeF(1180 - 214, 720));
        return screen;
    }

    // Lets the screen's queued work run, then renders one frame.
    void frame() {
        QCoreApplication::processEvents();
        // grabWindow() renders synchronously, so the time taken around frame() includes the
        // drawing.
        benchmark::DoNotOptimize(window.grabWindow());
    }

    // Declared before app, which is constructed from it; swapping the two would pass on an
    // uninitialised time.
    QDateTime now;
    BenchApp app;
    QQuickWindow window;
    QQmlEngine engine;
    LiveGuideWindow guideWindow;
    std::vector<LiveGuideRow> rows;
};

// The platform and the renderer are chosen from the environment when Qt starts, so both variables
// are set before the application is constructed, and Stage follows because a window needs an
// application. argc and argv are static as QGuiApplication keeps using them.
Stage& stage() {
    static int argc = 1;
    static char name[] = "GuideScreenBench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    static QGuiApplication application(argc, argv);
    static Stage made;
    return made;
}

// Finds the scrolling area by the objectName set in the QML; the search goes through all
// descendants.
QObject* flickable(QQuickItem* screen) {
    return screen->findChild<QObject*>(QStringLiteral("gridFlickable"));
}

// Reorders the vector it is given. With 50 samples p50 is index 25 and p95 index 47; with 20
// samples p95 is index 19, which is the maximum. An empty vector leaves the counters unset.
void reportFrames(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        return;
    }
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

void BM_GuideFirstFrame(benchmark::State& state) {
    Stage& s = stage();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Creating the screen is part of the measurement, along with the first drawing.
        auto screen = s.makeScreen();
        s.frame();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
        state.PauseTiming();
        screen.reset();
        // Lets work queued by the screen's removal finish here instead of in the next measured
        // frame.
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    reportFrames(state, ms);
}
BENCHMARK(BM_GuideFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One frame per iteration: the grid moves 40 pt (2,400 pt/s at 60 fps) and is drawn.
void flick(benchmark::State& state, const char* property, const char* extent, double room) {
    Stage& s = stage();
    auto screen = s.makeScreen();
    // Draws the new screen once, so its creation and first layout do not fall into the first
    // sample.
    s.frame();
    QObject* area = flickable(screen.get());
    const double most = area->property(extent).toDouble() - room;
    double position = 0;
    double step = 40;
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        position += step;
        // Turns round at either end without losing a step. With most = 1000, going from 1000 to
        // 1040 flips the step to -40 and gives 1040 - 80 = 960, so every frame still moves 40
        // points.
        if (position < 0 || position > most) {
            step = -step;
            position += 2 * step;
        }
        area->setProperty(property, position);
        s.frame();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
    }
    reportFrames(state, ms);
}

void BM_GuideFlickDown(benchmark::State& state) {
    Stage& s = stage();
    flick(state, "contentY", "contentHeight", 300);
    (void)s;
}
BENCHMARK(BM_GuideFlickDown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_GuideFlickSideways(benchmark::State& state) {
    flick(state, "contentX", "contentWidth", 1000);
}
BENCHMARK(BM_GuideFlickSideways)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(600);

// A rebuilt guide arrives, five minutes on: the rows are shown (no copy) and the next frame is
// drawn.
void BM_GuideTakeRebuild(benchmark::State& state) {
    Stage& s = stage();
    auto screen = s.makeScreen();
    s.frame();
    // Both ends move by 300 s, so the window keeps its length and only the position of the blocks
    // changes.
    const LiveGuideWindow later{s.guideWindow.start + Seconds(300), s.guideWindow.end + Seconds(300)};
    // Built ahead of the loop: making the rows is not measured, only showing them.
    const std::vector<LiveGuideRow> rebuilt = fullGuide(later);
    std::vector<double> ms;
    bool flip = false;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Alternates between the two guides, so every pass brings rows that differ from those on
        // show. The first pass shows the rebuilt one.
        if (flip) {
            s.app.guide()->show(&s.rows, s.guideWindow);
        } else {
            s.app.guide()->show(&rebuilt, later);
        }
        s.frame();
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
        flip = !flip;
    }
    // The guide may still point at rebuilt, which is destroyed when this function returns, before
    // the screen is. Going back to the Stage's rows also leaves later benchmarks with the guide
    // they expect.
    s.app.guide()->show(&s.rows, s.guideWindow);
    reportFrames(state, ms);
}
BENCHMARK(BM_GuideTakeRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

#include "GuideScreenBench.moc"
