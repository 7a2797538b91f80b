// The load side of bench/stream-concurrency.sh: N station tunes (`GET /auto/v<number>`) held open
// against a tuner on 127.0.0.1 and read on one thread over epoll, so that the client costs little
// beside the tuner it measures.
//
// Each response is de-chunked and its MPEG-TS packets are looked at for the PCR, so that a stream
// "keeps up" when the programme time it delivered over the measuring window (the PCR's advance; the
// tune's clock is one continuous line across items) is close to the window's wall time. After every
// tune answered and a warm-up past the initial burst, the window runs; at its start and end the
// tuner's CPU time (utime + stime of /proc/PID/stat) is read, and at its end its memory (VmHWM,
// VmRSS).
//
// Usage: StreamLoadClient PORT TUNER_PID STREAMS WARMUP_S WINDOW_S CHANNEL...
// Prints one line of `key=value` figures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t packetSize = 188;
constexpr std::uint8_t syncByte = 0x47;
constexpr double pcrHz = 27'000'000.0;
constexpr std::uint64_t pcrModulus = (std::uint64_t{1} << 33) * 300;

double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// One tune: the HTTP head, then chunked framing around MPEG-TS packets.
struct Stream {
    enum class Phase { head, size, sizeEnd, data, dataEnd, done };

    int fd = -1;
    Phase phase = Phase::head;
    std::string head;
    std::string sizeLine;
    std::uint64_t chunkLeft = 0;
    bool failed = false;
    bool answered = false;
    std::array<std::uint8_t, packetSize> packet{};
    std::size_t packetFill = 0;
    std::uint64_t bodyBytes = 0;
    // The PCR, unwrapped, in 27 MHz ticks.
    std::optional<std::uint64_t> lastRawPCR;
    double pcrSeconds = 0;
    std::uint64_t windowBytes = 0;
    double windowPCR = 0;

    void notePacket() {
        if (packet[0] != syncByte) {
            return;
        }
        const bool adaptation = (packet[3] & 0x20) != 0;
        if (!adaptation || packet[4] < 7 || !(packet[5] & 0x10)) {
            return;
        }
        const std::uint8_t* p = &packet[6];
        const std::uint64_t base = (std::uint64_t{p[0]} << 25) | (std::uint64_t{p[1]} << 17) |
                                   (std::uint64_t{p[2]} << 9) | (std::uint64_t{p[3]} << 1) | (p[4] >> 7);
        const std::uint64_t extension = ((std::uint64_t{p[4]} & 1) << 8) | p[5];
        const std::uint64_t pcr = base * 300 + extension;
        if (lastRawPCR) {
            const std::uint64_t step = (pcr + pcrModulus - *lastRawPCR) % pcrModulus;
            // The tune is one clock; a step that runs backwards (a wrap read the other way) is not
            // counted.
            if (step < pcrModulus / 2) {
                pcrSeconds += static_cast<double>(step) / pcrHz;
            }
        }
        lastRawPCR = pcr;
    }

    void body(const std::uint8_t* data, std::size_t size) {
        bodyBytes += size;
        while (size > 0) {
            if (packetFill == 0) {
                // Realign on a sync byte; the tuner sends whole packets, so this only skips junk.
                const void* sync = std::memchr(data, syncByte, size);
                if (!sync) {
                    return;
                }
                const auto skip = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - data);
                data += skip;
                size -= skip;
                if (size >= packetSize) {
                    std::memcpy(packet.data(), data, packetSize);
                    notePacket();
                    data += packetSize;
                    size -= packetSize;
                    continue;
                }
            }
            const std::size_t n = std::min(size, packetSize - packetFill);
            std::memcpy(packet.data() + packetFill, data, n);
            packetFill += n;
            data += n;
            size -= n;
            if (packetFill == packetSize) {
                notePacket();
                packetFill = 0;
            }
        }
    }

    // Feeds raw socket bytes through the HTTP framing.
    void feed(const std::uint8_t* data, std::size_t size) {
        while (size > 0 && !failed) {
            switch (phase) {
            case Phase::head: {
                head.push_back(static_cast<char>(*data++));
                --size;
                if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
                    answered = true;
                    if (head.find(" 200 ") == std::string::npos ||
                        head.find("chunked") == std::string::npos) {
                        failed = true;
                        return;
                    }
                    phase = Phase::size;
                } else if (head.size() > 16384) {
                    failed = true;
                }
                break;
            }
            case Phase::size: {
                const char c = static_cast<char>(*data++);
                --size;
                if (c == '\n') {
                    chunkLeft = std::strtoull(sizeLine.c_str(), nullptr, 16);
                    sizeLine.clear();
                    phase = chunkLeft == 0 ? Phase::done : Phase::data;
                } else if (c != '\r') {
                    sizeLine.push_back(c);
                }
                break;
            }
            case Phase::data: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft, size));
                body(data, n);
                data += n;
                size -= n;
                chunkLeft -= n;
                if (chunkLeft == 0) {
                    phase = Phase::dataEnd;
                }
                break;
            }
            case Phase::dataEnd: {
                const char c = static_cast<char>(*data++);
                --size;
                if (c == '\n') {
                    phase = Phase::size;
                }
                break;
            }
            case Phase::sizeEnd:
            case Phase::done:
                return;
            }
        }
    }
};

// utime + stime of a process, in seconds.
double processCPUSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    // After the name: state is field 3, utime field 14 and stime field 15 of the whole line.
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

long statusKiB(int pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return 0;
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s PORT TUNER_PID STREAMS WARMUP_S WINDOW_S CHANNEL...\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int tunerPID = std::atoi(argv[2]);
    const auto count = static_cast<std::size_t>(std::atol(argv[3]));
    const double warmup = std::atof(argv[4]);
    const double window = std::atof(argv[5]);
    std::vector<std::string> channels(argv + 6, argv + argc);

    const int poll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Stream> streams(count);
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::array<epoll_event, 256> events{};

    const auto started = Steady::now();
    std::size_t opened = 0;
    std::optional<Steady::time_point> allAnswered;
    std::optional<Steady::time_point> windowStart;
    double cpuAtStart = 0;
    bool measured = false;
    double cpuCores = 0;
    long hwmKiB = 0;
    long rssKiB = 0;
    double measuredSeconds = 0;

    while (!measured) {
        // Tunes open in waves, so that the tuner's workers see a steady queue.
        while (opened < count && opened < 20 * (1 + static_cast<std::size_t>(secondsSince(started) * 10))) {
            Stream& stream = streams[opened];
            stream.fd = connectTo(port);
            if (stream.fd < 0) {
                stream.failed = true;
            } else {
                const std::string request = "GET /auto/v" + channels[opened % channels.size()] +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                // The connection is local: it is up, or refused, by the time the send runs.
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = opened;
                epoll_ctl(poll, EPOLL_CTL_ADD, stream.fd, &event);
                for (int tries = 0; tries < 100; ++tries) {
                    if (send(stream.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size())) {
                        break;
                    }
                    usleep(1000);
                }
            }
            ++opened;
        }

        const int ready = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            Stream& stream = streams[events[static_cast<std::size_t>(i)].data.u64];
            for (;;) {
                const ssize_t n = recv(stream.fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    stream.feed(buffer.data(), static_cast<std::size_t>(n));
                    if (!stream.failed) {
                        continue;
                    }
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                // Closed, failed or refused.
                stream.failed = true;
                epoll_ctl(poll, EPOLL_CTL_DEL, stream.fd, nullptr);
                close(stream.fd);
                stream.fd = -1;
                break;
            }
        }

        if (!allAnswered && opened == count &&
            std::all_of(streams.begin(), streams.end(),
                        [](const Stream& s) { return s.answered || s.failed; })) {
            allAnswered = Steady::now();
            std::fprintf(stderr, "all %zu tunes answered after %.1f s\n", count, secondsSince(started));
        }
        if (!allAnswered && secondsSince(started) > 120) {
            allAnswered = Steady::now(); // the rest count as failed
        }
        if (allAnswered && !windowStart && secondsSince(*allAnswered) >= warmup) {
            windowStart = Steady::now();
            cpuAtStart = processCPUSeconds(tunerPID);
            for (Stream& stream : streams) {
                stream.windowBytes = stream.bodyBytes;
                stream.windowPCR = stream.pcrSeconds;
            }
        }
        if (windowStart && secondsSince(*windowStart) >= window) {
            measuredSeconds = secondsSince(*windowStart);
            cpuCores = (processCPUSeconds(tunerPID) - cpuAtStart) / measuredSeconds;
            hwmKiB = statusKiB(tunerPID, "VmHWM");
            rssKiB = statusKiB(tunerPID, "VmRSS");
            measured = true;
        }
    }

    std::vector<double> speeds;
    std::vector<double> rates;
    std::size_t alive = 0;
    std::size_t keepingUp = 0;
    for (Stream& stream : streams) {
        if (stream.failed || stream.fd < 0) {
            continue;
        }
        ++alive;
        const double speed = (stream.pcrSeconds - stream.windowPCR) / measuredSeconds;
        speeds.push_back(speed);
        rates.push_back(static_cast<double>(stream.bodyBytes - stream.windowBytes) * 8 / measuredSeconds /
                        1e6);
        // Items end and open inside the window; a stream that keeps up stays within a few percent.
        if (speed >= 0.95) {
            ++keepingUp;
        }
        close(stream.fd);
    }
    const double streamsAlive = std::max<double>(static_cast<double>(alive), 1);
    std::printf("streams=%zu alive=%zu keeping_up=%zu speed_min=%.3f speed_p05=%.3f speed_median=%.3f "
                "mbit_median=%.2f cores=%.3f cores_per_stream=%.5f hwm_mib=%.0f rss_mib=%.0f "
                "hwm_per_stream_mib=%.2f window_s=%.1f\n",
                count, alive, keepingUp, quantile(speeds, 0), quantile(speeds, 0.05), quantile(speeds, 0.5),
                quantile(rates, 0.5), cpuCores, cpuCores / streamsAlive, static_cast<double>(hwmKiB) / 1024,
                static_cast<double>(rssKiB) / 1024, static_cast<double>(hwmKiB) / 1024 / streamsAlive,
                measuredSeconds);
    close(poll);
    return alive == count ? 0 : 1;
}
