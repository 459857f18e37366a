#include "sync/chunks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk::sync {
namespace {

IoResult<std::string> checked_path(const SyncRoot& root, std::string_view path) {
  auto normal = check_rel_path(path);
  if (!normal || !is_included(root, path)) return std::unexpected(invalid("bad path"));
  return *normal;
}

}  // namespace

IoResult<bool> write_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t total,
                           std::int64_t mtime, bool executable, std::string_view bytes) {
  auto normal = checked_path(root, path);
  if (!normal) return std::unexpected(normal.error());
  const std::uint64_t end = bytes.size() > UINT64_MAX - offset ? UINT64_MAX : offset + bytes.size();
  if (total > kMaxSyncFileSize || end > total) return std::unexpected(invalid("bad size"));
  auto split = split_rel_path(*normal);
  if (!split) return std::unexpected(split.error());
  auto dir = resolve_dir(root, split->first, true);
  if (!dir) return std::unexpected(dir.error());
  const std::string part = split->second + std::string(kPartSuffix);

  // Opened without truncating, so a file another writer holds is not emptied under it.
  auto file = open_in_dir(*dir, part, OpenMode::write_existing);
  if (!file && offset == 0 && file.error().kind == IoError::Kind::not_found) {
    const int fd = ::openat(dir->get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(system_error(errno));
    if (fd >= 0) ::close(fd);
    file = open_in_dir(*dir, part, OpenMode::write_existing);
  }
  if (!file) return std::unexpected(file.error());
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError{IoError::Kind::other, "part file busy"});
  if (offset == 0) {
    if (::ftruncate(file->get(), 0) != 0) return std::unexpected(system_error(errno));
  } else {
    struct stat st{};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(system_error(errno));
    if (static_cast<std::uint64_t>(st.st_size) != offset) return std::unexpected(invalid("bad offset"));
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::pwrite(file->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (end < total) return false;
  if (::fchmod(file->get(), executable ? 0755 : 0644) != 0) return std::unexpected(system_error(errno));
  if (auto set = set_mtime(*file, mtime); !set) return std::unexpected(set.error());
  if (::fsync(file->get()) != 0) return std::unexpected(system_error(errno));
  if (auto moved = rename_in_dir(*dir, part, split->second); !moved) return std::unexpected(moved.error());
  return true;
}

IoResult<std::string> read_chunk(const SyncRoot& root, std::string_view path, std::uint64_t offset, std::uint64_t wanted) {
  auto normal = checked_path(root, path);
  if (!normal) return std::unexpected(normal.error());
  auto file = open_for_read(root, *normal);
  if (!file) return std::unexpected(file.error());
  std::string out(std::min(wanted, kMaxReadChunk), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::pread(file->get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

bool is_executable(const SyncRoot& root, std::string_view path) {
  auto normal = checked_path(root, path);
  if (!normal) return false;
  auto file = open_for_read(root, *normal);
  struct stat st{};
  return file && ::fstat(file->get(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

IoResult<void> remove_files(const SyncRoot& root, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto normal = check_rel_path(path);
    if (!normal || !is_included(root, path)) continue;
    auto split = split_rel_path(*normal);
    if (!split) return std::unexpected(split.error());
    auto top = resolve_dir(root, "", false);
    if (!top) {
      if (top.error().kind == IoError::Kind::not_found) continue;
      return std::unexpected(top.error());
    }
    std::vector<Fd> chain;
    std::vector<std::string> names;  // the name of chain[i] inside chain[i - 1]
    chain.push_back(std::move(*top));
    bool missing = false;
    std::string_view rest = split->first;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      auto next = enter_dir(chain.back(), name, false);
      if (!next) {
        if (next.error().kind == IoError::Kind::not_found) {
          missing = true;
          break;
        }
        return std::unexpected(next.error());
      }
      chain.push_back(std::move(*next));
      names.emplace_back(name);
    }
    if (missing) continue;
    if (::unlinkat(chain.back().get(), split->second.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(system_error(errno));
    for (std::size_t i = chain.size() - 1; i > 0; --i)
      if (::unlinkat(chain[i - 1].get(), names[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
  }
  return {};
}

}  // namespace velk::sync
