#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QQmlEngine>

// The text formats of TextFormats.h for QML, plus the two that need Qt's dates and colours.
class ODFormats : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static QString uptimeText(const QDateTime& start, const QDateTime& now);
    Q_INVOKABLE static QString elapsedText(double seconds);
    Q_INVOKABLE static QString memoryText(double bytes);
    Q_INVOKABLE static QString cpuText(double percent);
    // The header clock's text: 24-hour "HH:mm:ss" in the local time zone.
    Q_INVOKABLE static QString clockText(const QDateTime& moment);
    // "n / m" as styled text for a Text item, " / m" drawn in the dimmed colour.
    Q_INVOKABLE static QString fractionText(int n, int m, const QColor& dimmed);
};
