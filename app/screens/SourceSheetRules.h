#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>

namespace ondaro {

// The rules of SourceSheetText.h for the sheets' QML. A discovered tuner is a map as the bridge
// gives it: {deviceID, friendlyName, modelNumber, firmwareVersion, tunerCount, baseURL, state}.
class SourceSheetRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static QString trimBlanks(const QString& text);
    // The outside source form.
    Q_INVOKABLE static QString sourceSheetTitle(bool editing);
    Q_INVOKABLE static QString submitLabel(bool editing, bool importing);
    Q_INVOKABLE static bool canSubmitSource(const QString& m3uURL, const QString& guideURL,
                                            const QString& numberBaseText, bool importing);
    Q_INVOKABLE static QString playlistAddressHint(const QString& text);
    Q_INVOKABLE static QString guideAddressHint(const QString& text);
    Q_INVOKABLE static QString numberBaseHint(const QString& numberBaseText);
    // The channels sheet.
    Q_INVOKABLE static QString channelsTitle(const QString& sourceName);
    Q_INVOKABLE static QString channelsHint();
    Q_INVOKABLE static QString renumberRefusal(const QString& number);
    Q_INVOKABLE static QString showRefusal(const QString& number);
    Q_INVOKABLE static QString showAllRefusal(double keptHidden);
    // The tuner discovery sheet.
    Q_INVOKABLE static QString discoveryStatusText(bool scanning, int found);
    Q_INVOKABLE static QString tunerDetailsText(const QVariantMap& tuner);
    Q_INVOKABLE static QString tunerChipText(const QVariantMap& tuner);
    Q_INVOKABLE static QString tunerIconSymbol(const QString& state);
    // "added", "servingStations", "spinner" or "addButton".
    Q_INVOKABLE static QString tunerRowEnd(const QString& state, bool addedHere, bool addingThisOne);
    Q_INVOKABLE static bool canAddTypedAddress(const QString& address, bool adding);
};

} // namespace ondaro
