/*
 * Starts a child with posix_spawn, reads its output through a pipe and ends by reaping it, all
 * measured against one deadline taken on entry. The spawn wrappers carry the child's descriptors,
 * signals and process group; readOutput then reports why reading stopped, and waitForExit watches
 * for the end without collecting it. Until the reap the pid stays reserved, so group signals
 * cannot hit a stranger, and the stop callback has to be gone before it. A mutex-guarded list of
 * running children, shared by all threads, lets killAll reach them from elsewhere.
 */
#include "core/common/Subprocess.h"

#include "core/common/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace ondaro {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for an exit looks again; waitid has no time limit of its own.
constexpr std::chrono::milliseconds exitPollInterval{5};
constexpr std::size_t readChunkSize = 16384;

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Whether the child has ended, without reaping it: while it is unreaped its process group stays
// ours to signal, even when its own children live on.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) {
            return true; // nothing left to wait for
        }
    }
    // With WNOHANG, waitid also succeeds when nothing has ended and then leaves si_pid 0, which
    // matches no child.
    return info.si_pid == pid;
}

bool waitForExit(pid_t pid, Clock::time_point deadline) {
    while (!hasExited(pid)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(exitPollInterval);
    }
    return true;
}

// Rounds up, so that poll does not spin through the last fraction of a millisecond: 0.4 ms left
// gives 0 + 1 = 1, and 5 ms past gives -4, clamped to 0. A wait cut to 60000 just goes round the
// caller's loop again.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

enum class ReadEnd { endOfFile, deadline, overflow };

ReadEnd readOutput(int fd, Clock::time_point deadline, std::size_t cap, std::string& output) {
    std::array<char, readChunkSize> buffer{};
    for (;;) {
        if (Clock::now() >= deadline) {
            return ReadEnd::deadline;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) {
            return ReadEnd::endOfFile;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return ReadEnd::endOfFile;
        }
        if (got == 0) {
            return ReadEnd::endOfFile;
        }
        // The chunk that would pass the cap is dropped whole: with a cap of 20000, reads of 16384
        // and 4000 bytes keep the first 16384. Reaching the cap exactly is accepted.
        if (output.size() + static_cast<std::size_t>(got) > cap) {
            return ReadEnd::overflow;
        }
        output.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

struct Children {
    std::mutex lock;
    std::map<pid_t, bool> ownGroup;
};

// Never destroyed: an exit may kill them while static objects go.
Children& children() {
    static auto* instance = new Children;
    return *instance;
}

} // namespace

void ChildProcesses::add(pid_t pid, bool ownGroup) {
    auto& all = children();
    std::lock_guard guard(all.lock);
    all.ownGroup[pid] = ownGroup;
}

pid_t ChildProcesses::reap(pid_t pid, int* status, int options) {
    auto& all = children();
    if ((options & WNOHANG) != 0) {
        // Listed until the very reaping, which cannot wait here.
        std::lock_guard guard(all.lock);
        const pid_t reaped = ::waitpid(pid, status, options);
        // A result of 0 means the child still runs, so it stays listed; ECHILD means there is
        // nothing left to reap.
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            all.ownGroup.erase(pid);
        }
        return reaped;
    }
    {
        // A child reaped by waiting has been stopped: it is let go of first.
        std::lock_guard guard(all.lock);
        all.ownGroup.erase(pid);
    }
    // Waits without the lock, or one long-running child would hold up every add, reap and killAll.
    return ::waitpid(pid, status, options);
}

std::size_t ChildProcesses::killAll() noexcept {
    auto& all = children();
    std::lock_guard guard(all.lock);
    for (const auto& [pid, group] : all.ownGroup) {
        ::kill(group ? -pid : pid, SIGKILL);
    }
    return all.ownGroup.size();
}

SubprocessResult runSubprocess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments, const SubprocessOptions& options) {
    SubprocessResult result;
    const auto deadline = Clock::now() + options.timeLimit;

    std::array<int, 2> fds{-1, -1};
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    if (options.captureOutput) {
        // Close-on-exec keeps the write end out of programs other threads start meanwhile; a copy
        // there would hold off end of file.
        if (pipe2(fds.data(), O_CLOEXEC) != 0) {
            return result;
        }
        readEnd = FileDescriptor(fds[0]);
        writeEnd = FileDescriptor(fds[1]);
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        // dup2 clears close-on-exec on the copy only.
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours: a child that held a connection, the listener or the discovery socket
    // would keep them open after we closed them, for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    SpawnAttributes attributes;
    posix_spawnattr_setflags(attributes.get(),
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 asks for a new group numbered as the child's pid, which is what lets kill(-pid)
    // reach it.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    // One set serves twice: empty, as the mask, so the child starts with nothing blocked; then
    // filled, for the signals put back to their default, since an ignored signal stays ignored
    // across exec.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(attributes.get(), &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    posix_spawnattr_setsigdefault(attributes.get(), &signals);

    std::vector<std::string> argvStrings;
    argvStrings.reserve(arguments.size() + 1);
    argvStrings.push_back(executable.string());
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    // Holds pointers into argvStrings, taken only once that is complete, since growing it could
    // move the strings.
    std::vector<char*> argv;
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, argvStrings.front().c_str(), actions.get(), attributes.get(), argv.data(),
                    environ) != 0) {
        return result;
    }
    result.started = true;
    ChildProcesses::add(pid, true);
    // While this copy stayed open, reading would never see end of file.
    writeEnd.reset();

    bool exited = false;
    // Its group is ours to signal until the child is reaped below.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    onStop.emplace(options.stop, std::function<void()>([pid] { kill(-pid, SIGKILL); }));
    if (options.captureOutput) {
        switch (readOutput(readEnd.get(), deadline, options.maxOutputBytes, result.output)) {
        case ReadEnd::endOfFile:
            // A child may close its output and run on, so what is left of the time limit goes to
            // waiting for its exit.
            exited = waitForExit(pid, deadline);
            result.timedOut = !exited;
            break;
        case ReadEnd::deadline:
            result.timedOut = true;
            break;
        case ReadEnd::overflow:
            result.outputOverflowed = true;
            break;
        }
        // Closed before the stop below, so a child blocked on a full pipe fails its write instead
        // of sitting out the grace period.
        readEnd.reset();
    } else {
        exited = waitForExit(pid, deadline);
        result.timedOut = !exited;
    }

    if (!exited) {
        kill(-pid, SIGTERM);
        waitForExit(pid, Clock::now() + options.stopGrace);
        // Also whatever the child left behind in its group.
        kill(-pid, SIGKILL);
    }
    // Waits for a callback running on another thread, so no kill(-pid) can follow the reap that
    // frees the number.
    onStop.reset();
    int status = 0;
    while (ChildProcesses::reap(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that handles SIGTERM and exits gives a code here too, so exitCode alone does not
    // mean it finished in time.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

} // namespace ondaro
