// The station settings pane in a window of its own over a real app model, for the X server test
// of the logo chooser: `station_pane_window DATA_DIR STATION_ID`. It prints where the "Choose…"
// button lies once the pane is drawn ("CHOOSE x y", in window coordinates) and logs the
// station's face after every reload.
#include "app/model/AppModel.h"
#include "app/shell/AppBridge.h"
#include "app/shell/QtMainExecutor.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

using namespace ondaro;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR STATION_ID\n", argv[0]);
        return 2;
    }
    QtMainExecutor executor;
    AppModelOptions options{argv[1], std::nullopt, 0};
    auto model = std::make_unique<AppModel>(executor, options);
    auto bridge = std::make_unique<AppBridge>(*model);
    model->startupError.observe([](const std::optional<std::string>& error) {
        if (error) {
            std::fprintf(stderr, "ALERT %s\n", error->c_str());
        }
    });
    model->reloadStations();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickView view(&engine, nullptr);
    view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(bridge.get())},
                               {QStringLiteral("stationID"), QString::fromLocal8Bit(argv[2]).toInt()}});
    view.setSource(QUrl::fromLocalFile(QStringLiteral(ONDARO_PANE_QML)));
    model->stationFaces.observe([&view](const auto&) {
        if (auto* root = view.rootObject()) {
            root->setProperty("facesRevision", root->property("facesRevision").toInt() + 1);
        }
    });
    view.setPosition(0, 0);
    view.show();
    QTimer::singleShot(1000, &view, [&view] {
        if (auto* button = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("chooseLogoButton"))) {
            const QPointF centre = button->mapToScene({button->width() / 2, button->height() / 2});
            std::printf("CHOOSE %d %d\n", qRound(centre.x()), qRound(centre.y()));
            std::fflush(stdout);
        }
    });
    const int status = QGuiApplication::exec();
    view.setSource({});
    return status;
}
