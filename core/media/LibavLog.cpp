/*
 * Routes libav's log messages: a collector living on the thread takes a line first, otherwise it
 * goes to the media log at debug level, once per kind for the thread's named item or else for its
 * libav context. The scoped objects reach the callback through thread-local pointers, which they
 * set on construction and put back on destruction. They must therefore end on the thread that made
 * them, in the reverse order of their start.
 */
#include "core/media/LibavLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace ondaro {

namespace {

// Messages of contexts no item names (artwork, probes of other readers, libav's own threads) are
// kept apart by context; past this many kinds the record starts over, so a long run stays bounded.
constexpr std::size_t maxContextKinds = 4096;

thread_local LibavItemLog* currentItem = nullptr;
thread_local LibavLineCollector* currentCollector = nullptr;

spdlog::logger& mediaLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::media);
    return *log;
}

// A kind is the address of the format string, not its text. The clear at the limit forgets all
// pairs, so a message logged before can appear once more.
bool firstOfKindForContext(const void* context, const char* format) {
    static std::mutex mutex;
    static std::set<std::pair<const void*, const char*>> seen;
    std::lock_guard lock(mutex);
    if (seen.size() >= maxContextKinds) {
        seen.clear();
    }
    return seen.emplace(context, format).second;
}

// The name libav gives the context ("mpeg4", "mov,mp4,m4a,3gp,3g2,mj2"), without its address.
std::string_view contextName(void* context) {
    if (context == nullptr) {
        return {};
    }
    // By libav's convention the first member of a logging context points to its AVClass, hence the
    // read through a double pointer.
    const AVClass* type = *static_cast<const AVClass**>(context);
    if (type == nullptr || type->item_name == nullptr) {
        return {};
    }
    const char* name = type->item_name(context);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

} // namespace

void installLibavLogRouting() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(logLibavMessage); });
}

std::string formatLibavLine(void* context, int level, const char* format, va_list arguments,
                            bool withPrefix) {
    std::array<char, 512> line{};
    int printPrefix = withPrefix ? 1 : 0;
    if (av_log_format_line2(context, level, format, arguments, line.data(), static_cast<int>(line.size()),
                            &printPrefix) < 0) {
        return {};
    }
    // The call above returns the length the whole line would need, so the text is read up to its
    // terminator instead.
    std::string_view text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

void logLibavMessage(void* context, int level, const char* format, va_list arguments) {
    if (format == nullptr || level > av_log_get_level()) {
        return;
    }
    if (LibavLineCollector* collector = currentCollector) {
        collector->add(context, level, format, arguments);
        return;
    }
    // Checked before a kind is recorded, so messages that arrive while debug is off do not use up
    // their one line.
    if (!mediaLog().should_log(spdlog::level::debug)) {
        return;
    }
    LibavItemLog* item = currentItem;
    if (item != nullptr && !item->item().empty() ? !item->firstOfKind(format)
                                                 : !firstOfKindForContext(context, format)) {
        return;
    }
    const std::string text = formatLibavLine(context, level, format, arguments, false);
    if (text.empty()) {
        return;
    }
    const std::string_view name = contextName(context);
    if (item != nullptr && !item->item().empty()) {
        mediaLog().debug("libav on {}: [{}] {}", item->item(), name, text);
    } else {
        mediaLog().debug("libav: [{}] {}", name, text);
    }
}

LibavLineCollector::LibavLineCollector()
    : outer_(currentCollector) {
    currentCollector = this;
}

LibavLineCollector::~LibavLineCollector() {
    currentCollector = outer_;
}

void LibavLineCollector::add(void* context, int level, const char* format, va_list arguments) {
    if (text_.size() >= maxBytes) {
        return;
    }
    const std::string line = formatLibavLine(context, level, format, arguments, true);
    if (line.empty()) {
        return;
    }
    if (!text_.empty()) {
        text_ += "; ";
    }
    // With 2047 bytes held, the separator makes 2049; the min turns the room into 0 where the
    // unsigned subtraction would wrap.
    text_.append(std::string_view(line).substr(0, maxBytes - std::min(text_.size(), maxBytes)));
}

void LibavItemLog::begin(std::string item) {
    // The closing line names the old item, so it must be written before item_ changes.
    end();
    item_ = std::move(item);
}

bool LibavItemLog::firstOfKind(const char* format) {
    // Once 64 kinds are held, new ones count as repeats too, which bounds both the list and this
    // linear search.
    if (std::find(kinds_.begin(), kinds_.end(), format) != kinds_.end() || kinds_.size() >= maxKinds) {
        ++repeats_;
        return false;
    }
    kinds_.push_back(format);
    return true;
}

void LibavItemLog::end() {
    if (repeats_ > 0 && !item_.empty()) {
        mediaLog().debug("libav on {}: {} more messages left out", item_, repeats_);
    }
    item_.clear();
    kinds_.clear();
    repeats_ = 0;
}

LibavItemLog::Scope::Scope(LibavItemLog& log)
    : outer_(currentItem) {
    currentItem = &log;
}

LibavItemLog::Scope::~Scope() {
    currentItem = outer_;
}

} // namespace ondaro
