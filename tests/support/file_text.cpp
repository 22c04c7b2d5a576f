/*
 * Reads and writes whole files in binary mode, so that bytes pass unchanged on every platform.
 */
#include "file_text.hpp"

#include <fstream>
#include <sstream>

namespace tq::test {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Nothing means that the file could not be opened; an empty file gives an empty string.
    // read_text drops that difference.
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string read_text(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void append_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

}  // namespace tq::test
