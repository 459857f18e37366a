/*
 * Walks a sandbox path on the host with lstat, one component at a time, and turns the file at its
 * end into a stamp of device, inode, size and modification time. host_stamp asks host_home_folder
 * first, so a runtime kind other than wsl gives no stamp. An empty optional means the host cannot
 * tell, while a default stamp means no regular file is there.
 */
#include "sandbox/host_view.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"

namespace velk::sandbox {

std::optional<std::string> host_home_folder() {
  if (runtime::active_kind() != runtime::Kind::wsl) return std::nullopt;
  return runtime::linux_sandbox::host_home().string();
}

std::optional<HostStamp> host_stamp(std::string_view path) {
  const auto home_folder = host_home_folder();
  if (!home_folder) return std::nullopt;
  const std::string_view home = kHome;
  // The size test comes before path[home.size()] is read; the '/' test refuses a sibling such as
  // /home/velk2/x.
  if (!path.starts_with(home) || path.size() <= home.size() + 1 || path[home.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(home.size() + 1);
  // Component by component, never following a link: the walk stays in the home's folder.
  std::string at = *home_folder;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    at += '/';
    at += part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A missing part is a definite answer; other errors, such as EACCES, leave the question
      // open.
      if (errno == ENOENT || errno == ENOTDIR) return HostStamp{};
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (slash == std::string_view::npos) {
      if (!S_ISREG(st.st_mode)) return HostStamp{};
      return HostStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    if (!S_ISDIR(st.st_mode)) return HostStamp{};
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace velk::sandbox
