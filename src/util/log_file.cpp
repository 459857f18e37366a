#include "util/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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

namespace {

// The log file that standard error was made into, for the rotation while the program runs.
struct RunningLog {
  std::mutex mutex;
  std::filesystem::path folder;
  std::uintmax_t rotate_above = 0;
  std::atomic<bool> set{false};
};
std::atomic<int> g_console{-1};

RunningLog& running_log() {
  static RunningLog* log = new RunningLog();  // outlives every thread that still logs at exit
  return *log;
}

// Opens velk.log in `folder` for appending onto `target_fd`; false when it cannot.
bool open_onto(const std::filesystem::path& folder, int target_fd) {
  // The log may hold paths and provider answers: only the user reads it.
  int fd = ::open((folder / "velk.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fd != target_fd) {
    if (::dup2(fd, target_fd) < 0) {
      ::close(fd);
      return false;
    }
    ::close(fd);
  }
  return true;
}

}  // namespace

void rotate_log_if_full() {
  RunningLog& log = running_log();
  if (!log.set.load(std::memory_order_acquire)) return;
  struct stat open_file {};
  if (::fstat(STDERR_FILENO, &open_file) != 0 || static_cast<std::uintmax_t>(open_file.st_size) <= log.rotate_above)
    return;
  std::lock_guard lock(log.mutex);
  // Another line may have rotated it meanwhile; and standard error must still be this log file (the
  // file at the path, not one the user moved away or replaced).
  struct stat now {}, at_path {};
  const auto path = log.folder / "velk.log";
  if (::fstat(STDERR_FILENO, &now) != 0 || static_cast<std::uintmax_t>(now.st_size) <= log.rotate_above) return;
  if (::stat(path.c_str(), &at_path) != 0 || at_path.st_dev != now.st_dev || at_path.st_ino != now.st_ino) return;
  std::error_code ec;
  std::filesystem::rename(path, log.folder / "velk.old.log", ec);
  if (ec) return;  // keeps appending to the large file, as a failed rotation at start does
  // Lines written meanwhile by other threads went to the old file; the next ones go to the new.
  if (!open_onto(log.folder, STDERR_FILENO)) log.set.store(false, std::memory_order_release);
}

bool setup_log_file_at(const std::filesystem::path& folder, std::uintmax_t rotate_above, int target_fd) {
  const auto log_path = folder / "velk.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path, ec);
  if (!ec && size > rotate_above) {
    std::filesystem::rename(log_path, folder / "velk.old.log", ec);  // failure: keep appending
  }
  // What was standard error (a terminal, a service's journal) stays reachable for loud lines.
  // Only the first time: later, standard error is already the log.
  const int console =
      target_fd == STDERR_FILENO && g_console.load() < 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (!open_onto(folder, target_fd)) {
    if (console >= 0) ::close(console);
    return false;
  }
  if (console >= 0) g_console.store(console);
  if (target_fd == STDERR_FILENO) {
    RunningLog& log = running_log();
    std::lock_guard lock(log.mutex);
    log.folder = folder;
    log.rotate_above = rotate_above;
    log.set.store(true, std::memory_order_release);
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

int console_fd() { return g_console.load(); }

void setup_log_file() {
  setup_log_file_at(logs_dir(), kLogRotateAbove, STDERR_FILENO);
}

}  // namespace velk::util
