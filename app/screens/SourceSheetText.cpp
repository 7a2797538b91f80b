/*
 * Supplies the wording and input rules of the sheets for outside sources, their channels and
 * discovered tuners. Form text is trimmed and checked by small helpers that both the hints and the
 * submit check use, so a hint and a disabled button rest on the same test. A form that passes
 * becomes a new source, or is laid over a stored one when editing. The remaining functions turn
 * states, counts and flags into labels, and nothing is kept between calls.
 */
#include "app/screens/SourceSheetText.h"

#include "app/model/AppModel.h"
#include "app/viewkit/TextFormats.h"
#include "core/sources/URLLoader.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <QUrl>

namespace ondaro::sourcesheets {

namespace {

// Covers the tab and the Unicode space separators, among them the no-break space that pasted text
// can carry. Line breaks are control characters and do not count as blank.
bool isBlank(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isFetchable(const QString& text) {
    return URLText::isHTTP(trimBlanks(text).toStdString());
}

// A scheme being typed: "h" to "https:/". The whole scheme alone ("http://") lacks the host, and
// says so, since the form cannot be submitted with it.
bool typingScheme(const QString& trimmed) {
    for (const QString& scheme : {QStringLiteral("http://"), QStringLiteral("https://")}) {
        if (trimmed.size() < scheme.size() && scheme.startsWith(trimmed, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// Blank, an address, or the start of "http://" or "https://" being typed: nothing to say yet.
bool addressHintless(const QString& text) {
    const QString trimmed = trimBlanks(text);
    return trimmed.isEmpty() || typingScheme(trimmed) || isFetchable(trimmed);
}

} // namespace

// Moves both ends inwards past blanks; text made up of blanks ends with start equal to end and
// gives an empty string. Blanks inside the text stay.
QString trimBlanks(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

NumberBaseInput readNumberBase(const QString& text) {
    const QString trimmed = trimBlanks(text);
    if (trimmed.isEmpty()) {
        return {};
    }
    qsizetype at = 0;
    bool negative = false;
    // One leading sign is accepted. A minus is remembered rather than refused at once, so that
    // "-5" is reported as out of range but "-5x" as not a whole number.
    if (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) {
        negative = trimmed[0] == QLatin1Char('-');
        at = 1;
    }
    // A sign with nothing after it has no digits to read.
    if (at == trimmed.size()) {
        return {NumberBaseState::notWhole, std::nullopt};
    }
    // Counted in the magnitude, so that a number of any length is read without overflow: past the
    // bound it is out of range whatever follows, unless something that is not a digit follows.
    std::int64_t magnitude = 0;
    bool beyond = false;
    for (; at < trimmed.size(); ++at) {
        const char16_t c = trimmed[at].unicode();
        // Takes ASCII digits and nothing else, so "1.5", "1 000" and digits of other scripts are
        // not whole numbers here.
        if (c < u'0' || c > u'9') {
            return {NumberBaseState::notWhole, std::nullopt};
        }
        // Once past the maximum the value stops growing, but the loop goes on, because a later
        // letter still changes the answer to notWhole.
        if (!beyond) {
            magnitude = magnitude * 10 + (c - u'0');
            beyond = magnitude > AppModel::maxNumberBase;
        }
    }
    // The sign alone decides for negatives, so "-0" is out of range as well.
    if (negative || beyond || magnitude < AppModel::minNumberBase) {
        return {NumberBaseState::outOfRange, std::nullopt};
    }
    return {NumberBaseState::valid, magnitude};
}

QString numberBaseHint(const QString& text) {
    return readNumberBase(text).acceptable()
               ? QString()
               : QStringLiteral("Use a whole number from 1 to 99,999, or leave it blank.");
}

QString playlistAddressHint(const QString& text) {
    return addressHintless(text)
               ? QString()
               : QStringLiteral(
                     "The playlist address must be an http:// or https:// address with a host, like "
                     "http://dvr.local:9999/channels.m3u.");
}

QString guideAddressHint(const QString& text) {
    return addressHintless(text)
               ? QString()
               : QStringLiteral("The guide address must be an http:// or https:// address with a host, like "
                                "http://dvr.local:9999/guide.xml, or blank.");
}

QString sourceSheetTitle(bool editing) {
    return editing ? QStringLiteral("Edit External Source") : QStringLiteral("Add External Source");
}

QString submitLabel(bool editing, bool importing) {
    if (importing) {
        return QStringLiteral("Working…");
    }
    return editing ? QStringLiteral("Save") : QStringLiteral("Add Source");
}

// The playlist address is required, while the guide address may be blank but has to be fetchable
// once anything is typed. A running import blocks submitting whatever the fields hold.
bool canSubmitSource(const QString& m3uURL, const QString& guideURL, const QString& numberBaseText,
                     bool importing) {
    return !importing && isFetchable(m3uURL) && (trimBlanks(guideURL).isEmpty() || isFetchable(guideURL)) &&
           readNumberBase(numberBaseText).acceptable();
}

QString addedSourceName(const QString& typed) {
    return typed.isEmpty() ? QStringLiteral("External Source") : typed;
}

QString saveFailureText(bool editing, const QString& error) {
    return (editing ? QStringLiteral("Could not save the source: ")
                    : QStringLiteral("Could not add the source: ")) +
           error;
}

std::optional<NewSource> newSource(const SourceForm& form) {
    // Passes false for importing, since what matters here is whether the fields are valid, not
    // whether the button is active.
    if (!canSubmitSource(form.m3uURL, form.guideURL, form.numberBaseText, false)) {
        return std::nullopt;
    }
    NewSource source;
    source.name = addedSourceName(form.name).toStdString();
    source.m3uURL = trimBlanks(form.m3uURL).toStdString();
    if (const QString guide = trimBlanks(form.guideURL); !guide.isEmpty()) {
        source.guideURL = guide.toStdString();
    }
    source.numberBase = readNumberBase(form.numberBaseText).base;
    return source;
}

// Takes the stored record by value and replaces just the form's fields, so everything else in it
// comes back unchanged. Addresses and number base go through newSource and so meet the same checks
// as a new source.
std::optional<RemoteSourceRecord> editedSource(RemoteSourceRecord stored, const SourceForm& form) {
    auto fields = newSource(form);
    if (!fields) {
        return std::nullopt;
    }
    // Tests the typed name, because newSource has already put "External Source" in place of an
    // empty one. Leaving the field empty thus keeps the stored name.
    if (!form.name.isEmpty()) {
        stored.name = form.name.toStdString();
    }
    stored.m3uURL = std::move(fields->m3uURL);
    stored.guideURL = std::move(fields->guideURL);
    stored.numberBase = fields->numberBase;
    return stored;
}

QString channelsTitle(const QString& sourceName) {
    return sourceName + QStringLiteral(" — Channels");
}

QString channelsHint() {
    return QStringLiteral("Click a number to change it — edited numbers survive refreshes.");
}

std::optional<QString> numberToCommit(const std::optional<QString>& draft, const QString& guideNumber) {
    if (!draft) {
        return std::nullopt;
    }
    QString trimmed = trimBlanks(*draft);
    // Compared after trimming, so " 7.1 " over a stored "7.1" commits nothing. A draft cleared to
    // blank over "7.1" does differ and is returned as an empty string, not as nullopt.
    if (trimmed == guideNumber) {
        return std::nullopt;
    }
    return trimmed;
}

QString renumberRefusal(const QString& number) {
    // An empty number would leave a gap after "Channel", so it gets its own lead.
    const QString lead =
        number.isEmpty() ? QStringLiteral("A blank number") : QStringLiteral("Channel ") + number;
    return lead + QStringLiteral(" is taken or invalid — reverted.");
}

QString showRefusal(const QString& number) {
    return QStringLiteral("Channel ") + number +
           QStringLiteral(" is taken — give it another number to show it.");
}

QString showAllRefusal(std::int64_t keptHidden) {
    if (keptHidden == 1) {
        return QStringLiteral(
            "1 channel stays hidden: its number is taken — give it another number to show it.");
    }
    return QStringLiteral("%1 channels stay hidden: their numbers are taken — give them other numbers to "
                          "show them.")
        .arg(keptHidden);
}

QString foldCase(const QString& text) {
    // The first argument says the buffer need not be zero-terminated; the length given decides
    // where the text ends.
    icu::UnicodeString folded(false, reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    // Copies the characters out, since the buffer belongs to folded and goes away with it. The
    // length is taken after folding because it can grow: "Straße" has 6 characters and folds to
    // "strasse" with 7.
    return QString(reinterpret_cast<const QChar*>(folded.getBuffer()), folded.length());
}

// Folds all the texts on each call, unlike RemoteChannelList, which keeps folded copies for its
// own filter. A change to the matching rule has to be made in both places to keep them alike.
bool channelMatches(const QString& name, const QString& guideNumber, const std::optional<QString>& groupTitle,
                    const QString& search) {
    if (search.isEmpty()) {
        return true;
    }
    const QString needle = foldCase(search);
    return foldCase(name).contains(needle) || foldCase(guideNumber).contains(needle) ||
           (groupTitle && foldCase(*groupTitle).contains(needle));
}

std::optional<TunerState> tunerStateFromName(const QString& name) {
    // Uses tunerStateName for the comparison, so each name is spelt once. A new state has to join
    // this list or its name will not be recognised.
    for (const TunerState state : {TunerState::addable, TunerState::alreadyAdded, TunerState::thisComputer,
                                   TunerState::anotherInstance}) {
        if (tunerStateName(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

QString tunerStateName(TunerState state) {
    switch (state) {
    case TunerState::addable:
        return QStringLiteral("addable");
    case TunerState::alreadyAdded:
        return QStringLiteral("alreadyAdded");
    case TunerState::thisComputer:
        return QStringLiteral("thisComputer");
    case TunerState::anotherInstance:
        return QStringLiteral("anotherInstance");
    }
    return {};
}

QString discoveryStatusText(bool scanning, int found) {
    if (scanning) {
        return QStringLiteral("LISTENING ON UDP 65001…");
    }
    // The second marker takes the plural ending: 1 gives "1 DEVICE ANSWERED", 0 and 2 give
    // "DEVICES".
    return QStringLiteral("LISTENING ON UDP 65001 · %1 DEVICE%2 ANSWERED")
        .arg(found)
        .arg(found == 1 ? QString() : QStringLiteral("S"));
}

QString tunerHost(const QString& baseURL) {
    const QUrl url(baseURL, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() ? url.host() : baseURL;
}

QString tunerDetailsText(const QString& modelNumber, const QString& deviceID, const QString& baseURL,
                         int tunerCount, const QString& firmwareVersion) {
    QStringList parts{modelNumber, deviceID, tunerHost(baseURL)};
    if (tunerCount > 0) {
        parts.push_back(QString::fromStdString(viewkit::countText(tunerCount, "TUNER", "TUNERS")));
    }
    // A lone dash marks an unknown firmware version, which is left out of the line.
    if (firmwareVersion != QStringLiteral("—")) {
        parts.push_back(QStringLiteral("FW ") + firmwareVersion);
    }
    return parts.join(QStringLiteral(" · "));
}

QString tunerChipText(TunerState state, bool ondaro) {
    switch (state) {
    case TunerState::thisComputer:
        return QStringLiteral("THIS COMPUTER");
    case TunerState::anotherInstance:
        return QStringLiteral("ONDARO");
    // For these two states the chip depends on the flag; the states above decide it by themselves.
    case TunerState::addable:
    case TunerState::alreadyAdded:
        break;
    }
    return ondaro ? QStringLiteral("ONDARO") : QString();
}

QString tunerIconSymbol(TunerState state) {
    return state == TunerState::addable ? QStringLiteral("dot.radiowaves.left.and.right")
                                        : QStringLiteral("display");
}

TunerRowEnd tunerRowEnd(TunerState state, bool addedHere, bool addingThisOne) {
    // The order sets the priority: a tuner added in this sheet shows as added even while
    // addingThisOne is still true. Another instance passes both tests and gets the button or
    // spinner like an addable tuner.
    if (addedHere || state == TunerState::alreadyAdded) {
        return TunerRowEnd::added;
    }
    if (state == TunerState::thisComputer) {
        return TunerRowEnd::servingStations;
    }
    return addingThisOne ? TunerRowEnd::spinner : TunerRowEnd::addButton;
}

// Tests for blank text alone; the form of the address is not examined here.
bool canAddTypedAddress(const QString& address, bool adding) {
    return !adding && !trimBlanks(address).isEmpty();
}

} // namespace ondaro::sourcesheets
