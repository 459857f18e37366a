/*
 * Tests the archive code on small archives written for each case, then on a running sandbox. The
 * name and link lookups are tried alone, the fixture `Archives` runs `scan` and `unpack` over
 * packed entries, and the last test installs whole roots with `linux_sandbox::install_root`.
 * Changing owners needs root and the sandbox needs bubblewrap, so those parts go through
 * `VELK_SKIP_OR_FAIL` where the host lacks them.
 */
#include "runtime/rootfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "testkit/test_root.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::runtime::rootfs {
namespace {
namespace fs = std::filesystem;
using testkit::ArchiveEntry;
using Kind = testkit::ArchiveEntry::Kind;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RootfsNames, RelativeNamesOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // `nullopt` marks a name that must be refused. The pairs `..a/b` and `../x`, or `a/..b` and
  // `a/..`, tell a part that merely contains two dots from one that is exactly `..`.
  const Case cases[] = {
      {"./etc/x", "etc/x"}, {"etc//x", "etc/x"}, {"etc/x/", "etc/x"}, {".", ""},        {"./", ""},
      {"..a/b", "..a/b"},   {"a/..b", "a/..b"},  {"/etc/x", std::nullopt}, {"../x", std::nullopt},
      {"a/../b", std::nullopt}, {"./..", std::nullopt}, {"a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = entry_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "archive entry leaves the target folder: " + std::string(c.in));
    }
  }
}

// Packs entries into numbered archives, `a1.tar.gz`, `a2.tar.gz` and so on, so that one test can
// hold several side by side. The folder goes away with the fixture.
class Archives : public ::testing::Test {
 protected:
  fs::path archive(const std::vector<ArchiveEntry>& entries) {
    fs::path p = dir_.path() / ("a" + std::to_string(++n_) + ".tar.gz");
    auto w = testkit::write_archive(p, entries);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return p;
  }
  util::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(Archives, EveryEntryIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  // The first case puts good entries before the bad one, so a check of the first header alone
  // would miss it. The hard link cases expect the name of the entry, `b`, and not the path it
  // points to.
  const std::vector<Case> cases = {
      {"a ../ entry after good ones",
       {{Kind::folder, "./etc", ""}, {Kind::file, "./etc/ok", "fine"}, {Kind::file, "../escape", "x"}},
       "archive entry leaves the target folder: ../escape"},
      {"an absolute name", {{Kind::file, "/etc/passwd", "x"}}, "archive entry leaves the target folder: /etc/passwd"},
      {"a hard link out", {{Kind::file, "a", "x"}, {Kind::hardlink, "b", "../../etc/shadow"}},
       "archive entry leaves the target folder: b"},
      {"an absolute hard link", {{Kind::hardlink, "b", "/etc/shadow"}}, "archive entry leaves the target folder: b"},
  };
  for (const auto& c : cases) {
    fs::path a = archive(c.entries);
    auto s = scan(a);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
    // Takes its number from the archive just written, which gives each case a new folder; `unpack`
    // would otherwise fail because the target exists, and not because of the name.
    const fs::path target = dir_.path() / ("t" + std::to_string(n_));
    auto u = unpack(a, target, std::nullopt, nullptr);
    ASSERT_FALSE(u) << c.what;
    // `../escape` taken from the target folder would land exactly here.
    EXPECT_FALSE(fs::exists(dir_.path() / "escape")) << c.what;
  }
  auto empty = scan(archive({}));
  ASSERT_FALSE(empty);
}

TEST_F(Archives, LinksAreKeptButNeverWrittenThrough) {
  // Absolute and ".." link targets are normal in a root file system: kept as they are.
  fs::path good = archive({{Kind::folder, "etc", ""},
                           {Kind::symlink, "etc/localtime", "/usr/share/zoneinfo/UTC"},
                           {Kind::symlink, "etc/os-release", "../usr/lib/os-release"},
                           {Kind::folder, "usr/lib", ""},
                           {Kind::file, "usr/lib/os-release", "ID=test\n"},
                           {Kind::char_device, "dev/null", ""},
                           {Kind::hardlink, "usr/lib/again", "usr/lib/os-release"}});
  // The hard link comes after the file it names, as the writer needs that file on disk to link to
  // it.
  auto s = scan(good);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->skipped, 1u);
  const fs::path target = dir_.path() / "root";
  auto u = unpack(good, target, std::nullopt, nullptr);
  ASSERT_TRUE(u) << u.error();
  // Read as a link and not tested with `exists`, since its target is an absolute path that has to
  // stay unchanged.
  EXPECT_EQ(fs::read_symlink(target / "etc" / "localtime"), "/usr/share/zoneinfo/UTC");
  EXPECT_EQ(read(target / "usr" / "lib" / "again"), "ID=test\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dev" / "null"))) << "no device node on the host";
  // From `etc`, the `..` climbs to the root and `usr/lib/os-release` is found below it.
  EXPECT_TRUE(exists_in_root(target, "etc/os-release"));

  // A name below a link that the archive made is refused, whatever the link points at.
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::path bad = archive({{Kind::symlink, "lnk", outside.string()}, {Kind::file, "lnk/planted", "x"}});
  // `scan` looks at names and hard links but not at where symbolic links lead, so this archive
  // passes it. The refusal below comes from the disk writer, which will not go through a link.
  ASSERT_TRUE(scan(bad)) << "the names themselves are relative";
  auto refused = unpack(bad, dir_.path() / "root2", std::nullopt, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

TEST_F(Archives, OwnersMapOntoTheSandboxRangeOrBecomeFixes) {
  // The last value is the entry's owner, used for both user and group: two entries carry 31337 and
  // the others belong to 0.
  fs::path a = archive({{Kind::folder, "home", ""},
                        {Kind::file, "etc/owned", "x", 0},
                        {Kind::file, "home/velk-file", "y", 31337},
                        {Kind::symlink, "velk-link", "home/velk-file", 31337}});
  std::vector<OwnerFix> fixes;
  auto kept = unpack(a, dir_.path() / "kept", std::nullopt, &fixes);
  ASSERT_TRUE(kept) << kept.error();
  // Entries of 0:0 need no fix, so only the file and the link are listed, in archive order.
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0].name, "home/velk-file");
  // The link gets no chmod, which would act on the file behind it.
  EXPECT_EQ(fix_script(fixes), "chown -h 31337:31337 '/home/velk-file' && chmod 644 '/home/velk-file'\n"
                               "chown -h 31337:31337 '/velk-link'\n");
  struct stat st{};
  ASSERT_EQ(::lstat((dir_.path() / "kept" / "home" / "velk-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "without a range the files stay this process's";
  // Covers both special cases at once: a quote in the name, and a set-id mode that has to be
  // printed in octal with its leading 4.
  EXPECT_EQ(fix_script({{"it's", 1, 2, 04755, false}}), "chown -h 1:2 '/it'\\''s' && chmod 4755 '/it'\\''s'\n");

  // The checks above have run by now for an ordinary user too; only giving files to another id
  // needs root.
  if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "giving files away needs root";
  auto mapped = unpack(a, dir_.path() / "mapped", 2'000'000'000u, nullptr);
  ASSERT_TRUE(mapped) << mapped.error();
  ASSERT_EQ(::lstat((dir_.path() / "mapped" / "home" / "velk-file").c_str(), &st), 0);
  // The base 2000000000 plus the archive's 31337.
  EXPECT_EQ(st.st_uid, 2'000'031'337u);
  ASSERT_EQ(::lstat((dir_.path() / "mapped" / "etc" / "owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2'000'000'000u);
  // The archive has no entry for the root folder, so this owner comes from `unpack` itself.
  ASSERT_EQ(::lstat((dir_.path() / "mapped").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2'000'000'000u) << "the root folder is the sandbox root's";
}

TEST(RootfsLookup, LinksResolveInsideTheRoot) {
  util::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "usr" / "lib");
  fs::create_directories(root / "etc");
  std::ofstream(root / "usr" / "lib" / "os-release") << "x";
  fs::create_symlink("/usr/lib/os-release", root / "etc" / "abs");
  // Starts in `etc`: the first `..` removes it, the other three find nothing left to remove, and
  // the path goes on from the root to a file that exists.
  fs::create_symlink("../../../../usr/lib/os-release", root / "etc" / "climb");
  fs::create_symlink("/etc/hostname", root / "etc" / "host-only") ;  // exists on the host, not here
  // Each link leads to the other, so the lookup ends only through its limit on links.
  fs::create_symlink("loop2", root / "etc" / "loop1");
  fs::create_symlink("loop1", root / "etc" / "loop2");
  EXPECT_TRUE(exists_in_root(root, "etc/abs"));
  EXPECT_TRUE(exists_in_root(root, "etc/climb")) << ".. stops at the root";
  EXPECT_FALSE(exists_in_root(root, "etc/host-only"));
  EXPECT_FALSE(exists_in_root(root, "etc/loop1"));
  EXPECT_FALSE(exists_in_root(root, "etc/missing"));
}

// The real instance on an installed root: a refused archive changes nothing, a good one becomes "/".
TEST(RootfsInstall, AnInstalledRootBecomesTheSandbox) {
  if (!linux_sandbox::program_found("bwrap")) VELK_SKIP_OR_FAIL() << "bubblewrap is not installed";
  util::testing::TempDir dir;
  linux_sandbox::Options o;
  o.data_dir = dir.path();
  o.network = false;
  linux_sandbox::configure(o);
  // Runs on each return, a failed ASSERT included. Being declared after `dir`, it is destroyed
  // first, so the sandbox stops before its data folder is deleted.
  struct Reset {
    ~Reset() {
      linux_sandbox::stop();
      linux_sandbox::configure({});
    }
  } reset;
  // A command that cannot be built or run gives an empty output, so the comparisons at the call
  // sites fail instead of reading a missing value.
  auto run = [](std::string_view user, const std::string& script) {
    auto c = linux_sandbox::enter_command(user, {"/bin/sh", "-c", script});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    auto out = c ? util::run_with_timeout(*c, std::nullopt, 30s) : std::unexpected(std::string("no command"));
    return out ? *out : util::CommandOutput{};
  };
  // Nothing is installed yet, so this first command runs on the host's system folders. It also
  // brings up the sandbox that `is_running` asks about further down.
  EXPECT_FALSE(linux_sandbox::installed_root());
  EXPECT_EQ(run("velk", "id -u").stdout_text, "31337\n");

  const fs::path tree = dir.path() / "tree";
  ASSERT_TRUE(testkit::build_test_root(tree, testkit::mint_os_release(), testkit::current_release()));
  // The marker shows which root a command sees: the host layout has none, and the broken tree
  // below gets another text.
  std::ofstream(tree / "etc" / "marker") << "new root\n";
  const fs::path good = dir.path() / "root.tar.gz";
  ASSERT_TRUE(testkit::pack_folder(tree, good));
  const fs::path bad = dir.path() / "bad.tar.gz";
  // The first entry is fine and the second is refused, so an installer that wrote while checking
  // would leave `rootfs.new` behind.
  ASSERT_TRUE(testkit::write_archive(bad, {{Kind::file, "etc/os-release", "ID=x\n"}, {Kind::file, "../evil", "x"}}));

  auto refused = linux_sandbox::install_root(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "archive entry leaves the target folder: ../evil");
  EXPECT_FALSE(fs::exists(linux_sandbox::distro_dir() / "rootfs.new"));
  EXPECT_TRUE(linux_sandbox::is_running()) << "the refusal did not touch the running sandbox";

  auto installed = linux_sandbox::install_root(good);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(linux_sandbox::installed_root());
  // The user keeps id 31337 across the change of root, and the marker proves that the new tree is
  // `/`.
  EXPECT_EQ(run("velk", "id -u; cat /etc/marker").stdout_text, "31337\nnew root\n");
  EXPECT_EQ(linux_sandbox::status().root_kind, "installed");
  // This root has no Python, and velk's commands are confined all the same: no new privileges,
  // the filter in force, and a new user namespace refused.
  EXPECT_EQ(run("velk", "test -e /usr/bin/python3 || echo no python; grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status; "
                        "unshare --user true 2>&1; echo $?")
                .stdout_text,
            "no python\nNoNewPrivs:\t1\nSeccomp:\t2\nunshare: unshare failed: Operation not permitted\n1\n");
  // The kernel ends each argument in `cmdline` with a NUL; turned into spaces, that leaves one
  // after `hold` as well.
  EXPECT_EQ(run("root", "tr '\\0' ' ' < /proc/2/cmdline").stdout_text, "/usr/local/lib/velk-confine/confine hold ")
      << "the holding process needs no Python either";

  // A second archive that is refused leaves the installed root working.
  ASSERT_FALSE(linux_sandbox::install_root(bad));
  EXPECT_EQ(run("root", "cat /etc/marker").stdout_text, "new root\n");

  // So does a complete root whose shell cannot run (its loader is missing): it is tried, dropped,
  // and the working root put back.
  const fs::path broken_tree = dir.path() / "broken";
  ASSERT_TRUE(testkit::build_test_root(broken_tree, testkit::mint_os_release(), testkit::current_release()));
  std::ofstream(broken_tree / "etc" / "marker") << "broken root\n";
  for (const auto& entry : fs::directory_iterator(broken_tree / "usr" / "lib64")) {
    if (entry.path().filename().string().starts_with("ld-linux")) fs::remove(entry.path());
  }
  const fs::path broken = dir.path() / "broken.tar.gz";
  ASSERT_TRUE(testkit::pack_folder(broken_tree, broken));
  auto dropped = linux_sandbox::install_root(broken);
  ASSERT_FALSE(dropped) << "a root that runs nothing replaced a working one";
  // Only the start is compared, as the rest carries the details of the failed command.
  EXPECT_TRUE(dropped.error().starts_with("the new root file system does not run a command: ")) << dropped.error();
  // Neither the tried root nor the one set aside may remain, and the marker then shows that the
  // earlier root is back in place.
  EXPECT_FALSE(fs::exists(linux_sandbox::distro_dir() / "rootfs.new"));
  EXPECT_FALSE(fs::exists(linux_sandbox::distro_dir() / "rootfs.old"));
  EXPECT_EQ(run("root", "cat /etc/marker").stdout_text, "new root\n");

  ASSERT_TRUE(linux_sandbox::remove_system());
  EXPECT_FALSE(linux_sandbox::installed_root());
  // Removal takes the home folders with it, not just the system.
  EXPECT_FALSE(fs::exists(linux_sandbox::state_dir() / "home"));
  // With no installed root, commands run on the host's folders again, where there is no marker.
  EXPECT_EQ(run("velk", "test -e /etc/marker || echo host layout").stdout_text, "host layout\n");
}

}  // namespace
}  // namespace velk::runtime::rootfs
