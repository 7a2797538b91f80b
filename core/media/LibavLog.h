#pragma once

// libav's own messages, routed into the log. A damaged file makes a decoder complain about every
// picture ("ac-tex damaged at 30 18", "Error at MB: 642"), hundreds of lines a minute: they go to
// the log at debug level, never to standard error, and each kind of message (the text libav
// formats it from) once per item while a LibavItemLog names the item on the thread, else once per
// libav context.

#include "core/common/Log.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Sends libav's messages to the log from now on; called once at start, before any thread exists.
// Nothing else sets libav's callback: whoever wants libav's lines gathers them through it
// (LibavLineCollector).
void installLibavLogRouting();

// The router itself, for a callback of libav's that passes on what it does not keep.
void logLibavMessage(void* context, int level, const char* format, va_list arguments);

// One message as libav formats it (with the context's "[name @ address] " when `withPrefix`),
// without its trailing line break; empty when it says nothing. Bounded to a line of 511 bytes.
std::string formatLibavLine(void* context, int level, const char* format, va_list arguments, bool withPrefix);

// While one lives on a thread, libav's messages on that thread are gathered into it (with their
// context's "[name @ address] ", joined by "; ", at most maxBytes) instead of being logged, so
// that their owner can say them in one line.
class LibavLineCollector {
public:
    static constexpr std::size_t maxBytes = 2048;

    LibavLineCollector();
    ~LibavLineCollector();
    LibavLineCollector(const LibavLineCollector&) = delete;
    LibavLineCollector& operator=(const LibavLineCollector&) = delete;

    const std::string& text() const { return text_; }
    // For the router.
    void add(void* context, int level, const char* format, va_list arguments);

private:
    LibavLineCollector* outer_;
    std::string text_;
};

// What libav said about one item as it is played. One thread at a time works on an item: its
// messages on that thread, while a Scope lives, are the item's.
class LibavItemLog {
public:
    static constexpr std::size_t maxKinds = 64;

    LibavItemLog() = default;
    ~LibavItemLog() { end(); }
    LibavItemLog(const LibavItemLog&) = delete;
    LibavItemLog& operator=(const LibavItemLog&) = delete;

    // Starts over for another item (empty: none), after a line for the repeats of the last one.
    void begin(std::string item);

    class Scope {
    public:
        explicit Scope(LibavItemLog& log);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LibavItemLog* outer_;
    };

    // For the router: true when the message is the first of its kind for this item.
    bool firstOfKind(const char* format);
    const std::string& item() const { return item_; }

private:
    void end();

    std::string item_;
    std::vector<const char*> kinds_;
    std::size_t repeats_ = 0;
};

} // namespace ondaro
