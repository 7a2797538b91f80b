/*
 * Decides whether the window draws dark, from the chosen mode and the desktop's preference. Both
 * setters compare the outcome before and after their change, so darkChanged is emitted only when
 * the drawing really flips. The desktop's side starts in the constructor, which subscribes to the
 * portal's changes and asks once for the present value; both answers end in takePortalValue and
 * from there in setSystemDark.
 */
#include "app/viewkit/ODAppearance.h"

#include "app/viewkit/SystemAppearance.h"
#include "app/viewkit/TextFormats.h"
#include "core/database/AppSettings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace {

using namespace ondaro;

// Callers check the index with validMode first, and mode_ is only ever assigned after that check;
// any other value makes at() throw.
AppearanceMode modeAt(int mode) {
    return allAppearanceModes.at(static_cast<std::size_t>(mode));
}

bool validMode(int mode) {
    return mode >= 0 && mode < static_cast<int>(allAppearanceModes.size());
}

// Without an address, libdbus falls back to autolaunching a bus: only a bus that exists is asked.
bool sessionBusExists() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    // The usual socket of a user's session bus, for sessions that don't set the variable.
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + "/bus");
}

} // namespace

ODAppearance::ODAppearance(QObject* parent)
    : QObject(parent) {
    readPortal();
}

ODAppearance& ODAppearance::instance() {
    static QPointer<ODAppearance> shared;
    // The pointer clears itself when the application object deletes its child, so a later call
    // makes a fresh object, with mode 0 and a new reading of the portal, instead of returning a
    // dangling reference.
    if (!shared) {
        // Owned by the application object when there is one, so it goes before the D-Bus
        // connection does.
        shared = new ODAppearance(QCoreApplication::instance());
    }
    return *shared;
}

ODAppearance* ODAppearance::create(QQmlEngine*, QJSEngine*) {
    ODAppearance* shared = &instance();
    // The engines share this object, so none of them may delete it.
    QJSEngine::setObjectOwnership(shared, QJSEngine::CppOwnership);
    return shared;
}

void ODAppearance::setMode(int mode) {
    if (!validMode(mode) || mode == mode_) {
        return;
    }
    // Taken before mode_ changes. From system (0) on a light desktop to light (1), modeChanged is
    // emitted but darkChanged is not.
    bool wasDark = dark();
    mode_ = mode;
    emit modeChanged();
    if (dark() != wasDark) {
        emit darkChanged();
    }
}

void ODAppearance::setSystemDark(bool systemDark) {
    if (systemDark == systemDark_) {
        return;
    }
    // The preference is recorded even while the mode is fixed to light or dark, where dark()
    // doesn't move, so that a return to system finds the current value.
    bool wasDark = dark();
    systemDark_ = systemDark;
    emit systemDarkChanged();
    if (dark() != wasDark) {
        emit darkChanged();
    }
}

bool ODAppearance::dark() const {
    switch (modeAt(mode_)) {
    case AppearanceMode::light:
        return false;
    case AppearanceMode::dark:
        return true;
    case AppearanceMode::system:
        break;
    }
    return systemDark_;
}

QString ODAppearance::modeName() const {
    return nameOf(mode_);
}

QString ODAppearance::tooltip() const {
    return QString::fromStdString(viewkit::appearanceTooltip(modeName().toStdString()));
}

QString ODAppearance::nameOf(int mode) {
    if (!validMode(mode)) {
        return {};
    }
    auto name = label(modeAt(mode));
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

int ODAppearance::nextMode(int mode) {
    if (!validMode(mode)) {
        return 0;
    }
    // next() works on the enum, so its result is searched for in the list to get back to an index.
    AppearanceMode following = next(modeAt(mode));
    for (std::size_t index = 0; index < allAppearanceModes.size(); ++index) {
        if (allAppearanceModes[index] == following) {
            return static_cast<int>(index);
        }
    }
    return 0;
}

void ODAppearance::choose(int mode) {
    if (!validMode(mode)) {
        return;
    }
    // Set before the signal, so that receivers of modeChosen already read the new mode.
    setMode(mode);
    emit modeChosen(mode);
}

void ODAppearance::readPortal() {
    if (!sessionBusExists()) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Subscribed before the read is sent, so that a change made in between is not missed. The slot
    // is found by its text signature at run time, which must follow any change to its declaration.
    bus.connect(viewkit::portalService, viewkit::portalPath, viewkit::portalSettingsInterface,
                "SettingChanged", this, SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(viewkit::portalService, viewkit::portalPath,
                                                       viewkit::portalSettingsInterface, "Read");
    read << QString(viewkit::appearanceNamespace) << QString(viewkit::colorSchemeKey);
    // Asynchronous: the window must not wait on a slow or absent portal; until it answers the
    // system appearance stays light.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<QDBusVariant> reply = *call;
        // An error, such as no portal on the bus, leaves the last known preference in place.
        if (!reply.isError()) {
            takePortalValue(reply.value().variant());
        }
        call->deleteLater();
    });
}

void ODAppearance::portalSettingChanged(const QString& nameSpace, const QString& key,
                                        const QDBusVariant& value) {
    // The signal reports changes to other portal settings too.
    if (nameSpace == viewkit::appearanceNamespace && key == viewkit::colorSchemeKey) {
        takePortalValue(value.variant());
    }
}

void ODAppearance::takePortalValue(const QVariant& value) {
    // Read answers a variant inside a variant; SettingChanged carries one.
    QVariant inner = value;
    // For a dark desktop, Read's reply still holds a wrapped value here, and one turn of the loop
    // reaches the number 1; the signal's value is already bare and skips the loop.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>()) {
        inner = inner.value<QDBusVariant>().variant();
    }
    std::optional<std::uint32_t> scheme;
    // Only an unsigned 32-bit number counts; with another type the scheme stays empty, which reads
    // as light.
    if (inner.userType() == QMetaType::UInt) {
        scheme = inner.toUInt();
    }
    setSystemDark(viewkit::systemPrefersDark(scheme));
}
