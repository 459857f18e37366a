// The git settings read on the host, where the host holds the sandbox's folder: the same entries
// the sandbox's listing gives, without starting anything in the sandbox. Every step is taken
// from an open folder with O_NOFOLLOW, so no link (made by a call, pointing anywhere on the host)
// is ever followed. Whatever the host cannot read exactly as the sandbox would (a link or a
// "gitdir:" file on the way, a shared git folder, an include or a hooks path, a large file, a
// listing past its bound, an unreadable entry) is left to the sandbox's listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/process.hpp"
#include "code/agent/git_settings.hpp"
#include "code/mod/sandbox.hpp"

namespace velk::code::agent {
namespace {

// The host cannot tell this reading alike: the sandbox's listing decides.
struct Unsure {};

constexpr std::size_t kKept = 65536;  // bytes of a file the listing keeps
constexpr std::size_t kFound = 200;   // finds of a hooks or info folder's listing
constexpr std::size_t kFoundWalk = 1000;  // finds of a walk (modules, worktrees)
constexpr int kDeepest = 256;         // folders below a listing's root

using util::Fd;

Fd open_folder_at(int at, const char* name) {
  Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw Unsure{};
  return fd;
}

// The names in an open folder, sorted by byte value.
std::vector<std::string> names_in(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Unsure{};
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    throw Unsure{};
  }
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) throw Unsure{};
  std::sort(out.begin(), out.end());
  return out;
}

bool lstat_at(int at, const char* name, struct stat& st) {
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throw Unsure{};
}

bool has_word(std::string_view text, std::string_view lower_word) {
  auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return it != text.end();
}

class HostReader {
 public:
  HostReader(const HostFolder& folder, std::string_view project) : inside_(folder.inside), project_(project) {
    if (inside_.empty() || inside_.front() != '/' || inside_.back() == '/' || folder.on_host.empty()) throw Unsure{};
    root_ = Fd(::open(folder.on_host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_.get() < 0) throw Unsure{};
  }

  GitSettings read(const std::vector<std::string>& extra) {
    // The project itself is a folder reached without a link, as the sandbox's listing names it.
    if (entry("", project_).type != 'd') throw Unsure{};
    const std::string dotgit = project_ + "/.git";
    const GitEntry& git = add("F", dotgit);
    if (git.type == 'l') throw Unsure{};
    if (git.type == 'f' && git.data.substr(1).starts_with("gitdir:")) throw Unsure{};
    if (git.type == 'd') {
      for (const char* n : {"/config", "/config.worktree", "/commondir"}) add("F", dotgit + n);
      // A shared git folder elsewhere ("commondir") is the sandbox's to follow.
      if (const char t = type_of(dotgit + "/commondir"); t == 'f' || t == 'l') throw Unsure{};
      list('h', dotgit + "/hooks");
      list('i', dotgit + "/info");
      list('m', dotgit + "/modules");
      list('m', dotgit + "/worktrees");
      for (const char* n : {"/config", "/config.worktree"})
        if (settings_.entries.at(dotgit + n).type == 'l') throw Unsure{};
      follow_includes(dotgit);
    }
    add("F", project_ + "/.gitmodules");
    for (const auto& x : extra) add("X", x);
    return std::move(settings_);
  }

 private:
  const GitEntry& add(std::string found, const std::string& path) {
    GitEntry e = entry(std::move(found), path);
    // The first sighting of a path stands, as in the sandbox's listing.
    return settings_.entries.emplace(path, std::move(e)).first->second;
  }

  char type_of(const std::string& path) const {
    auto it = settings_.entries.find(path);
    return it == settings_.entries.end() ? 'a' : it->second.type;
  }

  // The parts of a path below the folder; none of them empty, "." or "..".
  std::vector<std::string> parts_of(const std::string& path) const {
    if (!path.starts_with(inside_) || path.size() <= inside_.size() + 1 || path[inside_.size()] != '/') throw Unsure{};
    std::vector<std::string> parts;
    for (std::size_t at = inside_.size() + 1;;) {
      const std::size_t slash = path.find('/', at);
      std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) throw Unsure{};
      parts.push_back(std::move(part));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return parts;
  }

  // The entry at `path`, its folders walked from the held folder without following a link.
  GitEntry entry(std::string found, const std::string& path) const {
    GitEntry e;
    e.found = std::move(found);
    e.path = path;
    const std::vector<std::string> parts = parts_of(path);
    Fd at;
    int dir = root_.get();
    struct stat st {};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!lstat_at(dir, parts[i].c_str(), st)) return e;  // a folder on the way is missing: absent
      if (S_ISLNK(st.st_mode)) throw Unsure{};            // inside the sandbox it leads elsewhere
      if (!S_ISDIR(st.st_mode)) {
        e.type = 'o';  // as the sandbox's lstat fails: not a folder
        return e;
      }
      at = open_folder_at(dir, parts[i].c_str());
      dir = at.get();
    }
    const char* name = parts.back().c_str();
    if (!lstat_at(dir, name, st)) return e;
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) throw Unsure{};
      target.resize(static_cast<std::size_t>(n));
      e.type = 'l';
      e.data = std::move(target);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISREG(st.st_mode)) {
      Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) throw Unsure{};
      std::string bytes(kKept + 1, '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Unsure{};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got > kKept) throw Unsure{};  // kept as a digest by the sandbox's listing
      bytes.resize(got);
      e.type = 'f';
      e.data = std::string(1, (st.st_mode & S_IXUSR) ? 'x' : '-') + bytes;
    } else {
      e.type = 'o';
    }
    return e;
  }

  // Opens the folder at `path` (known to be one, reached without a link).
  Fd open_folder(const std::string& path) const {
    Fd at;
    int dir = root_.get();
    for (const auto& part : parts_of(path)) {
      at = open_folder_at(dir, part.c_str());
      dir = at.get();
    }
    return at;
  }

  // A listing: its root, then what it finds. h: a hooks folder's entries; m: the configurations
  // of submodules and worktrees, five folders deep.
  void list(char kind, const std::string& root) {
    const GitEntry& top = add(std::string("D") + kind, root);
    if (top.type != 'd') return;
    std::vector<std::string> found;
    Fd fd = open_folder(root);
    folders_.push_back(root);
    const std::size_t bound = kind == 'h' || kind == 'i' ? kFound : kFoundWalk;
    if (kind == 'h' || kind == 'i') {
      // The info folder's "refs" is written by "git gc" for dumb servers: no setting.
      for (auto& n : names_in(fd.get()))
        if (kind == 'h' || n != "refs") found.push_back(root + "/" + n);
    } else {
      walk(kind, fd.get(), root, 0, false, found);
    }
    if (found.size() > bound) throw Unsure{};  // the sandbox's listing marks where it stopped
    std::string tag = std::string("L") + kind;
    for (unsigned char c : root) tag += fmt::format("{:02x}", c);
    for (const auto& f : found) add(tag, f);
  }

  // `whole`: every file of the folder counts (a submodule's or worktree's hooks and info).
  void walk(char kind, int dir, const std::string& path, int depth, bool whole, std::vector<std::string>& found) {
    if (depth > kDeepest) throw Unsure{};
    const std::size_t bound = kFoundWalk;
    for (const auto& n : names_in(dir)) {
      struct stat st {};
      if (!lstat_at(dir, n.c_str(), st)) throw Unsure{};  // gone meanwhile
      const bool wanted = (whole && n != "refs") || n == "config" || n == "config.worktree" || n == "commondir" ||
                          n == "gitdir";
      if (S_ISLNK(st.st_mode)) {
        // Whether the sandbox counts it as a file depends on where it leads.
        if (wanted) throw Unsure{};
      } else if (S_ISDIR(st.st_mode)) {
        const bool enter = depth < 5 && n != "objects" && n != "refs" && n != "logs";
        if (enter) {
          Fd sub = open_folder_at(dir, n.c_str());
          folders_.push_back(path + "/" + n);
          walk(kind, sub.get(), path + "/" + n, depth + 1, kind == 'm' && (n == "hooks" || n == "info"), found);
        }
      } else if (wanted) {
        found.push_back(path + "/" + n);
      }
      if (found.size() > bound) throw Unsure{};
    }
  }

  // What includes and a hooks path reach, in the order and within the bounds of the sandbox's
  // listing: every included file (its own includes too) and the hooks folder named. Git itself
  // reads each file's keys, from the bytes already read without following a link. Whatever would
  // lead the sandbox through a link, out of the folder or into the home is the sandbox's to read.
  void follow_includes(const std::string& dotgit) {
    std::vector<std::string> todo{dotgit + "/config", dotgit + "/config", dotgit + "/config.worktree"};
    for (std::size_t seen = 0; seen < todo.size() && seen < 50; ++seen) {
      const std::string f = todo[seen];
      const char t = type_of(f);
      if (t == 'l') throw Unsure{};  // the sandbox follows it
      if (t != 'f') continue;
      const std::string& data = settings_.entries.at(f).data;
      // Their names cannot be spelled without these letters: most configurations need no git.
      if (!has_word(data, "include") && !has_word(data, "hookspath")) continue;
      const std::string dir = f.substr(0, f.rfind('/'));
      for (const auto& [key, value] : include_keys(std::string_view(data).substr(1))) {
        if (value.starts_with('~')) throw Unsure{};  // the sandbox user's home
        if (key == "core.hookspath") {
          const std::string hooks = resolved(value.starts_with('/') ? value : project_ + "/" + value);
          if (entry("", hooks).type == 'l') throw Unsure{};  // the sandbox lists where it leads
          list('h', hooks);
        } else {
          const std::string inc = resolved(value.starts_with('/') ? value : dir + "/" + value);
          if (add("R", inc).type == 'l') throw Unsure{};  // the sandbox's path is where it leads
          todo.push_back(inc);
        }
      }
    }
  }

  // The include and hooks-path keys of a configuration with their values, as git reads them.
  static std::vector<std::pair<std::string, std::string>> include_keys(std::string_view bytes) {
    // Text git's output keeps exactly: a value with a line break in it, or bytes that are not
    // plain ASCII, are the sandbox's to read.
    if (bytes.find("\\n") != std::string_view::npos ||
        std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == 0; }))
      throw Unsure{};
    util::Command git{"/usr/bin/git",
                      {"config", "--no-includes", "--file", "-", "--get-regexp",
                       R"(^(include|includeif\..*)\.path$|^core\.hookspath$)"},
                      {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}},
                      std::filesystem::path("/")};
    auto run = util::run_with_timeout(std::move(git), std::string(bytes), std::chrono::seconds(20));
    if (!run || (run->code != 0 && run->code != 1)) throw Unsure{};
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t n = 0;
    for (std::size_t at = 0; at < run->stdout_text.size() && n < 50; ++n) {
      std::size_t end = run->stdout_text.find('\n', at);
      if (end == std::string::npos) end = run->stdout_text.size();
      const std::string_view line = std::string_view(run->stdout_text).substr(at, end - at);
      at = end + 1;
      std::size_t cut;
      if (line.starts_with("include.path") || line.starts_with("core.hookspath")) {
        cut = line.find(' ');
      } else {
        cut = line.find(".path ");
        if (!line.starts_with("includeif.") || cut == std::string_view::npos || line.find(".path ", cut + 1) != std::string_view::npos)
          throw Unsure{};
        cut += 5;
      }
      if (cut == std::string_view::npos || cut + 1 >= line.size()) continue;  // no value
      out.emplace_back(std::string(line.substr(0, cut)), std::string(line.substr(cut + 1)));
    }
    return out;
  }

  // A path without its empty, "." and ".." parts, as the sandbox's realpath gives it where no link
  // lies on the way (the walk to it is left to the sandbox where one does).
  std::string resolved(const std::string& path) const {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      const std::string_view part = std::string_view(path).substr(at, slash - at);
      at = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // The sandbox goes back from where a link led: only a folder (or nothing) is gone back from here.
        std::string here;
        for (auto p : parts) here += "/" + std::string(p);
        if (parts.empty() || entry("", here).type == 'l') throw Unsure{};
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    std::string out;
    for (auto part : parts) out += "/" + std::string(part);
    if (!under_folder(out)) throw Unsure{};
    return out;
  }

  bool under_folder(const std::string& path) const {
    return path.size() > inside_.size() + 1 && path.starts_with(inside_) && path[inside_.size()] == '/';
  }

  std::string inside_, project_;
  Fd root_;
  GitSettings settings_;

 public:
  // The folders the listings walked (paths inside the sandbox).
  std::vector<std::string> folders_;
};

}  // namespace

std::optional<GitSettings> read_git_settings_on_host(const HostFolder& folder, std::string_view project,
                                                     const std::vector<std::string>& extra,
                                                     std::vector<std::string>* folders) {
  try {
    HostReader reader(folder, project);
    GitSettings read = reader.read(extra);
    if (folders) *folders = std::move(reader.folders_);
    return read;
  } catch (const Unsure&) {
    return std::nullopt;
  }
}

}  // namespace velk::code::agent
