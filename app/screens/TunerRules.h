#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariantMap>

namespace ondaro {

// The Tuner screen's and settings window's layout and field rules, for QML (TunerStatusText.h).
class TunerRules final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double minimumCardWidth READ minimumCardWidth CONSTANT)
    Q_PROPERTY(double cardSpacing READ cardSpacing CONSTANT)

public:
    using QObject::QObject;

    double minimumCardWidth() const;
    double cardSpacing() const;
    // How many tuner cards a row holds at this width.
    Q_INVOKABLE int poolColumns(int cards, double width) const;
    // {port (0 when refused), refusal, note}
    Q_INVOKABLE QVariantMap portEntry(const QString& text) const;
    // {committed, value}: whether an address commit hands `value` on.
    Q_INVOKABLE QVariantMap addressCommit(const QString& draft, const QString& current) const;
};

} // namespace ondaro
