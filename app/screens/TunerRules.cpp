/*
 * Hands the plain functions of tunerstatus to QML, converting QString to UTF-8 std::string going
 * in and optionals to variant maps coming out.
 */
#include "app/screens/TunerRules.h"

#include "app/screens/TunerStatusText.h"

namespace ondaro {

double TunerRules::minimumCardWidth() const {
    return tunerstatus::minimumCardWidth;
}

double TunerRules::cardSpacing() const {
    return tunerstatus::cardSpacing;
}

int TunerRules::poolColumns(int cards, double width) const {
    return tunerstatus::poolColumns(cards, width);
}

QVariantMap TunerRules::portEntry(const QString& text) const {
    const auto entry = tunerstatus::parsePort(text.toStdString());
    // parsePort never accepts 0, so a port of 0 here can only mean a refusal.
    return {
        {"port", entry.port ? int(*entry.port) : 0},
        {"refusal", QString::fromStdString(entry.refusal)},
        {"note", QString::fromStdString(entry.port ? tunerstatus::portNote(*entry.port) : std::string())}};
}

QVariantMap TunerRules::addressCommit(const QString& draft, const QString& current) const {
    const auto value = tunerstatus::addressCommit(draft.toStdString(), current.toStdString());
    // Clearing a stored address commits an empty value, so committed is what tells it from an
    // unchanged one.
    return {{"committed", value.has_value()}, {"value", QString::fromStdString(value.value_or(""))}};
}

} // namespace ondaro
