#pragma once

#include "app/model/Observed.h"
#include "core/common/Date.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The short, user-visible history of what the tuner did, newest first, in memory only.
class ActivityLog {
public:
    enum class Kind { tune, end, schedule, scan, source, server, error };

    struct Entry {
        std::string id; // a random UUID
        Date at;
        Kind kind;
        std::string message;

        bool operator==(const Entry&) const = default;
    };

    static constexpr std::size_t limit = 200;

    // The process's one log; used on the main thread only.
    static ActivityLog& shared();

    void log(Kind kind, std::string message);
    const std::vector<Entry>& entries() const { return entries_.get(); }
    Observed<std::vector<Entry>, ActivityLog>& observedEntries() { return entries_; }

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRaw(std::string_view raw);
    static bool isEmphasized(Kind kind) { return kind == Kind::tune || kind == Kind::error; }

private:
    Observed<std::vector<Entry>, ActivityLog> entries_;
};

} // namespace ondaro
