/*
 * Runs Qt Quick tests against a statically linked QML module.
 */
#include <QtQml/qqmlextensionplugin.h>

#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

// The module is static and lives in qrc.
class ViewKitTestSetup : public QObject {
    Q_OBJECT

public slots:
    // The test harness invokes this slot by name, before the test QML loads and resolves imports.
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(ondaro_viewkit, ViewKitTestSetup)

#include "ViewKitQuickTest.moc"
