/*
 * Builds a small Linux root folder out of the host's own programs, and writes gzip-compressed tars
 * from a folder or from a list of entries. The root is made in order: folders and top-level links,
 * the programs, the libraries ldd reports for them, then the files under /etc. Both archive
 * functions write through Writer, which keeps the first failure and ignores later entries, so
 * their loops need no checks and the result is read once at the end. Failures that are reported
 * come back as text in std::expected.
 */
#include "testkit/test_root.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "util/process.hpp"

namespace velk::testkit {
namespace fs = std::filesystem;
namespace {

// Programs the host lacks are skipped, but dash and env have links pointing at them in
// build_test_root: without dash the root has no working /bin/sh.
constexpr const char* kPrograms[] = {
    "/usr/bin/dash",  "/usr/bin/cat",   "/usr/bin/ln",    "/usr/bin/mkdir",   "/usr/bin/install", "/usr/bin/rm",
    "/usr/bin/rmdir", "/usr/bin/base64", "/usr/bin/printf", "/usr/bin/chown", "/usr/bin/chmod",   "/usr/bin/stat",
    "/usr/bin/sleep", "/usr/bin/id",    "/usr/bin/env",   "/usr/bin/mv",      "/usr/bin/true",    "/usr/bin/false",
    "/usr/bin/ls",    "/usr/bin/touch", "/usr/bin/head",  "/usr/bin/tail",    "/usr/bin/dirname", "/usr/bin/tar",
    "/usr/bin/grep",  "/usr/bin/setpriv", "/usr/bin/sed", "/usr/bin/wc",      "/usr/bin/tr",      "/usr/bin/unshare",
    "/usr/bin/find",  "/usr/bin/timeout", "/usr/bin/sort", "/usr/bin/date"};

// A host path as it lies below the merged /usr of the test root.
fs::path inside(const fs::path& root, const std::string& host_path) {
  // Follows the links that build_test_root makes: "/lib64/x.so" becomes "usr/lib64/x.so" below the
  // root, while "/usr/bin/cat" keeps its path. The leading slash has to go, because joining an
  // absolute path would discard `root`.
  std::string p = host_path;
  for (const char* top : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
    if (p.starts_with(top)) {
      p = "/usr" + p;
      break;
    }
  }
  return root / p.substr(1);
}

std::expected<void, std::string> copy_in(const fs::path& root, const std::string& host_path) {
  std::error_code ec;
  // Links are resolved for the source only. The copy is a regular file under the name that was
  // asked for, which is the name the loader will look up.
  fs::path real = fs::canonical(host_path, ec);
  if (ec) return std::unexpected(host_path + ": " + ec.message());
  fs::path to = inside(root, host_path);
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(real, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(to.string() + ": " + ec.message());
  ::chmod(to.c_str(), 0755);
  return {};
}

// The libraries that host programs load, by one ldd run over all of them. A run that ran out of
// time or failed is an error: a root without its loader and libraries runs nothing. (ldd loads
// each program once: seconds when idle, minutes on a machine loaded many times over.)
std::expected<std::vector<std::string>, std::string> libraries(const std::vector<std::string>& programs,
                                                               std::chrono::milliseconds limit) {
  auto out = util::run_with_timeout(util::Command{"ldd", programs, {}, {}}, std::nullopt, limit);
  if (!out) return std::unexpected("the test root's libraries (ldd): " + out.error());
  if (out->timed_out) {
    return std::unexpected(fmt::format("the test root's libraries (ldd over {} programs) took longer than {} s",
                                       programs.size(),
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (out->code != 0) {
    return std::unexpected(fmt::format("the test root's libraries (ldd) failed with exit code {}: {}", out->code,
                                       out->stderr_text));
  }
  std::vector<std::string> libs;
  std::istringstream in(out->stdout_text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with('\t')) continue;  // the program's own header line
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      // The first word that is an absolute path is the library: "libc.so.6 => /lib/libc.so.6
      // (0x...)" gives the third word, and the loader's own line gives the first. A line without a
      // path, such as the one for linux-vdso, adds nothing. Repeats are kept; the caller removes
      // them.
      if (w.starts_with("/")) {
        libs.push_back(w);
        break;
      }
    }
  }
  return libs;
}

std::expected<void, std::string> write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return std::unexpected("cannot write " + path.string());
  out.close();
  ::chmod(path.c_str(), mode);
  return {};
}

// Holds one open archive and the first error met. The destructor writes the tar's end, so the file
// is complete only once the Writer has gone out of scope.
struct Writer {
  struct archive* a = archive_write_new();
  std::string failure;
  Writer(const fs::path& path) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) failure = archive_error_string(a);
  }
  ~Writer() {
    archive_write_close(a);
    archive_write_free(a);
  }
  // What `link` means depends on the type: the target for a symlink, and for a regular file a
  // non-empty value makes the entry a hard link. The uid serves as the group id too.
  void add(const std::string& name, mode_t type, mode_t perm, std::uint32_t uid, const std::string& data,
           const std::string& link = {}) {
    if (!failure.empty()) return;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_uid(e, uid);
    archive_entry_set_gid(e, uid);
    // One fixed time for every entry keeps the times of the host's files out of the archive.
    archive_entry_set_mtime(e, 1700000000, 0);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
    // A hard link carries no bytes of its own, so its size must be 0 and no data may follow the
    // header.
    if (type == AE_IFREG && !link.empty()) {
      archive_entry_set_hardlink(e, link.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
    }
    if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // Even a warning counts as a failure here. No data is written after a failed header.
    if (archive_write_header(a, e) != ARCHIVE_OK) failure = archive_error_string(a);
    if (failure.empty() && type == AE_IFREG && link.empty() && !data.empty()) {
      if (archive_write_data(a, data.data(), data.size()) < 0) failure = archive_error_string(a);
    }
    archive_entry_free(e);
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string mint_os_release() {
  return "NAME=\"Linux Mint\"\nVERSION=\"22.3 (Zena)\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"
         "PRETTY_NAME=\"Linux Mint 22.3\"\nVERSION_ID=\"22.3\"\n";
}

std::string current_release() {
  return "VELK_IMAGE=linuxmint-22.3-xfce\nVELK_IMAGE_REVISION=2\nVELK_BASE=ubuntu-base-24.04.5-base-amd64.tar.gz\n";
}

// The time limit applies to the ldd run only, not to the copying. An empty `release` leaves out
// etc/velk-release.
std::expected<void, std::string> build_test_root(const fs::path& root, const std::string& os_release,
                                                 const std::string& release, std::chrono::milliseconds step_limit) {
  std::error_code ec;
  fs::create_directories(root / "usr" / "bin", ec);
  for (const char* d : {"usr/sbin", "usr/lib", "usr/lib64", "etc/velk", "home", "root", "tmp", "proc", "dev", "run",
                        "var/lib/velk", "var/log", "var/tmp", "usr/local/lib/velk", "usr/local/bin"}) {
    fs::create_directories(root / d, ec);
  }
  // The targets are relative, so the links lead into this root both when seen from the host and
  // when it serves as "/". An absolute target would lead to the host's own /usr from outside.
  for (const char* top : {"bin", "sbin", "lib", "lib64"}) {
    fs::create_symlink(std::string("usr/") + top, root / top, ec);
  }
  std::vector<std::string> programs;
  for (const char* program : kPrograms) {
    // A missing program must not get into `programs` either, since ldd fails when it is given a
    // file that does not exist and that would end the build.
    if (!fs::exists(program)) continue;
    if (auto c = copy_in(root, program); !c) return c;
    programs.emplace_back(program);
  }
  auto needed = libraries(programs, step_limit);
  if (!needed) return std::unexpected(needed.error());
  // Most programs share libraries such as libc; the set makes each path be copied once.
  std::set<std::string> libs(needed->begin(), needed->end());
  for (const auto& lib : libs) {
    if (auto c = copy_in(root, lib); !c) return c;
  }
  fs::create_symlink("dash", root / "usr" / "bin" / "sh", ec);
  fs::create_symlink("../bin/env", root / "usr" / "sbin" / "env", ec);
  // The velk user's id 31337 has to stay equal to the one pack_folder gives to velk-owned entries,
  // or those files would belong to no known user.
  for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string>>{
           {"etc/os-release", os_release},
           {"etc/passwd", "root:x:0:0:root:/root:/bin/sh\nvelk:x:31337:31337:VELK Agent:/home/velk:/bin/sh\n"
                          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"},
           {"etc/group", "root:x:0:\nvelk:x:31337:\nnogroup:x:65534:\n"},
           {"etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"},
           {"etc/machine-id", "0123456789abcdef0123456789abcdef\n"},
           {"etc/hostname", "velk-mint\n"}}) {
    if (auto w = write_text(root / name, text); !w) return w;
  }
  if (!release.empty()) {
    if (auto w = write_text(root / "etc" / "velk-release", release); !w) return w;
  }
  ::chmod((root / "tmp").c_str(), 01777);
  ::chmod((root / "root").c_str(), 0700);
  return {};
}

// Owners come from `velk_owned`, not from the disk, so a folder built by an ordinary user still
// packs as root's. Names must match the relative path exactly: "home/velk" marks that folder
// alone, not what lies in it, and "./home/velk" matches nothing.
std::expected<void, std::string> pack_folder(const fs::path& folder, const fs::path& archive,
                                             const std::vector<std::string>& velk_owned) {
  Writer w(archive);
  if (!w.failure.empty()) return std::unexpected(w.failure);
  std::set<std::string> velk(velk_owned.begin(), velk_owned.end());
  w.add("./", AE_IFDIR, 0755, 0, {});
  std::vector<fs::path> paths;
  std::error_code ec;
  // The iterator does not enter linked folders, so a "bin" link to usr/bin is packed as a link and
  // its programs are not packed a second time.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  // Sorting puts a folder before its contents and makes the order independent of the file system.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string rel = p.lexically_relative(folder).string();
    struct stat st{};
    // lstat looks at the link itself; stat would report its target, and links would be packed as
    // files or folders.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::uint32_t uid = velk.contains(rel) ? 31337u : 0u;
    const std::string name = "./" + rel;
    if (S_ISLNK(st.st_mode)) {
      w.add(name, AE_IFLNK, 0777, uid, {}, fs::read_symlink(p).string());
    } else if (S_ISDIR(st.st_mode)) {
      // The mask keeps the special bits as well, so a tmp folder with mode 01777 stays sticky.
      w.add(name, AE_IFDIR, st.st_mode & 07777, uid, {});
    } else if (S_ISREG(st.st_mode)) {
      w.add(name, AE_IFREG, st.st_mode & 07777, uid, read_all(p));
    }
  }
  if (!w.failure.empty()) return std::unexpected(w.failure);
  return {};
}

// Names, order and repeats go in as given, without the "./" that pack_folder adds. `content` is
// the data of a file but the target of either kind of link; folders and devices ignore it. If the
// archive cannot be opened, each add does nothing and the error is returned at the end.
std::expected<void, std::string> write_archive(const fs::path& archive, const std::vector<ArchiveEntry>& entries) {
  Writer w(archive);
  for (const auto& e : entries) {
    switch (e.kind) {
      case ArchiveEntry::Kind::file: w.add(e.name, AE_IFREG, 0644, e.uid, e.content); break;
      case ArchiveEntry::Kind::folder: w.add(e.name, AE_IFDIR, 0755, e.uid, {}); break;
      case ArchiveEntry::Kind::symlink: w.add(e.name, AE_IFLNK, 0777, e.uid, {}, e.content); break;
      case ArchiveEntry::Kind::hardlink: w.add(e.name, AE_IFREG, 0644, e.uid, {}, e.content); break;
      case ArchiveEntry::Kind::char_device: w.add(e.name, AE_IFCHR, 0666, e.uid, {}); break;
    }
  }
  if (!w.failure.empty()) return std::unexpected(w.failure);
  return {};
}

}  // namespace velk::testkit
