#include "util/folder_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::util {
namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<FolderStamp> folder_stamp(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), mtime_ns(st)};
}

std::optional<std::vector<FolderFile>> list_folder(const std::filesystem::path& folder, bool with_stat,
                                                   const std::function<bool(std::string_view)>& wanted) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  const int fd = ::dirfd(dir);
  std::vector<FolderFile> out;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_DIR) continue;
    if (wanted && !wanted(name)) continue;
    FolderFile file{std::string(name), static_cast<std::uint64_t>(entry->d_ino)};
    if (with_stat || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      if (with_stat) {
        file.mtime_ns = mtime_ns(st);
        file.size = static_cast<std::int64_t>(st.st_size);
      }
    }
    out.push_back(std::move(file));
  }
  ::closedir(dir);
  return out;
}

}  // namespace velk::util
