/*
 * Keeps an in-memory history of events and maps its kinds to and from text names. log() works on a
 * copy of the list, puts the new entry in front, trims it and hands it back to the observed value.
 */
#include "app/model/ActivityLog.h"

#include "core/common/SystemRandom.h"

#include <fmt/format.h>

namespace ondaro {

namespace {

constexpr std::array<std::pair<ActivityLog::Kind, std::string_view>, 7> kindNames{{
    {ActivityLog::Kind::tune, "TUNE"},
    {ActivityLog::Kind::end, "END"},
    {ActivityLog::Kind::schedule, "SCHEDULE"},
    {ActivityLog::Kind::scan, "SCAN"},
    {ActivityLog::Kind::source, "SOURCE"},
    {ActivityLog::Kind::server, "SERVER"},
    {ActivityLog::Kind::error, "ERROR"},
}};

// A version 4 UUID in its usual text form.
std::string randomUUID() {
    SystemRandom random;
    std::uint64_t high = random(), low = random();
    // The masks make the third group 4xxx and the fourth start with 8, 9, A or B, as version 4
    // requires; the other 122 bits stay random.
    high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", high >> 32, (high >> 16) & 0xFFFF,
                       high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFull);
}

} // namespace

ActivityLog& ActivityLog::shared() {
    static ActivityLog log;
    return log;
}

void ActivityLog::log(Kind kind, std::string message) {
    auto entries = entries_.get();
    entries.insert(entries.begin(), Entry{randomUUID(), currentDate(), kind, std::move(message)});
    if (entries.size() > limit) {
        // The newest entry is in front, so cutting the tail drops the oldest: 201 entries become
        // 200.
        entries.resize(limit);
    }
    entries_.setAlways(std::move(entries));
}

std::string_view ActivityLog::rawValue(Kind kind) {
    for (const auto& [k, name] : kindNames) {
        if (k == kind) {
            return name;
        }
    }
    // A kind outside the table reads as an error instead of an empty name.
    return "ERROR";
}

std::optional<ActivityLog::Kind> ActivityLog::kindFromRaw(std::string_view raw) {
    for (const auto& [k, name] : kindNames) {
        if (name == raw) {
            return k;
        }
    }
    return std::nullopt;
}

} // namespace ondaro
