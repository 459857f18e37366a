// The tests' Debian root, built from Debian's archive once per machine into the shared root cache:
// the one test that reaches the archive. Every other test that sets a Debian sandbox up imports the
// archive it leaves (ctest runs it first as their fixture).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "provision/config.hpp"
#include "provision/provision.hpp"
#include "testkit/root_cache.hpp"
#include "util/test_tempdir.hpp"

namespace velk::provision {
namespace {
namespace fs = std::filesystem;

struct Listing {
  std::map<std::string, std::string> small_files;  // the few files whose content the test reads
  std::set<std::string> names;
  std::vector<std::string> cached_debs;
};

std::expected<Listing, std::string> list_archive(const fs::path& path, const std::set<std::string>& read) {
  Listing out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 20) != ARCHIVE_OK) {
    std::string why = archive_error_string(a);
    archive_read_free(a);
    return std::unexpected(why);
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      std::string why = archive_error_string(a);
      archive_read_free(a);
      return std::unexpected(why);
    }
    std::string name = archive_entry_pathname(e);
    if (name.starts_with("./")) name.erase(0, 2);
    out.names.insert(name);
    if (name.starts_with("var/cache/apt/archives/") && name.ends_with(".deb")) out.cached_debs.push_back(name);
    if (read.contains(name)) {
      std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      archive_read_data(a, content.data(), content.size());
      out.small_files[name] = content;
    }
  }
  archive_read_free(a);
  return out;
}

TEST(DebianRoot, BuiltOnceIntoTheSharedCacheWithWhatTheSandboxNeeds) {
  Config cfg = default_config();
  cfg.root_cache = testkit::root_cache_dir();
  cfg.debian_preload = {testkit::kPreloadedPackage};
  set_config(cfg);
  util::testing::TempDir data;
  sandbox::SandboxHandle handle;
  // A build from the archive takes minutes: each of its stages is shown as it comes (make test runs
  // this binary as a stage of its own, with its output live).
  const auto began = std::chrono::steady_clock::now();
  std::string shown;
  handle.shared->observer = [&](const sandbox::SandboxProgress& p) {
    if (p.detail.empty() || p.detail == shown) return;
    shown = p.detail;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    std::printf("[sandbox root] %3d s %3.0f %% %s\n", static_cast<int>(seconds), p.fraction.value_or(0.0f) * 100,
                p.detail.c_str());
    std::fflush(stdout);
  };
  std::printf("[sandbox root] %s in %s\n", debian_root_name(cfg).c_str(), cfg.root_cache.c_str());
  std::fflush(stdout);
  auto archive = debian_root_archive(handle, data.path());
  handle.shared->observer = nullptr;
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->parent_path(), cfg.root_cache);
  EXPECT_EQ(archive->filename(), debian_root_name(cfg) + ".tar");

  // A second request takes the archive that is there.
  struct stat before{};
  ASSERT_EQ(::stat(archive->c_str(), &before), 0);
  const auto start = std::chrono::steady_clock::now();
  auto again = debian_root_archive(handle, data.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *archive);
  struct stat after{};
  ASSERT_EQ(::stat(again->c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "not built again";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  auto listing = list_archive(*archive, {"usr/lib/os-release", "etc/passwd", "etc/apt/apt.conf.d/90velk"});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->names.contains("etc/os-release"));
  EXPECT_NE(listing->small_files["usr/lib/os-release"].find("ID=debian"), std::string::npos);
  EXPECT_NE(listing->small_files["usr/lib/os-release"].find("bookworm"), std::string::npos);
  EXPECT_NE(listing->small_files["etc/passwd"].find("velk:x:31337:31337:"), std::string::npos);
  EXPECT_NE(listing->small_files["etc/apt/apt.conf.d/90velk"].find("APT::Install-Recommends \"false\";"),
            std::string::npos);
  // The runner's Python, apt, the guard's iptables, the confinement's bubblewrap, the desktop's
  // servers, browser and bridge, and what the commands enter the sandbox with.
  for (const char* program : {"usr/bin/python3", "usr/bin/apt-get", "usr/sbin/iptables", "usr/bin/bwrap",
                              "usr/bin/setpriv", "usr/bin/chromium", "usr/bin/Xvfb", "usr/bin/x11vnc",
                              "usr/bin/websockify", "usr/bin/xfce4-session", "usr/bin/xdotool", "usr/bin/tesseract",
                              "usr/bin/rg", "usr/bin/git", "usr/bin/curl", "usr/bin/gnome-keyring-daemon",
                              "usr/bin/secret-tool",
                              "usr/share/novnc/core/rfb.js", "var/lib/apt/velk-lists-stamp"}) {
    EXPECT_TRUE(listing->names.contains(program)) << program;
  }
  EXPECT_FALSE(listing->names.contains("usr/share/man/man1/apt-get.1.gz")) << "manual pages are left out";
  // Exactly the preloaded package's archive stays in apt's cache.
  ASSERT_EQ(listing->cached_debs.size(), 1u);
  EXPECT_TRUE(listing->cached_debs[0].starts_with(std::string("var/cache/apt/archives/") + testkit::kPreloadedPackage + "_"))
      << listing->cached_debs[0];
  EXPECT_FALSE(listing->names.contains("usr/bin/hello")) << "preloaded, not installed";
}

}  // namespace
}  // namespace velk::provision
