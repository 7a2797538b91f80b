// Tuner discovery on loopback: one of our own discovery responders answers for a tuner whose
// "/discover.json" our own HTTP server serves; the wall time of a whole `discover()` (the UDP window,
// the probes) and of one probe.
#include "core/sources/HDHomeRunSource.h"
#include "core/tuner/HTTPServer.h"
#include "core/tuner/UDPDiscoveryResponder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

// Both callbacks capture this, so the object has to stay where it was built. http is declared
// before udp and so is destroyed after it, which keeps base() usable for as long as the responder
// exists.
struct FakeTuner {
    FakeTuner() {
        http.addRoute("GET", "/discover.json", [this](const HTTPRequest&) {
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "application/json");
            response.body = R"({"FriendlyName":"Bench","ModelNumber":"HDHR5-4K","DeviceID":"10ABCDEF",)"
                            R"("TunerCount":4,"BaseURL":")" +
                            base() + R"(","LineupURL":")" + base() + R"(/lineup.json"})";
            return response;
        });
        // Port 0 leaves the choice to the system, so the server has to be listening before base()
        // can give a usable address; the responder, whose replies carry that address, starts last.
        http.start();
        http.waitUntilListening(5s);
        udp.start();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(http.port()); }

    HTTPServer http{"127.0.0.1", 0, 10s};
    UDPDiscoveryResponder udp{0,
                              [this] {
                                  // The same device ID, tuner count and addresses as in the JSON
                                  // above, built per call because the port is known only at run
                                  // time.
                                  return std::optional(DiscoveryProtocolHandler::DeviceInfo{
                                      0x10ABCDEF, 4, base(), base() + "/lineup.json"});
                              },
                              {},
                              "127.0.0.1"};
};

HDHomeRunSource::Options loopback(const FakeTuner& tuner) {
    HDHomeRunSource::Options options;
    options.discoveryTargets = {"127.0.0.1"};
    // Needs a started responder, which the constructor of FakeTuner has seen to.
    options.discoveryPort = *tuner.udp.localPort();
    options.cloudURL.clear(); // no cloud: nothing leaves the machine
    return options;
}

void BM_Discover(benchmark::State& state) {
    FakeTuner tuner;
    const auto options = loopback(tuner);
    for (auto _ : state) {
        const auto devices = HDHomeRunSource::discover(options);
        // Checked on every pass, so a failed discovery ends the run as an error and does not count
        // as a time.
        if (devices.size() != 1) {
            state.SkipWithError("the tuner was not found");
            return;
        }
    }
}
// Wall time, because the UDP window is spent waiting and CPU time would hide it.
BENCHMARK(BM_Discover)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ProbeDevice(benchmark::State& state) {
    FakeTuner tuner;
    const auto options = loopback(tuner);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HDHomeRunSource::probeDevice(tuner.base(), options));
    }
}
BENCHMARK(BM_ProbeDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ondaro
