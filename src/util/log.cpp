#include "util/log.hpp"

#include <unistd.h>

#include <string>

#include "util/log_file.hpp"

namespace velk::util {

void log(std::string_view area, std::string_view text) {
  std::string line = "[VELK]";
  if (!area.empty()) {
    line += '[';
    line += area;
    line += ']';
  }
  line += ' ';
  line += text;
  line += '\n';
  // One write(2) per line keeps concurrent lines whole; partial writes are retried.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  rotate_log_if_full();
}

}  // namespace velk::util
