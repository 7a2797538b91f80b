#include "core/common/DescriptorRoom.h"

#include "core/common/FileDescriptor.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace ondaro {

struct DescriptorRoom::Registration::Slot {
    explicit Slot(Giver giver)
        : giver(std::move(giver)) {}
    std::mutex calling; // held across a call, so that letting go waits for it
    Giver giver;
    bool gone = false;
};

namespace {

struct Givers {
    std::mutex mutex;
    std::vector<std::shared_ptr<DescriptorRoom::Registration::Slot>> slots;
};

Givers& givers() {
    static Givers instance;
    return instance;
}

} // namespace

bool isDescriptorShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE;
}

DescriptorRoom::Registration::~Registration() {
    release();
}

DescriptorRoom::Registration& DescriptorRoom::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void DescriptorRoom::Registration::release() {
    if (!slot_) {
        return;
    }
    {
        auto& all = givers();
        std::lock_guard lock(all.mutex);
        std::erase(all.slots, slot_);
    }
    // The slot outlives the lock on its own mutex.
    const std::shared_ptr<Slot> slot = std::move(slot_);
    std::lock_guard lock(slot->calling);
    slot->gone = true;
}

DescriptorRoom::Registration DescriptorRoom::add(Giver giver) {
    auto slot = std::make_shared<Registration::Slot>(std::move(giver));
    auto& all = givers();
    std::lock_guard lock(all.mutex);
    all.slots.push_back(slot);
    return Registration(std::move(slot));
}

std::size_t DescriptorRoom::make(std::size_t wanted) {
    std::vector<std::shared_ptr<Registration::Slot>> slots;
    {
        auto& all = givers();
        std::lock_guard lock(all.mutex);
        slots = all.slots;
    }
    std::size_t given = 0;
    for (const auto& slot : slots) {
        if (given >= wanted) {
            break;
        }
        std::lock_guard lock(slot->calling);
        if (!slot->gone) {
            given += slot->giver(wanted - given);
        }
    }
    return given;
}

bool DescriptorRoom::madeRoomAfter(int error, int& retries) {
    if (!isDescriptorShortage(error) || retries >= maxRetries) {
        return false;
    }
    ++retries;
    const bool made = make(batch) > 0;
    errno = error;
    return made;
}

int DescriptorRoom::openFile(const char* path, int flags) {
    int retries = 0;
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && madeRoomAfter(errno, retries));
    return fd;
}

bool DescriptorRoom::available(std::size_t count) {
    std::vector<FileDescriptor> held;
    held.reserve(count);
    int retries = 0;
    while (held.size() < count) {
        FileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (probe.valid()) {
            held.push_back(std::move(probe));
            continue;
        }
        const int error = errno;
        if (!isDescriptorShortage(error)) {
            return true;
        }
        if (retries >= maxRetries || make(std::max(batch, count - held.size())) == 0) {
            return false;
        }
        ++retries;
    }
    return true;
}

} // namespace ondaro
