// The real main window over a real model whose database was refused at start: its alert shows the
// refusal as soon as the window opens, whole and inside its card.
#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/QtMainExecutor.h"
#include "app/shell/Shell.h"
#include "core/database/DatabaseManager.h"
#include "tests/support/DatabaseTesting.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/TempDir.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

// The QML modules are linked in as static plugins; without these imports nothing refers to them
// and the engine could not find the types that the main window loads.
Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// Finds the window among the application's top-level ones by its exact title. It gives null when
// there is no such view, so the caller checks before using it.
QQuickView* mainWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* view = qobject_cast<QQuickView*>(window);
            view && view->title() == QStringLiteral("Ondaro")) {
            return view;
        }
    }
    return nullptr;
}

} // namespace

class MainWindowAlertTest : public QObject {
    Q_OBJECT

private slots:
    void aDamagedDatabaseIsToldWithTheWayOut() {
        TempDir dir;
        const auto data = dir / "Ondaro";
        const auto database = data / "db.sqlite";
        {
            // The manager is closed at the end of this scope, before the damage is done, so no
            // open connection can write over the damaged pages. The 3000 items give the file
            // enough pages to damage.
            DatabaseManager manager(database);
            addLibraryItems(*manager.dbQueue(), 3000);
        }
        damagePages(database, 30, 20);

        QtMainExecutor main;
        // The model is given the folder, not the file, and still has to come up: a refused
        // database leaves it degraded instead of throwing. The bridge and the shell refer to what
        // is declared before them, so this order also makes them go first.
        AppModel model(main, AppModelOptions{data, freeTCPPort(), 65001});
        QVERIFY(model.isDegraded());
        AppBridge bridge(model);
        Shell shell(bridge, main);
        shell.openMainWindow();
        QQuickView* view = mainWindow();
        QVERIFY(view && view->rootObject());
        auto* root = view->rootObject();
        auto* alert = root->findChild<QObject*>(QStringLiteral("alert"));
        QVERIFY(alert);
        // The alert opens through the event loop, so the check is repeated while events are
        // handled instead of being made once.
        QTRY_VERIFY(alert->property("opened").toBool());

        auto* message = root->findChild<QQuickItem*>(QStringLiteral("alertMessage"));
        auto* card = root->findChild<QQuickItem*>(QStringLiteral("alertCard"));
        QVERIFY(message && card);
        const QString text = message->property("text").toString();
        // The expected start ends at the open bracket, so the detail inside the brackets may vary
        // without failing the test.
        QVERIFY2(text.startsWith(
                     QStringLiteral("Could not open the Ondaro database: %1: the database file is damaged (")
                         .arg(QString::fromStdString(database.string()))),
                 qPrintable(text));
        QVERIFY2(text.contains(
                     QStringLiteral("Restore it from a backup, or move it aside and start Ondaro again")),
                 qPrintable(text));
        // The whole text wraps inside the card, and the card inside the window.
        const QRectF box = message->mapRectToItem(card, QRectF(0, 0, message->width(), message->height()));
        // Both rectangles are in the card's own coordinates here, so the card starts at (0, 0).
        QVERIFY2(QRectF(0, 0, card->width(), card->height()).contains(box), "the text runs out of its card");
        // More than one line proves that the long text really wrapped; a single short line would
        // pass the box checks too.
        QVERIFY(message->property("lineCount").toInt() > 1);
        // Scene coordinates start at the view's top left corner, so the card can be compared with
        // the view's size directly.
        const QRectF cardBox = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        QVERIFY(QRectF(0, 0, view->width(), view->height()).contains(cardBox));
        // The windows are closed while the bridge and the model they show are still alive.
        shell.closeAll();
    }
};

// This main creates a GUI application, which the real window needs, and then runs the private
// slots as tests.
QTEST_MAIN(MainWindowAlertTest)

#include "MainWindowAlertTest.moc"
