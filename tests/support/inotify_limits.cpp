/*
 * Runs a function in a forked child under a lowered inotify watch limit and brings its result
 * string back through a pipe. The child enters its own user namespace before setting the limit, so
 * the parent's limit stays as it was.
 */
#include "inotify_limits.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tq::test {

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

std::string limited_child(int max_watches, const std::function<std::string()>& body) {
    if (::unshare(CLONE_NEWUSER) != 0) return "setup: cannot create a user namespace";
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << max_watches << '\n';
    // Closing flushes the buffered number, so a write the kernel rejects shows up in the stream
    // state tested next.
    limit.close();
    if (!limit) return "setup: cannot lower the inotify watch limit";
    return body();
}

}  // namespace

int max_queued_events() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int events = 0;
    limit >> events;
    return events;
}

std::string run_with_watch_limit(int max_watches, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "setup: pipe failed";
    pid_t child = ::fork();
    if (child < 0) return "setup: fork failed";
    if (child == 0) {
        ::close(fds[0]);
        // The child leaves through _exit(), which skips the exit handlers and stdio buffers copied
        // from the parent.
        write_all(fds[1], limited_child(max_watches, body));
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t length;
    // End of file comes only after the parent's own write end is closed too. Reading before
    // waitpid() keeps a child with more output than the pipe holds from blocking forever.
    while ((length = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<std::size_t>(length));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + result;
    return result;
}

}  // namespace tq::test
