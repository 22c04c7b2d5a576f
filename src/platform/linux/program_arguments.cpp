/*
 * Copies the command line into owned strings, taking a negative argc as zero.
 */
#include "platform/program_arguments.hpp"

namespace tq::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

}  // namespace tq::platform
