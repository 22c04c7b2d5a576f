// The process entry: creates the runtime, reads the command line, runs the
// daemon's main routine and turns its outcome into an exit status. The only
// place that writes to standard output or standard error.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "asio/co_spawn.hpp"
#include "daemon/command_line.hpp"
#include "daemon/run_daemon.hpp"
#include "daemon/runtime.hpp"
#include "base/error.hpp"
#include "platform/binary_output.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/program_arguments.hpp"
#include "platform/broken_pipe.hpp"
#include "server/worker_contexts.hpp"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_FATAL = 101;

// A text that cannot be written (a closed stream) is dropped.
void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

[[noreturn]] void end_fatally(std::string_view message) {
    write_text(stderr, "fatal error: " + std::string(message) + "\n");
    std::_Exit(EXIT_FATAL);
}

int run(int argc, char** argv) {
    // Before the runtime, whose threads' reactors take descriptors of their own.
    const std::optional<std::size_t> descriptor_limit = tq::platform::raise_descriptor_limit();
    auto runtime = tq::Runtime::create(
        tq::worker_count(descriptor_limit, std::thread::hardware_concurrency()), end_fatally);
    if (!runtime) {
        write_text(stderr, "Failed building the Runtime: " + runtime.error().message() + "\n");
        return EXIT_FATAL;
    }

    std::vector<std::string> words = tq::platform::program_arguments(argc, argv);
    std::string program = words.empty() ? "" : words.front();
    if (!words.empty()) words.erase(words.begin());
    auto parsed = tq::parse_command_line(program, words);
    if (auto* exit = std::get_if<tq::CommandLineExit>(&parsed)) {
        write_text(exit->to_stderr ? stderr : stdout, exit->text);
        return exit->status;
    }

    std::optional<tq::Result<void>> outcome;
    std::exception_ptr failure;
    auto& daemon = **runtime;
    asio::co_spawn(daemon.main_context(),
                   tq::run_daemon(std::get<tq::DaemonCli>(std::move(parsed)), daemon.workers(), descriptor_limit),
                   [&](std::exception_ptr exception, tq::Result<void> result) {
                       failure = exception;
                       outcome.emplace(std::move(result));
                   });
    daemon.main_context().run();
    daemon.shut_down();
    if (failure) std::rethrow_exception(failure);
    if (!outcome) end_fatally("the main routine stopped without an outcome");

    if (!*outcome) {
        write_text(stderr, tq::render_error_report(outcome->error()));
        return EXIT_FAILED;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    tq::platform::ignore_broken_pipe_signal();
    tq::platform::use_binary_standard_streams();
    // An exception that no handler can take (one leaving a destructor or a
    // noexcept function, on any thread) ends the process like any other
    // fatal error rather than with an abort and a core dump.
    std::set_terminate([] { end_fatally("terminated by an unhandled exception"); });
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        end_fatally(error.what());
    } catch (...) {
        end_fatally("unknown exception");
    }
}
