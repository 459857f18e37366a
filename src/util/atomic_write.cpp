#include "util/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk::util {
namespace {

std::string failure(std::string_view step, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", step, p.string(), std::strerror(err));
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view contents) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  // A replaced file keeps its permission bits; a new one starts private.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure("create", tmp, errno));

  auto abandon = [&](std::string_view step, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(failure(step, tmp, err));
  };

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    if (n == 0) return abandon("write", EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close", errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), std::strerror(err)));
  }

  // Makes the rename itself durable. The new contents are in place by now: a folder that cannot
  // be opened for reading is skipped, and only a failing flush of the folder (an I/O error, after
  // which a power cut could bring back the old file) is reported.
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (synced != 0 && err != EINVAL) return std::unexpected(failure("sync folder", folder, err));
  return {};
}

std::expected<void, std::string> write_atomic_text(const std::filesystem::path& path,
                                                   std::string_view contents) {
  return write_atomic(path, contents);
}

}  // namespace velk::util
