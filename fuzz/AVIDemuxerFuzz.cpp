// libFuzzer target for the AVI demuxer. The input is written to a memfd and parsed as a file; a
// seek to a time taken from the input follows, and the first chunks are read. Any error the
// demuxer throws is an answer; a crash, a sanitizer report, a hang or an out-of-memory is a
// finding. Every listed chunk must lie within the file and under the chunk cap, and the cursor
// must stay within the list.

#include "core/media/AVIDemuxer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    FileDescriptor file(::memfd_create("avi-fuzz", MFD_CLOEXEC));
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
        AVIDemuxer demuxer{std::move(file)};
        for (const auto& chunk : demuxer.chunks()) {
            if (chunk.fileOffset > size || chunk.size > size - chunk.fileOffset ||
                chunk.size > AVIDemuxer::maxChunkSize) {
                std::abort();
            }
        }
        demuxer.seek(seekTo);
        if (!demuxer.chunks().empty() && demuxer.cursor >= demuxer.chunks().size()) {
            std::abort();
        }
        const std::size_t end = std::min(demuxer.chunks().size(), demuxer.cursor + 8);
        for (std::size_t i = demuxer.cursor; i < end; ++i) {
            if (demuxer.readChunk(demuxer.chunks()[i]).size() != demuxer.chunks()[i].size) {
                std::abort();
            }
        }
    } catch (const AVIDemuxer::DemuxerError&) {
    } catch (const EBMLReader::ReaderError&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
