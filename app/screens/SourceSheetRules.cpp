/*
 * Lets QML call the source sheet rules, which are plain C++ functions in the sourcesheets
 * namespace. Each method passes its arguments on and holds no state; the work done here is
 * translation at the border. Tuner maps are taken apart into typed values, state names become enum
 * values through stateOf, and the row-end enum goes back out as a name that QML can compare.
 */
#include "app/screens/SourceSheetRules.h"

#include "app/screens/SourceSheetText.h"

namespace ondaro {

namespace {

using sourcesheets::TunerState;

// A state name the bridge did not give reads as addable: the row then offers "Add", which the
// store checks again.
TunerState stateOf(const QString& name) {
    // The lookup is an exact comparison, so an empty name or one in another letter case also ends
    // up as addable.
    return sourcesheets::tunerStateFromName(name).value_or(TunerState::addable);
}

} // namespace

QString SourceSheetRules::trimBlanks(const QString& text) {
    return sourcesheets::trimBlanks(text);
}

QString SourceSheetRules::sourceSheetTitle(bool editing) {
    return sourcesheets::sourceSheetTitle(editing);
}

QString SourceSheetRules::submitLabel(bool editing, bool importing) {
    return sourcesheets::submitLabel(editing, importing);
}

bool SourceSheetRules::canSubmitSource(const QString& m3uURL, const QString& guideURL,
                                       const QString& numberBaseText, bool importing) {
    return sourcesheets::canSubmitSource(m3uURL, guideURL, numberBaseText, importing);
}

QString SourceSheetRules::playlistAddressHint(const QString& text) {
    return sourcesheets::playlistAddressHint(text);
}

QString SourceSheetRules::guideAddressHint(const QString& text) {
    return sourcesheets::guideAddressHint(text);
}

QString SourceSheetRules::numberBaseHint(const QString& numberBaseText) {
    return sourcesheets::numberBaseHint(numberBaseText);
}

QString SourceSheetRules::channelsTitle(const QString& sourceName) {
    return sourcesheets::channelsTitle(sourceName);
}

QString SourceSheetRules::channelsHint() {
    return sourcesheets::channelsHint();
}

QString SourceSheetRules::renumberRefusal(const QString& number) {
    return sourcesheets::renumberRefusal(number);
}

QString SourceSheetRules::showRefusal(const QString& number) {
    return sourcesheets::showRefusal(number);
}

QString SourceSheetRules::showAllRefusal(double keptHidden) {
    // The count arrives as a double, the type of a script number, and the cast drops any fraction.
    return sourcesheets::showAllRefusal(static_cast<std::int64_t>(keptHidden));
}

QString SourceSheetRules::discoveryStatusText(bool scanning, int found) {
    return sourcesheets::discoveryStatusText(scanning, found);
}

QString SourceSheetRules::tunerDetailsText(const QVariantMap& tuner) {
    // A missing key gives an invalid QVariant, which converts to an empty string or, for
    // tunerCount, to 0; a count of 0 is then left out of the text.
    return sourcesheets::tunerDetailsText(tuner.value(QStringLiteral("modelNumber")).toString(),
                                          tuner.value(QStringLiteral("deviceID")).toString(),
                                          tuner.value(QStringLiteral("baseURL")).toString(),
                                          tuner.value(QStringLiteral("tunerCount")).toInt(),
                                          tuner.value(QStringLiteral("firmwareVersion")).toString());
}

QString SourceSheetRules::tunerChipText(const QVariantMap& tuner) {
    // A map without the "ondaro" key reads as false, so the chip then depends on the state alone.
    return sourcesheets::tunerChipText(stateOf(tuner.value(QStringLiteral("state")).toString()),
                                       tuner.value(QStringLiteral("ondaro")).toBool());
}

QString SourceSheetRules::tunerIconSymbol(const QString& state) {
    return sourcesheets::tunerIconSymbol(stateOf(state));
}

QString SourceSheetRules::tunerRowEnd(const QString& state, bool addedHere, bool addingThisOne) {
    // These names are what the QML compares against, so a renamed one has to change there too. A
    // new enum value without a case here would come out as "addButton".
    switch (sourcesheets::tunerRowEnd(stateOf(state), addedHere, addingThisOne)) {
    case sourcesheets::TunerRowEnd::added:
        return QStringLiteral("added");
    case sourcesheets::TunerRowEnd::servingStations:
        return QStringLiteral("servingStations");
    case sourcesheets::TunerRowEnd::spinner:
        return QStringLiteral("spinner");
    case sourcesheets::TunerRowEnd::addButton:
        // Leaves the switch for the return below, which also gives the function a result on every
        // path.
        break;
    }
    return QStringLiteral("addButton");
}

bool SourceSheetRules::canAddTypedAddress(const QString& address, bool adding) {
    return sourcesheets::canAddTypedAddress(address, adding);
}

} // namespace ondaro
