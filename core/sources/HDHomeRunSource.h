#pragma once

#include "core/common/HDHRPacket.h"
#include "core/sources/M3UParser.h"
#include "core/sources/URLLoader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The client side of the HDHomeRun protocols: finding network tuners (a UDP broadcast and the
// vendor's cloud list), probing one address for its "/discover.json", and reading a known tuner's
// lineup, tuners in use and guide address. Other instances of this program answer the same way.
//
// Every operation blocks the calling thread on the network (bounded by the options' time limits)
// and keeps no state between calls; a cancellation, where taken, ends a wait early.
//
// What a device says can only aim our requests at http(s) URLs on the host we asked: a BaseURL or
// LineupURL on another host is rebuilt on the host that answered, and one that is not http(s) is
// replaced by the default. Only the address a caller passes in may name any host.
namespace HDHomeRunSource {

// The settings that tests point at loopback. The defaults are the real network's.
struct Options {
    // Where the discovery request goes. The limited broadcast also brings in the broadcast
    // address of every interface that is up, broadcast-capable and not loopback.
    std::vector<std::string> discoveryTargets = {"255.255.255.255"};
    std::uint16_t discoveryPort = HDHRPacket::discoveryUDPPort;
    std::chrono::milliseconds discoveryWindow{2000};
    std::chrono::milliseconds receiveTimeout{300};
    // The request goes out a second time after this long.
    std::chrono::milliseconds resendAfter{700};

    // The vendor's cloud list of tuners; empty skips it.
    std::string cloudURL = "https://api.hdhomerun.com/discover";
    // The vendor's XMLTV guide service.
    std::string guideHost = "https://api.hdhomerun.com";

    std::chrono::milliseconds probeTimeout{6000};
    std::chrono::milliseconds cloudTimeout{6000};
    // No byte for this long ends a lineup download; the whole of it may take `lineupTotalTimeout`.
    std::chrono::milliseconds lineupTimeout{10'000};
    std::chrono::milliseconds lineupTotalTimeout{60'000};
    std::chrono::milliseconds tunersTimeout{4000};

    // discover.json, tuner status and the cloud list.
    std::size_t maxDocumentBytes = 1024 * 1024;
    std::size_t maxLineupBytes = 16 * 1024 * 1024;
    // Addresses probed per discovery phase: a flood of replies cannot queue probes without end.
    std::size_t maxProbes = 64;

    // Sent with every request to a tuner, and the judge of every connection (see URLRequest).
    std::vector<std::string> requestHeaders{};
    std::function<bool(std::string_view address, int port)> refuseConnection{};
};

// One tuner as its "/discover.json" describes it.
struct Device {
    std::string deviceID;
    std::string friendlyName = "HDHomeRun";
    std::string modelNumber = "unknown";
    std::string firmwareVersion = "—";
    std::int64_t tunerCount = 0;
    std::string baseURL;
    std::string lineupURL;
    std::string deviceAuth; // the vendor guide service's credential; empty when none
    bool isOndaro = false;  // an instance of this program, possibly this very one

    bool operator==(const Device&) const = default;
};

// One entry of a tuner's lineup.
struct Channel {
    std::string guideNumber;
    std::string guideName;
    std::string url;
    bool isHD = false;
    bool isDRM = false;

    bool operator==(const Channel&) const = default;
};

// One answer to the UDP broadcast; lives only inside one discovery run.
struct DiscoveredAddress {
    std::string baseURL;
    std::uint32_t deviceID = 0;

    bool operator==(const DiscoveredAddress&) const = default;
};

// The failures of a probe and of a lineup fetch, with the texts shown to the user.
class DiscoveryError : public std::runtime_error {
public:
    enum class Kind { unreachable, notAnHDHomeRun, lineupTooLong };

    // "could not reach " and the address (its secrets hidden in the text).
    static DiscoveryError unreachable(std::string address);
    // "that address didn't answer as an HDHomeRun"
    static DiscoveryError notAnHDHomeRun();
    // "the lineup has more than N entries"
    static DiscoveryError lineupTooLong(std::size_t maxEntries);

    Kind kind() const { return kind_; }
    // The address that failed, as given; empty for notAnHDHomeRun.
    const std::string& address() const { return address_; }

private:
    DiscoveryError(Kind kind, std::string address, const std::string& description);

    Kind kind_;
    std::string address_;
};

// The tuners found on the network, without duplicates: those that answered the broadcast in the
// order of their first reply, then those of the cloud list in list order. Never fails.
std::vector<Device> discover(const Options& options = {},
                             const std::shared_ptr<URLCancellation>& cancellation = {});

// The UDP phase alone: the request sent to every target twice, replies gathered for the window.
// Malformed replies, replies of other types and repeated device ids are skipped. Never fails.
std::vector<DiscoveredAddress> broadcastDiscover(const Options& options = {},
                                                 const std::shared_ptr<URLCancellation>& cancellation = {});

// The base a typed or found address is probed at: trimmed, one trailing "/" and then a
// "/discover.json" or "/lineup.json" suffix dropped, "http://" put in front unless it has a scheme.
std::string normalizedBase(std::string_view address);

// The device at an address. Throws DiscoveryError: `unreachable` with the address as given when it
// is no http(s) URL, nothing answers in time or the status is not a success; `notAnHDHomeRun`
// when the answer is not a JSON object with a "DeviceID" string (or is too large to be one).
Device probeDevice(std::string_view address, const Options& options = {},
                   const std::shared_ptr<URLCancellation>& cancellation = {});

// The device's lineup in order; entries without "GuideNumber", "GuideName" and "URL" strings are
// skipped. An invalid lineup address gives none. Throws DiscoveryError::unreachable (with the
// lineup address) when the request fails or the body is not a JSON array of objects.
std::vector<Channel> fetchChannels(const Device& device, const Options& options = {},
                                   const std::shared_ptr<URLCancellation>& cancellation = {});

// Busy tuners from "/tuners.json", else "/status.json"; none when neither gave a JSON array of
// objects (which is not 0). Never fails.
std::optional<std::int64_t> countTunersInUse(const Device& device, const Options& options = {},
                                             const std::shared_ptr<URLCancellation>& cancellation = {});

// The device's guide at the vendor's service; none without a DeviceAuth.
std::optional<std::string> guideURL(const Device& device, std::string_view guideHost = Options{}.guideHost);

// The lineup as outside channels: tvg id "<deviceID>.<guideNumber>", group "DRM" or "HDHomeRun".
std::vector<M3UParser::Channel> asM3UChannels(std::span<const Channel> channels, std::string_view deviceID);

// MARK: the readers underneath, for their tests

// A "/discover.json" body read into a device; none unless it is a JSON object with a "DeviceID"
// string. `base` is the normalised address that was probed: it supplies the defaults, and every
// address the body names is kept on its host.
std::optional<Device> deviceFromDiscoverJSON(std::string_view body, std::string_view base);
// One discovery reply from the IPv4 address `sender` (dotted); none when it is not a valid discover
// reply with a 4-byte device id.
std::optional<DiscoveredAddress> addressFromReply(std::span<const std::uint8_t> datagram,
                                                  std::string_view sender);
// The 20-byte discover request: any tuner, any device id.
std::vector<std::uint8_t> discoverRequest();

} // namespace HDHomeRunSource

} // namespace ondaro
