#pragma once

#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/LaunchMode.h"
#include "app/shell/TrayTheme.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickView>
#include <QSystemTrayIcon>

class QKeyEvent;

namespace ondaro {

// Whether the key opens the settings window: Ctrl+, (the platform's Preferences key elsewhere).
bool opensSettings(const QKeyEvent& key);
// Where a window of `size` opens over the frame `over`: centred across it, an eighth of its height
// down, and moved back into `area` (the screen's free space) wherever it would leave it.
QPoint settingsPosition(const QRect& over, const QSize& size, const QRect& area);

// The windows and the tray over one bridge. The main window's content is created anew each time
// the window opens (with a new ProcessStats, started while the window shows) and destroyed when
// it closes; the settings window and the tray panel are kept once made. The window mode is
// followed as the settings change.
//
// What the screens get: `import Ondaro.Shell` gives the singleton `AppBridge` (and the types
// `SlotListModel` and `ProcessStats`); MainWindow.qml's root is handed its window's statistics as
// the property `stats`. The roots of MainWindow.qml, TrayPanel.qml and SettingsView.qml are Items:
// the shell owns the windows around them.
//
// Tray-only keeps the main window out of the task bar by making it a utility (tool) window, which
// task bars do not list; the tray icon's panel brings it back.
class Shell final : public QObject {
    Q_OBJECT

public:
    Shell(AppBridge& bridge, MainExecutor& main);
    ~Shell() override;

    void openMainWindow();
    void openSettings();
    void togglePanel();
    // Closes every window; the shell stays usable for nothing but destruction.
    void closeAll();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyLayout();
    void placeSettings();
    QQuickView* makeView(const char* source);

    AppBridge& bridge_;
    MainExecutor& main_;
    QQmlEngine engine_;
    ShellLayout layout_;
    QPointer<QQuickView> mainWindow_;
    QPointer<QQuickView> settingsWindow_;
    QPointer<QQuickView> panel_;
    QSystemTrayIcon tray_;
    TrayTheme trayTheme_;
    // When the panel last hid because it lost focus: a click on the icon that took the focus away
    // must not show it again at once.
    QElapsedTimer panelHiddenByFocus_;
};

} // namespace ondaro
