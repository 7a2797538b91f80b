#include "core/sources/M3UParser.h"

#include "core/sources/SourceText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

// An extended M3U playlist is a text of lines. "#EXTINF:<duration> key="value" ...,<title>" describes
// the channel whose address is the next line that is neither blank nor a "#" directive; every other
// "#" line is a directive the parser passes over. Lines end in LF (or CR LF); a lone CR is no line
// end, so a CR inside a title cannot start a channel of its own.

namespace ondaro::M3UParser {

namespace {

constexpr std::string_view extinfPrefix = "#EXTINF";
// Attribute names: the title falls back on the first, the proposed number on the first present of
// the others, in this order.
constexpr std::string_view tvgNameKey = "tvg-name";
constexpr std::string_view tvgIdKey = "tvg-id";
constexpr std::string_view tvgLogoKey = "tvg-logo";
constexpr std::string_view groupTitleKey = "group-title";
constexpr std::string_view numberKeys[] = {"tvg-chno", "channel-number", "channel-id"};

// The length of the white space or line break that starts `text`, 0 when none: ASCII white space
// and the Unicode space separators, NEL, LS and PS in their UTF-8 forms.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    static constexpr std::string_view wide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const auto space : wide) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t trailingSpace(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // Every wide space is two or three bytes long.
    for (std::size_t length : {1u, 2u, 3u}) {
        if (length <= text.size() && leadingSpace(text.substr(text.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (const std::size_t n = leadingSpace(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = trailingSpace(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::string> nonEmpty(const std::map<std::string, std::string>& attributes,
                                    std::string_view key) {
    const auto it = attributes.find(std::string(key));
    if (it == attributes.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

Channel makeChannel(const Extinf& extinf, std::string_view address, std::size_t position) {
    Channel channel;
    const auto& attributes = extinf.attributes;
    if (!extinf.title.empty()) {
        channel.name = extinf.title;
    } else if (const auto it = attributes.find(std::string(tvgNameKey)); it != attributes.end()) {
        channel.name = it->second;
    } else {
        channel.name = fmt::format("Channel {}", position);
    }
    channel.tvgId = nonEmpty(attributes, tvgIdKey);
    channel.logoURL = nonEmpty(attributes, tvgLogoKey);
    channel.groupTitle = nonEmpty(attributes, groupTitleKey);
    // Only the first number attribute present counts, even when it is empty.
    for (const auto key : numberKeys) {
        if (attributes.contains(std::string(key))) {
            channel.channelNumber = nonEmpty(attributes, key);
            break;
        }
    }
    channel.streamURL = std::string(address);
    return channel;
}

} // namespace

Extinf parseExtinf(std::string_view line) {
    Extinf result;

    // The last comma outside quotes starts the title; a comma inside a quoted value never does.
    bool inQuotes = false;
    std::optional<std::size_t> titleComma;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            inQuotes = !inQuotes;
        } else if (line[i] == ',' && !inQuotes) {
            titleComma = i;
        }
    }
    if (titleComma) {
        result.title = std::string(trimmedSpacesAndTabs(line.substr(*titleComma + 1)));
    }

    // Attributes anywhere on the line, the title included: a key runs back from `="` to the
    // nearest space or colon after the cursor.
    std::size_t cursor = 0;
    for (;;) {
        const std::size_t equals = line.find("=\"", cursor);
        if (equals == std::string_view::npos) {
            break;
        }
        std::size_t keyStart = cursor;
        for (std::size_t i = equals; i > cursor; --i) {
            if (line[i - 1] == ' ' || line[i - 1] == ':') {
                keyStart = i;
                break;
            }
        }
        const std::size_t valueStart = equals + 2;
        const std::size_t closing = line.find('"', valueStart);
        if (closing == std::string_view::npos) {
            break;
        }
        std::string key(line.substr(keyStart, equals - keyStart));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        result.attributes[std::move(key)] = std::string(line.substr(valueStart, closing - valueStart));
        cursor = closing + 1;
    }
    return result;
}

std::string boundedText(std::string_view text, std::size_t maxBytes, std::size_t& shortened) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    bool changed = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            changed = true;
            continue;
        }
        out.push_back(c);
        if (out.size() > maxBytes) {
            break;
        }
    }
    if (out.size() > maxBytes) {
        changed = true;
        out.resize(maxBytes);
        // Back to the start of the character the cut went through.
        std::size_t end = out.size();
        while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) {
            --end;
        }
        if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
            const auto lead = static_cast<unsigned char>(out[end - 1]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (out.size() - (end - 1) < length) {
                out.resize(end - 1);
            }
        }
    }
    if (changed) {
        ++shortened;
    }
    return out;
}

bool bound(Channel& channel, TextCuts& cuts) {
    if (channel.streamURL.size() > maxStreamURLBytes) {
        ++cuts.dropped;
        return false;
    }
    channel.streamURL =
        std::string(trimmed(boundedText(channel.streamURL, maxStreamURLBytes, cuts.shortened)));
    // What is left once the control characters are gone must still be an address line.
    if (channel.streamURL.empty() || channel.streamURL.front() == '#') {
        ++cuts.dropped;
        return false;
    }
    channel.name = boundedText(channel.name, maxNameBytes, cuts.shortened);
    const auto boundOptional = [&](std::optional<std::string>& text, std::size_t maxBytes) {
        if (text) {
            text = boundedText(*text, maxBytes, cuts.shortened);
            if (text->empty()) {
                text.reset();
            }
        }
    };
    boundOptional(channel.tvgId, maxNameBytes);
    boundOptional(channel.groupTitle, maxNameBytes);
    boundOptional(channel.channelNumber, maxNumberBytes);
    if (channel.logoURL && channel.logoURL->size() > maxLogoURLBytes) {
        ++cuts.shortened;
        channel.logoURL.reset();
    }
    boundOptional(channel.logoURL, maxLogoURLBytes);
    return true;
}

std::vector<Channel> parse(std::string_view text, TextCuts* cuts) {
    TextCuts ownCuts;
    TextCuts& counted = cuts ? *cuts : ownCuts;
    std::vector<Channel> channels;
    std::optional<Extinf> pending;
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    std::size_t start = text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end;
        if (end == std::string_view::npos) {
            end = next = text.size();
        } else {
            next = end + 1;
        }
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = next;

        if (line.empty()) {
            continue;
        }
        if (line.starts_with(extinfPrefix)) {
            pending = parseExtinf(line);
            continue;
        }
        if (line.front() == '#' || !pending) {
            continue;
        }
        Channel channel = makeChannel(*pending, line, channels.size() + 1);
        pending.reset();
        if (bound(channel, counted)) {
            channels.push_back(std::move(channel));
        }
    }
    return channels;
}

} // namespace ondaro::M3UParser
