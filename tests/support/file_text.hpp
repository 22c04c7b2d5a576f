#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tq::test {

// A file's bytes, or nothing when it cannot be opened.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// A file's bytes; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

// Replaces what the file holds with `text`, creating it if need be.
void write_text(const std::filesystem::path& path, const std::string& text);

// Creates the file if need be and adds `text` at its end: one change to it.
void append_text(const std::filesystem::path& path, const std::string& text = "x");

}  // namespace tq::test
