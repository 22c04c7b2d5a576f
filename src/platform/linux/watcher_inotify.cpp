// The recursive watcher on inotify: one descriptor for every root, one watch
// per directory, one thread that reads events and carries out registrations,
// pausing its walks to read events.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/linux/descriptor.hpp"
#include "platform/linux/inotify_backend.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "platform/os_error.hpp"
#include "platform/watcher.hpp"
#include "platform/watcher_channel.hpp"

namespace tq {

namespace {

constexpr std::size_t DEFAULT_READ_BUFFER_BYTES = 256 * 1024;

// ---- the thread

class InotifyWatcher final : public Watcher {
public:
    InotifyWatcher(platform::Descriptor inotify, platform::Descriptor wake, WatchCallback callback,
                   std::size_t read_buffer_bytes, std::shared_ptr<platform::WalkSystemCalls> calls)
        : inotify_(std::move(inotify)),
          wake_(std::move(wake)),
          callback_(std::move(callback)),
          channel_([this] { wake_thread(); }, callback_),
          backend_(inotify_.get(), callback_, read_buffer_bytes, channel_, std::move(calls)) {}

    // Separate from the constructor: the thread must not run before the object is complete.
    Result<void> start() {
        return channel_.start([this] {
            ::pthread_setname_np(::pthread_self(), "tq-watcher");
            backend_.begin_on_this_thread();
            serve();
        });
    }

    ~InotifyWatcher() override { channel_.stop(); }

    void watch(NativeStringView root, WatchDone done) override { channel_.watch(root, std::move(done)); }

    void unwatch(NativeStringView root) override { channel_.unwatch(root); }

    // Nothing queued, nothing read but undelivered, no walk under the root:
    // the thread need not wake.
    bool is_synced(NativeStringView root) override {
        return channel_.is_synced(root, [this] { return backend_.queued_bytes() == 0; });
    }

    // A root's sync waits for all the kernel queued, but only for the walks
    // under that root.
    void sync(NativeStringView root, SyncDone done) override { channel_.sync(root, std::move(done)); }

    void stop() override { channel_.stop(); }

private:
    void wake_thread() {
        std::uint64_t one = 1;
        // The counter only saturates after 2^64 - 2 unread wake-ups.
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void serve() {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        while (true) {
            // Work a walk left for later goes on at once.
            if (::poll(fds, 2, backend_.has_work_left() ? 0 : -1) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto read_bytes = ::read(wake_.get(), &count, sizeof count);
            }
            auto requests = channel_.take();
            if (!requests) return;
            backend_.catch_up(*requests);
            channel_.answer(
                *requests, [this](const NativeString& root) { return backend_.register_root(root); },
                [this](const NativeString& root) { backend_.unregister_root(root); });
        }
    }

    platform::Descriptor inotify_;
    platform::Descriptor wake_;
    WatchCallback callback_;
    platform::WatcherChannel channel_;
    platform::InotifyBackend backend_;  // the thread's alone
};

}  // namespace

Result<std::unique_ptr<Watcher>> platform::create_inotify_watcher(WatchCallback callback, WatcherOptions options,
                                                                  std::shared_ptr<WalkSystemCalls> calls) {
    platform::Descriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return platform::last_os_error();
    platform::Descriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return platform::last_os_error();
    std::size_t buffer_bytes = options.read_buffer_bytes != 0 ? options.read_buffer_bytes : DEFAULT_READ_BUFFER_BYTES;
    auto watcher =
        std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback), buffer_bytes,
                                         std::move(calls));
    if (auto started = watcher->start(); !started) return std::move(started).error();
    return std::unique_ptr<Watcher>(std::move(watcher));
}

Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options) {
    return platform::create_inotify_watcher(std::move(callback), options,
                                            std::make_shared<platform::WalkSystemCalls>());
}

}  // namespace tq
