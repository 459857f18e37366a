/*
 * Reads tar archives with libarchive, first as a check (`scan`) and then onto disk (`unpack`),
 * both passing the headers they read through `check_entry` and so through `entry_name`. The check
 * inside `unpack` runs entry by entry while it writes, so a name refused late leaves earlier
 * entries on disk; a `scan` beforehand finds it with nothing written. Without an id base, foreign
 * owners go to `fixes`, which `fix_script` turns into shell lines. `exists_in_root` works on an
 * unpacked tree and resolves links itself.
 */
#include "runtime/rootfs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/archive_copy.hpp"

namespace velk::runtime::rootfs {
namespace fs = std::filesystem;
namespace {

std::string leaves(std::string_view name) { return fmt::format("archive entry leaves the target folder: {}", name); }

std::string archive_text(archive* a, std::string_view fallback) { return util::archive_error(a, fallback); }

bool skipped_type(mode_t type) { return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK; }

// A tar reader over any compression, opened on `archive`.
std::expected<struct archive*, std::string> open_reader(const fs::path& path) {
  struct archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_gnutar(reader);
  if (archive_read_open_filename(reader, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The text is copied out before the reader that holds it is freed.
    std::string e = archive_text(reader, "cannot open the archive");
    archive_read_free(reader);
    return std::unexpected(e);
  }
  // From here the caller owns the reader and has to free it.
  return reader;
}

// Checks one header; the entry's relative name, empty for the root itself.
std::expected<std::string, std::string> check_entry(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  auto name = entry_name(raw ? raw : "");
  if (!name) return name;
  // A hard link's target is a path inside the root as well, so it obeys the same rules and must
  // not be the root itself. The error gives the entry's name: `b` linked to `../../etc/shadow`
  // reports `b`.
  if (const char* link = archive_entry_hardlink(entry)) {
    auto target = entry_name(link);
    if (!target || target->empty()) return std::unexpected(leaves(raw ? raw : ""));
  }
  return name;
}

// Within single quotes sh treats only the closing quote as special, so each quote closes the
// string, adds an escaped one and opens it again: `it's` becomes `'it'\''s'`.
std::string quote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

}  // namespace

// Splits at the slashes and joins what counts: `./etc//x/` has the parts `.`, `etc`, empty, `x`
// and empty, and gives `etc/x`. A `..` part is refused even where it would stay inside, as in
// `a/../b`, while `..a` is an ordinary name.
std::expected<std::string, std::string> entry_name(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(leaves(name));
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::unexpected(leaves(name));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<Scan, std::string> scan(const fs::path& path) {
  auto opened = open_reader(path);
  if (!opened) return std::unexpected(opened.error());
  struct archive* reader = *opened;
  Scan s;
  std::string failure;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; codes below ARCHIVE_WARN mean that the entry or the whole archive cannot be
    // used.
    if (rc < ARCHIVE_WARN) {
      failure = archive_text(reader, "broken archive");
      break;
    }
    auto name = check_entry(entry);
    if (!name) {
      failure = name.error();
      break;
    }
    ++s.entries;
    if (skipped_type(archive_entry_filetype(entry))) ++s.skipped;
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry)) {
      s.bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
  }
  // Each way out of the loop leads here, so the reader is freed whatever the result.
  archive_read_free(reader);
  if (!failure.empty()) return std::unexpected(failure);
  if (s.entries == 0) return std::unexpected(std::string("the archive is empty"));
  return s;
}

std::expected<Scan, std::string> unpack(const fs::path& path, const fs::path& target,
                                        std::optional<std::uint32_t> id_base, std::vector<OwnerFix>* fixes) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link at `target` counts as existing too.
  if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(fmt::format("{} exists already", target.string()));
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", target.string(), ec.message()));
  ::chmod(target.c_str(), 0755);
  // The prefix has no links of its own, so the link check of the writer looks only at what the
  // archive makes.
  const fs::path base = fs::canonical(target, ec);
  if (ec) return std::unexpected(ec.message());
  if (id_base) {
    [[maybe_unused]] int r = ::lchown(base.c_str(), *id_base, *id_base);
  }
  auto opened = open_reader(path);
  if (!opened) return std::unexpected(opened.error());
  struct archive* reader = *opened;
  struct archive* writer = archive_write_disk_new();
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (id_base) flags |= ARCHIVE_EXTRACT_OWNER;
  archive_write_disk_set_options(writer, flags);
  Scan s;
  std::string failure;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      failure = archive_text(reader, "broken archive");
      break;
    }
    auto name = check_entry(entry);
    if (!name) {
      failure = name.error();
      break;
    }
    ++s.entries;
    const mode_t type = archive_entry_filetype(entry);
    if (skipped_type(type)) {
      ++s.skipped;
      continue;
    }
    if (name->empty()) continue;  // the root folder itself was made above
    archive_entry_xattr_clear(entry);
    archive_entry_acl_clear(entry);
    const auto uid = static_cast<std::uint32_t>(archive_entry_uid(entry));
    const auto gid = static_cast<std::uint32_t>(archive_entry_gid(entry));
    if (id_base) {
      // Ids from 65536 up fall outside the sandbox's range and become 65534. With a base of
      // 2000000000, id 31337 becomes 2000031337 and id 70000 becomes 2000065534.
      auto map = [&](std::uint32_t id) { return *id_base + (id < 65536 ? id : 65534u); };
      archive_entry_set_uid(entry, map(uid));
      archive_entry_set_gid(entry, map(gid));
      // Owners by number only: a name in the archive must not pick a host account.
      archive_entry_set_uname(entry, nullptr);
      archive_entry_set_gname(entry, nullptr);
    } else if ((uid != 0 || gid != 0) && fixes) {
      fixes->push_back(OwnerFix{*name, uid, gid, static_cast<std::uint32_t>(archive_entry_perm(entry)),
                                type == AE_IFLNK});
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      // `check_entry` has accepted this link already, so there is a value to take. The disk writer
      // would look up a relative path from the process's working folder, hence `base` in front of
      // it and of the name below.
      archive_entry_set_hardlink(entry, (base / *entry_name(link)).c_str());
    }
    archive_entry_set_pathname(entry, (base / *name).c_str());
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      failure = fmt::format("{}: {}", *name, archive_text(writer, "cannot write"));
      break;
    }
    if (type == AE_IFREG) s.bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
    if (auto f = util::copy_entry_data(reader, writer)) {
      failure = f->writing ? fmt::format("{}: {}", *name, f->text) : std::move(f->text);
      break;
    }
  }
  // Closing is a step that can fail: libarchive sets the final times and modes of folders here. An
  // earlier failure keeps its text, since it is the cause.
  if (archive_write_close(writer) < ARCHIVE_WARN && failure.empty()) failure = archive_text(writer, "cannot write");
  archive_read_free(reader);
  archive_write_free(writer);
  if (!failure.empty()) return std::unexpected(failure);
  return s;
}

std::string fix_script(const std::vector<OwnerFix>& fixes) {
  std::string s;
  for (const auto& f : fixes) {
    s += fmt::format("chown -h {}:{} {}", f.uid, f.gid, quote("/" + f.name));
    // chmod follows links, so for a link it would change the target's mode; `chown -h` above
    // changes the link itself.
    if (!f.is_link) s += fmt::format(" && chmod {:o} {}", f.mode & 07777, quote("/" + f.name));
    s += "\n";
  }
  return s;
}

// Walks `parts` as a work list, with `done` holding the path resolved so far. Each step calls
// `lstat` on one name below folders already known not to be links, so the kernel has no link to
// follow out of `root`. An empty `relative` gives true without a lookup.
bool exists_in_root(const fs::path& root, std::string_view relative) {
  std::vector<std::string> parts;
  auto push_parts = [&parts](std::string_view text, std::size_t at) {
    std::vector<std::string> fresh;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // A `..` stays in the list: what it climbs out of is known only once the links before it are
      // resolved.
      if (!part.empty() && part != ".") fresh.emplace_back(part);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    parts.insert(parts.begin() + static_cast<long>(at), fresh.begin(), fresh.end());
  };
  push_parts(relative, 0);
  std::vector<std::string> done;  // the resolved path below root
  int links = 0;
  std::size_t i = 0;
  while (i < parts.size()) {
    const std::string part = parts[i];
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      ++i;
      continue;
    }
    fs::path here = root;
    for (const auto& d : done) here /= d;
    here /= part;
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // This also ends loops: two links that point at each other give false at the 41st step.
      if (++links > 40) return false;
      std::error_code ec;
      std::string target = fs::read_symlink(here, ec).string();
      if (ec) return false;
      // The target's parts replace the link, and `i` stays, so the next round starts with the
      // first of them. For `etc/abs` pointing to `/usr/lib/os-release`, `done` is emptied and the
      // list goes on with `usr`, `lib`, `os-release`.
      parts.erase(parts.begin() + static_cast<long>(i));
      if (!target.empty() && target.front() == '/') done.clear();
      push_parts(target, i);
      continue;
    }
    done.push_back(part);
    ++i;
  }
  return true;
}

}  // namespace velk::runtime::rootfs
