#include "tests/viewkit/ArtworkFixtures.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QUrl>
#include <QtPlugin>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)

// Pictures the QML tests draw, made on the spot: nothing binary is kept in the tree.
class ArtworkFixtures : public QObject {
    Q_OBJECT

public:
    // Vertical stripes of `colours`, left to right, written as a PNG; gives its file URL.
    Q_INVOKABLE QUrl picture(const QString& name, int width, int height, const QStringList& colours) {
        QList<QColor> stripes;
        for (const QString& colour : colours) {
            stripes.append(QColor(colour));
        }
        const QString path = dir_.filePath(name);
        if (!ondaro::testing::writeImage(path, ondaro::testing::stripedImage(width, height, stripes))) {
            return {};
        }
        return QUrl::fromLocalFile(path);
    }

    Q_INVOKABLE QUrl missing() const {
        return QUrl::fromLocalFile(dir_.filePath(QStringLiteral("none.png")));
    }

private:
    QTemporaryDir dir_;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("fixtures"), &fixtures_);
    }

private:
    ArtworkFixtures fixtures_;
};

QUICK_TEST_MAIN_WITH_SETUP(ondaro_viewkit_quick, Setup)
#include "ArtworkQuickTest.moc"
