// libFuzzer target for the Matroska demuxer and the EBML reader under it. The input is written
// to a memfd and read as a file: the header scan, then up to a few hundred blocks, a seek to a
// time taken from the input and a few blocks more, then a search for the key frame before that
// time and a few blocks more. Any error the demuxer throws is an answer; a crash, a sanitizer
// report, a hang or an out-of-memory is a finding. Every frame handed out must lie within the
// file (plus a stripped header put back), and a block's frames too.

#include "core/media/MKVDemuxer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    FileDescriptor file(::memfd_create("mkv-fuzz", MFD_CLOEXEC));
    if (!file.valid()) {
        std::abort();
    }
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(file.get(), data + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    const double seekTo = size > 0 ? data[size - 1] * 0.25 : 0;
    try {
        MKVDemuxer demuxer{std::move(file)};
        // A small budget keeps each input fast; the bound itself is under test too.
        demuxer.setScanLimit(1 << 20);
        std::size_t maxStripped = 0;
        for (const auto& track : demuxer.tracks()) {
            maxStripped = std::max(maxStripped, track.strippedHeader.size());
        }
        const auto check = [&](const MKVDemuxer::Block& block) {
            std::size_t total = 0;
            for (const auto& frame : block.frames) {
                total += frame.size() - std::min(frame.size(), maxStripped);
            }
            if (block.frames.empty() || block.frames.size() > 256 || total > size) {
                std::abort();
            }
        };
        for (int i = 0; i < 300; ++i) {
            auto block = demuxer.nextBlock();
            if (!block) {
                break;
            }
            check(*block);
        }
        demuxer.seek(seekTo);
        for (int i = 0; i < 20; ++i) {
            auto block = demuxer.nextBlock();
            if (!block) {
                break;
            }
            check(*block);
        }
        const std::uint64_t track = demuxer.tracks().empty() ? 1 : demuxer.tracks().front().number;
        demuxer.seekKeyframe(track, seekTo);
        for (int i = 0; i < 20; ++i) {
            auto block = demuxer.nextBlock();
            if (!block) {
                break;
            }
            check(*block);
        }
    } catch (const MKVDemuxer::DemuxError&) {
    } catch (const EBMLReader::ReaderError&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
