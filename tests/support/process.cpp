/*
 * Runs a child program with its standard output and error captured. The constructor makes the
 * pipes, spawns the child and hands the read ends to a thread that gathers the output while the
 * caller waits or sends signals. Polling for the exit stores the status and raises a flag that
 * lets the thread stop even if a pipe stays open. The gathered text is shared under a lock, and a
 * successful wait joins the thread first, so the text read afterwards no longer changes.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>

extern char** environ;

namespace tq::test {

namespace {

std::runtime_error system_failure(const std::string& what, int code) {
    return std::runtime_error(what + ": " + std::strerror(code));
}

// This process's environment with the requested changes.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    // Keyed by name, so a change replaces the inherited value instead of adding a second entry for
    // it.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first '=', since a value may hold more of them: "A=b=c" gives A the value
        // "b=c".
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The pointers borrow from `texts`, which must outlive them unchanged; the null at the end is what
// exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

ExitStatus decode_status(int raw) {
    if (WIFEXITED(raw)) return ExitStatus::with_code(WEXITSTATUS(raw));
    return {false, 0, WTERMSIG(raw)};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.exited) return out << "exit status " << status.code;
    return out << "killed by signal " << status.signal;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments, ProcessOptions options) {
    int out_pipe[2];
    int err_pipe[2];
    // With close-on-exec the child keeps just the copies that dup2 puts at 1 and 2, not the pipes'
    // own descriptors.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw system_failure("pipe", errno);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, as close() may overwrite errno.
        int code = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw system_failure("pipe", code);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (options.stderr_mode == StderrMode::Closed) {
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    // With no reader left before the child starts, its writes to stderr fail with SIGPIPE or
    // EPIPE. The -1 tells read_output that there is nothing to read here.
    if (options.stderr_mode == StderrMode::BrokenPipe) {
        close(err_pipe[0]);
        err_pipe[0] = -1;
    }
    std::string directory = options.working_directory ? options.working_directory->string() : "";
    if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    std::string spawned_program = program;
    std::vector<std::string> argv_texts{options.program_name.value_or(program)};
    // prlimit sets the soft and hard limits and then executes the program in the same process, so
    // pid_ is still the program's. A limit of 64 gives "prlimit --nofile=64:64 -- program ...",
    // and program_name is not used.
    if (options.open_file_limit) {
        spawned_program = "prlimit";
        const std::string limit = std::to_string(*options.open_file_limit);
        argv_texts = {spawned_program, "--nofile=" + limit + ":" + limit, "--", program};
    }
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_texts = child_environment(options.environment);
    auto argv = pointers_to(argv_texts);
    auto envp = pointers_to(env_texts);

    // Returns the error number itself rather than setting errno.
    int spawned = posix_spawnp(&pid_, spawned_program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the reader would not see the end of the stream.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        if (err_pipe[0] >= 0) close(err_pipe[0]);
        throw system_failure("cannot start " + program, spawned);
    }
    // From here the thread owns the read ends and closes them.
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
}

Process::~Process() {
    if (!has_exited()) {
        kill(SIGKILL);
        wait_for(std::chrono::seconds(30));
    }
    // Destroying a std::thread that is still joinable would end the whole test program.
    if (reader_.joinable()) reader_.join();
}

// Drains both pipes together, so that a child filling one is not blocked while the other is being
// read.
void Process::read_output(int stdout_fd, int stderr_fd) {
    pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
    std::string* sinks[2] = {&stdout_, &stderr_};
    int open_count = (stdout_fd >= 0) + (stderr_fd >= 0);
    char buffer[4096];
    while (open_count > 0) {
        // The 50 ms limit brings the loop back to look at has_ended_ when no output comes.
        int ready = poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) break;
        // A process that has ended but whose pipes a descendant keeps open
        // (a server that a wrapper started) has nothing more to say.
        if (ready == 0 && has_ended_.load()) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(output_lock_);
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
}

// A child can be reaped once, so its status is kept and later calls answer from it.
bool Process::has_exited() {
    if (status_) return true;
    int raw = 0;
    pid_t reaped = waitpid(pid_, &raw, WNOHANG);
    if (reaped == pid_) {
        status_ = decode_status(raw);
        has_ended_.store(true);
    }
    return status_.has_value();
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    // The exit is checked before the deadline, so a zero timeout still looks once. The pauses run
    // 1, 2, 4, 8, 16 and then 20 ms.
    while (!has_exited()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (reader_.joinable()) reader_.join();
    return status_;
}

void Process::kill(int signal) {
    // Once the child is reaped, the system may give its pid to another process.
    if (!status_) ::kill(pid_, signal);
}

std::string Process::stdout_text() const {
    std::lock_guard lock(output_lock_);
    return stdout_;
}

std::string Process::stderr_text() const {
    std::lock_guard lock(output_lock_);
    return stderr_;
}

Completed run_to_completion(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessOptions options, std::chrono::milliseconds timeout) {
    Process process(program, arguments, std::move(options));
    auto status = process.wait_for(timeout);
    if (!status) {
        // Killed and reaped here, so that the timeout is reported with the child already gone.
        process.kill();
        process.wait_for(std::chrono::seconds(30));
        throw std::runtime_error(program + " did not end within " + std::to_string(timeout.count()) + " ms");
    }
    return {*status, process.stdout_text(), process.stderr_text()};
}

}  // namespace tq::test
