#pragma once

#include <QObject>
#include <QQmlEngine>

// The icon table of IconTable.h for QML: a symbol name to the text of its Material Icons glyph.
class ODIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)

public:
    using QObject::QObject;

    static QString family() { return QStringLiteral("Material Icons"); }
    // The glyph as a one-character text; empty for a name outside the table.
    Q_INVOKABLE static QString glyph(const QString& symbol);
    Q_INVOKABLE static bool has(const QString& symbol);
};
