#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ondaro::testing {

// A child process with its standard output and error captured to a file; killed and reaped when
// the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }

    // The exit code once the child has ended within `limit`; -signal when a signal ended it.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            const pid_t r = waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A command line's prefix that runs the program after it where no ffmpeg is found: in a mount
// namespace of its own in which /usr/bin/ffmpeg (also the one on PATH) is a character device,
// which no ffmpeg search accepts. Needs the right to make namespaces (root): see
// `canHideFFmpeg()`.
inline std::vector<std::string> withoutFFmpeg() {
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount --bind /dev/null /usr/bin/ffmpeg && exec \"$0\" \"$@\""};
}

// The whole content of a file; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        // The read itself fails on a file of /proc whose process ends between open and read.
        return {};
    }
}

// What a shell command prints on its standard output.
inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe)) {
            output += buffer.data();
        }
        pclose(pipe);
    }
    return output;
}

// Descriptors opened the way a library may open them, without close-on-exec: a socket listening
// on the loopback and a file. A child started meanwhile must hold neither: one that did would keep
// the port taken and the file open for as long as it ran, whatever this process closed.
class InheritableDescriptors {
public:
    InheritableDescriptors()
        : listener_(::socket(AF_INET, SOCK_STREAM, 0))
        , file_(::open("/dev/null", O_RDONLY)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = listener_ >= 0 &&
                     ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 1) == 0;
    }
    ~InheritableDescriptors() {
        ::close(listener_);
        ::close(file_);
    }
    InheritableDescriptors(const InheritableDescriptors&) = delete;
    InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;

    bool opened() const { return listening_ && file_ >= 0; }
    // Their numbers, as a child's arguments.
    std::vector<std::string> numbers() const { return {std::to_string(listener_), std::to_string(file_)}; }

private:
    int listener_;
    int file_;
    bool listening_ = false;
};

// A shell script that names the first of its arguments that is a descriptor it holds ("held N") and
// fails, or else prints "end". It makes no descriptor of its own (no pipe, no substitution), so
// that the numbers it looks at are the ones it inherited.
inline constexpr const char* heldDescriptorsScript =
    "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && { echo held $fd; exit 1; }; done; echo end";

// The sockets a program started now finds open, one "socket:[inode]" line each, when it is
// started the way a library may start one (popen), which closes only what is marked close-on-exec.
inline std::string socketsInheritedByAProgram() {
    return run("for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep '^socket:' || true");
}

// Whether `withoutFFmpeg()` can work here.
inline bool canHideFFmpeg() {
    return run("unshare -m true 2>&1; echo $?") == "0\n";
}

} // namespace ondaro::testing
