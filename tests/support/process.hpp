#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq::test {

// How a child process ended.
struct ExitStatus {
    bool exited = false;  // ended by itself; otherwise killed by `signal`
    int code = 0;
    int signal = 0;

    bool operator==(const ExitStatus&) const = default;
    static ExitStatus with_code(int code) { return {true, code, 0}; }
};

std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// Where the child's standard error goes.
enum class StderrMode {
    Captured,
    Closed,      // descriptor 2 not open at all
    BrokenPipe,  // a pipe whose reader has gone, so writes fail with EPIPE
};

struct ProcessOptions {
    // Variables to set (a value) or remove (nothing) in the child's copy of
    // this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    // The child's argv[0]; the program path when not given.
    std::optional<std::string> program_name;
    StderrMode stderr_mode = StderrMode::Captured;
    // The child's soft and hard limits on open files, set by running it
    // through prlimit(1), which execs it in place (the pid stays the
    // child's); `program_name` is then not applied.
    std::optional<std::size_t> open_file_limit;
};

// A child process with its standard output and standard error captured and
// standard input empty. Killed and reaped when destroyed if still running.
class Process {
public:
    // `program` is looked up in PATH when it has no slash. Throws when the
    // process cannot be started.
    Process(const std::string& program, const std::vector<std::string>& arguments, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }

    // The exit status once the process has ended, waiting at most `timeout`.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // Whether the process has ended (reaping it if so).
    bool has_exited();
    // Sends a signal (SIGKILL unless told).
    void kill(int signal = 9);

    // What the process has written so far; everything once it has exited and
    // wait_for has returned its status.
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    void read_output(int stdout_fd, int stderr_fd);

    int pid_ = -1;
    std::optional<ExitStatus> status_;
    std::atomic<bool> has_ended_{false};
    mutable std::mutex output_lock_;
    std::string stdout_;
    std::string stderr_;
    std::thread reader_;
};

// Runs a program to its end, at most `timeout`, and gives its status and
// output. Throws if it does not end in time (after killing it).
struct Completed {
    ExitStatus status;
    std::string out;
    std::string err;
};
Completed run_to_completion(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessOptions options = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tq::test
