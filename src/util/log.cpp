/*
 * Builds a complete line in memory and writes it straight to the descriptor, with no stream buffer
 * between. Rotation is checked only after the line is out.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <string>

#include "util/log_file.hpp"

namespace velk::util {

namespace {

std::string log_line(std::string_view area, std::string_view text) {
  std::string line = "[VELK]";
  if (!area.empty()) {
    line += '[';
    line += area;
    line += ']';
  }
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

// One write(2) per line keeps concurrent lines whole; partial writes are retried.
void write_line(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    // If 25 of 40 bytes went out, the next round sends the remaining 15.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void log(std::string_view area, std::string_view text) {
  write_line(STDERR_FILENO, log_line(area, text));
  rotate_log_if_full();
}

void log_loud(std::string_view area, std::string_view text) {
  const std::string line = log_line(area, text);
  write_line(STDERR_FILENO, line);
  // A negative descriptor means there is no second place to write, and the line appears once.
  if (const int console = console_fd(); console >= 0) write_line(console, line);
  rotate_log_if_full();
}

}  // namespace velk::util
