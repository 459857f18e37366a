#include "util/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "util/paths.hpp"
#include "util/version.hpp"

namespace velk::util {

std::string log_start_line(const std::tm& local_time) {
  char stamp[64];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local_time);
  std::string line = "\n=== VELK ";
  line += version();
  line += " gestartet ";
  line.append(stamp, len);
  line += " ===\n";
  return line;
}

bool setup_log_file_at(const std::filesystem::path& folder, std::uintmax_t rotate_above, int target_fd) {
  const auto log_path = folder / "velk.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path, ec);
  if (!ec && size > rotate_above) {
    std::filesystem::rename(log_path, folder / "velk.old.log", ec);  // failure: keep appending
  }
  // The log may hold paths and provider answers: only the user reads it.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fd != target_fd) {
    if (::dup2(fd, target_fd) < 0) {
      ::close(fd);
      return false;
    }
    ::close(fd);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line = log_start_line(local);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(target_fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void setup_log_file() {
  setup_log_file_at(logs_dir(), kLogRotateAbove, STDERR_FILENO);
}

}  // namespace velk::util
