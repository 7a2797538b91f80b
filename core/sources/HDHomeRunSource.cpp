/*
 * Finds HDHomeRun tuners and reads their device description, channel lineup and tuner status over
 * HTTP. discover() collects candidate addresses from broadcastDiscover() and an optional cloud
 * list and passes them to probeDevice(), which turns an address into a Device; fetchChannels(),
 * countTunersInUse() and guideURL() work from that Device. The HTTP requests here go through
 * get(), so the options' headers and connection check apply to them alike. Base, lineup and stream
 * addresses that a device states for another host are rewritten by movedOnto(). A failed probe or
 * lineup throws DiscoveryError, while discover() logs it and goes on.
 */
#include "core/sources/HDHomeRunSource.h"

#include "core/common/Log.h"
#include "core/sources/CurlTransfer.h"
#include "core/sources/HDHomeRunSourceInternal.h"
#include "core/sources/RemoteAddress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

namespace ondaro::HDHomeRunSource {

namespace {

using Json = nlohmann::json;

// Each path begins with a slash because it is appended as text to a base that has none at its end.
constexpr std::string_view discoverPath = "/discover.json";
constexpr std::string_view lineupPath = "/lineup.json";
constexpr std::string_view guidePath = "/api/xmltv.php";
// Tried in this order; the first that answers with an array of objects is used.
constexpr std::array<std::string_view, 2> tunerStatusPaths = {"/tuners.json", "/status.json"};
constexpr std::string_view unreachablePrefix = "could not reach ";
constexpr std::string_view notAnHDHomeRunText = "that address didn't answer as an HDHomeRun";
constexpr std::string_view defaultGroup = "HDHomeRun";
constexpr std::string_view drmGroup = "DRM";
// Lineups are read as they stream in; more entries than this is no tuner's lineup.
constexpr std::size_t maxLineupEntries = 100'000;

std::shared_ptr<spdlog::logger> sourcesLog() {
    return logger(logCategory::sources);
}

// Independent of the locale, unlike std::tolower, and leaves bytes outside A to Z as they are.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

bool isASCIIAlphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A view into the body, valid only while the response it came from lives unchanged.
std::string_view bodyText(const std::vector<std::uint8_t>& body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The one timeout limits both connecting and silence between bytes; total bounds the whole
// request, so a server that keeps trickling data cannot hold it open.
URLResponse get(const Options& options, const std::string& url, std::chrono::milliseconds timeout,
                std::chrono::milliseconds total, std::size_t maxBytes, bool acceptAnyStatus,
                const std::shared_ptr<URLCancellation>& cancellation) {
    URLRequest request;
    request.headers = options.requestHeaders;
    request.refuseConnection = options.refuseConnection;
    request.url = url;
    request.connectTimeout = timeout;
    request.idleTimeout = timeout;
    request.totalTimeout = total;
    request.maxBodyBytes = maxBytes;
    request.acceptAnyStatus = acceptAnyStatus;
    return URLLoader::fetch(request, cancellation);
}

// Never throws: malformed text gives a discarded value.
Json parsedJSON(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

bool isArrayOfObjects(const Json& json) {
    return json.is_array() &&
           std::all_of(json.begin(), json.end(), [](const Json& e) { return e.is_object(); });
}

// Points into the document, so it is valid only while that lives. Null means missing or not a
// string, which callers treat alike.
const std::string* stringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool nonEmptyStringMember(const Json& object, const char* key) {
    const auto* text = stringMember(object, key);
    return text != nullptr && !text->empty();
}

// An address a device names for itself, kept on the host we asked: another host could aim our
// requests at anything on the network.
std::string onProbedHost(const std::string* stated, std::string_view base, std::string fallback) {
    // With nothing stated the fallback is used without a log line, as that is no oddity; the
    // rewrites below are logged.
    if (stated == nullptr) {
        return fallback;
    }
    if (!URLText::isHTTP(*stated)) {
        sourcesLog()->info("HDHomeRun at {} names {}, which is not an http or https address; using {}",
                           URLText::redacted(base), URLText::redacted(*stated), URLText::redacted(fallback));
        return fallback;
    }
    if (sameHost(*stated, base)) {
        return *stated;
    }
    // The scheme and port are taken from the base as well, leaving the stated path and query:
    // other:99/x moved onto tuner:8080 becomes tuner:8080/x.
    if (auto moved = movedOnto(*stated, base, false)) {
        sourcesLog()->info("HDHomeRun at {} names {} on another host; using {}", URLText::redacted(base),
                           URLText::redacted(*stated), URLText::redacted(*moved));
        return std::move(*moved);
    }
    return fallback;
}

// Whether a tuner-status entry says the tuner is busy.
bool isBusy(const Json& entry) {
    if (nonEmptyStringMember(entry, "VctNumber") || nonEmptyStringMember(entry, "TargetIP")) {
        return true;
    }
    // Here VctNumber is missing, empty or not a string. Its mere presence beside a named Resource
    // still counts as busy; a Resource without that key counts as idle.
    return nonEmptyStringMember(entry, "Resource") && entry.contains("VctNumber");
}

// Reads a lineup as it is parsed, keeping only what a channel needs, so that a large body never
// becomes a large document in memory. Anything but an array of objects stops the parse.
class LineupReader {
public:
    using Number = Json::number_integer_t;
    using Unsigned = Json::number_unsigned_t;
    using Float = Json::number_float_t;
    using Text = Json::string_t;
    using Binary = Json::binary_t;

    // The value callbacks reduce a scalar to the three kinds that matter here: text, the number 1,
    // and the rest. A JSON true is "other", so it does not set HD or DRM. A false result from a
    // callback stops the parser.
    bool null() { return scalar(Value::other); }
    bool boolean(bool) { return scalar(Value::other); }
    bool number_integer(Number value) { return scalar(value == 1 ? Value::one : Value::other); }
    bool number_unsigned(Unsigned value) { return scalar(value == 1 ? Value::one : Value::other); }
    bool number_float(Float value, const Text&) { return scalar(value == 1.0 ? Value::one : Value::other); }
    bool string(Text& value) {
        // Lent to assign() for this one call, so that it can move the string out instead of
        // copying it. Cleared afterwards because the parser reuses or frees the string.
        text_ = &value;
        const bool ok = scalar(Value::text);
        text_ = nullptr;
        return ok;
    }
    bool binary(Binary&) { return scalar(Value::other); }

    bool start_object(std::size_t) {
        // The outermost value must be an array, so an object at depth 0 ends the parse.
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1) {
            // A fresh entry, so that fields of the previous one cannot leak into an incomplete
            // channel.
            entry_ = Entry{};
        } else if (depth_ == 2) {
            // An object as a field's value has the wrong type. Assigning "other" clears the field,
            // so a "URL" that holds an object leaves the entry without an address.
            assign(Value::other);
        }
        ++depth_;
        return true;
    }
    bool key(Text& name) {
        // Keys inside nested objects are ignored, so a "URL" one level deeper cannot be mistaken
        // for the channel's own.
        if (depth_ == 2) {
            field_ = fieldNamed(name);
        }
        return true;
    }
    bool end_object() {
        // Depth 1 after the decrement means that an entry has just closed, not an object nested in
        // it.
        if (--depth_ == 1) {
            // Incomplete entries count too, so the limit bounds the parsing work and not only the
            // channels kept. Entry 100,000 passes and entry 100,001 stops the parse.
            if (++entries_ > maxLineupEntries) {
                tooLong_ = true;
                return false;
            }
            // An entry without a number, name or address as text is dropped without ending the
            // lineup. Empty strings are present and do pass.
            if (entry_.guideNumber && entry_.guideName && entry_.url) {
                channels_.push_back(Channel{std::move(*entry_.guideNumber), std::move(*entry_.guideName),
                                            std::move(*entry_.url), entry_.isHD, entry_.isDRM});
            }
        }
        return true;
    }
    bool start_array(std::size_t) {
        // At depth 0 an array is the lineup itself and is let through; at depth 1 it stands where
        // an entry should.
        if (depth_ == 1) {
            return false; // an entry that is not an object
        }
        if (depth_ == 2) {
            assign(Value::other);
        }
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    // Malformed text makes sax_parse return false instead of throwing; tooLong() tells the caller
    // which of the two reasons stopped it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool tooLong() const { return tooLong_; }
    // Moves the channels out, so it is meant to be called once, after the parse.
    std::vector<Channel> take() { return std::move(channels_); }

private:
    enum class Field { none, guideNumber, guideName, url, hd, drm };
    enum class Value { text, one, other };
    struct Entry {
        // Optional, so that a missing or wrongly typed field differs from one that is present but
        // empty.
        std::optional<std::string> guideNumber;
        std::optional<std::string> guideName;
        std::optional<std::string> url;
        bool isHD = false;
        bool isDRM = false;
    };

    // Names must match exactly, including case; other keys give none and their values are skipped.
    static Field fieldNamed(const Text& name) {
        if (name == "GuideNumber") {
            return Field::guideNumber;
        }
        if (name == "GuideName") {
            return Field::guideName;
        }
        if (name == "URL") {
            return Field::url;
        }
        if (name == "HD") {
            return Field::hd;
        }
        if (name == "DRM") {
            return Field::drm;
        }
        return Field::none;
    }

    bool scalar(Value value) {
        if (depth_ < 2) {
            return false; // a bare value, or an entry that is not an object
        }
        // Deeper scalars belong to a nested array or object, whose field was already cleared when
        // it opened.
        if (depth_ == 2) {
            assign(value);
        }
        return true;
    }

    // The last value of a repeated key wins, as in a parsed document.
    void assign(Value value) {
        const auto text = [&]() -> std::optional<std::string> {
            // text_ is set only when the value is text, so it must not be touched otherwise. A
            // later value of another type clears an earlier good one.
            return value == Value::text ? std::optional<std::string>(std::move(*text_)) : std::nullopt;
        };
        // Taking the field out resets it, so a value is stored at most once for its key.
        switch (std::exchange(field_, Field::none)) {
        case Field::guideNumber:
            entry_.guideNumber = text();
            break;
        case Field::guideName:
            entry_.guideName = text();
            break;
        case Field::url:
            entry_.url = text();
            break;
        case Field::hd:
            entry_.isHD = value == Value::one;
            break;
        case Field::drm:
            entry_.isDRM = value == Value::one;
            break;
        case Field::none:
            break;
        }
    }

    // 0 outside the document, 1 inside the lineup array, 2 inside an entry, 3 or more inside a
    // value nested in an entry.
    int depth_ = 0;
    Field field_ = Field::none;
    Text* text_ = nullptr;
    Entry entry_;
    std::size_t entries_ = 0;
    bool tooLong_ = false;
    std::vector<Channel> channels_;
};

} // namespace

// MARK: errors

DiscoveryError::DiscoveryError(Kind kind, std::string address, const std::string& description)
    : std::runtime_error(description)
    , kind_(kind)
    , address_(std::move(address)) {}

DiscoveryError DiscoveryError::unreachable(std::string address) {
    // Built before the address is moved away. The message carries the redacted form, while the
    // error object keeps the address in full.
    auto description = std::string(unreachablePrefix) + URLText::redacted(address);
    return DiscoveryError(Kind::unreachable, std::move(address), description);
}

DiscoveryError DiscoveryError::lineupTooLong(std::size_t maxEntries) {
    return DiscoveryError(Kind::lineupTooLong, {},
                          fmt::format("the lineup has more than {} entries", maxEntries));
}

DiscoveryError DiscoveryError::notAnHDHomeRun() {
    return DiscoveryError(Kind::notAnHDHomeRun, {}, std::string(notAnHDHomeRunText));
}

// MARK: addresses

bool sameHost(std::string_view url, std::string_view other) {
    // An address from which no host can be read matches nothing, not even itself.
    const auto first = RemoteAddress::hostPort(url);
    const auto second = RemoteAddress::hostPort(other);
    // Cut at the last colon, so tuner:80 and tuner:5004 are the same host, and the colons within
    // an IPv6 address stay.
    const auto host = [](std::string_view hostPort) { return hostPort.substr(0, hostPort.rfind(':')); };
    return first && second && host(*first) == host(*second);
}

// Gives url with the host of origin, keeping its path, query and fragment; none when either
// address is unusable. With keepSchemeAndPort, https on other:99/x moved onto http on tuner
// becomes https on tuner:99/x; without it, http on tuner/x.
std::optional<std::string> movedOnto(std::string_view url, std::string_view origin, bool keepSchemeAndPort) {
    if (!URLText::isHTTP(url) || !URLText::isHTTP(origin)) {
        return std::nullopt;
    }
    // This can run before the first transfer has initialised libcurl.
    ensureCurlGlobalInit();
    CurlURL target(curl_url());
    CurlURL source(curl_url());
    if (!target || !source ||
        curl_url_set(target.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
        curl_url_set(source.get(), CURLUPART_URL, std::string(origin).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [](CURLU* handle, CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        // libcurl reports a part that is absent as an error, so "not there" and "failed" both come
        // back as none.
        if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK) {
            return std::nullopt;
        }
        // Owns the text libcurl allocated, which must be released with curl_free.
        const CurlText text(raw);
        return std::string(text.get());
    };
    const auto host = part(source.get(), CURLUPART_HOST);
    if (!host) {
        return std::nullopt;
    }
    // A null value removes a part. The user, password and options were written for the other host
    // and must not travel to this one.
    bool ok = curl_url_set(target.get(), CURLUPART_HOST, host->c_str(), 0) == CURLUE_OK &&
              curl_url_set(target.get(), CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
              curl_url_set(target.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
              curl_url_set(target.get(), CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK;
    if (ok && !keepSchemeAndPort) {
        const auto scheme = part(source.get(), CURLUPART_SCHEME);
        // Without a port in the origin the target's own port is removed too, so the default of the
        // new scheme applies instead of a port from the other host.
        const auto port = part(source.get(), CURLUPART_PORT); // none when the origin writes none
        ok = scheme && curl_url_set(target.get(), CURLUPART_SCHEME, scheme->c_str(), 0) == CURLUE_OK &&
             curl_url_set(target.get(), CURLUPART_PORT, port ? port->c_str() : nullptr, 0) == CURLUE_OK;
    }
    auto moved = ok ? part(target.get(), CURLUPART_URL) : std::nullopt;
    // libcurl writes an empty path as "/"; a base without one must stay without, since paths are
    // appended to it as text.
    if (moved && moved->ends_with('/') && !url.ends_with('/') && part(target.get(), CURLUPART_PATH) == "/" &&
        !part(target.get(), CURLUPART_QUERY) && !part(target.get(), CURLUPART_FRAGMENT)) {
        moved->pop_back();
    }
    return moved;
}

std::string normalizedBase(std::string_view address) {
    const auto first = address.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        address = {};
    } else {
        address = address.substr(first, address.find_last_not_of(" \t") - first + 1);
    }
    // The slash goes first, so that a well-known path written with a slash after it is still
    // recognised by the next check.
    if (address.ends_with('/')) {
        address.remove_suffix(1);
    }
    if (address.ends_with(discoverPath)) {
        address.remove_suffix(discoverPath.size());
    } else if (address.ends_with(lineupPath)) {
        address.remove_suffix(lineupPath.size());
    }
    if (startsWithIgnoringCase(address, "http://") || startsWithIgnoringCase(address, "https://")) {
        return std::string(address);
    }
    return "http://" + std::string(address);
}

// MARK: probe

std::optional<Device> deviceFromDiscoverJSON(std::string_view body, std::string_view base) {
    const auto json = parsedJSON(body);
    // Malformed text was parsed to a discarded value, which is not an object either, so one check
    // covers both cases.
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto* deviceID = stringMember(json, "DeviceID");
    // An empty id could neither tell two tuners apart nor name their channels.
    if (deviceID == nullptr || deviceID->empty()) {
        return std::nullopt;
    }
    Device device;
    device.deviceID = *deviceID;
    if (const auto* name = stringMember(json, "FriendlyName")) {
        device.friendlyName = *name;
    }
    if (const auto* model = stringMember(json, "ModelNumber")) {
        device.modelNumber = *model;
    }
    if (const auto* firmware = stringMember(json, "FirmwareVersion")) {
        device.firmwareVersion = *firmware;
    }
    if (const auto count = json.find("TunerCount"); count != json.end()) {
        // The unsigned case must come first, because the library counts unsigned numbers as
        // integers too. A value above the largest int64 becomes 0 instead of wrapping to a
        // negative count.
        if (count->is_number_unsigned()) {
            const auto value = count->get<std::uint64_t>();
            device.tunerCount = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                    ? static_cast<std::int64_t>(value)
                                    : 0;
        } else if (count->is_number_integer()) {
            device.tunerCount = count->get<std::int64_t>();
        }
    }
    device.baseURL = onProbedHost(stringMember(json, "BaseURL"), base, std::string(base));
    // The default lineup address is built on the probed base, not on the base URL the device
    // states.
    device.lineupURL =
        onProbedHost(stringMember(json, "LineupURL"), base, std::string(base) + std::string(lineupPath));
    if (const auto* auth = stringMember(json, "DeviceAuth")) {
        device.deviceAuth = *auth;
    }
    // A marker that is not a boolean, such as "true" as text, leaves the default in place.
    if (const auto marker = json.find("Ondaro"); marker != json.end() && marker->is_boolean()) {
        device.isOndaro = marker->get<bool>();
    }
    return device;
}

// Throws notAnHDHomeRun when something answered but not as a tuner, and unreachable for other load
// errors, including an error status, since this request accepts only success.
Device probeDevice(std::string_view address, const Options& options,
                   const std::shared_ptr<URLCancellation>& cancellation) {
    const auto base = normalizedBase(address);
    const auto url = std::string(base).append(discoverPath);
    // "ftp://host" would otherwise become the host "ftp" with "http://" in front.
    const auto schemeEnd = base.find("://");
    if (!URLText::isHTTP(url) || base.find("://", schemeEnd + 3) != std::string::npos) {
        throw DiscoveryError::unreachable(std::string(address));
    }
    URLResponse response;
    try {
        response = get(options, url, options.probeTimeout, options.probeTimeout, options.maxDocumentBytes,
                       false, cancellation);
    } catch (const URLLoadError& error) {
        sourcesLog()->info("HDHomeRun probe of {}: {}", URLText::redacted(url), error.what());
        // A body over the limit proves that the address is reachable, but no discover document is
        // that long.
        if (error.kind() == URLLoadError::Kind::bodyTooLarge) {
            throw DiscoveryError::notAnHDHomeRun();
        }
        throw DiscoveryError::unreachable(std::string(address));
    }
    auto device = deviceFromDiscoverJSON(bodyText(response.body), base);
    if (!device) {
        throw DiscoveryError::notAnHDHomeRun();
    }
    return std::move(*device);
}

// MARK: lineup, tuners, guide

std::vector<Channel> fetchChannels(const Device& device, const Options& options,
                                   const std::shared_ptr<URLCancellation>& cancellation) {
    // A device without a usable lineup address has no channels; this is not treated as an error.
    if (!URLText::isHTTP(device.lineupURL)) {
        return {};
    }
    URLResponse response;
    try {
        // Some tuners send their lineup with an error status; the body decides.
        response = get(options, device.lineupURL, options.lineupTimeout, options.lineupTotalTimeout,
                       options.maxLineupBytes, true, cancellation);
    } catch (const URLLoadError& error) {
        sourcesLog()->info("HDHomeRun lineup {}: {}", URLText::redacted(device.lineupURL), error.what());
        // The error carries the lineup's address, which may differ from the address the device was
        // probed at.
        throw DiscoveryError::unreachable(device.lineupURL);
    }
    LineupReader reader;
    const auto body = bodyText(response.body);
    // Text after the array also fails the parse, and channels read before a failure are not used.
    if (!Json::sax_parse(body.begin(), body.end(), &reader)) {
        sourcesLog()->info("HDHomeRun lineup {}: {}", URLText::redacted(device.lineupURL),
                           reader.tooLong() ? fmt::format("more than {} entries", maxLineupEntries)
                                            : std::string("not a JSON array of objects"));
        if (reader.tooLong()) {
            throw DiscoveryError::lineupTooLong(maxLineupEntries);
        }
        // An answer that is no lineup is reported like a failed load; only the log tells the two
        // apart.
        throw DiscoveryError::unreachable(device.lineupURL);
    }
    // Stream addresses stay on the tuner's own host too, like its base and lineup addresses; their
    // own scheme and port stay (a tuner streams on another port than it answers on).
    auto channels = reader.take();
    std::size_t moved = 0;
    for (Channel& channel : channels) {
        if (URLText::isHTTP(channel.url) && !sameHost(channel.url, device.baseURL)) {
            if (auto onTuner = movedOnto(channel.url, device.baseURL, true)) {
                channel.url = std::move(*onTuner);
                // Counted so that a lineup with many such channels writes one log line instead of
                // one per channel.
                ++moved;
            }
        }
    }
    if (moved > 0) {
        sourcesLog()->info("HDHomeRun lineup {}: {} stream address(es) on another host moved onto {}",
                           URLText::redacted(device.lineupURL), moved, URLText::redacted(device.baseURL));
    }
    return channels;
}

// None means that neither status path gave a usable answer, which differs from 0, where the tuner
// reported and nothing was busy.
std::optional<std::int64_t> countTunersInUse(const Device& device, const Options& options,
                                             const std::shared_ptr<URLCancellation>& cancellation) {
    for (const auto path : tunerStatusPaths) {
        const auto url = device.baseURL + std::string(path);
        if (!URLText::isHTTP(url)) {
            continue;
        }
        URLResponse response;
        try {
            // Any status is accepted: an error page simply fails the array check below, and the
            // next path is tried.
            response = get(options, url, options.tunersTimeout, options.tunersTimeout,
                           options.maxDocumentBytes, true, cancellation);
        } catch (const URLLoadError& error) {
            sourcesLog()->debug("HDHomeRun tuner status {}: {}", URLText::redacted(url), error.what());
            continue;
        }
        const auto json = parsedJSON(bodyText(response.body));
        // An empty array passes this check and gives 0.
        if (isArrayOfObjects(json)) {
            return std::count_if(json.begin(), json.end(), isBusy);
        }
    }
    return std::nullopt;
}

std::optional<std::string> guideURL(const Device& device, std::string_view guideHost) {
    // The guide is asked for by DeviceAuth, so without one there is no address to build.
    if (device.deviceAuth.empty()) {
        return std::nullopt;
    }
    // guidePath brings its own slash, so one left at the end of the host would double it.
    while (guideHost.ends_with('/')) {
        guideHost.remove_suffix(1);
    }
    std::string encoded;
    for (const char c : device.deviceAuth) {
        // Through unsigned char, since a plain char above 127 may be negative and would not format
        // as two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        // Encodes more than a query strictly requires, which is harmless because the receiver
        // decodes it again: "a+b-" becomes "a%2Bb%2D". An unencoded plus could be read as a space.
        if (isASCIIAlphanumeric(byte)) {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return fmt::format("{}{}?DeviceAuth={}", guideHost, guidePath, encoded);
}

std::vector<M3UParser::Channel> asM3UChannels(std::span<const Channel> channels, std::string_view deviceID) {
    std::vector<M3UParser::Channel> result;
    result.reserve(channels.size());
    for (const auto& channel : channels) {
        M3UParser::Channel converted;
        converted.name = channel.guideName;
        // The device id in front keeps the same number on two tuners apart: device ABCD with
        // number 5.1 gives "ABCD.5.1".
        converted.tvgId = fmt::format("{}.{}", deviceID, channel.guideNumber);
        // An empty number leaves channelNumber unset instead of storing an empty text.
        if (!channel.guideNumber.empty()) {
            converted.channelNumber = channel.guideNumber;
        }
        converted.groupTitle = std::string(channel.isDRM ? drmGroup : defaultGroup);
        converted.streamURL = channel.url;
        result.push_back(std::move(converted));
    }
    return result;
}

// MARK: discovery

std::vector<Device> discover(const Options& options, const std::shared_ptr<URLCancellation>& cancellation) {
    // Device ids already found. The broadcast replies are probed before the cloud list, so a tuner
    // that appears in both keeps the address from its reply.
    std::set<std::string> seen;
    std::vector<Device> found;
    const auto cancelled = [&] { return cancellation && cancellation->isCancelled(); };
    // Catches the probe's error, so one silent or foreign device does not end the search for the
    // others.
    const auto consider = [&](const std::string& address) {
        try {
            auto device = probeDevice(address, options, cancellation);
            // Compared after the probe, because two different addresses can lead to the same
            // device.
            if (seen.insert(device.deviceID).second) {
                found.push_back(std::move(device));
            }
        } catch (const DiscoveryError& error) {
            sourcesLog()->debug("HDHomeRun discovery skips {}: {}", URLText::redacted(address), error.what());
        }
    };

    for (const auto& reply : broadcastDiscover(options, cancellation)) {
        if (cancelled()) {
            return found;
        }
        consider(reply.baseURL);
    }
    // An empty cloudURL turns the second stage off.
    if (options.cloudURL.empty() || cancelled()) {
        return found;
    }

    URLResponse response;
    try {
        response = get(options, options.cloudURL, options.cloudTimeout, options.cloudTimeout,
                       options.maxDocumentBytes, true, cancellation);
    } catch (const URLLoadError& error) {
        sourcesLog()->info("HDHomeRun cloud discovery: {}", error.what());
        // A failed cloud request does not cost the tuners already found by broadcast.
        return found;
    }
    const auto list = parsedJSON(bodyText(response.body));
    if (!isArrayOfObjects(list)) {
        sourcesLog()->info("HDHomeRun cloud discovery: the answer is not a JSON array of objects");
        return found;
    }
    std::size_t probes = 0;
    for (const auto& entry : list) {
        const auto* listed = stringMember(entry, "DiscoverURL");
        // DiscoverURL is preferred; BaseURL steps in when it is missing or not a string, and an
        // entry with neither is skipped.
        if (listed == nullptr) {
            listed = stringMember(entry, "BaseURL");
        }
        if (listed == nullptr) {
            continue;
        }
        std::string address = *listed;
        // Removes each occurrence, since probeDevice appends the path itself. The search goes on
        // from the same position because the erase moved the following text there.
        for (auto at = address.find(discoverPath); at != std::string::npos;
             at = address.find(discoverPath, at)) {
            address.erase(at, discoverPath.size());
        }
        // Only addresses that spell out http or https: the list is not typed by the user.
        if (!URLText::isHTTP(address)) {
            continue;
        }
        // Only usable addresses count toward the limit, and they are counted apart from the
        // broadcast replies. With maxProbes 3 the fourth one ends the loop unprobed.
        if (cancelled() || ++probes > options.maxProbes) {
            break;
        }
        consider(address);
    }
    return found;
}

} // namespace ondaro::HDHomeRunSource
