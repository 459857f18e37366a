#pragma once
// Whole-file reads and writes with the system's error text ("No such file or directory (os error
// 2)"), shared by the vault and the stores that keep notes beside it.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk::memory {

// "<system message> (os error <number>)": one line, as the window shows it.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the text (not atomic: for notes the user may edit).
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velk::memory
