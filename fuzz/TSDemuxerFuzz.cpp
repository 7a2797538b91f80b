// libFuzzer target for the MPEG-TS demuxer. The first input byte picks a piece size; the rest is
// fed in pieces of that size, then flushed. A crash, a sanitizer report, a hang or an
// out-of-memory is a finding, and so is a broken invariant: the units' bytes all come from the
// input, none is empty or beyond the cap, and feeding the same bytes whole gives the same units.

#include "core/media/TSDemuxer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

namespace {

using ondaro::TSDemuxer;

void append(TSDemuxer::Output& all, TSDemuxer::Output part) {
    for (auto& unit : part.video) {
        all.video.push_back(std::move(unit));
    }
    for (auto& unit : part.audio) {
        all.audio.push_back(std::move(unit));
    }
}

TSDemuxer::Output run(std::span<const std::uint8_t> input, std::size_t piece) {
    TSDemuxer demuxer;
    TSDemuxer::Output all;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        append(all, demuxer.feed(input.subspan(at, std::min(piece, input.size() - at))));
    }
    append(all, demuxer.flush());
    if (!demuxer.flush().isEmpty()) {
        std::abort();
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const auto pieces = run(input, piece);
    std::size_t total = 0;
    for (const auto* list : {&pieces.video, &pieces.audio}) {
        for (const auto& unit : *list) {
            if (unit.data.empty() || unit.data.size() > TSDemuxer::MAX_PES_BYTES) {
                std::abort();
            }
            total += unit.data.size();
        }
    }
    if (total > input.size()) {
        std::abort();
    }
    const auto whole = run(input, input.size() + 1);
    if (whole.video != pieces.video || whole.audio != pieces.audio) {
        std::abort();
    }
    for (const auto& unit : pieces.video) {
        TSDemuxer::isMPEG2RandomAccess(unit.data);
    }
    return 0;
}
