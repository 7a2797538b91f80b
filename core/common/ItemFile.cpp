/*
 * Each file gets a detached thread that makes its system calls, so a caller waits on a condition
 * variable with a deadline and not on the file system. Opening, status and reading all post a job
 * through Worker::call, then pick the results out of the worker's fields. A call given up on is
 * entered in the process-wide Hangs table, which admit() consults before later calls and
 * callAnswered() clears when the call returns. The worker is shared by its thread and its owner,
 * so whichever finishes last frees it. Once released, the thread closes the descriptor itself.
 */
#include "core/common/ItemFile.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/Log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace ondaro {

namespace {

using Clock = std::chrono::steady_clock;

// A read buffer larger than this is given back once the read is done.
constexpr std::size_t keptBufferBytes = 4u << 20;

// The cancellation of the openings made on this thread (CancelScope).
thread_local std::stop_token currentCancel;

// "/films/a.mkv" gives "a.mkv"; a path ending in a slash has an empty file name, so the whole path
// is used and errors still name something.
std::string nameOf(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.empty() ? path.string() : name;
}

// 10000 ms gives "10" and 1500 ms gives "1.5": the g format drops trailing zeros.
std::string secondsText(std::chrono::milliseconds limit) {
    return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

// The calls given up on while they still ran, and what the process knows of them: a call counts
// as hanging once its deadline has passed and it has not returned.
struct Hangs {
    // One call given up on. It is listed from that moment, but counts as hanging only once `due`
    // has passed, which for a cancelled call may be later.
    struct Hang {
        std::uint64_t id = 0;
        std::string path;
        std::string folder;
        Clock::time_point due;
    };

    // Guards every field below. It may be taken while a worker's own lock is held, as call() does
    // through abandon(), so a worker's lock must not be taken while holding this one.
    std::mutex lock;
    ItemFile::Limits limits;
    std::shared_ptr<ItemFile::System> system = std::make_shared<ItemFile::System>();
    std::vector<Hang> hangs;
    // Folders whose calls were refused past the bound, said once until a call there answers.
    std::set<std::string> refusedFolders;
    std::uint64_t nextID = 1;
};

// Never destroyed: a thread stuck in a call may come back while the process exits.
Hangs& hangs() {
    static auto* instance = new Hangs;
    return *instance;
}

// ETIMEDOUT is filled in here to give the error a code; no system call reported it.
ItemFileError unanswered(const std::string& text) {
    return ItemFileError(ItemFileError::Kind::unanswered, ETIMEDOUT, text);
}

} // namespace

ItemFileError::ItemFileError(Kind kind, int error, const std::string& text)
    : std::runtime_error(text)
    , kind_(kind)
    , error_(error) {}

// The other kinds carry an errno chosen in this code, so only `failed` holds one from the system
// that can tell of a shortage.
bool ItemFileError::descriptorShortage() const {
    return kind_ == Kind::failed && isDescriptorShortage(error_);
}

// ---- The system's calls

int ItemFile::System::open(const char* path, int flags) {
    return ::open(path, flags);
}

int ItemFile::System::fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}

ssize_t ItemFile::System::pread(int fd, void* into, std::size_t count, off_t offset) {
    return ::pread(fd, into, count, offset);
}

int ItemFile::System::stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}

int ItemFile::System::close(int fd) {
    return ::close(fd);
}

// ---- The I/O thread of one file

struct ItemFile::Worker {
    // The strings are the worker's own copies, since its thread may still use them after the
    // caller and its path are gone.
    Worker(std::shared_ptr<System> system, std::string path, std::string folder, std::string name,
           std::stop_token cancelToken)
        : system(std::move(system))
        , path(std::move(path))
        , folder(std::move(folder))
        , name(std::move(name))
        , cancelToken(std::move(cancelToken)) {}

    // Starts the thread; throws ItemFileError when none can be had.
    static std::shared_ptr<Worker> start(const std::filesystem::path& path, std::stop_token cancelToken) {
        auto& shared = hangs();
        std::shared_ptr<System> system;
        {
            // Held just long enough to copy the pointer. The worker then keeps its System alive,
            // even if useSystem() replaces the shared one.
            std::lock_guard guard(shared.lock);
            system = shared.system;
        }
        auto worker = std::make_shared<Worker>(std::move(system), path.string(), path.parent_path().string(),
                                               nameOf(path), std::move(cancelToken));
        try {
            // The thread keeps the worker for as long as it runs, which may outlast its owner.
            std::thread([worker] { worker->run(); }).detach();
        } catch (const std::system_error& error) {
            throw ItemFileError(ItemFileError::Kind::failed, error.code().value(),
                                worker->name + ": no thread for its reads");
        }
        return worker;
    }

    // The thread's loop: it runs one job at a time and ends after release(). A pending job is
    // looked at before `released`, so a posted job still runs and a descriptor it opens late is
    // closed below.
    void run() {
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return jobPending || released; });
            if (jobPending) {
                auto work = std::move(job);
                // The job runs without the lock, or a blocked system call would keep the waiting
                // caller from noticing its deadline or a cancel.
                guard.unlock();
                work(*this);
                guard.lock();
                jobPending = false;
                jobDone = true;
                // The caller sets `hang` under the same lock, and only when it found jobDone still
                // false. So a call is either answered in time or listed as hanging, and a listed
                // one is struck off here exactly once.
                const auto answered = std::exchange(hang, std::nullopt);
                wake.notify_all();
                if (answered) {
                    guard.unlock();
                    callAnswered(*answered);
                    guard.lock();
                }
                continue;
            }
            if (fd >= 0) {
                // Closing can block as well, so it happens on this thread and unlocked;
                // ItemFile::close() can then stop waiting at its deadline.
                const int open = std::exchange(fd, -1);
                guard.unlock();
                system->close(open);
                guard.lock();
            }
            // Set even when there was no descriptor, because ItemFile::close() waits for this flag
            // and not for the fd.
            closed = true;
            wake.notify_all();
            return;
        }
    }

    // Lets the thread end once its call is done, closing the file.
    void release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        wake.notify_all();
    }

    // Joins the two ways to cancel: cancel() on the file and the token taken from the CancelScope
    // at its opening. `cancelled` is a plain bool, so call this with the lock held.
    bool cancelRequested() const { return cancelled || cancelToken.stop_requested(); }

    // Before a call: refuses it at once when it would only join the calls that hang.
    void admit() const {
        auto& shared = hangs();
        std::optional<std::string> reportFolder;
        std::size_t hung = 0;
        {
            std::lock_guard guard(shared.lock);
            const auto now = Clock::now();
            bool pathHangs = false;
            bool folderHangs = false;
            for (const auto& h : shared.hangs) {
                // A call cancelled early is listed with a deadline still ahead; until then it may
                // yet answer in time and does not count.
                if (h.due <= now) {
                    ++hung;
                    pathHangs = pathHangs || h.path == path;
                    folderHangs = folderHangs || h.folder == folder;
                }
            }
            // A hung call on the same path refuses at once, whatever the bound; the folder rule
            // below needs both a hang in this folder and enough hangs overall.
            if (pathHangs) {
                throw unanswered(name + " did not answer: an earlier call on it still hangs");
            }
            // `hung` counts all folders. With a bound of 8, a folder with one hung call still
            // admits others while 7 hang in the process, and refuses them from the eighth on. A
            // folder without a hang is admitted at any count.
            if (!folderHangs || hung < shared.limits.hangBound) {
                return;
            }
            // insert() reports true only for a folder not yet in the set, so the warning comes
            // once until callAnswered() takes the folder out.
            if (shared.refusedFolders.insert(folder).second) {
                reportFolder = folder;
            }
        }
        // Logged after the shared lock is released, so that writing the line holds up no other
        // file's calls.
        if (reportFolder) {
            logger(logCategory::library)
                ->warn("Reads under {} do not answer ({} calls hang): its files are refused at once until "
                       "a call there answers again",
                       *reportFolder, hung);
        }
        throw unanswered(name + " did not answer: reads under " + folder + " hang");
    }

    // A call given up on while it still runs: it counts as hanging from its deadline on.
    std::uint64_t abandon(Clock::time_point due) const {
        // Runs with the worker's lock held by call(), so the thread cannot finish the job between
        // the caller's decision to give up and the storing of the id.
        auto& shared = hangs();
        std::lock_guard guard(shared.lock);
        const std::uint64_t id = shared.nextID++;
        shared.hangs.push_back({id, path, folder, due});
        return id;
    }

    // Strikes a returned call off the list, and lifts the folder's refusal note when no other call
    // there is past its deadline.
    static void callAnswered(std::uint64_t id) {
        auto& shared = hangs();
        std::optional<std::string> answeredFolder;
        {
            std::lock_guard guard(shared.lock);
            const auto found = std::find_if(shared.hangs.begin(), shared.hangs.end(),
                                            [id](const Hangs::Hang& h) { return h.id == id; });
            if (found == shared.hangs.end()) {
                return;
            }
            // Copied first, because erasing the entry invalidates `found`.
            const std::string folder = found->folder;
            shared.hangs.erase(found);
            const auto now = Clock::now();
            const bool stillHangs = std::any_of(shared.hangs.begin(), shared.hangs.end(), [&](const auto& h) {
                return h.folder == folder && h.due <= now;
            });
            // erase() returns 0 for a folder that was never reported as refused, so "answer again"
            // is logged only after the matching warning.
            if (!stillHangs && shared.refusedFolders.erase(folder) > 0) {
                answeredFolder = folder;
            }
        }
        if (answeredFolder) {
            logger(logCategory::library)->info("Reads under {} answer again", *answeredFolder);
        }
    }

    // Runs `work` on the thread and waits for it: throws `unanswered` when the deadline passes
    // first, `cancelled` when a cancel does; the thread is then left to the call.
    void call(std::function<void(Worker&)> work) {
        std::unique_lock guard(lock);
        // Once a call was given up on, the thread may still be inside it and writing the result
        // fields. No further job may be posted, so this worker stays unusable even if the call
        // returns later.
        if (broken) {
            throw unanswered(name + " did not answer: an earlier call on it still hangs");
        }
        if (cancelRequested()) {
            throw ItemFileError(ItemFileError::Kind::cancelled, ECANCELED, name + ": the read was cancelled");
        }
        // Dropped while admit() and limits() take the shared lock, and because admit() may write
        // to the log.
        guard.unlock();
        admit();
        const auto deadline = ItemFile::limits().deadline;
        guard.lock();
        job = std::move(work);
        jobPending = true;
        jobDone = false;
        wake.notify_all();
        // The clock starts when the job is posted, so the time the thread needs to pick it up
        // counts too. The same instant goes to abandon() as the start of the hang.
        const auto due = Clock::now() + deadline;
        // Wakes for the result, for cancel(), for a stop of the token or at the deadline.
        wake.wait_until(guard, cancelToken, due, [this] { return jobDone || cancelled; });
        // Checked before any cancel: a result that has arrived is used even if a cancel came at
        // the same moment. After this return the thread is idle, so the caller reads the result
        // fields without the lock.
        if (jobDone) {
            return;
        }
        broken = true;
        // Stored before the lock is released, as run() looks for it as soon as the job returns.
        hang = abandon(due);
        if (cancelRequested()) {
            throw ItemFileError(ItemFileError::Kind::cancelled, ECANCELED, name + ": the read was cancelled");
        }
        throw unanswered(name + " did not answer within " + secondsText(deadline) + " s");
    }

    // These five are const and set before the thread starts, so both sides read them without the
    // lock.
    const std::shared_ptr<System> system;
    const std::string path;
    const std::string folder;
    const std::string name;
    const std::stop_token cancelToken;

    // Guards the job and the flags down to `hang`.
    std::mutex lock;
    // The _any variant is needed for waits that take a stop token. The thread waits on it for work
    // and the owner for a result or the close, hence notify_all throughout.
    std::condition_variable_any wake;
    std::function<void(Worker&)> job;
    // Stays true while the job runs and is cleared once it has returned.
    bool jobPending = false;
    bool jobDone = false;
    // `released` is the owner's request that the thread end; `closed` is the thread's reply that
    // it has closed the file.
    bool released = false;
    bool closed = false;
    bool broken = false; // a call was given up on: it may still be running
    bool cancelled = false;
    // The id in the Hangs table of the call given up on, empty while there is none.
    std::optional<std::uint64_t> hang;

    // The thread's own while a job runs; the caller's once it is done.
    int fd = -1;
    // The errno of the last job, 0 when it succeeded. A job must set it on every path, as it is
    // not reset between jobs.
    int error = 0;
    bool notRegular = false;
    struct stat info {};
    // How many bytes at the start of `buffer` the last read filled.
    std::size_t count = 0;
    std::vector<std::uint8_t> buffer;
};

namespace {

// Lets the thread of a worker end when no file takes it over.
struct ReleaseUnlessKept {
    // Owns the worker until an ItemFile takes it and null is left here. Any exception before that
    // releases the thread, which would otherwise wait for jobs without end.
    std::shared_ptr<ItemFile::Worker> worker;
    ~ReleaseUnlessKept() {
        if (worker) {
            worker->release();
        }
    }
};

} // namespace

// ---- ItemFile

ItemFile::Limits ItemFile::limits() {
    auto& shared = hangs();
    std::lock_guard guard(shared.lock);
    return shared.limits;
}

// Files already open follow the new deadline and bound from their next call, since both are read
// anew for each call.
void ItemFile::setLimits(Limits limits) {
    auto& shared = hangs();
    std::lock_guard guard(shared.lock);
    shared.limits = limits;
}

void ItemFile::useSystem(std::shared_ptr<System> system) {
    auto& shared = hangs();
    std::lock_guard guard(shared.lock);
    shared.system = system ? std::move(system) : std::make_shared<System>();
}

std::size_t ItemFile::hangingUnder(const std::filesystem::path& folder) {
    auto& shared = hangs();
    std::lock_guard guard(shared.lock);
    const auto now = Clock::now();
    // The folder is compared as text with the parent path of each hung file, so calls in its
    // subfolders do not count.
    return static_cast<std::size_t>(
        std::count_if(shared.hangs.begin(), shared.hangs.end(),
                      [&](const auto& h) { return h.due <= now && h.folder == folder.string(); }));
}

std::size_t ItemFile::callsGivenUp() {
    auto& shared = hangs();
    std::lock_guard guard(shared.lock);
    return shared.hangs.size();
}

// The token found is kept and put back at the end, so scopes can nest. It is thread-local: the
// scope must end on the thread that made it.
ItemFile::CancelScope::CancelScope(std::stop_token token)
    : previous_(std::exchange(currentCancel, std::move(token))) {}

ItemFile::CancelScope::~CancelScope() {
    currentCancel = std::move(previous_);
}

ItemFile::~ItemFile() {
    close();
}

void ItemFile::close() {
    if (!worker_) {
        return;
    }
    // The object counts as not open from here on, whatever becomes of the wait below; a second
    // close() does nothing.
    const auto worker = std::move(worker_);
    const auto deadline = limits().deadline;
    std::unique_lock guard(worker->lock);
    worker->released = true;
    worker->wake.notify_all();
    // The thread may be stuck in a call, and waiting for it would bring back the very wait the
    // caller gave up or cancelled.
    if (worker->broken || worker->cancelRequested()) {
        return; // closed by its thread, when its call returns
    }
    // A close may wait on a share too; it is given the deadline, which it never needs elsewhere.
    worker->wake.wait_for(guard, deadline, [&] { return worker->closed; });
}

ItemFile::ItemFile(ItemFile&& other) noexcept
    : worker_(std::move(other.worker_))
    , name_(std::move(other.name_))
    , info_(other.info_) {}

ItemFile& ItemFile::operator=(ItemFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, which can take up to the deadline. The
        // self-assignment check keeps an object from closing its own file.
        close();
        worker_ = std::move(other.worker_);
        name_ = std::move(other.name_);
        info_ = other.info_;
    }
    return *this;
}

ItemFile ItemFile::open(const std::filesystem::path& path) {
    ReleaseUnlessKept opening{Worker::start(path, currentCancel)};
    Worker& worker = *opening.worker;
    int retries = 0;
    for (;;) {
        // The job may run again after a shortage, so it resets its results. If the caller gives up
        // and the opening succeeds later, w.fd is set all the same and run() closes it after the
        // release.
        worker.call([](Worker& w) {
            w.error = 0;
            w.notRegular = false;
            // Without O_NONBLOCK a FIFO's opening waits for a writer; with it, it returns at once
            // and the descriptor tells what it is.
            const int fd = w.system->open(w.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                w.error = errno;
                return;
            }
            struct stat info {};
            // errno is saved in each failing branch before the close below, which may change it.
            // Only the last branch keeps the descriptor and returns; the others fall through to
            // that close.
            if (w.system->fstat(fd, &info) != 0) {
                w.error = errno;
            } else if (!S_ISREG(info.st_mode)) {
                w.notRegular = true;
            } else if (const int flags = ::fcntl(fd, F_GETFL);
                       flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                w.error = errno;
            } else {
                w.fd = fd;
                w.info = info;
                return;
            }
            w.system->close(fd);
        });
        // Tested before `error`, which is 0 in this case and would pass for success.
        if (worker.notRegular) {
            throw ItemFileError(ItemFileError::Kind::notRegularFile, EINVAL,
                                worker.name + " is not a regular file");
        }
        if (worker.error == 0) {
            break;
        }
        // Room is made on the opening's own thread, which counts a shortage as its own.
        if (!DescriptorRoom::madeRoomAfter(worker.error, retries)) {
            throw ItemFileError(ItemFileError::Kind::failed, worker.error,
                                worker.name + ": " + std::strerror(worker.error));
        }
    }
    ItemFile file;
    file.name_ = worker.name;
    file.info_ = worker.info;
    // Leaves null in `opening`, so its destructor does not release the worker the file now owns.
    file.worker_ = std::exchange(opening.worker, nullptr);
    return file;
}

ItemFile ItemFile::adopt(FileDescriptor descriptor, std::string name) {
    if (!descriptor.valid()) {
        throw ItemFileError(ItemFileError::Kind::failed, EBADF, name + ": " + std::strerror(EBADF));
    }
    // The name stands in for the path, so the hang table lists this file's calls under it.
    ReleaseUnlessKept opening{Worker::start(name, currentCancel)};
    Worker& worker = *opening.worker;
    worker.call(
        [fd = descriptor.get()](Worker& w) { w.error = w.system->fstat(fd, &w.info) == 0 ? 0 : errno; });
    if (worker.error != 0) {
        throw ItemFileError(ItemFileError::Kind::failed, worker.error,
                            name + ": " + std::strerror(worker.error));
    }
    {
        // The worker gets the descriptor only after fstat succeeded; on an earlier error it stays
        // with `descriptor`. The release right after leaves the worker's thread as the only one to
        // close it.
        std::lock_guard guard(worker.lock);
        worker.fd = descriptor.get();
    }
    static_cast<void>(descriptor.release());
    ItemFile file;
    file.name_ = std::move(name);
    file.info_ = worker.info;
    file.worker_ = std::exchange(opening.worker, nullptr);
    return file;
}

ItemFile::Status ItemFile::status(const std::filesystem::path& path) {
    // No file takes this worker over, so its thread is released on return and on a throw alike.
    const ReleaseUnlessKept look{Worker::start(path, currentCancel)};
    Worker& worker = *look.worker;
    worker.call([](Worker& w) { w.error = w.system->stat(w.path.c_str(), &w.info) == 0 ? 0 : errno; });
    Status status;
    // Any errno, be it a missing file or a forbidden folder, gives the default Status with
    // `exists` false.
    if (worker.error != 0) {
        return status;
    }
    status.exists = true;
    status.regular = S_ISREG(worker.info.st_mode);
    status.size = worker.info.st_size > 0 ? static_cast<std::uint64_t>(worker.info.st_size) : 0;
    status.modified = worker.info.st_mtim;
    return status;
}

void ItemFile::checkReadable(const std::filesystem::path& path) {
    // A file shorter than the block passes, even an empty one, because the count is not looked at;
    // only an exception tells of trouble.
    ItemFile file = open(path);
    std::array<std::uint8_t, 4096> head{};
    file.readAt(head, 0);
}

std::uint64_t ItemFile::size() const {
    return info_.st_size > 0 ? static_cast<std::uint64_t>(info_.st_size) : 0;
}

std::size_t ItemFile::readAt(std::span<std::uint8_t> into, std::uint64_t offset) const {
    if (!worker_) {
        throw ItemFileError(ItemFileError::Kind::failed, EBADF, name_ + ": " + std::strerror(EBADF));
    }
    // An empty read succeeds without a job, so it cannot time out and says nothing about the file.
    if (into.empty()) {
        return 0;
    }
    // Keeps offset + size within off_t. The subtraction is on the limit's side, since adding to a
    // huge offset could wrap around.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - into.size()) {
        throw ItemFileError(ItemFileError::Kind::failed, EINVAL, name_ + ": " + std::strerror(EINVAL));
    }
    Worker& worker = *worker_;
    worker.call([wanted = into.size(), offset](Worker& w) {
        w.error = 0;
        // The bytes go into the worker's own buffer: a read that returns after its caller gave up
        // must not write into the caller's memory, which may be gone.
        w.buffer.resize(wanted);
        std::size_t done = 0;
        // pread may return less than asked. Of 100 bytes wanted, 60 then 40 gives a count of 100,
        // while 60 then 0 means the file ended and gives 60.
        while (done < wanted) {
            const ssize_t n = w.system->pread(w.fd, w.buffer.data() + done, wanted - done,
                                              static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // An error after some bytes fails the whole read: the caller gets the exception
                // and none of the bytes.
                w.error = errno;
                break;
            }
            if (n == 0) {
                break; // the end of the file
            }
            done += static_cast<std::size_t>(n);
        }
        w.count = done;
    });
    if (worker.error != 0) {
        throw ItemFileError(ItemFileError::Kind::failed, worker.error,
                            name_ + ": " + std::strerror(worker.error));
    }
    std::copy_n(worker.buffer.begin(), worker.count, into.begin());
    if (worker.buffer.capacity() > keptBufferBytes) {
        worker.buffer = {};
    }
    return worker.count;
}

void ItemFile::cancel() {
    if (!worker_) {
        return;
    }
    {
        // Set under the lock, so a caller about to wait in call() cannot miss it between testing
        // the flag and going to sleep. Nothing resets the flag, so it holds for the rest of this
        // opening.
        std::lock_guard guard(worker_->lock);
        worker_->cancelled = true;
    }
    worker_->wake.notify_all();
}

} // namespace ondaro
