#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace ondaro {

// Every connection, item file and ffmpeg pipe of the process takes its descriptor from one limit.
// An opening that finds none free asks whoever holds descriptors it can do without (the HTTP
// server: connections whose clients stall, neither sending a request nor taking an answer) to
// give some back, and is
// tried again; only when nobody can give any does it fail, and then as a whole, never by going on
// without what it could not open.

// EMFILE (this process's limit) or ENFILE (the system's).
bool isDescriptorShortage(int error) noexcept;

class DescriptorRoom {
public:
    // Why a tune is refused when its stream could not have the descriptors it needs.
    static constexpr std::string_view streamShortage = "no file descriptor is free for the stream";

    // Closes up to `wanted` descriptors its owner can do without and returns how many, once they
    // are closed. Called on the thread of the opening that needs them, never on a network thread.
    using Giver = std::function<std::size_t(std::size_t wanted)>;

    // How many times one opening is tried again after room was made for it.
    static constexpr int maxRetries = 3;
    // How many descriptors an opening asks for: a few more than it needs, as a newcomer may take
    // one before the opening is tried again.
    static constexpr std::size_t batch = 8;

    // A giver is asked for as long as its registration lives; letting go of the registration
    // waits for a call in progress, so the giver may refer to its owner.
    class Registration {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        struct Slot;

    private:
        friend class DescriptorRoom;
        explicit Registration(std::shared_ptr<Slot> slot)
            : slot_(std::move(slot)) {}
        void release();
        std::shared_ptr<Slot> slot_;
    };

    [[nodiscard]] static Registration add(Giver giver);

    // Asks the givers, in the order they were added, for `wanted` descriptors; how many they gave.
    static std::size_t make(std::size_t wanted);

    // After an opening failed with `error` (an errno value): true when it is worth trying again,
    // because it lacked a descriptor and room was made for it. `retries` counts the retries of one
    // opening; from `maxRetries` on the answer is no. Leaves errno as it was.
    static bool madeRoomAfter(int error, int& retries);

    // How many openings on the calling thread have given up for want of a descriptor (no room
    // could be made for them) since the thread began: an opening that failed while this count
    // rose failed for that, however its error was worded on the way up.
    static std::uint64_t shortagesOnThisThread() noexcept;

    // ::open(path, flags), with room made when no descriptor is free; -1 with errno set when it
    // fails.
    static int openFile(const char* path, int flags);

    // Whether `count` descriptors can be had at this moment, room made for them where needed.
    // Counted, never opened; when they cannot be counted, they count as there.
    static bool available(std::size_t count);

    // How many descriptors are free below this process's limit, counted up to `enough` and without
    // opening any; `enough` when they cannot be counted.
    static std::size_t freeCount(std::size_t enough);
};

} // namespace ondaro
