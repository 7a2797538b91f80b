#include "app/shell/ShellApplication.h"

#include "app/model/ActivityLog.h"
#include "app/model/ExitDeadline.h"
#include "app/shell/AppBridge.h"
#include "app/shell/LaunchMode.h"
#include "app/shell/QtMainExecutor.h"
#include "app/shell/Shell.h"
#include "app/shell/TrayIconArt.h"
#include "core/common/LoadedLibraries.h"
#include "core/common/Log.h"
#include "core/common/Subprocess.h"
#include "core/stream/StreamThreads.h"

#include <QtQml/qqmlextensionplugin.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <optional>
#include <string>

Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

namespace ondaro {

namespace {

// SIGINT and SIGTERM reach the GUI thread through a socket pair: the handler may only write.
int signalSocket[2] = {-1, -1};

void forwardSignal(int signal) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(signalSocket[0], &byte, 1);
}

// Stops the tuner server and waits for it on a nested loop, so that the model's completions
// still run; a server that will not stop in time is left to the model's destructor.
void stopServing(AppModel& model) {
    bool stopped = false;
    QEventLoop loop;
    model.stopServer([&] {
        stopped = true;
        loop.quit();
    });
    if (!stopped) {
        QTimer::singleShot(15'000, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// The renderer OpenGL would draw with; nothing when no context can be made current. The libraries
// the context loads (the driver and its own) stay loaded until the process ends: the driver keeps
// allocations in its globals for good, and closing the display would unload it and leave them
// unreachable, leaked in the eyes of a leak checker.
std::optional<std::string> openGLRenderer() {
    const LoadedLibraries before;
    QOpenGLContext context;
    std::optional<std::string> renderer;
    if (context.create()) {
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (surface.isValid() && context.makeCurrent(&surface)) {
            const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
            renderer = name != nullptr ? name : "";
            context.doneCurrent();
        }
    }
    before.keepThoseLoadedSince();
    return renderer;
}

// Chosen once, before the first window: every window of the process draws with the same backend.
void chooseSceneBackend(const std::shared_ptr<spdlog::logger>& log) {
    if (userChoseSceneBackend(currentSceneEnvironment())) {
        return;
    }
    const auto renderer = openGLRenderer();
    if (renderer && !isSoftwareRasterizer(*renderer)) {
        return;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (renderer) {
        log->info("Drawing the windows with the software renderer: OpenGL runs on the CPU here ({})",
                  *renderer);
    } else {
        log->info("Drawing the windows with the software renderer: OpenGL is not available");
    }
}

} // namespace

int runWindowed(int& argc, char** argv, const AppModelOptions& options) {
    auto log = logger(logCategory::app);
    log->info("Starting with a window and the data folder {}", options.dataFolder.string());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ondaro"));
    // Every window carries Ondaro's icon.
    QApplication::setWindowIcon(appIconArt());
    QApplication::setDesktopFileName(QStringLiteral("ondaro"));
    chooseSceneBackend(log);

    QtMainExecutor executor;
    // Outlives what it bounds: the stop, the screens, the model and the bridge.
    ExitDeadline deadline;
    auto model = std::make_unique<AppModel>(executor, options);
    // A database refused while the model was made is told before anyone observes.
    if (const auto& error = model->startupError.get()) {
        log->error("{}", *error);
    }
    model->startupError.observe([&](const std::optional<std::string>& error) {
        if (error) {
            log->error("{}", *error);
        }
    });
    // The activity log reaches the process log as in the headless run. The log outlives the
    // model, so the observer holds the logger itself.
    ActivityLog::shared().observedEntries().observe([log](const auto& entries) {
        if (!entries.empty()) {
            log->info("[{}] {}", ActivityLog::rawValue(entries.front().kind), entries.front().message);
        }
    });
    auto bridge = std::make_unique<AppBridge>(*model);
    auto shell = std::make_unique<Shell>(*bridge, executor);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalSocket[1], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            char byte = 0;
            if (::read(signalSocket[1], &byte, 1) == 1) {
                log->info("Received signal {}; stopping", static_cast<int>(byte));
            }
            QCoreApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    QObject::connect(bridge.get(), &AppBridge::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // The server's threads and children end before anything they use is destroyed.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&] {
        deadline.arm(ExitDeadline::defaultLimit, 0, "closing the windows");
        shell->closeAll();
        deadline.step("stopping the tuner server");
        stopServing(*model);
    });

    shell->openMainWindow();
    model->start();
    const int status = QApplication::exec();
    // Inside the bound, before what they use goes: the streams' threads a stuck call holds are
    // left to the process.
    deadline.step("waiting for the streams' threads");
    StreamThreads::finish();
    deadline.step("closing the application");

    // Screens first (they read the bridge), then the model (its observers call the bridge), then
    // the bridge; the executor outlives them all.
    shell.reset();
    model.reset();
    bridge.reset();
    signalNotifier.reset();
    for (int& fd : signalSocket) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // No child outlives the run.
    ChildProcesses::killAll();
    log->info("Stopped");
    return status;
}

} // namespace ondaro
