#pragma once
// The log file: every line written to standard error ends up in logs/velk.log.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace velk::util {

// A log file larger than this (not equal) is moved to velk.old.log, at start and whenever the
// running program's lines take it past this size.
inline constexpr std::uintmax_t kLogRotateAbove = 5'242'880;

// Prepares logs_dir()/velk.log: rotates it into velk.old.log when larger than kLogRotateAbove,
// opens it for appending, makes it the process's standard error and writes the start line. Call
// once, on the main thread, before other threads exist. Failures are silent: standard error then
// stays as it was.
void setup_log_file();

// The steps of setup_log_file with the folder, the rotation size and the descriptor that becomes
// the log (standard error in the program) given. Returns false when the file could not be opened.
// Once it succeeded on standard error, every log line checks the size and rotates the file when
// the line took it past the limit.
bool setup_log_file_at(const std::filesystem::path& folder, std::uintmax_t rotate_above, int target_fd);

// After a line was written to standard error: when standard error is the log file set up above and
// it has grown past its limit, it becomes velk.old.log and a new velk.log takes its place.
void rotate_log_if_full();

// The standard error the program started with, kept when setup_log_file made the log file its
// standard error; -1 before that or when it could not be kept.
int console_fd();

// "\n=== VELK <version> gestartet <YYYY-MM-DD HH:MM:SS> ===\n" for the given local time.
std::string log_start_line(const std::tm& local_time);

}  // namespace velk::util
