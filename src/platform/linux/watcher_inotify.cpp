// The recursive watcher on inotify: one descriptor for every root, one watch
// per directory, one thread that reads events and carries out registrations.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/inotify_watch_tree.hpp"
#include "platform/os_error.hpp"
#include "platform/watcher.hpp"

namespace tq {

namespace {

constexpr std::size_t DEFAULT_READ_BUFFER_BYTES = 256 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- the thread and its channel

class InotifyWatcher final : public Watcher {
public:
    InotifyWatcher(FileDescriptor inotify, FileDescriptor wake, WatchCallback callback, std::size_t read_buffer_bytes)
        : inotify_(std::move(inotify)),
          wake_(std::move(wake)),
          callback_(std::move(callback)),
          tree_(inotify_.get(), callback_, read_buffer_bytes) {}

    // Separate from the constructor: the thread must not run before the object is complete.
    void start() { thread_ = std::thread([this] { run(); }); }

    ~InotifyWatcher() override {
        {
            std::lock_guard lock(mutex_);
            is_stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
    }

    Result<void> watch(NativeStringView root) override {
        Registration registration{NativeString(root), std::nullopt};
        std::unique_lock lock(mutex_);
        if (!is_serving_) return Error("Error sending to internal channel");
        registrations_.push_back(&registration);
        lock.unlock();
        wake();
        lock.lock();
        answered_.wait(lock, [&] { return registration.result.has_value() || !is_serving_; });
        if (registration.result) return std::move(*registration.result);
        registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), &registration),
                             registrations_.end());
        return Error("Error receiving from command channel");
    }

    void sync() override {
        std::unique_lock lock(mutex_);
        if (!is_serving_) {
            lock.unlock();
            deliver_stopped_failure();
            return;
        }
        // Nothing queued and nothing read but undelivered: the thread need not wake.
        if (!is_processing_ && !has_unwatched_ && queued_bytes() == 0) return;
        std::uint64_t ticket = ++syncs_requested_;
        lock.unlock();
        wake();
        lock.lock();
        answered_.wait(lock, [&] { return syncs_completed_ >= ticket || !is_serving_; });
    }

private:
    struct Registration {
        NativeString root;
        std::optional<Result<void>> result;
    };

    // Bytes of events in the kernel's queue; a count that cannot be read
    // counts as a queue that is not empty.
    std::size_t queued_bytes() const {
        int queued = 0;
        if (::ioctl(inotify_.get(), FIONREAD, &queued) < 0) return 1;
        return static_cast<std::size_t>(queued);
    }

    void wake() {
        std::uint64_t one = 1;
        // The counter only saturates after 2^64 - 2 unread wake-ups.
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "tq-watcher");
        try {
            serve();
        } catch (...) {
            // Ends the thread; callers are told through the channel below, and
            // every later sync flags the roots, since nothing is watched now.
        }
        std::lock_guard lock(mutex_);
        is_serving_ = false;
        answered_.notify_all();
    }

    // A watcher whose thread ended can vouch for nothing.
    void deliver_stopped_failure() {
        std::lock_guard lock(stopped_delivery_mutex_);
        try {
            callback_(WatchFailure{WatchError{WatchErrorKind::Generic, "The watcher's thread has stopped.", {}}});
        } catch (...) {
        }
    }

    void serve() {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        std::uint64_t completed = 0;
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto read_bytes = ::read(wake_.get(), &count, sizeof count);
            }
            std::uint64_t target;
            std::deque<Registration*> registrations;
            {
                std::lock_guard lock(mutex_);
                if (is_stopping_) return;
                target = syncs_requested_;
                registrations.swap(registrations_);
                // Set before anything is read, so that a sync finding the
                // queue empty knows whether what left it was delivered.
                is_processing_ = true;
            }
            // inotify queues an event before the call that caused it returns:
            // reading what is queued now covers every change the waiting
            // queries completed before asking.
            std::optional<std::size_t> queued;
            if (target > completed) queued = queued_bytes();
            std::uint64_t covered = tree_.drain(queued, target, [this] {
                std::lock_guard lock(mutex_);
                return syncs_requested_;
            });
            bool is_sync_waiting = covered > completed;
            tree_.finish_drain(is_sync_waiting);
            {
                std::lock_guard lock(mutex_);
                is_processing_ = false;
                has_unwatched_ = tree_.has_unwatched();
                if (is_sync_waiting) syncs_completed_ = completed = covered;
                answered_.notify_all();
            }
            for (Registration* registration : registrations) {
                Result<void> result = tree_.register_root(registration->root);
                std::lock_guard lock(mutex_);
                registration->result = std::move(result);
                answered_.notify_all();
            }
        }
    }

    FileDescriptor inotify_;
    FileDescriptor wake_;
    WatchCallback callback_;
    platform::InotifyWatchTree tree_;  // the thread's alone

    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<Registration*> registrations_;  // guarded by mutex_
    std::uint64_t syncs_requested_ = 0;        // guarded by mutex_
    std::uint64_t syncs_completed_ = 0;        // guarded by mutex_
    bool is_stopping_ = false;                 // guarded by mutex_
    bool is_serving_ = true;                   // guarded by mutex_
    bool is_processing_ = false;               // guarded by mutex_
    bool has_unwatched_ = false;               // guarded by mutex_
    std::mutex stopped_delivery_mutex_;

    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options) {
    FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return platform::last_os_error();
    FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return platform::last_os_error();
    std::size_t buffer_bytes = options.read_buffer_bytes != 0 ? options.read_buffer_bytes : DEFAULT_READ_BUFFER_BYTES;
    auto watcher =
        std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback), buffer_bytes);
    try {
        watcher->start();
    } catch (const std::system_error& error) {
        return platform::os_error(error.code().value());
    }
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace tq
