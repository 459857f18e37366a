/*
 * Stores bytes under the first usable name in a numbered row. keep_copy asks taken whether a name
 * is in use, compares a used one through read_file_bytes, and hands a free one to write_atomic;
 * the first match or write ends the walk.
 */
#include "util/keep_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/atomic_write.hpp"

namespace velk::util {
namespace fs = std::filesystem;

namespace {

// The bare name counts as one, so the last suffix tried is ".999".
constexpr int kMaxCopies = 1000;

// Does not follow links, so a dangling link occupies its name. A status that cannot be determined
// counts as taken too.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::optional<std::string> read_file_bytes(const fs::path& path) {
  // Never through a link, never from a device or a pipe that could block the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<fs::path, std::string> keep_copy(const fs::path& base, std::string_view bytes, bool* made) {
  if (made) *made = false;
  std::error_code ec;
  // The error is not looked at: with the folder missing, its names read as free and the failed
  // write below supplies the text.
  if (base.has_parent_path()) fs::create_directories(base.parent_path(), ec);
  for (int n = 0; n < kMaxCopies; ++n) {
    fs::path copy = base;
    if (n > 0) copy += "." + std::to_string(n);
    if (taken(copy)) {
      // A folder or an unreadable file gives no bytes and is passed over like a differing copy.
      if (auto earlier = read_file_bytes(copy); earlier && *earlier == bytes) return copy;
      continue;
    }
    if (auto written = write_atomic(copy, bytes); !written) return std::unexpected(written.error());
    if (made) *made = true;
    return copy;
  }
  return std::unexpected("no free name for a copy beside " + base.filename().string());
}

}  // namespace velk::util
