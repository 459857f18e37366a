/*
 * Walks from an open descriptor on the host folder down to the wanted file, one name at a time,
 * then reads that file into memory. Each pass of the outer loop checks one name relative to `at`;
 * a folder on the way becomes the new `at`, and the last name ends the walk with a return. An
 * answer of unsure carries no bytes, even when reading fails halfway.
 */
#include "util/fd.hpp"
#include "code/mod/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velk::code {
namespace {

using util::Fd;

HostFile unsure() { return HostFile{HostFile::Seen::unsure, {}}; }
HostFile missing() { return HostFile{HostFile::Seen::missing, {}}; }

}  // namespace

HostFile read_on_host(const HostFolder& folder, std::string_view path, std::uint64_t cap, bool keep_head) {
  const std::string_view inside = folder.inside;
  if (inside.empty() || inside.front() != '/' || folder.on_host.empty()) return unsure();
  // With `inside` as "/home/velk", "/home/velkother/big" fails because index 10 holds 'o', not
  // '/'. `inside` must come without a trailing slash, or ordinary paths below it fail here too.
  if (!path.starts_with(inside) || path.size() <= inside.size() + 1 || path[inside.size()] != '/') return unsure();
  std::string_view rest = path.substr(inside.size() + 1);
  Fd at(::open(folder.on_host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return unsure();
  // Step by step from an open folder, so that no link (which the sandbox user may have made to
  // point anywhere on the host) is ever followed.
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    // An empty name comes from a doubled or trailing slash.
    if (name.empty() || name == "." || name == "..") return unsure();
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || errno == ENOTDIR ? missing() : unsure();
    if (S_ISLNK(st.st_mode)) return unsure();
    if (slash != std::string_view::npos) {
      if (!S_ISDIR(st.st_mode)) return missing();
      // O_NOFOLLOW again, since the name may have become a link after `fstatat`.
      Fd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return unsure();
      at = std::move(next);
      rest.remove_prefix(slash + 1);
      continue;
    }
    if (S_ISDIR(st.st_mode)) return missing();
    if (!S_ISREG(st.st_mode)) return unsure();
    // Not blocking on a file that turned into a pipe since it was looked at.
    Fd file(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return unsure();
    // Checks the opened file itself, as the name may point to another one by now.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unsure();
    HostFile out{HostFile::Seen::file, {}};
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unsure();
      if (n == 0) break;
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      // Tested after appending, so a file of exactly `cap` bytes passes whole; 100 bytes with a
      // cap of 50 are cut to 50 or given up.
      if (out.bytes.size() > cap) {
        if (!keep_head) return unsure();
        out.bytes.resize(cap);
        break;
      }
    }
    return out;
  }
}

}  // namespace velk::code
