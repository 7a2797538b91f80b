#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtDBus/QDBusVariant>

// The appearance every palette colour follows: the user's mode (0 system, 1 light, 2 dark, the
// order of AppearanceMode) and, for "System", the desktop's preference read from the XDG desktop
// portal. One object for the process (every engine and the shell share it), main thread only.
//
// The toggle never writes the settings itself: choose() sets the mode and emits modeChosen, on
// which the shell stores the mode in the app model's settings and applies them; the app model's
// applyAppearance then sets the mode here again (an equal value changes nothing).
class ODAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY systemDarkChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(QString modeName READ modeName NOTIFY modeChanged)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY modeChanged)

public:
    static ODAppearance& instance();
    static ODAppearance* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    int mode() const { return mode_; }
    // Values outside 0…2 are ignored.
    void setMode(int mode);
    bool systemDark() const { return systemDark_; }
    // Set by the portal's answers; writable so that tests can stand in for a desktop.
    void setSystemDark(bool dark);
    bool dark() const;
    QString modeName() const;
    QString tooltip() const;

    Q_INVOKABLE static QString nameOf(int mode);
    // The mode after this one: system → light → dark → system.
    Q_INVOKABLE static int nextMode(int mode);
    // The user's choice: sets the mode and always emits modeChosen, also for the current mode, so
    // that the settings are saved and applied again.
    Q_INVOKABLE void choose(int mode);

signals:
    void modeChanged();
    void systemDarkChanged();
    void darkChanged();
    void modeChosen(int mode);

private slots:
    void portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    explicit ODAppearance(QObject* parent);
    void readPortal();
    void takePortalValue(const QVariant& value);

    int mode_ = 0;
    bool systemDark_ = false;
};
