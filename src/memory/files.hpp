#pragma once
// Whole-file reads and writes with the system's errors in the user's words, shared by the vault
// and the stores that keep notes beside it.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk::memory {

// The error in the user's words (i18n::system_error): one line, as the window shows it.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the text (not atomic: for notes the user may edit).
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

// Replaces the file whole (readers see the old or the new note, never half of one). The parent
// folder must exist.
std::expected<void, std::string> write_note(const std::filesystem::path& path, std::string_view text);

// Writes a new note "<section>/<stem>.md", or "<stem> 2.md", "<stem> 3.md", ... when that name is
// taken (also by a writer at the same moment: the name is claimed before it is written). Answers
// the note's id relative to the vault.
std::expected<std::string, std::string> write_new_note(const std::filesystem::path& vault, std::string_view section,
                                                        std::string_view stem, std::string_view text);

// True for text that is valid UTF-8.
bool valid_utf8(std::string_view text);

// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A value for a front-matter line that is written unquoted: line breaks become blanks, so no value
// can end its line and start a key of its own.
std::string inline_value(std::string_view value);

}  // namespace velk::memory
