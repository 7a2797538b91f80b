/*
 * Checks the rules behind the forms for an external channel source, the texts for found tuners,
 * and the list model that shows a source's channels. The first tests call free functions that turn
 * typed text or a state into a hint, a label or a record. The later ones drive RemoteChannelList
 * through loads, searches, switches and drafts, and signal spies count what a view would be told.
 * Each model test creates its own application object before the list, and those that load channels
 * start from the same four-channel fixture.
 */
#include "app/screens/SourceSheetText.h"

#include "app/screens/RemoteChannelList.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

using namespace ondaro;
using namespace ondaro::sourcesheets;

namespace {

// Gives UTF-8 text, so results compare with plain literals such as "Working…" and gtest prints
// them readably on a failure.
std::string str(const QString& text) {
    return text.toStdString();
}

struct NumberCase {
    const char* text;
    NumberBaseState state;
    // Set for a valid text alone; blank, out of range and not whole all leave it empty, so the
    // state is needed to tell them apart.
    std::optional<std::int64_t> base;
};

} // namespace

// The numbering field takes blank or a whole number from 1 to 99,999; everything else keeps the
// form from being submitted.
TEST(SourceSheetText, NumberingTextsReadAsTheFieldShowsThem) {
    // The form of the text is judged before its size: a run of digits too long for 64 bits is
    // outOfRange, but the same kind of run with a letter behind it is notWhole, so an overflow
    // must not end the reading early. A plus sign and leading zeros are accepted, as "007" is 7.
    // Trimming takes no-break and em spaces but not a line break, which makes "\n12" notWhole.
    const NumberCase cases[] = {
        {"", NumberBaseState::blank, std::nullopt},
        {" \t ", NumberBaseState::blank, std::nullopt},
        {" 2000 ", NumberBaseState::valid, 2000},
        {"\u00a02000\u2003", NumberBaseState::valid, 2000},
        {"+5", NumberBaseState::valid, 5},
        {"1", NumberBaseState::valid, 1},
        {"99999", NumberBaseState::valid, 99'999},
        {"007", NumberBaseState::valid, 7},
        {"-3", NumberBaseState::outOfRange, std::nullopt},
        {"0", NumberBaseState::outOfRange, std::nullopt},
        {"-0", NumberBaseState::outOfRange, std::nullopt},
        {"100000", NumberBaseState::outOfRange, std::nullopt},
        {"9223372036854775807", NumberBaseState::outOfRange, std::nullopt},
        {"99999999999999999999999999999", NumberBaseState::outOfRange, std::nullopt},
        {"12a", NumberBaseState::notWhole, std::nullopt},
        {"99999999999999999999x", NumberBaseState::notWhole, std::nullopt},
        {"+", NumberBaseState::notWhole, std::nullopt},
        {"-", NumberBaseState::notWhole, std::nullopt},
        {"1 2", NumberBaseState::notWhole, std::nullopt},
        {"+-1", NumberBaseState::notWhole, std::nullopt},
        {"1.5", NumberBaseState::notWhole, std::nullopt},
        {"1,000", NumberBaseState::notWhole, std::nullopt},
        {"\n12", NumberBaseState::notWhole, std::nullopt},
        {"\u0661\u0662", NumberBaseState::notWhole, std::nullopt}, // Arabic-Indic digits
    };
    for (const NumberCase& c : cases) {
        const auto read = readNumberBase(QString::fromUtf8(c.text));
        EXPECT_EQ(read.state, c.state) << "'" << c.text << "'";
        EXPECT_EQ(read.base, c.base) << "'" << c.text << "'";
        // The three functions must agree on each text. With a good playlist address, a blank guide
        // and no save running, the numbering alone decides whether the form submits, and a hint
        // has to appear exactly when it blocks.
        const bool acceptable = c.state == NumberBaseState::blank || c.state == NumberBaseState::valid;
        EXPECT_EQ(canSubmitSource(QStringLiteral("http://127.0.0.1/a.m3u"), QString(),
                                  QString::fromUtf8(c.text), false),
                  acceptable)
            << "'" << c.text << "'";
        EXPECT_EQ(numberBaseHint(QString::fromUtf8(c.text)).isEmpty(), acceptable) << "'" << c.text << "'";
    }
}

TEST(SourceSheetText, TheFormSubmitsWithAPlaylistAddressAndNoSaveRunning) {
    struct Case {
        const char* m3u;
        const char* guide;
        const char* base;
        bool importing;
        bool enabled;
    };
    // Each refused row has a single fault, so a failure points at the condition that broke. A
    // missing hint does not mean the form may be sent: "http:" is refused here, although a
    // half-typed scheme such as "https:" draws no hint in the address test.
    const Case cases[] = {
        {"", "", "", false, false},
        {"   ", "", "", false, false},
        {"\t", "", "", false, false},
        {" http://a/b ", "", "", false, true},
        {"http://a/b", "", "", true, false},
        {"http://a/b", "", "-3", false, false},
        {"not a url", "", "", false, false},
        {"http:", "", "", false, false},
        {"http://a/b", " https://a/g.xml ", "", false, true},
        {"http://a/b", "guide.xml", "", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canSubmitSource(QString::fromUtf8(c.m3u), QString::fromUtf8(c.guide),
                                  QString::fromUtf8(c.base), c.importing),
                  c.enabled)
            << "'" << c.m3u << "' '" << c.guide << "' '" << c.base << "' " << c.importing;
    }
    EXPECT_EQ(str(submitLabel(false, false)), "Add Source");
    EXPECT_EQ(str(submitLabel(true, false)), "Save");
    EXPECT_EQ(str(submitLabel(true, true)), "Working…");
    EXPECT_EQ(str(sourceSheetTitle(false)), "Add External Source");
    EXPECT_EQ(str(sourceSheetTitle(true)), "Edit External Source");
}

// The address fields say why an address is refused, the way the store would refuse it, but not
// while the field is blank or its scheme is still being typed.
TEST(SourceSheetText, AnAddressTheStoreCannotFetchIsRefusedWithItsReason) {
    struct Case {
        const char* text;
        bool hinted;
    };
    const Case cases[] = {
        {"", false},
        {"  ", false},
        {"h", false},
        {"HTTP:/", false},
        {"https:", false},
        {"https:/", false},
        // The scheme alone: nothing more is being typed into it that the form could take.
        {"http://", true},
        {" HTTPS:// ", true},
        {"http://127.0.0.1:9999/channels.m3u", false},
        {" https://dvr.local/a.m3u\t", false},
        {"not a url", true},
        {"dvr.local:9999/channels.m3u", true},
        {"ftp://dvr.local/channels.m3u", true},
        {"file:///tmp/channels.m3u", true},
        {"http:///channels.m3u", true},
        {"http://dvr local/channels.m3u", true},
        {"httpx", true},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        // Both fields share one rule for when to speak; their messages differ, as the guide's one
        // also offers a blank.
        EXPECT_EQ(!playlistAddressHint(text).isEmpty(), c.hinted) << "'" << c.text << "'";
        EXPECT_EQ(!guideAddressHint(text).isEmpty(), c.hinted) << "'" << c.text << "'";
    }
    EXPECT_EQ(str(playlistAddressHint(QStringLiteral("not a url"))),
              "The playlist address must be an http:// or https:// address with a host, like "
              "http://dvr.local:9999/channels.m3u.");
    EXPECT_EQ(str(guideAddressHint(QStringLiteral("not a url"))),
              "The guide address must be an http:// or https:// address with a host, like "
              "http://dvr.local:9999/guide.xml, or blank.");
}

TEST(SourceSheetText, ANewSourceTakesTheFormTrimmedButItsName) {
    // The form's values come in the order name, playlist address, guide address, numbering. An
    // empty name becomes "External Source", the blank guide becomes no guide, and " 2000 " is read
    // as the number 2000.
    auto added = newSource({QString(), QStringLiteral(" http://127.0.0.1/a.m3u "), QStringLiteral("  "),
                            QStringLiteral(" 2000 ")});
    // Stops the test here if no source came back, since the next line dereferences the optional.
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (NewSource{"External Source", "http://127.0.0.1/a.m3u", std::nullopt, 2000}));
    added = newSource(
        {QStringLiteral("   "), QStringLiteral("http://a/b"), QStringLiteral(" http://a/g.xml"), QString()});
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (NewSource{"   ", "http://a/b", std::string("http://a/g.xml"), std::nullopt}))
        << "a name of blanks is kept as typed";
    // A blank playlist address, an unusable one and an unreadable numbering each yield no source
    // at all, rather than one with the bad field left out.
    EXPECT_FALSE(newSource({QStringLiteral("A"), QStringLiteral("  "), QString(), QString()}));
    EXPECT_FALSE(newSource({QStringLiteral("A"), QStringLiteral("not a url"), QString(), QString()}));
    EXPECT_FALSE(
        newSource({QStringLiteral("A"), QStringLiteral("http://a/b"), QString(), QStringLiteral("12a")}));
}

// Editing keeps what the form does not show; an emptied name keeps the old one, emptied addresses
// and numbering remove theirs, and an unreadable numbering never reaches the store.
TEST(SourceSheetText, AnEditedSourceChangesOnlyTheFormsFields) {
    // Fields the form does not carry, such as the kind, device ID and last status, get values of
    // their own here, so that losing one in an edit shows up in the comparison below.
    RemoteSourceRecord stored;
    stored.id = 4;
    stored.name = "Tuner";
    stored.m3uURL = "http://127.0.0.1:5004/lineup.json";
    stored.guideURL = "http://127.0.0.1:5004/guide.xml";
    stored.numberBase = 60;
    stored.kind = "hdhr";
    stored.deviceID = "1040ABCD";
    stored.tunerCount = 4;
    stored.lastStatus = "12 channels";

    auto edited = editedSource(stored, {QString(), QStringLiteral(" http://127.0.0.1:5005/lineup.json "),
                                        QStringLiteral(" "), QString()});
    ASSERT_TRUE(edited);
    // Starting from a copy and changing three fields lets the whole-record comparison catch an
    // edit that touches anything else. The name stays "Tuner" because the form's name is empty.
    RemoteSourceRecord expected = stored;
    expected.m3uURL = "http://127.0.0.1:5005/lineup.json";
    expected.guideURL = std::nullopt;
    expected.numberBase = std::nullopt;
    EXPECT_EQ(*edited, expected);

    edited = editedSource(
        stored, {QStringLiteral("Den"), QStringLiteral("http://a/b"), QString(), QStringLiteral("+7")});
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->name, "Den");
    EXPECT_EQ(edited->numberBase, 7);
    EXPECT_EQ(edited->kind, "hdhr");

    // The last character is the letter O, not a zero. The edit is refused as a whole instead of
    // being saved with its numbering removed.
    EXPECT_FALSE(
        editedSource(stored, {QString(), QStringLiteral("http://a/b"), QString(), QStringLiteral("6O")}));
}

TEST(SourceSheetText, RenumberingCommitsOnlyAChangedDraft) {
    // No value means there is nothing to save. That covers an untouched field and a draft that
    // equals the current number once its blanks are trimmed.
    EXPECT_EQ(numberToCommit(std::nullopt, QStringLiteral("101")), std::nullopt) << "never edited";
    EXPECT_EQ(numberToCommit(QStringLiteral(" 101\t"), QStringLiteral("101")), std::nullopt)
        << "its own number";
    EXPECT_EQ(numberToCommit(QStringLiteral(" 205 "), QStringLiteral("101")), QStringLiteral("205"));
    // An emptied field is still a change, so the result holds an empty string. A caller has to
    // keep this apart from no value, or clearing a number would pass as no edit.
    EXPECT_EQ(numberToCommit(QStringLiteral("   "), QStringLiteral("101")), QString());
    EXPECT_EQ(str(renumberRefusal(QStringLiteral("205"))), "Channel 205 is taken or invalid — reverted.");
    EXPECT_EQ(str(renumberRefusal(QString())), "A blank number is taken or invalid — reverted.");
    EXPECT_EQ(str(showRefusal(QStringLiteral("05"))),
              "Channel 05 is taken — give it another number to show it.");
    EXPECT_EQ(str(showAllRefusal(1)),
              "1 channel stays hidden: its number is taken — give it another number to show it.");
    EXPECT_EQ(str(showAllRefusal(3)),
              "3 channels stay hidden: their numbers are taken — give them other numbers to show them.");
    EXPECT_EQ(str(channelsTitle(QStringLiteral("Den"))), "Den — Channels");
}

TEST(SourceSheetText, TheChannelFilterFoldsCaseAndSearchesBlanks) {
    struct Case {
        const char* name;
        const char* number;
        std::optional<const char*> group;
        const char* search;
        bool shown;
    };
    // The search text is not trimmed: one blank finds "World News" through its group but not
    // "News" in "Sports", and two blanks need two in a row, as in "BBC  One". Folding goes beyond
    // ASCII and may change the length, so "STRASSE" finds "Straße". Name, number and group are
    // each enough for a match.
    const Case cases[] = {
        {"BBC One", "101", "UK", "", true},           {"BBC One", "101", "UK", "bbc", true},
        {"bbc one", "101", "UK", "BBC ONE", true},    {"Straße TV", "7", std::nullopt, "STRASSE", true},
        {"ΣΟΦΙΑ", "7", std::nullopt, "σοφια", true},  {"İstanbul", "7", std::nullopt, "i̇stanbul", true},
        {"News", "1010", std::nullopt, "101", true},  {"News", "2", "World Sports", "sports", true},
        {"News", "2", std::nullopt, "sports", false}, {"News", "2", "World News", " ", true},
        {"News", "2", "Sports", " ", false},          {"BBC  One", "2", std::nullopt, "  ", true},
        {"BBC One", "2", std::nullopt, "  ", false},
    };
    for (const Case& c : cases) {
        // Carries a missing group over as missing instead of building a QString from an absent
        // pointer.
        const std::optional<QString> group =
            c.group ? std::optional(QString::fromUtf8(*c.group)) : std::optional<QString>();
        EXPECT_EQ(channelMatches(QString::fromUtf8(c.name), QString::fromUtf8(c.number), group,
                                 QString::fromUtf8(c.search)),
                  c.shown)
            << c.name << " / '" << c.search << "'";
    }
}

TEST(SourceSheetText, TunerTexts) {
    // While the scan runs, the count is left out even when devices have already answered; it
    // appears once listening has ended, with 0 taking the plural.
    EXPECT_EQ(str(discoveryStatusText(true, 3)), "LISTENING ON UDP 65001…");
    EXPECT_EQ(str(discoveryStatusText(false, 0)), "LISTENING ON UDP 65001 · 0 DEVICES ANSWERED");
    EXPECT_EQ(str(discoveryStatusText(false, 1)), "LISTENING ON UDP 65001 · 1 DEVICE ANSWERED");
    EXPECT_EQ(str(discoveryStatusText(false, 2)), "LISTENING ON UDP 65001 · 2 DEVICES ANSWERED");

    struct Details {
        const char* baseURL;
        int tuners;
        const char* firmware;
        const char* text;
    };
    // The address shrinks to its host, so the scheme and ":80" disappear; a text that yields no
    // host is shown as given. A tuner count of 0 or below and a firmware of "—" drop their parts
    // together with the separator.
    const Details details[] = {
        {"http://192.168.1.50:80", 4, "20231020",
         "HDFX-4K · 1040ABCD · 192.168.1.50 · 4 TUNERS · FW 20231020"},
        {"http://192.168.1.50", 0, "—", "HDFX-4K · 1040ABCD · 192.168.1.50"},
        {"192.168.1.50", -1, "—", "HDFX-4K · 1040ABCD · 192.168.1.50"},
        {"not a url at all", 2, "1", "HDFX-4K · 1040ABCD · not a url at all · 2 TUNERS · FW 1"},
        {"http://192.168.1.50", 1, "—", "HDFX-4K · 1040ABCD · 192.168.1.50 · 1 TUNER"},
    };
    for (const Details& d : details) {
        EXPECT_EQ(
            str(tunerDetailsText(QStringLiteral("HDFX-4K"), QStringLiteral("1040ABCD"),
                                 QString::fromUtf8(d.baseURL), d.tuners, QString::fromUtf8(d.firmware))),
            d.text);
    }

    struct Chip {
        TunerState state;
        bool ondaro;
        const char* text;
    };
    // The state is looked at before the flag for this computer: it reads "THIS COMPUTER" although
    // its flag is set too.
    const Chip chips[] = {
        {TunerState::thisComputer, true, "THIS COMPUTER"},
        {TunerState::anotherInstance, true, "ONDARO"},
        {TunerState::addable, false, ""},
        {TunerState::alreadyAdded, false, ""},
        // Another copy of this program keeps its chip once added, when a rescan finds it added.
        {TunerState::alreadyAdded, true, "ONDARO"},
    };
    for (const Chip& c : chips) {
        EXPECT_EQ(str(tunerChipText(c.state, c.ondaro)), c.text) << str(tunerStateName(c.state));
    }
    EXPECT_EQ(str(tunerIconSymbol(TunerState::addable)), "dot.radiowaves.left.and.right");
    EXPECT_EQ(str(tunerIconSymbol(TunerState::anotherInstance)), "display");

    struct End {
        TunerState state;
        bool addedHere;
        bool addingThis;
        TunerRowEnd end;
    };
    // Having been added here outranks an add in progress: the third row has both flags set and
    // shows as added, not as a spinner, even though its state still says addable. Another instance
    // gets an add button just like an addable tuner.
    const End ends[] = {
        {TunerState::addable, false, false, TunerRowEnd::addButton},
        {TunerState::addable, false, true, TunerRowEnd::spinner},
        {TunerState::addable, true, true, TunerRowEnd::added},
        {TunerState::alreadyAdded, false, false, TunerRowEnd::added},
        {TunerState::anotherInstance, false, false, TunerRowEnd::addButton},
        {TunerState::thisComputer, false, false, TunerRowEnd::servingStations},
    };
    for (const End& e : ends) {
        EXPECT_EQ(tunerRowEnd(e.state, e.addedHere, e.addingThis), e.end) << str(tunerStateName(e.state));
    }
    // Names and states have to stay in step in both directions, so a new state needs an entry in
    // both functions and in this list. An unknown name gives no state rather than a default one.
    for (const TunerState state : {TunerState::addable, TunerState::alreadyAdded, TunerState::thisComputer,
                                   TunerState::anotherInstance}) {
        EXPECT_EQ(tunerStateFromName(tunerStateName(state)), state);
    }
    EXPECT_EQ(tunerStateFromName(QStringLiteral("thisMac")), std::nullopt);

    EXPECT_FALSE(canAddTypedAddress(QStringLiteral(" \t "), false));
    EXPECT_TRUE(canAddTypedAddress(QStringLiteral(" 10.0.0.2 "), false));
    EXPECT_FALSE(canAddTypedAddress(QStringLiteral("10.0.0.2"), true)) << "one add at a time";
}

namespace {

RemoteChannelRecord channel(std::int64_t id, const char* number, const char* name,
                            std::optional<std::string> group = std::nullopt, bool enabled = true) {
    RemoteChannelRecord record;
    record.id = id;
    record.guideNumber = number;
    record.name = name;
    record.groupTitle = std::move(group);
    record.isEnabled = enabled;
    // Follows the id, so the order the fixture lists its channels in is also their stored order.
    record.sortOrder = id;
    return record;
}

// Reads the rows through the model's own index and role, as a view does, so the result reflects
// both the filter and the order.
std::vector<std::string> names(const RemoteChannelList& list) {
    std::vector<std::string> shown;
    for (int row = 0; row < list.rowCount(); ++row) {
        shown.push_back(str(list.data(list.index(row), RemoteChannelList::NameRole).toString()));
    }
    return shown;
}

// QCoreApplication takes argc by reference and requires argc and argv to stay valid for its whole
// life. Members are built in the order declared and destroyed in reverse, so `app` must stay last.
// The name sits in a writable array because argv holds pointers to non-const char. Tests declare
// this object first, so it outlives their models and spies.
struct QtApp {
    int argc = 1;
    char name[8] = "sheets";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// The searches below depend on these values: "1" is in each number, "101" in the first and the
// last, and "e" in each channel, though in CNN only through its group "News". Channel 3 starts out
// hidden, which the row-change test relies on.
std::vector<RemoteChannelRecord> fixture() {
    return {channel(1, "101", "BBC One", "UK"), channel(2, "102", "CNN", "News"),
            channel(3, "103", "Das Erste", std::nullopt, false), channel(4, "1010", "Straße TV", "Regional")};
}

} // namespace

TEST(RemoteChannelList, FiltersInTheStoresOrder) {
    QtApp qt;
    RemoteChannelList list;
    // Checks the model's structure and signals as it changes, and in this mode ends the run at the
    // first breach instead of logging it. Declared after the list, it is destroyed before it.
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    list.setChannels(fixture());
    EXPECT_EQ(names(list), (std::vector<std::string>{"BBC One", "CNN", "Das Erste", "Straße TV"}));
    // A search every channel still matches keeps the rows as they are: nothing to reset.
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    list.setSearch(QStringLiteral("e"));
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(resets.size(), 0);
    list.setSearch(QStringLiteral("101"));
    // One reset for the change from four rows to two. "1010" stays because the number is searched
    // for a part, not compared as a whole.
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(names(list), (std::vector<std::string>{"BBC One", "Straße TV"}));
    list.setSearch(QStringLiteral("STRASSE"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"Straße TV"}));
    list.setSearch(QStringLiteral("news"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"CNN"}));
    list.setSearch(QString());
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(list.totalCount(), 4);
}

// A switch, and a reload that brings back the same channels with one changed, change one row and
// reset nothing; a different list resets.
TEST(RemoteChannelList, OneSwitchChangesOneRowWithoutAReset) {
    QtApp qt;
    RemoteChannelList list;
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    list.setChannels(fixture());
    // Keeps a filter active that lets all four through, so the signals are tested with a search
    // set while id 2 still sits at row 1.
    list.setSearch(QStringLiteral("1"));
    ASSERT_EQ(list.count(), 4);
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);

    EXPECT_TRUE(list.setEnabled(2, false));
    ASSERT_EQ(changes.size(), 1);
    // The first two arguments of dataChanged are the top left and bottom right index; both at row
    // 1 means that no neighbouring row is redrawn.
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 1);
    EXPECT_FALSE(list.data(list.index(1), RemoteChannelList::IsEnabledRole).toBool());
    EXPECT_FALSE(list.setEnabled(99, false)) << "no such channel";
    // An id the list does not hold reads as enabled, so this answer cannot be used to find out
    // whether a channel exists.
    EXPECT_TRUE(list.isEnabled(99));
    // The result says whether the channel was found, not whether anything changed: repeating the
    // switch returns true but sends no signal.
    EXPECT_TRUE(list.setEnabled(2, false)) << "no change";
    EXPECT_EQ(changes.size(), 1);

    // The store did not take it: the reload shows what it holds, in that row only.
    list.setChannels(fixture());
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[1][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes[1][1].value<QModelIndex>().row(), 1);
    EXPECT_TRUE(list.data(list.index(1), RemoteChannelList::IsEnabledRole).toBool());

    // Every channel hidden: one change for each run of neighbouring rows that changed.
    auto hidden = fixture();
    for (auto& c : hidden) {
        c.isEnabled = false;
    }
    list.setChannels(hidden);
    // The spy keeps the two earlier signals, so the new ones are at positions 2 and 3.
    ASSERT_EQ(changes.size(), 4) << "rows 0-1 and 3 (row 2 was hidden already)";
    EXPECT_EQ(changes[2][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changes[2][1].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes[3][0].value<QModelIndex>().row(), 3);
    EXPECT_EQ(changes[3][1].value<QModelIndex>().row(), 3);
    EXPECT_EQ(resets.size(), 0);

    // One row fewer cannot be told as changed data, so the list resets once, and that reset also
    // covers the channels that are enabled again.
    auto fewer = fixture();
    fewer.pop_back();
    list.setChannels(fewer);
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(list.count(), 3);
}

TEST(RemoteChannelList, DraftsShowUntilRefused) {
    QtApp qt;
    RemoteChannelList list;
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    list.setChannels(fixture());
    // Asks the model anew on each call. No search is set in this test, so row 0 is the channel
    // with id 1.
    const auto numberText = [&](int row) {
        return str(list.data(list.index(row), RemoteChannelList::NumberTextRole).toString());
    };
    EXPECT_FALSE(list.numberToCommit(1).isValid()) << "never edited";
    list.setDraft(1, QStringLiteral(" 101 "));
    EXPECT_FALSE(list.numberToCommit(1).isValid()) << "its own number";
    // The field gets the draft back exactly as typed, blanks included; trimming happens when the
    // number to commit is worked out, so the text does not shift under the user's cursor.
    EXPECT_EQ(numberText(0), " 101 ");
    list.setDraft(1, QStringLiteral(" 500 "));
    EXPECT_EQ(list.numberToCommit(1).toString(), QStringLiteral("500"));

    // A reload keeps the draft; a refusal drops it and the field shows the stored number.
    list.setChannels(fixture());
    EXPECT_EQ(numberText(0), " 500 ");
    QSignalSpy dropped(&list, &RemoteChannelList::draftDropped);
    list.dropDraft(1);
    EXPECT_EQ(numberText(0), "101");
    ASSERT_EQ(dropped.size(), 1);
    // The signal carries the channel's id, 1, and not its row, which is 0.
    EXPECT_EQ(dropped[0][0].toLongLong(), 1);
    list.dropDraft(1);
    EXPECT_EQ(dropped.size(), 1) << "nothing left to drop";
}

// Each load takes a ticket when it begins, and a later one outdates those before it. A caller can
// ask with its ticket when the answer arrives and discard a slow, older answer that would
// otherwise replace newer channels.
TEST(RemoteChannelList, OnlyTheNewestLoadCounts) {
    QtApp qt;
    RemoteChannelList list;
    const int first = list.beginLoad();
    const int second = list.beginLoad();
    EXPECT_FALSE(list.isNewestLoad(first));
    EXPECT_TRUE(list.isNewestLoad(second));
}
