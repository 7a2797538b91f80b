#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Ondaro_ViewKitPlugin)
Q_IMPORT_QML_PLUGIN(Ondaro_ScreensPlugin)

// An HTTP server on 127.0.0.1 that notes the path of every request and answers 404: what a screen
// fetches by itself (a picture named in an outside text drawn as rich text) shows in `requests`.
class FetchWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QStringList requests READ requests NOTIFY requestsChanged)

public:
    explicit FetchWatch(QObject* parent = nullptr)
        : QObject(parent) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    int port() const { return server_.serverPort(); }
    QStringList requests() const { return requests_; }
    Q_INVOKABLE void clear() {
        requests_.clear();
        emit requestsChanged();
    }

signals:
    void requestsChanged();

private:
    void read(QTcpSocket* socket) {
        if (!socket->canReadLine()) {
            // A request line longer than this is no request of ours.
            if (socket->bytesAvailable() > 8192) {
                socket->abort();
            }
            return;
        }
        const QList<QByteArray> line = socket->readLine().trimmed().split(' ');
        requests_.push_back(line.size() > 1 ? QString::fromUtf8(line[1]) : QStringLiteral("?"));
        emit requestsChanged();
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QStringList requests_;
};

// The modules are static and live in qrc; the tour writes its pictures into the build tree.
class ScreensTestSetup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        const QString tour = QStringLiteral(ONDARO_TOUR_DIRECTORY);
        QDir().mkpath(tour);
        engine->rootContext()->setContextProperty(QStringLiteral("tourDirectory"), tour);
        engine->rootContext()->setContextProperty(QStringLiteral("fetchWatch"), new FetchWatch(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(ondaro_screens, ScreensTestSetup)

#include "ScreensQuickTest.moc"
