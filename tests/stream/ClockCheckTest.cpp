// The clock check the stream tests judge captures by, on small captures written packet by packet:
// a fault it does not see passes every test that relies on it.

#include "tests/support/ClockCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t pesPID = 0x100;

// Writes packets: a PCR may ride on any of them, a PES starts with a decode time or continues.
class Capture {
public:
    Capture& pcrAlone(std::int64_t base) { return add(base, std::nullopt, false); }
    Capture& pesStart(std::int64_t decode, std::optional<std::int64_t> pcr = std::nullopt) {
        return add(pcr, decode, true);
    }
    Capture& pesRest(std::optional<std::int64_t> pcr = std::nullopt) { return add(pcr, std::nullopt, true); }
    const Bytes& bytes() const { return bytes_; }

private:
    Capture& add(std::optional<std::int64_t> pcr, std::optional<std::int64_t> decode, bool payload) {
        Bytes p(mpegts::TS_PACKET_SIZE, 0xFF);
        p[0] = mpegts::TS_SYNC_BYTE;
        p[1] = static_cast<std::uint8_t>((decode ? mpegts::TS_PAYLOAD_UNIT_START : 0) | (pesPID >> 8));
        p[2] = static_cast<std::uint8_t>(pesPID & 0xFF);
        p[3] = static_cast<std::uint8_t>((pcr ? 0x20 : 0) | (payload ? 0x10 : 0) | (counter_++ & 0x0F));
        std::size_t at = 4;
        if (pcr) {
            p[4] = payload ? 7 : 183;
            p[5] = mpegts::AF_PCR;
            const auto base = static_cast<std::uint64_t>(*pcr);
            p[6] = static_cast<std::uint8_t>(base >> 25);
            p[7] = static_cast<std::uint8_t>(base >> 17);
            p[8] = static_cast<std::uint8_t>(base >> 9);
            p[9] = static_cast<std::uint8_t>(base >> 1);
            p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E);
            p[11] = 0;
            at = 12;
        }
        if (decode) {
            // A PES header with a PTS alone, which stands for its decode time.
            const auto t = static_cast<std::uint64_t>(*decode);
            const std::uint8_t header[] = {0x00,
                                           0x00,
                                           0x01,
                                           0xE0,
                                           0x00,
                                           0x00,
                                           0x80,
                                           0x80,
                                           0x05,
                                           static_cast<std::uint8_t>(0x21 | ((t >> 29) & 0x0E)),
                                           static_cast<std::uint8_t>(t >> 22),
                                           static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1),
                                           static_cast<std::uint8_t>(t >> 7),
                                           static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1)};
            std::copy(std::begin(header), std::end(header), p.begin() + static_cast<std::ptrdiff_t>(at));
        }
        bytes_.insert(bytes_.end(), p.begin(), p.end());
        return *this;
    }

    Bytes bytes_;
    std::uint8_t counter_ = 0;
};

// A second of a steady stream from `from` ticks on: a PES of five packets every 40 ms, decoding
// half a second ahead of the clock, the PCR on its first packet.
void steadySecond(Capture& capture, std::int64_t from) {
    for (std::int64_t t = from; t < from + 90000; t += 3600) {
        capture.pesStart(t + 45000, t).pesRest().pesRest().pesRest().pesRest();
    }
}

struct FaultCase {
    const char* name;
    std::function<Bytes()> make;
    std::string fault; // words of the line that names it; empty for a clean capture
};

TEST(ClockCheck, ClockFaultsNamesEveryFaultOfArrivalAndOnlyThose) {
    const std::vector<FaultCase> cases = {
        {"a steady stream",
         [] {
             Capture c;
             steadySecond(c, 0);
             steadySecond(c, 90000);
             return c.bytes();
         },
         ""},
        // PCRs 100 ticks a packet apart: the last packet of the PES starts arriving at 300, before
        // its decode time, and has arrived whole at 400, after it.
        {"a PES whose last packet ends after its decode time",
         [] {
             Capture c;
             c.pcrAlone(0).pesStart(350, 100).pesRest(200).pesRest(300).pcrAlone(400).pcrAlone(500);
             return c.bytes();
         },
         "a PES of PID 256 decoding at 350 arrives whole at 400"},
        {"a PES whose last packet ends at its decode time's tick before",
         [] {
             Capture c;
             c.pcrAlone(0).pesStart(401, 100).pesRest(200).pesRest(300).pcrAlone(400).pcrAlone(500);
             return c.bytes();
         },
         ""},
        // The bytes stop for a second and a half, PCRs alone carrying the clock across at the
        // stream's rate, so that the run's bytes allow its steps.
        {"a stretch without bytes of payload",
         [] {
             Capture c;
             steadySecond(c, 0);
             for (std::int64_t t = 90000; t <= 225000; t += 750) {
                 c.pcrAlone(t);
             }
             steadySecond(c, 234000);
             return c.bytes();
         },
         "no payload for"},
        // Eight packets of a PCR alone in a row move the clock 0.7 s: eight packets of the stream
        // carry less than a hundredth of a second.
        {"a run of packets of a PCR alone that moves the clock too far",
         [] {
             Capture c;
             steadySecond(c, 0);
             for (std::int64_t t = 90000; t <= 153000; t += 9000) {
                 c.pcrAlone(t);
             }
             steadySecond(c, 162000);
             return c.bytes();
         },
         "a run of 8 packets of a PCR alone moves the clock 63000 ticks"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string faults = testing::clockFaults(c.make());
        if (c.fault.empty()) {
            EXPECT_EQ(faults, "");
        } else {
            EXPECT_THAT(faults, HasSubstr(c.fault));
            EXPECT_EQ(std::count(faults.begin(), faults.end(), '\n'), 1) << faults;
        }
    }
}

} // namespace
} // namespace ondaro
