#include "app/shell/Shell.h"

#include "app/shell/ProcessStats.h"
#include "app/shell/SlotListModel.h"
#include "app/shell/TrayIconArt.h"
#include "app/viewkit/ODAppearance.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <QSurfaceFormat>

namespace ondaro {

namespace {

constexpr int panelWidth = 260;
// A focus change that lands this soon after a click on the icon was caused by that click.
constexpr qint64 refocusGraceMs = 300;

} // namespace

QPoint settingsPosition(const QRect& over, const QSize& size, const QRect& area) {
    // Centred across and a little down from the top, where a dialog of the window is looked for.
    QPoint at(over.left() + (over.width() - size.width()) / 2, over.top() + over.height() / 8);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    return at;
}

bool opensSettings(const QKeyEvent& key) {
    // Preferences has no key sequence on Linux; the keypad's comma counts as well.
    const auto modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return key.key() == Qt::Key_Comma && modifiers == Qt::ControlModifier;
}

Shell::Shell(AppBridge& bridge, MainExecutor& main)
    : bridge_(bridge)
    , main_(main) {
    engine_.addImportPath(QStringLiteral("qrc:/"));
    qmlRegisterSingletonInstance("Ondaro.Shell", 1, 0, "AppBridge", &bridge_);
    qmlRegisterUncreatableType<SlotListModel>("Ondaro.Shell", 1, 0, "SlotListModel",
                                              QStringLiteral("The bridge holds the one slot list"));
    qmlRegisterUncreatableType<ProcessStats>("Ondaro.Shell", 1, 0, "ProcessStats",
                                             QStringLiteral("Each main window is handed its own"));

    tray_.setToolTip(QStringLiteral("ZU Vizuv"));
    // The icon follows the server's state and the panel's colours where the tray publishes them.
    const auto drawIcon = [this] {
        tray_.setIcon(trayIconArt(bridge_.serverRunning(), trayTheme_.foreground()));
    };
    drawIcon();
    connect(&bridge_, &AppBridge::serverRunningChanged, this, drawIcon);
    connect(&trayTheme_, &TrayTheme::changed, this, drawIcon);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            togglePanel();
        }
    });
    connect(&bridge_, &AppBridge::mainWindowRequested, this, [this] {
        if (panel_) {
            panel_->hide();
        }
        openMainWindow();
    });
    connect(&bridge_, &AppBridge::settingsRequested, this, [this] {
        if (panel_) {
            panel_->hide();
        }
        openSettings();
    });
    connect(&bridge_, &AppBridge::appShapeModeChanged, this, &Shell::applyLayout);
    applyLayout();

    // The palette follows the stored appearance; the toggle's choice is stored and applied.
    const auto followAppearance = [this] {
        const auto mode =
            appearanceModeFromRaw(bridge_.appearanceMode().toStdString()).value_or(AppearanceMode::system);
        ODAppearance::instance().setMode(static_cast<int>(mode));
    };
    connect(&bridge_, &AppBridge::appearanceModeChanged, this, followAppearance);
    followAppearance();
    connect(&ODAppearance::instance(), &ODAppearance::modeChosen, this, [this](int mode) {
        if (mode >= 0 && mode < static_cast<int>(allAppearanceModes.size())) {
            bridge_.setAppearanceMode(QString::fromUtf8(rawValue(allAppearanceModes[mode]).data()));
        }
    });
}

Shell::~Shell() {
    closeAll();
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+, opens the settings from the main window and the tray panel. A QShortcut cannot do it:
    // under QApplication its context check looks for an active widget window and refuses every
    // shortcut of a Qt Quick window, so the key is taken here, before the window delivers it.
    if (event->type() == QEvent::KeyPress && (watched == mainWindow_.data() || watched == panel_.data()) &&
        opensSettings(*static_cast<QKeyEvent*>(event))) {
        bridge_.openSettings();
        return true;
    }
    // Escape puts the tray panel away, as it does a menu.
    if (event->type() == QEvent::KeyPress && panel_ && watched == panel_.data() &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        panel_->hide();
        return true;
    }
    // The settings window: a Tuner draft not yet applied asks what to do with it before it closes.
    if (event->type() == QEvent::Close && settingsWindow_ && watched == settingsWindow_.data()) {
        QVariant closes = true;
        if (auto* root = settingsWindow_->rootObject()) {
            QMetaObject::invokeMethod(root, "requestClose", Q_RETURN_ARG(QVariant, closes));
        }
        if (!closes.toBool()) {
            event->ignore();
            return true;
        }
    }
    // A closed main window is gone with its content and its statistics; the next one is new.
    if (event->type() == QEvent::Close && watched == mainWindow_.data()) {
        if (auto* stats = mainWindow_->findChild<ProcessStats*>()) {
            stats->stop();
        }
        mainWindow_->deleteLater();
        mainWindow_.clear();
    }
    return QObject::eventFilter(watched, event);
}

QQuickView* Shell::makeView(const char* source) {
    auto* view = new QQuickView(&engine_, nullptr);
    view->setColor(Qt::black);
    view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&bridge_)}});
    view->setSource(QUrl(QString::fromLatin1(source)));
    return view;
}

void Shell::applyLayout() {
    const auto mode =
        appShapeModeFromRaw(bridge_.appShapeMode().toStdString()).value_or(AppShapeMode::windowAndMenuBar);
    layout_ = shellLayout(mode, QSystemTrayIcon::isSystemTrayAvailable());
    qGuiApp->setQuitOnLastWindowClosed(layout_.quitOnLastWindowClosed);
    tray_.setVisible(layout_.trayIcon);
    // Showing the icon looked up the tray window and reset this connection's interest in it.
    trayTheme_.refresh();
    if (!layout_.trayIcon && panel_) {
        panel_->hide();
    }
    if (mainWindow_) {
        const Qt::WindowType type = layout_.windowInTaskBar ? Qt::Window : Qt::Tool;
        if (mainWindow_->flags() != type) {
            // The window manager reads a window's type when it is mapped.
            const bool shown = mainWindow_->isVisible();
            mainWindow_->hide();
            mainWindow_->setFlags(type);
            if (shown) {
                mainWindow_->show();
            }
        }
    }
}

void Shell::openMainWindow() {
    if (mainWindow_) {
        mainWindow_->show();
        mainWindow_->raise();
        mainWindow_->requestActivate();
        return;
    }
    auto* view = new QQuickView(&engine_, nullptr);
    auto* stats = new ProcessStats(main_, view);
    view->setTitle(QStringLiteral("Ondaro"));
    view->setFlags(layout_.windowInTaskBar ? Qt::Window : Qt::Tool);
    view->setMinimumSize(QSize(1020, 620));
    view->resize(1180, 720);
    view->setColor(Qt::black);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&bridge_)},
                                {QStringLiteral("stats"), QVariant::fromValue(stats)}});
    view->setSource(QUrl(QStringLiteral("qrc:/Ondaro/Screens/MainWindow.qml")));
    view->installEventFilter(this);
    mainWindow_ = view;
    view->show();
    stats->start(2.0);
}

void Shell::openSettings() {
    if (!settingsWindow_) {
        settingsWindow_ = makeView("qrc:/Ondaro/Screens/SettingsView.qml");
        // The settings window is titled by its tab, and opens on the first.
        settingsWindow_->setTitle(QStringLiteral("General"));
        settingsWindow_->setResizeMode(QQuickView::SizeViewToRootObject);
        settingsWindow_->installEventFilter(this);
    }
    if (!settingsWindow_->isVisible()) {
        placeSettings();
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->requestActivate();
}

void Shell::placeSettings() {
    // Over the main window when it is open, else in the middle of the screen, and always whole on
    // the screen: a window without a position is put wherever the window manager likes, which may
    // be a corner it does not fit in.
    QWindow* over = mainWindow_ && mainWindow_->isVisible() ? mainWindow_.data() : nullptr;
    settingsWindow_->setTransientParent(over);
    QScreen* screen = over != nullptr ? over->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    settingsWindow_->setScreen(screen);
    const QRect area = screen->availableGeometry();
    const QSize size = settingsWindow_->size();
    settingsWindow_->setPosition(
        settingsPosition(over != nullptr ? over->frameGeometry() : area, size, area));
}

void Shell::togglePanel() {
    if (!panel_) {
        panel_ = makeView("qrc:/Ondaro/Screens/TrayPanel.qml");
        panel_->setTitle(QStringLiteral("ZU Vizuv"));
        panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // The panel's rounded corners show the desktop where a compositor blends the window.
        QSurfaceFormat format = panel_->format();
        format.setAlphaBufferSize(8);
        panel_->setFormat(format);
        panel_->setColor(Qt::transparent);
        panel_->setResizeMode(QQuickView::SizeViewToRootObject);
        panel_->setWidth(panelWidth);
        panel_->installEventFilter(this);
        connect(panel_, &QWindow::activeChanged, this, [this] {
            if (panel_ && !panel_->isActive() && panel_->isVisible()) {
                panel_->hide();
                panelHiddenByFocus_.start();
            }
        });
    }
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    if (panelHiddenByFocus_.isValid() && panelHiddenByFocus_.elapsed() < refocusGraceMs) {
        return;
    }
    // Beside the icon: below it when it sits in the upper half of the screen, else above it,
    // kept inside the screen.
    const QRect icon = tray_.geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen->availableGeometry();
    const QSize size(panelWidth, std::max(1, panel_->height()));
    QPoint at = icon.isValid()
                    ? QPoint(icon.center().x() - size.width() / 2, icon.center().y() < area.center().y()
                                                                       ? icon.bottom() + 4
                                                                       : icon.top() - 4 - size.height())
                    : QPoint(area.right() - size.width(), area.top());
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    panel_->setPosition(at);
    panel_->show();
    panel_->raise();
    panel_->requestActivate();
}

void Shell::closeAll() {
    for (QPointer<QQuickView>* window : {&panel_, &settingsWindow_, &mainWindow_}) {
        if (*window) {
            if (auto* stats = (*window)->findChild<ProcessStats*>()) {
                stats->stop();
            }
            delete window->data();
        }
    }
    tray_.hide();
}

} // namespace ondaro
