#pragma once
// Writing a whole text into a pipe (retrying interrupted writes; a closed reader ends it).
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace velk::provision {

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velk::provision
