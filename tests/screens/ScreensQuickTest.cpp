#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

// The modules are static and live in qrc; the tour writes its pictures into the build tree.
class ScreensTestSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        const QString tour = QStringLiteral(ONDARO_TOUR_DIRECTORY);
        QDir().mkpath(tour);
        engine->rootContext()->setContextProperty(QStringLiteral("tourDirectory"), tour);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(ondaro_screens, ScreensTestSetup)

#include "ScreensQuickTest.moc"
