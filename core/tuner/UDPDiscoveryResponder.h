#pragma once

#include "core/tuner/DiscoveryProtocolHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ondaro {

// Answers HDHomeRun discovery requests on a UDP port. One reader thread receives, filters and
// replies, so at most one datagram is handled at a time; start and stop run on the caller's thread
// and must not be called from the callbacks.
class UDPDiscoveryResponder {
public:
    struct Status {
        enum class Kind { bindFailed, replyFailed, replied, stopped, listening };

        Kind kind = Kind::stopped;
        int error = 0;       // errno of bindFailed and replyFailed
        std::string address; // dotted IPv4 address of replied

        static Status bindFailed(int error) { return {Kind::bindFailed, error, {}}; }
        static Status replyFailed(int error) { return {Kind::replyFailed, error, {}}; }
        static Status replied(std::string to) { return {Kind::replied, 0, std::move(to)}; }
        static Status stopped() { return {Kind::stopped, 0, {}}; }
        static Status listening() { return {Kind::listening, 0, {}}; }

        bool operator==(const Status&) const = default;
    };

    // Asked once per received datagram, on the reader thread.
    using DeviceInfoProvider = std::function<std::optional<DiscoveryProtocolHandler::DeviceInfo>()>;
    // Called on the caller's thread (stopped, listening, bindFailed) and on the reader thread
    // (replied, replyFailed).
    using StatusHandler = std::function<void(const Status&)>;

    // Opens nothing. `bindAddress` is dotted IPv4 text; the default listens on every interface.
    UDPDiscoveryResponder(std::uint16_t port, DeviceInfoProvider deviceInfoProvider,
                          StatusHandler onStatus = {}, std::string bindAddress = "0.0.0.0");
    ~UDPDiscoveryResponder();

    UDPDiscoveryResponder(const UDPDiscoveryResponder&) = delete;
    UDPDiscoveryResponder& operator=(const UDPDiscoveryResponder&) = delete;

    // Stops any running listener, then binds and starts reading. True when listening; on failure
    // reports bindFailed with the errno and stays closed.
    bool start();
    // Closes the socket and joins the reader thread; reports stopped, also when nothing ran.
    void stop();

    std::uint16_t port() const { return port_; }
    // The port actually bound while listening (differs from port() when that is 0).
    std::optional<std::uint16_t> localPort() const;

private:
    class Listener;

    void report(const Status& status) const;

    std::uint16_t port_;
    DeviceInfoProvider deviceInfoProvider_;
    StatusHandler onStatus_;
    std::string bindAddress_;
    std::unique_ptr<Listener> listener_;
};

} // namespace ondaro
