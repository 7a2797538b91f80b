// Loaded into the real binary (LD_PRELOAD) by the tests that stop it while calls hang, as calls on a
// share whose server went away do: no signal and no close ends them. ONDARO_TEST_HANG lists what
// hangs, as "call:marker" pairs separated by commas:
//   read:M     reads (read, pread) of a file opened from a path that contains M;
//   spawn:M    starting a program with an argument that contains M (posix_spawn);
//   opendir:M  listing a folder whose path contains M.
// Such a call never returns. Everything else passes to the system's own calls.
//
// Built without the sanitizers, whose runtime the binary holds (or loads after this library); it
// uses nothing but the C library.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int maxTrackedDescriptors = 1 << 16;
std::atomic<bool> hangingDescriptors[maxTrackedDescriptors];

// The marker of `call` in ONDARO_TEST_HANG, copied into `marker`; false when the call does not hang.
bool markerOf(const char* call, char* marker, std::size_t size) {
    const char* list = std::getenv("ONDARO_TEST_HANG");
    const std::size_t callLength = std::strlen(call);
    while (list != nullptr && *list != '\0') {
        const char* end = std::strchr(list, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - list) : std::strlen(list);
        if (length > callLength + 1 && std::strncmp(list, call, callLength) == 0 && list[callLength] == ':' &&
            length - callLength - 1 < size) {
            std::memcpy(marker, list + callLength + 1, length - callLength - 1);
            marker[length - callLength - 1] = '\0';
            return true;
        }
        list = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

bool marked(const char* call, const char* text) {
    char marker[256];
    return text != nullptr && markerOf(call, marker, sizeof marker) && std::strstr(text, marker) != nullptr;
}

[[noreturn]] void hang() {
    for (;;) {
        ::pause();
    }
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int opened(int fd, const char* path) {
    if (fd >= 0 && fd < maxTrackedDescriptors) {
        hangingDescriptors[fd] = marked("read", path);
    }
    return fd;
}

bool hangs(int fd) {
    return fd >= 0 && fd < maxTrackedDescriptors && hangingDescriptors[fd].load();
}

mode_t modeOf(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return opened(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    return opened(real(path, flags, mode), path);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return opened(real(directory, path, flags, mode), path);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return opened(real(directory, path, flags, mode), path);
}

int close(int fd) {
    if (fd >= 0 && fd < maxTrackedDescriptors) {
        hangingDescriptors[fd] = false;
    }
    static const auto real = next<int (*)(int)>("close");
    return real(fd);
}

ssize_t read(int fd, void* into, size_t count) {
    if (hangs(fd)) {
        hang();
    }
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, into, count);
}

ssize_t pread(int fd, void* into, size_t count, off_t offset) {
    if (hangs(fd)) {
        hang();
    }
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, into, count, offset);
}

ssize_t pread64(int fd, void* into, size_t count, off_t offset) {
    if (hangs(fd)) {
        hang();
    }
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    return real(fd, into, count, offset);
}

DIR* opendir(const char* path) {
    if (marked("opendir", path)) {
        hang();
    }
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    return real(path);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    for (char* const* argument = argv; argument != nullptr && *argument != nullptr; ++argument) {
        if (marked("spawn", *argument)) {
            hang();
        }
    }
    static const auto real =
        next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[])>("posix_spawn");
    return real(pid, path, actions, attributes, argv, envp);
}

} // extern "C"
