#include "core/database/Record.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/sources/SourceText.h"

#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

// How a refresh's channels replace the stored ones of a source. A fetched channel continues the
// stored row with the same tvg id and stream address, else an unclaimed row with its tvg id (a
// provider rotating its stream addresses), else a channel without tvg id continues the row with its
// stream address; each stored row is continued at most once, so channels sharing a tvg id stay
// apart. Continued rows keep their id, switch and hand-set number. Numbers: those of continuing
// channels are reserved first, so a new channel never takes a number a channel already has.

namespace ondaro {

namespace {

constexpr std::int64_t defaultNumberBase = 1000;

std::string_view majorPart(std::string_view number) {
    return number.substr(0, number.find('.'));
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The numbers taken are kept by their identities, so that a number is taken in any of its forms
// ("05" beside "5"), as the lineup counts it.
class Numbering {
public:
    using Identity = std::function<std::string(std::string_view)>;

    Numbering(const Identity& identity, std::optional<std::int64_t> base, bool tunerSource)
        : identity_(identity)
        , base_(base)
        , tunerSource_(tunerSource)
        , next_(base.value_or(defaultNumberBase)) {}

    // Call once the numbers of other owners are in and before this source's hand-set ones.
    void freezeDottedMajors(const std::vector<std::string>& others) {
        for (const auto& number : others) {
            if (number.find('.') != std::string::npos) {
                dottedMajors_.insert(identity_(majorPart(number)));
            }
        }
    }

    void reserve(std::string_view number) { taken_.insert(identity_(number)); }
    bool isTaken(std::string_view number) const { return taken_.contains(identity_(number)); }
    std::optional<std::int64_t> base() const { return base_; }

    // A stored number a continuing channel may keep: free, and with a base, one the base would
    // hand out now (so that a changed base renumbers the source).
    bool mayKeep(const std::string& number, std::size_t channelCount) const {
        if (isTaken(number)) {
            return false;
        }
        if (!base_) {
            return true;
        }
        const auto value = wholeNumber(number);
        if (!value || !isDigits(number) || *value < *base_) {
            return false;
        }
        const auto span = static_cast<std::int64_t>(channelCount + taken_.size());
        return *value - *base_ < span;
    }

    std::string numberFor(const M3UParser::Channel& channel) {
        if (!base_ && channel.channelNumber) {
            const std::string& proposed = *channel.channelNumber;
            const bool dotted = proposed.find('.') != std::string::npos;
            if (isPlainChannelNumber(proposed) && !isTaken(proposed) &&
                (!dotted || (tunerSource_ && !dottedMajors_.contains(identity_(majorPart(proposed)))))) {
                reserve(proposed);
                return proposed;
            }
        }
        return generated();
    }

private:
    std::string generated() {
        for (;;) {
            std::string text = std::to_string(next_);
            if (!isTaken(text)) {
                reserve(text);
                return text;
            }
            if (next_ == std::numeric_limits<std::int64_t>::max()) {
                throw DatabaseError(DatabaseError::Kind::misuse,
                                    "no free guide number above the number base");
            }
            ++next_;
        }
    }

    const Identity& identity_;
    std::set<std::string> taken_;
    std::set<std::string> dottedMajors_;
    std::optional<std::int64_t> base_;
    bool tunerSource_;
    std::int64_t next_;
};

// The stored rows a fetched channel may continue under one key, in read order; `next` is the first
// one not yet looked at.
struct Candidates {
    std::vector<std::size_t> rows;
    std::size_t next = 0;
};

// Keys are views of the stored rows' texts, which outlive the matching.
using ExactKey = std::pair<std::optional<std::string_view>, std::string_view>;

struct ExactKeyHash {
    std::size_t operator()(const ExactKey& key) const {
        const std::size_t tvg = key.first ? std::hash<std::string_view>{}(*key.first) : 0x9e3779b9u;
        return tvg ^
               (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15u + (tvg << 6) + (tvg >> 2));
    }
};

ExactKey exactKey(const std::optional<std::string>& tvgId, const std::string& streamURL) {
    return {tvgId ? std::optional<std::string_view>(*tvgId) : std::nullopt, streamURL};
}

// Which stored row (index into `stored`) each fetched channel continues, if any.
std::vector<std::optional<std::size_t>> matchStoredChannels(const std::vector<RemoteChannelRecord>& stored,
                                                            std::span<const M3UParser::Channel> fetched) {
    std::unordered_map<ExactKey, Candidates, ExactKeyHash> byExactKey;
    std::unordered_map<std::string_view, Candidates> byTvgId;
    byExactKey.reserve(stored.size());
    byTvgId.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        byExactKey[exactKey(stored[i].tvgId, stored[i].streamURL)].rows.push_back(i);
        if (stored[i].tvgId) {
            byTvgId[*stored[i].tvgId].rows.push_back(i);
        }
    }
    std::vector<bool> claimed(stored.size(), false);
    auto claim = [&](Candidates& candidates) -> std::optional<std::size_t> {
        while (candidates.next < candidates.rows.size()) {
            const std::size_t index = candidates.rows[candidates.next++];
            if (!claimed[index]) {
                claimed[index] = true;
                return index;
            }
        }
        return std::nullopt;
    };

    std::vector<std::optional<std::size_t>> matches(fetched.size());
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        if (auto it = byExactKey.find(exactKey(fetched[i].tvgId, fetched[i].streamURL));
            it != byExactKey.end()) {
            matches[i] = claim(it->second);
        }
    }
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        if (!matches[i] && fetched[i].tvgId) {
            if (auto it = byTvgId.find(*fetched[i].tvgId); it != byTvgId.end()) {
                matches[i] = claim(it->second);
            }
        }
    }
    return matches;
}

} // namespace

void RemoteSourceStore::mergeChannels(Connection& db, std::int64_t sourceID,
                                      std::span<const M3UParser::Channel> channels) const {
    const auto source = fetchRecord<RemoteSourceRecord>(db, sourceID);
    const auto stored = fetchChannels(db, sourceID);

    // Every station and every other source's channel, shown or hidden: a hidden channel keeps its
    // number.
    auto others = db.fetchColumn<std::string>("SELECT guideNumber FROM station");
    for (auto& number :
         db.fetchColumn<std::string>("SELECT guideNumber FROM remoteChannel WHERE sourceId != ?", sourceID)) {
        others.push_back(std::move(number));
    }
    const Numbering::Identity identity = [this](std::string_view number) { return numberIdentity(number); };
    Numbering numbering(identity, source ? source->numberBase : std::nullopt,
                        source && source->isHDHomeRun());
    for (const auto& number : others) {
        numbering.reserve(number);
    }
    numbering.freezeDottedMajors(others);
    for (const auto& channel : stored) {
        if (channel.numberIsManual) {
            numbering.reserve(channel.guideNumber);
        }
    }

    const auto matches = matchStoredChannels(stored, channels);
    std::vector<std::optional<std::string>> numbers(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (!matches[i]) {
            continue;
        }
        const auto& continued = stored[*matches[i]];
        if (continued.numberIsManual) {
            numbers[i] = continued.guideNumber;
        } else if (numbering.mayKeep(continued.guideNumber, channels.size())) {
            numbering.reserve(continued.guideNumber);
            numbers[i] = continued.guideNumber;
        }
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (!numbers[i]) {
            numbers[i] = numbering.numberFor(channels[i]);
        }
    }

    std::vector<bool> kept(stored.size(), false);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& fetched = channels[i];
        RemoteChannelRecord row;
        if (matches[i]) {
            row = stored[*matches[i]];
            kept[*matches[i]] = true;
        } else {
            row.sourceId = sourceID;
            row.tvgId = fetched.tvgId;
        }
        row.name = fetched.name;
        row.logoURL = fetched.logoURL;
        row.streamURL = fetched.streamURL;
        row.groupTitle = fetched.groupTitle;
        row.sortOrder = static_cast<std::int64_t>(i);
        row.guideNumber = *numbers[i];
        if (matches[i]) {
            // A repeat refresh mostly finds its rows as they are: those are not written again.
            if (row != stored[*matches[i]]) {
                updateRecord(db, row);
            }
        } else {
            insertRecord(db, row);
        }
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!kept[i]) {
            deleteRecord<RemoteChannelRecord>(db, *stored[i].id);
        }
    }
}

} // namespace ondaro
