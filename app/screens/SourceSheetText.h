#pragma once

#include "core/database/RemoteSourceRecords.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

// The texts and rules of the three sheets of the Sources screen (the outside source form, a
// source's channels, tuner discovery) as plain functions, so that tables test them without a
// view; their QML only lays out what these give.
namespace ondaro::sourcesheets {

// Removes leading and trailing blanks: tabs and the space separators, never line breaks.
QString trimBlanks(const QString& text);

// The numbering field of the outside source form. Blank means "use the playlist's numbers";
// anything else must be a whole number (an optional sign, then digits 0-9 and nothing else) from
// 1 to 99,999, the app model's bound on numbering bases.
enum class NumberBaseState { blank, valid, notWhole, outOfRange };
struct NumberBaseInput {
    NumberBaseState state = NumberBaseState::blank;
    std::optional<std::int64_t> base; // set only when valid
    bool acceptable() const { return state == NumberBaseState::blank || state == NumberBaseState::valid; }
    bool operator==(const NumberBaseInput&) const = default;
};
NumberBaseInput readNumberBase(const QString& text);
// Shown under the field while its text is not acceptable; empty otherwise.
QString numberBaseHint(const QString& text);

// The address fields of the outside source form: once trimmed of blanks, an absolute http or https
// URL with a host, the kind the store fetches. Shown under the field while its text is not such an
// address; empty otherwise, for a blank field (the guide is optional, and a blank playlist field
// only keeps the form from being submitted) and while the text is the start of "http://" or
// "https://", still being typed. The scheme alone has no host and is hinted.
QString playlistAddressHint(const QString& text);
QString guideAddressHint(const QString& text);

// The outside source form.
QString sourceSheetTitle(bool editing);
QString submitLabel(bool editing, bool importing);
// A playlist address, a blank or valid guide address and an acceptable numbering text, and no save
// running.
bool canSubmitSource(const QString& m3uURL, const QString& guideURL, const QString& numberBaseText,
                     bool importing);
// The name an added source is stored under: the text as typed, "External Source" when empty.
QString addedSourceName(const QString& typed);
// The red line of a save the store refused; the form stays open with what was typed.
QString saveFailureText(bool editing, const QString& error);

// What the form holds, as typed.
struct SourceForm {
    QString name;
    QString m3uURL;
    QString guideURL;
    QString numberBaseText;
};
// A new source from the form: the addresses trimmed of blanks, no guide when its field is blank,
// the name as typed (not trimmed) or "External Source". Nothing when the form cannot be submitted.
struct NewSource {
    std::string name;
    std::string m3uURL;
    std::optional<std::string> guideURL;
    std::optional<std::int64_t> numberBase;
    bool operator==(const NewSource&) const = default;
};
std::optional<NewSource> newSource(const SourceForm& form);
// The edited source: the stored record with the form's four fields (an empty name keeps the old
// one; a blank guide or numbering field removes it), every other field as stored. Nothing when
// the form cannot be submitted, so an unreadable numbering text never removes a base.
std::optional<RemoteSourceRecord> editedSource(RemoteSourceRecord stored, const SourceForm& form);

// The channels sheet.
QString channelsTitle(const QString& sourceName);
QString channelsHint();
// What Return in a channel's number field hands to the store: the draft trimmed of blanks, or
// nothing when there is no draft or it reads as the channel's own number already.
std::optional<QString> numberToCommit(const std::optional<QString>& draft, const QString& guideNumber);
// The red line of a refused renumbering (`number` as it was handed to the store).
QString renumberRefusal(const QString& number);
// The red lines of channels kept hidden because a station or another channel has their numbers:
// one channel shown by its switch (`number`: its number), and those "Show All" left hidden.
QString showRefusal(const QString& number);
QString showAllRefusal(std::int64_t keptHidden);

// The channel filter: ICU's default case folding of a text, and whether a channel shows for a
// search (name, then guide number, then group title, each a containment test on folded text). An
// empty search shows every channel; blanks are searched for like any other character.
QString foldCase(const QString& text);
bool channelMatches(const QString& name, const QString& guideNumber, const std::optional<QString>& groupTitle,
                    const QString& search);

// The tuner discovery sheet.
enum class TunerState { addable, alreadyAdded, thisComputer, anotherInstance };
std::optional<TunerState> tunerStateFromName(const QString& name);
QString tunerStateName(TunerState state);
// "LISTENING ON UDP 65001…" while a discovery runs, then the count of devices that answered.
QString discoveryStatusText(bool scanning, int found);
// Model, device id, host, tuners and firmware joined by " · ", leaving out what the tuner did not
// report.
QString tunerDetailsText(const QString& modelNumber, const QString& deviceID, const QString& baseURL,
                         int tunerCount, const QString& firmwareVersion);
// The host of a base URL when it has one, else the text as given.
QString tunerHost(const QString& baseURL);
// "THIS COMPUTER" for our own tuner; "ONDARO" for another copy of this program, also once it
// has been added (a rescan then finds it already added).
QString tunerChipText(TunerState state, bool ondaro);
QString tunerIconSymbol(TunerState state);
// What ends a device's row, the first that applies.
enum class TunerRowEnd { added, servingStations, spinner, addButton };
TunerRowEnd tunerRowEnd(TunerState state, bool addedHere, bool addingThisOne);
// One add at a time, a discovered tuner or a typed address.
bool canAddTypedAddress(const QString& address, bool adding);

} // namespace ondaro::sourcesheets
