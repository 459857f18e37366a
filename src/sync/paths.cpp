/*
 * Checks relative paths and opens or renames files beneath a sync root without following links on
 * the way down. check_rel_path normalises a path, split_rel_path parts it into folder and name,
 * resolve_dir walks to the folder one openat at a time, and open_in_dir opens the name relative to
 * that descriptor. Because the walk goes from open folder to open folder, one swapped for a link
 * meanwhile is refused, not followed.
 */
#include "sync/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>

namespace velk::sync {

IoError invalid(std::string message) { return IoError{IoError::Kind::invalid, std::move(message)}; }

IoError system_error(int error_number) {
  return IoError{error_number == ENOENT ? IoError::Kind::not_found : IoError::Kind::other, std::strerror(error_number)};
}

// Closes the descriptor held so far and leaves the source at -1, so that its destructor closes
// nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

SyncRoot with_only(SyncRoot root, std::vector<std::string> names) {
  root.only = std::move(names);
  return root;
}

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b". The views point into the text, which must
// outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// Empty and "." parts are dropped, so "a//b/./c/" becomes "a/b/c", but a leading "./" is refused,
// and so is "a/../b", although it would stay inside.
std::optional<std::string> check_rel_path(std::string_view text) {
  if (text.empty() || text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  // A letter and a colon at the start, as in "C:/x", count as a drive, so a file named "a:b" is
  // refused too.
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    return std::nullopt;
  if (text.front() == '/') return std::nullopt;
  const auto parts = split_slashes(text);
  if (parts.front() == ".") return std::nullopt;
  std::string out;
  for (auto part : parts) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

IoResult<void> check_name(std::string_view name) {
  // The length 3 makes the NUL one of the searched characters; a plain literal would end before
  // it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected(invalid("bad name"));
  return {};
}

IoResult<std::pair<std::string, std::string>> split_rel_path(std::string_view normalised) {
  // "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" gives an empty parent, which resolve_dir takes as
  // the root itself. Only the name is checked here; walk_dirs checks the parent's parts as it
  // enters them.
  const auto slash = normalised.rfind('/');
  std::string parent = slash == std::string_view::npos ? std::string() : std::string(normalised.substr(0, slash));
  std::string name(slash == std::string_view::npos ? normalised : normalised.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::unexpected(invalid("bad path"));
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  return std::pair{std::move(parent), std::move(name)};
}

// skip_top and `only` look at the first part alone, the skip patterns at each part, so a pattern
// that matches a folder also leaves out what lies below it. skip_top wins over `only`, and an
// `only` that is set but empty lets nothing in.
bool is_included(const SyncRoot& root, std::string_view text) {
  const auto first = text.substr(0, text.find('/'));
  for (const auto& name : root.skip_top)
    if (first == name) return false;
  if (root.only) {
    bool listed = false;
    for (const auto& name : *root.only) listed = listed || name == first;
    if (!listed) return false;
  }
  for (auto part : split_slashes(text))
    for (const auto& pattern : root.skip)
      if (wildcard_match(pattern, part)) return false;
  return true;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t star; (star = pattern.find('*', start)) != std::string_view::npos; start = star + 1)
    pieces.push_back(pattern.substr(start, star - start));
  pieces.push_back(pattern.substr(start));
  if (pieces.size() == 1) return name == pattern;
  const auto first = pieces.front();
  const auto last = pieces.back();
  // The length test keeps the two ends from sharing characters: "ab*ba" doesn't match "aba".
  if (name.size() < first.size() + last.size() || !name.starts_with(first) || !name.ends_with(last)) return false;
  auto middle = name.substr(first.size(), name.size() - first.size() - last.size());
  // Taking the leftmost match of each middle piece leaves the most room for the next. With "a*b*c"
  // and "aXbYc" the middle is "XbY"; "b" is found at 1 and "Y" remains. The empty piece of a "**"
  // matches at once.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle = middle.substr(at + pieces[i].size());
  }
  return true;
}

namespace {

IoResult<Fd> open_start(const std::filesystem::path& start) {
  // The start may itself be reached through a link (a data folder on another disk).
  const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{IoError::Kind::not_found, "no folder"});
  return Fd(fd);
}

bool plain_name(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

IoResult<Fd> enter_dir(const Fd& dir, std::string_view name, bool create) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  const std::string n(name);
  // An entry that already exists is no error here; the open below decides whether it is a real
  // folder.
  if (create && ::mkdirat(dir.get(), n.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  const int fd = ::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOTDIR || e == ELOOP) return std::unexpected(invalid("not a folder"));
    return std::unexpected(system_error(e));
  }
  return Fd(fd);
}

IoResult<Fd> walk_dirs(const std::filesystem::path& start, std::string_view rel, bool create) {
  auto current = open_start(start);
  if (!current) return current;
  if (rel.empty()) return current;
  for (auto part : split_slashes(rel)) {
    if (!plain_name(part)) return std::unexpected(invalid("bad path"));
    auto next = enter_dir(*current, part, create);
    if (!next) return next;
    // Moving the child in closes its parent, so a deep path holds at most two folders open at
    // once.
    current = std::move(next);
  }
  return current;
}

IoResult<Fd> resolve_dir(const SyncRoot& root, std::string_view rel_dir, bool create) {
  if (!root.base) {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(root.root, ec);
      if (ec) return std::unexpected(IoError{ec == std::errc::no_such_file_or_directory ? IoError::Kind::not_found : IoError::Kind::other, ec.message()});
    }
    return walk_dirs(root.root, rel_dir, create);
  }
  // With a base, the root's own path below it is walked without following links as well: for base
  // "/data" and root "/data/files", "notes" becomes "files/notes" from "/data". Comparing part by
  // part keeps "/data2" from counting as inside "/data". The base itself must exist; `create`
  // makes only folders below it.
  const auto base_norm = root.base->lexically_normal();
  const auto r_norm = root.root.lexically_normal();
  auto r = r_norm.begin();
  for (const auto& part : base_norm) {
    if (part.empty()) continue;  // a trailing separator
    if (r == r_norm.end() || *r != part) return std::unexpected(invalid("root outside base"));
    ++r;
  }
  std::string rest;
  for (; r != r_norm.end(); ++r) {
    if (r->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += r->string();
  }
  if (!rel_dir.empty()) {
    if (!rest.empty()) rest += '/';
    rest += rel_dir;
  }
  return walk_dirs(*root.base, rest, create);
}

IoResult<Fd> open_in_dir(const Fd& dir, std::string_view name, OpenMode mode) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  const std::string n(name);
  struct stat st{};
  // Gives a link its own message; O_NOFOLLOW below still refuses one that appears between the two
  // calls.
  if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(invalid("symlink"));
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // a FIFO must not hang the sync
  switch (mode) {
    case OpenMode::read: flags |= O_RDONLY; break;
    case OpenMode::write_existing: flags |= O_WRONLY; break;
    case OpenMode::create_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  const int fd = ::openat(dir.get(), n.c_str(), flags, 0644);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return std::unexpected(invalid("symlink"));
    if (e == EISDIR) return std::unexpected(invalid("not a file"));
    return std::unexpected(system_error(e));
  }
  Fd file(fd);
  // Asking the open descriptor ties the answer to the very file returned. A folder opened for
  // reading gets this far and is refused here.
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid("not a file"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

IoResult<Fd> open_for_read(const SyncRoot& root, std::string_view normalised) {
  auto split = split_rel_path(normalised);
  if (!split) return std::unexpected(split.error());
  auto dir = resolve_dir(root, split->first, false);
  if (!dir) return std::unexpected(dir.error());
  return open_in_dir(*dir, split->second, OpenMode::read);
}

// As renameat does, this replaces an existing file named `to` in one step.
IoResult<void> rename_in_dir(const Fd& dir, std::string_view from, std::string_view to) {
  if (auto ok = check_name(from); !ok) return ok;
  if (auto ok = check_name(to); !ok) return ok;
  if (::renameat(dir.get(), std::string(from).c_str(), dir.get(), std::string(to).c_str()) != 0)
    return std::unexpected(system_error(errno));
  return {};
}

// Times before 1970 read as 0, the same floor that set_mtime clamps to.
std::int64_t mtime_seconds(const struct timespec& time) { return time.tv_sec < 0 ? 0 : static_cast<std::int64_t>(time.tv_sec); }

IoResult<void> set_mtime(const Fd& file, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Far beyond any file system's range: clamped rather than wrapped.
  constexpr std::int64_t kLatest = 253'402'300'799;  // 9999-12-31 23:59:59
  times[1].tv_sec = static_cast<time_t>(std::clamp<std::int64_t>(seconds, 0, kLatest));
  times[1].tv_nsec = 0;
  if (::futimens(file.get(), times) != 0) return std::unexpected(system_error(errno));
  return {};
}

}  // namespace velk::sync
