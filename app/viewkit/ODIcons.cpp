/*
 * Looks symbol names up in the icon table for QML, converting them to UTF-8 first and the
 * codepoint found to a QString.
 */
#include "app/viewkit/ODIcons.h"

#include "app/viewkit/IconTable.h"

QString ODIcons::glyph(const QString& symbol) {
    auto codepoint = ondaro::viewkit::iconCodepoint(symbol.toStdString());
    if (!codepoint) {
        return {};
    }
    char32_t text[] = {*codepoint};
    return QString::fromUcs4(text, 1);
}

bool ODIcons::has(const QString& symbol) {
    return ondaro::viewkit::iconCodepoint(symbol.toStdString()).has_value();
}
