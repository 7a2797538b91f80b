/*
 * Keeps the guides of remote sources on disk and hands out their parsed form. A download is
 * written through `GuideDownloadFile` to a file beside the target, which `commit` renames over the
 * target once it is complete. `refreshGuideIfStale` posts such a download in the background, with
 * `workLock_` guarding which sources are in flight and when a failed one may be tried again.
 * `parsedGuide` reads the stored file through `readGuideFile` and keeps results under
 * `parseCacheLock_`, dropping the least recently used; `adoptGuideLogos` takes missing channel
 * logos from them.
 */
#include "core/common/CurrentException.h"
#include "core/common/FileDescriptor.h"
#include "core/database/Record.h"
#include "core/database/TaskQueue.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/sources/RemoteSourceStoreInternal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

// Each source's last guide download that looked like XMLTV is kept in "remote-guide-<id>.xml"; its
// parsed form is cached in memory and parsed again only when the file's stamp (size, modification
// time, inode) changes. A replacement is a rename of a new file, so it always changes the inode.

namespace ondaro {

namespace fs = std::filesystem;

namespace {

// Anything but a regular file counts as missing, so a directory under a guide's name is neither
// aged nor parsed.
std::optional<struct stat> fileStatus(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info;
}

// A file of 2048 bytes, modified at 1700000000 seconds and 5 nanoseconds, with inode 77 gives
// "2048|1700000000.000000005|77". Stamps are compared for equality alone.
std::string stampOf(const struct stat& info) {
    return fmt::format("{}|{}.{:09}|{}", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                       info.st_ino);
}

double modificationSeconds(const struct stat& info) {
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

constexpr std::string_view guideFilePrefix = "remote-guide-";
constexpr std::string_view guideFileSuffix = ".xml.";
// mkstemp's six letters.
constexpr std::size_t asideLetters = 6;

// Has to be called straight after the failing call, before anything else can set errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

} // namespace

// MARK: downloads on their way

GuideDownloadFile::GuideDownloadFile(fs::path target)
    : target_(std::move(target))
    , aside_(target_.string() + ".XXXXXX") {
    // mkostemp puts the real letters into `aside_` in place. The file lies in the target's own
    // directory, which keeps the rename in `commit` within one file system.
    fd_ = FileDescriptor(::mkostemp(aside_.data(), O_CLOEXEC));
    if (!fd_.valid()) {
        throw std::system_error(lastError());
    }
}

GuideDownloadFile::~GuideDownloadFile() {
    if (!committed_) {
        ::unlink(aside_.c_str());
    }
}

// Takes disk room for the block before writing it, so that `written_` stays at or below
// `roomEnd_`. With 900 bytes written, room up to 1000 and a block of 300, the end is 1200 and at
// least 200 more bytes are asked for.
std::error_code GuideDownloadFile::append(std::span<const std::uint8_t> bytes) {
    if (const std::uint64_t end = written_ + bytes.size(); end > roomEnd_) {
        // A whole step where it fits, else what this block needs: a small guide still fits a disk
        // with less than a step to spare beside its reserve.
        const std::uint64_t needed = end - roomEnd_;
        std::uint64_t size = std::max(roomStep, needed);
        TakenRoom taken = takeDiskRoom(fd_.get(), roomEnd_, size);
        if (taken.noRoom() && taken.asked && needed < size) {
            size = needed;
            taken = takeDiskRoom(fd_.get(), roomEnd_, size);
        }
        if (taken.error) {
            refused_ = taken.noRoom() && taken.asked ? std::optional(taken.room) : std::nullopt;
            return taken.error;
        }
        roomEnd_ += size;
    }
    // A write may take part of the block, so the loop goes on with the rest. One that takes
    // nothing is turned into an error, since the loop would otherwise not end.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            refused_.reset();
            return written < 0 ? lastError() : std::make_error_code(std::errc::io_error);
        }
        written_ += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Empties the file for a fresh start on the same descriptor. Truncating does not move the write
// position, so without the seek the next block would land behind a gap of zeros.
std::error_code GuideDownloadFile::restart() {
    written_ = 0;
    roomEnd_ = 0;
    refused_.reset();
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        return lastError();
    }
    return {};
}

// The bytes are synced before the rename, so that the target's name does not come to stand for
// content not yet on disk. mkostemp lets only the owner read the file, hence the change of mode.
// On an error the target keeps what it had.
std::error_code GuideDownloadFile::commit() {
    // The room taken past the last byte goes back before the file is kept.
    if (::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0 || ::fsync(fd_.get()) != 0 ||
        ::fchmod(fd_.get(), 0644) != 0) {
        return lastError();
    }
    fd_.reset();
    if (::rename(aside_.c_str(), target_.c_str()) != 0) {
        return lastError();
    }
    // Set last, so that the destructor still removes the aside file when any step before it
    // failed.
    committed_ = true;
    return {};
}

std::string GuideDownloadFile::reason(std::error_code error) const {
    if (refused_ && error == std::errc::no_space_on_device) {
        return fmt::format("not enough disk space in {}: {}", target_.parent_path().string(),
                           diskRoomText(*refused_));
    }
    return error.message();
}

// Recognises the aside files of guide downloads by name. "remote-guide-12.xml.a1B2c3" matches: the
// prefix has 13 characters, the id is "12", the suffix begins at 15, and 26 - 15 - 5 leaves 6
// letters. The finished "remote-guide-12.xml" has no dot after "xml" and does not match.
bool GuideDownloadFile::isLeftOver(std::string_view name) {
    if (!name.starts_with(guideFilePrefix)) {
        return false;
    }
    const auto suffix = name.find(guideFileSuffix, guideFilePrefix.size());
    const auto id = name.substr(guideFilePrefix.size(), suffix - guideFilePrefix.size());
    return suffix != std::string_view::npos && !id.empty() &&
           id.find_first_not_of("0123456789") == std::string_view::npos &&
           name.size() - suffix - guideFileSuffix.size() == asideLetters;
}

fs::path RemoteSourceStore::guideCacheURL(std::int64_t sourceID) const {
    return guideCacheDirectory_ / fmt::format("{}{}.xml", guideFilePrefix, sourceID);
}

// MARK: freshness

void RemoteSourceStore::refreshGuideIfStale(std::int64_t sourceID, double maxAge) {
    if (const auto info = fileStatus(guideCacheURL(sourceID))) {
        const double age = unixSeconds(currentDate()) - modificationSeconds(*info);
        if (age < maxAge) {
            return;
        }
    }
    {
        std::lock_guard lock(workLock_);
        if (stopping_ || guidesInFlight_.contains(sourceID)) {
            return;
        }
        // The wait is measured on the steady clock, which a change of the system time does not
        // move.
        const auto retry = guideRetryNotBefore_.find(sourceID);
        if (retry != guideRetryNotBefore_.end() && std::chrono::steady_clock::now() < retry->second) {
            return;
        }
        // Entered under the same lock as the tests above, so that two callers at the same time
        // post one download.
        guidesInFlight_.insert(sourceID);
    }
    guideWorkers_->post([this, sourceID] {
        bool stored = false;
        try {
            Operation operation(*this, nullptr);
            if (operation.admitted()) {
                stored = downloadGuide(sourceID, operation.cancellation());
            }
        } catch (...) {
            sourcesLog()->error("Background guide download of source {} failed: {}", sourceID,
                                currentExceptionText());
        }
        {
            std::lock_guard lock(workLock_);
            // Reached with or without an exception; a source left in the set would not be
            // downloaded again.
            guidesInFlight_.erase(sourceID);
            // Whatever stored nothing (no address, a failure, not XMLTV) waits before the next try.
            if (stored) {
                guideRetryNotBefore_.erase(sourceID);
            } else {
                guideRetryNotBefore_[sourceID] =
                    std::chrono::steady_clock::now() + options_.guideFailureBackoff;
            }
        }
        workChanged_.notify_all();
    });
}

// MARK: parse cache

std::shared_ptr<const RemoteGuideSplicer::Parsed> RemoteSourceStore::parsedGuide(std::int64_t sourceID) {
    const fs::path path = guideCacheURL(sourceID);
    const auto info = fileStatus(path);
    if (!info) {
        return nullptr;
    }
    const std::string stamp = stampOf(*info);
    std::promise<std::shared_ptr<const RemoteGuideSplicer::Parsed>> promise;
    {
        std::unique_lock lock(parseCacheLock_);
        if (auto it = parseCache_.find(sourceID); it != parseCache_.end() && it->second.stamp == stamp) {
            // Moves the entry to the front as the latest used. A splice relinks the node, so the
            // iterator held in the cache entry stays valid.
            parseRecency_.splice(parseRecency_.begin(), parseRecency_, it->second.recency);
            return it->second.parsed;
        }
        // One parse of a file however many ask: the others wait for it.
        if (auto it = pendingParses_.find(sourceID);
            it != pendingParses_.end() && it->second.stamp == stamp) {
            auto result = it->second.result;
            lock.unlock();
            return result.get();
        }
        pendingParses_[sourceID] = PendingParse{stamp, promise.get_future().share()};
    }
    std::shared_ptr<const RemoteGuideSplicer::Parsed> parsed;
    try {
        // Should the file be replaced after its stamp was taken, the result is filed under the old
        // stamp and the next call parses again.
        parsed = readGuideFile(sourceID, path, static_cast<std::size_t>(info->st_size));
    } catch (...) {
        sourcesLog()->error("Reading the guide of source {} failed: {}", sourceID, currentExceptionText());
    }
    // Set on failure too, with null, so that the waiting threads wake either way.
    promise.set_value(parsed);

    std::lock_guard lock(parseCacheLock_);
    // A newer file may have put its own pending entry here meanwhile; the stamp keeps this thread
    // from removing it.
    if (auto it = pendingParses_.find(sourceID); it != pendingParses_.end() && it->second.stamp == stamp) {
        pendingParses_.erase(it);
    }
    // A failed read is not cached, so the next call tries again.
    if (!parsed) {
        return nullptr;
    }
    if (auto it = parseCache_.find(sourceID); it != parseCache_.end()) {
        parseCacheBytes_ -= it->second.bytes;
        parseRecency_.erase(it->second.recency);
        parseCache_.erase(it);
    }
    const std::size_t bytes = RemoteGuideSplicer::approximateBytes(*parsed);
    parseRecency_.push_front(sourceID);
    parseCache_[sourceID] = CacheEntry{stamp, parsed, bytes, parseRecency_.begin()};
    parseCacheBytes_ += bytes;
    // The entry just added is at the front and stays even when it alone is over the bound. With a
    // bound of 100 and entries of 60 and then 50, the sum of 110 drops the 60.
    while (parseCacheBytes_ > options_.parseCacheBytes && parseRecency_.size() > 1) {
        const auto oldest = parseCache_.find(parseRecency_.back());
        parseCacheBytes_ -= oldest->second.bytes;
        parseCache_.erase(oldest);
        parseRecency_.pop_back();
    }
    return parsed;
}

std::shared_ptr<const RemoteGuideSplicer::Parsed>
RemoteSourceStore::readGuideFile(std::int64_t sourceID, const fs::path& path, std::size_t size) {
    // Only this store writes the file, within the guide cap; anything larger is not ours to read.
    if (size > options_.maxGuideBytes) {
        return nullptr;
    }
    // Both passes read this one descriptor at explicit offsets, so a rename between them cannot
    // mix two files.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return nullptr;
    }
    // Read a piece at a time, twice: once to count the programmes, so that their list is made
    // once at its size, then to read them. The text is never whole in memory.
    constexpr std::size_t pieceBytes = 1024 * 1024;
    std::vector<char> piece(pieceBytes);
    const auto eachPiece = [&](const auto& take) {
        off_t offset = 0;
        for (;;) {
            const ssize_t got = ::pread(fd.get(), piece.data(), piece.size(), offset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return got == 0;
            }
            take(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            offset += got;
        }
    };
    constexpr std::string_view programmeClose = "</programme>";
    std::size_t programmes = 0;
    std::string carry;
    if (!eachPiece([&](std::string_view text) {
            carry.append(text);
            for (auto at = carry.find(programmeClose); at != std::string::npos;
                 at = carry.find(programmeClose, at + programmeClose.size())) {
                ++programmes;
            }
            // Keeps the last 11 bytes, one fewer than the closing tag has, so that a tag split
            // between pieces is found and one already counted is not counted twice.
            carry.erase(0, carry.size() - std::min(carry.size(), programmeClose.size() - 1));
        })) {
        return nullptr;
    }

    RemoteGuideSplicer::ReadLimits limits;
    const Date now = options_.clock ? options_.clock() : currentDate();
    if (options_.guideHistory) {
        limits.keepFrom = now - Seconds(static_cast<double>(options_.guideHistory->count()));
    }
    if (options_.guideHorizon) {
        limits.keepUntil = now + Seconds(static_cast<double>(options_.guideHorizon->count()));
    }
    limits.dropImpossibleTimes = true;
    limits.maxElementBytes = maxGuideElementBytes;
    limits.maxTitleBytes = maxGuideTitleBytes;
    limits.maxDescriptionBytes = maxGuideDescriptionBytes;
    limits.maxIconBytes = M3UParser::maxLogoURLBytes;
    limits.repairUTF8 = true;
    RemoteGuideSplicer::Reader reader(limits);
    reader.reserve(programmes);
    if (!eachPiece([&](std::string_view text) { reader.feed(text); })) {
        return nullptr;
    }
    auto parsed = std::make_shared<RemoteGuideSplicer::Parsed>(reader.finish());
    // The list was made for every programme of the file; when many were left out, a copy at its
    // size is worth its moment of double memory.
    if (parsed->entries.capacity() - parsed->entries.size() > parsed->entries.size() / 4) {
        // With room for 1000 entries, 700 kept leave 300 spare, more than 175, and the list is
        // copied; 900 kept leave 100, not more than 225, and it stays.
        parsed->entries.shrink_to_fit();
    }
    const auto& counts = reader.counts();
    if (counts.outsideWindow + counts.impossibleTimes + counts.overLongElements + counts.textsCut > 0) {
        sourcesLog()->info("Guide of source {}: left out {} programmes outside the kept window and {} with "
                           "impossible times, passed over {} over-long elements, cut {} over-long texts",
                           sourceID, counts.outsideWindow, counts.impossibleTimes, counts.overLongElements,
                           counts.textsCut);
    }
    return parsed;
}

void RemoteSourceStore::forgetParsedGuide(std::int64_t sourceID) {
    ++guideGeneration_;
    std::lock_guard lock(parseCacheLock_);
    // The byte count, the recency node and the entry go together, as `parsedGuide` relies on their
    // agreement when it evicts.
    if (auto it = parseCache_.find(sourceID); it != parseCache_.end()) {
        parseCacheBytes_ -= it->second.bytes;
        parseRecency_.erase(it->second.recency);
        parseCache_.erase(it);
    }
}

// MARK: logos

void RemoteSourceStore::adoptGuideLogos(std::int64_t sourceID) {
    // Parsed before the write begins, so that the database queue is not held up by the reading of
    // a guide.
    const auto guide = parsedGuide(sourceID);
    if (!guide || guide->icons.empty()) {
        return;
    }
    try {
        dbQueue_->write([&](Connection& db) {
            auto channels = fetchRecords<RemoteChannelRecord>(db, "WHERE sourceId = ?", sourceID);
            const auto idMap = RemoteGuideSplicer::channelMap(channels, guide.get());
            std::map<std::string, std::string> iconByNumber;
            for (const auto& [channelID, guideNumber] : idMap) {
                if (const auto icon = guide->icons.find(channelID); icon != guide->icons.end()) {
                    // When several guide channels map to one number, the last in id order gives
                    // the icon.
                    iconByNumber[guideNumber] = icon->second;
                }
            }
            for (auto& channel : channels) {
                if (channel.logoURL && !channel.logoURL->empty()) {
                    continue;
                }
                const auto icon = iconByNumber.find(channel.guideNumber);
                if (icon == iconByNumber.end() || !URLText::isHTTP(icon->second)) {
                    continue;
                }
                channel.logoURL = icon->second;
                updateRecord(db, channel);
            }
        });
    } catch (const DatabaseError& error) {
        sourcesLog()->debug("Guide logos of source {} not stored: {}", sourceID, error.what());
    }
}

} // namespace ondaro
