// Package installs, the upgrade, the security report, and the program list with its re-install.
#include "sandbox/packages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "i18n/i18n.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/programs.hpp"
#include "sandbox/security.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::sandbox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Packages, NameRules) {
  using V = std::vector<std::string>;
  // Between them these entries use each special character the rules allow, and the last one has
  // '+', '~', '.', '-' and ':' in its version.
  EXPECT_TRUE(valid_package_name(V{"git", "python3-pip", "g++", "libc6:amd64", "node=20.1.0+dfsg~1-Ubuntu.2:x"}));
  EXPECT_TRUE(valid_package_name(V{"a="})) << "an empty version is allowed";
  EXPECT_FALSE(valid_package_name(V{}));
  // Round brackets build a vector of 31 copies. The 30 copies below pass, so the limit is on the
  // count and repeated names are accepted.
  EXPECT_FALSE(valid_package_name(V(31, "git")));
  EXPECT_TRUE(valid_package_name(V(30, "git")));
  // Each bad entry follows a good one, which shows that a single bad entry refuses the whole list.
  // "a=1;rm" fails in its version, the others in their name.
  for (const char* bad : {"-y", "Git", "=1.0", "gït", "a;b", "a b", "a=1;rm", "a/b", "a'b"}) {
    EXPECT_FALSE(valid_package_name(V{"git", bad})) << bad;
  }
  // The name rules would refuse this name; here the quoting is tested on its own. The quote is
  // closed, an escaped ' is added, and the quote is opened again.
  const std::string script = apt_script({"it's"});
  EXPECT_NE(script.find("$AG install $APT_OPTS 'it'\\''s' >>$LOG"), std::string::npos) << script;
}

// Splitting passes no judgement: "git; rm -rf /" becomes four entries, and the name check then
// refuses the list at the ';' of the first.
TEST(Packages, AListMayBeWrittenWithCommas) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"git, curl", V{"git", "curl"}},
      {"git,curl  vim\n", V{"git", "curl", "vim"}},
      {" , git ,", V{"git"}},
      {"git; rm -rf /", V{"git;", "rm", "-rf", "/"}},
  };
  for (const auto& [argument, want] : cases) EXPECT_EQ(package_entries(argument), want) << argument;
  EXPECT_TRUE(valid_package_name(package_entries("git, curl")));
  EXPECT_FALSE(valid_package_name(package_entries("git; rm -rf /")));
}

// Needs no running sandbox, because the name check returns before install_packages looks at the
// handle's state.
TEST(Packages, InvalidNamesNeverRun) {
  i18n::set_current_language(i18n::Lang::en);
  SandboxHandle sandbox = new_sandbox_handle();
  SandboxOutput out = install_packages(sandbox, "git; rm -rf /");
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(out.ms, 0u);
  EXPECT_EQ(out.stderr, "Invalid package names: 'git; rm -rf /'");
  // A stored check would mean that the call had got as far as the readiness test.
  EXPECT_FALSE(sandbox.progress().distro_check.has_value()) << "not even a detection ran";
  // The message is looked up at the time of the call, so the language must be set before it. An
  // empty argument gives no entries, which is refused as well.
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(install_packages(sandbox, "").stderr, "Ungültige Paketnamen: ''");
}

TEST(Packages, SecurityReport) {
  // The carriage return shows that lines are trimmed before the state word is compared.
  auto last = security_update_check("LAST\r\n1700000000\nchromium-common libfoo\n");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->packages, (std::vector<std::string>{"chromium-common", "libfoo"}));
  EXPECT_EQ(last->at, 1700000000);
  EXPECT_TRUE(last->browser);
  // Two lines are enough; without the third the package list stays empty and the browser flag
  // false.
  auto done = security_update_check("DONE\n-5");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->packages.empty());
  EXPECT_FALSE(done->browser);
  EXPECT_EQ(done->at, -5);
  // These fail in turn on an unknown state word, a missing time, a '+' with no digits, trailing
  // letters, a number too large for 64 bits, and an empty report.
  for (const char* bad : {"FAILED\n1", "DONE", "DONE\n+", "DONE\n12a", "DONE\n99999999999999999999", ""}) {
    EXPECT_FALSE(security_update_check(bad).has_value()) << bad;
  }
  // The first UPGRADED line wins, so the 9 is never read.
  EXPECT_EQ(upgraded_count("x\nUPGRADED 7\nUPGRADED 9\n"), 7u);
  EXPECT_EQ(upgraded_count("UPGRADED +3"), 3u);
  EXPECT_EQ(upgraded_count("nothing"), 0u);
  EXPECT_EQ(upgraded_count("UPGRADED x"), 0u);
}

// The scripts inside a real sandbox, with apt-get, dpkg-query and npm replaced by recording stubs
// in the sandbox's own /usr/local/bin.
class PackageScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    // Built only after the check above, and held in an optional so that each test gets its own
    // sandbox.
    box_.emplace();
    // The apt-get stub logs its arguments, prints a count of 3 when they contain "upgrade", and
    // exits with 100 when they contain "broken". The tests below build on these words. The quoted
    // EOF keeps $* unexpanded until the stub itself runs.
    auto stubs = root(
        "mkdir -p /usr/local/bin /var/lib/apt\n"
        "cat > /usr/local/bin/apt-get <<'EOF'\n#!/bin/sh\necho \"apt-get $*\" >> /var/log/stub.log\n"
        "case \"$*\" in *upgrade*) echo '3 upgraded, 0 newly installed, 0 to remove';; esac\n"
        "case \"$*\" in *broken*) exit 100;; esac\nexit 0\nEOF\n"
        "printf '#!/bin/sh\\nexit 1\\n' > /usr/local/bin/dpkg-query\n"
        "printf '#!/bin/sh\\nexit 0\\n' > /usr/local/bin/dpkg\n"
        "cat > /usr/local/bin/npm <<'EOF'\n#!/bin/sh\necho \"npm $*\" >> /var/log/stub.log\n"
        "[ \"$1\" = root ] && echo /usr/local/lib/node_modules\nexit 0\nEOF\n"
        "chmod 755 /usr/local/bin/apt-get /usr/local/bin/dpkg-query /usr/local/bin/dpkg /usr/local/bin/npm\n");
    ASSERT_EQ(stubs.code, 0) << stubs.stderr_text;
  }
  // ASSERT macros need a function that returns void, so a failed call is reported with EXPECT and
  // an empty output is returned in its place.
  util::CommandOutput root(const std::string& script) {
    auto out = sandbox_channel::run("root", script, 60s);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : util::CommandOutput{};
  }
  // Reads the log and empties it, so each call gives only what the stubs recorded since the one
  // before.
  std::string stub_log() { return root("cat /var/log/stub.log 2>/dev/null; : > /var/log/stub.log").stdout_text; }
  std::optional<sandbox_channel::testing::TestSandbox> box_;
};

// The order of the runs matters: the first leaves the list stamp that the second must find.
TEST_F(PackageScripts, InstallRefreshesListsOnceAndUpgradeCounts) {
  auto first = root(apt_script({"git", "it's"}));
  EXPECT_EQ(first.code, 0) << first.stderr_text;
  std::string log = stub_log();
  EXPECT_NE(log.find("apt-get update -q"), std::string::npos) << log;
  EXPECT_NE(log.find("install -y -q --no-install-recommends"), std::string::npos);
  // The stub prints the arguments it received, so the quotes added by apt_script are gone and the
  // name's own quote is still there.
  EXPECT_NE(log.find("git it's"), std::string::npos) << "names arrive whole";
  auto second = root(apt_script({"curl"}));
  EXPECT_EQ(second.code, 0);
  log = stub_log();
  // The first run touched the stamp moments ago, well inside the script's 360 minutes, so apt-get
  // update is passed over.
  EXPECT_EQ(log.find("update"), std::string::npos) << "the lists are fresh for six hours";
  // The stub's 100 must come through the script's rc, past the tail and clean that follow.
  auto broken = root(apt_script({"broken"}));
  EXPECT_EQ(broken.code, 100);

  auto up = root(upgrade_script());
  EXPECT_EQ(up.code, 0) << up.stderr_text;
  // The 3 comes from the stub's "3 upgraded" line, is cut out by the script and read back from its
  // UPGRADED line.
  EXPECT_EQ(upgraded_count(up.stdout_text), 3u) << up.stdout_text;
  // The same script again, this time started by update_programs itself, so the path from script to
  // number is tested as a whole.
  EXPECT_EQ(update_programs().value(), 3u);
}

TEST_F(PackageScripts, ReinstallOnlyWhatRootRecorded) {
  // value() throws when the command could not be run at all; the script's own exit code is left to
  // the caller.
  auto velk = [&](const std::string& script) { return sandbox_channel::run("velk", script, 60s).value(); };
  // Good entries are mixed with ones that must be dropped: -bad and -rf would read as options, and
  // @scope/x/y has one slash too many for a scoped name.
  velk("printf '%s\\n' '# list' 'apt: git broken evilpkg -bad' 'npm: left-pad@1.0.0 @scope/x/y @ok/pkg@2.0.0 -rf' "
       "'pip: ' 'here: ' > /home/velk/.velk-packages");
  // Must run before velk's edit below, so that sneaky is in velk's list but not in root's record.
  auto recorded = root(record_list_script(".velk-packages"));
  EXPECT_EQ(recorded.code, 0);
  // After root recorded the list, velk adds a package of its own.
  velk("sed -i 's/^apt: git/apt: sneaky git/' /home/velk/.velk-packages");
  auto run1 = root(reinstall_script(".velk-packages"));
  // A package that fails does not fail the script; it shows in the output and in the stamp that is
  // not written.
  EXPECT_EQ(run1.code, 0) << run1.stderr_text;
  EXPECT_NE(run1.stdout_text.find("apt: sneaky skipped (not recorded)"), std::string::npos) << run1.stdout_text;
  EXPECT_NE(run1.stdout_text.find("apt: broken fehlgeschlagen"), std::string::npos) << run1.stdout_text;
  std::string log = stub_log();
  EXPECT_EQ(log.find("sneaky"), std::string::npos) << "never handed to apt-get";
  EXPECT_EQ(log.find("-bad"), std::string::npos);
  // The -- ends npm's options, so what follows can only be taken as a package.
  EXPECT_NE(log.find("npm install -g --ignore-scripts -- left-pad@1.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("npm install -g --ignore-scripts -- @ok/pkg@2.0.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("@scope/x/y"), std::string::npos) << "a second slash is dropped";
  EXPECT_EQ(root("ls /var/lib/velk/.velk-packages.done 2>/dev/null | wc -l").stdout_text, "0\n")
      << "a failed run writes no stamp";

  // With broken gone, nothing is left that makes the apt-get stub fail. The changed list is
  // recorded again before the run, and this time the stamp is expected.
  velk("sed -i 's/ broken//' /home/velk/.velk-packages");
  root(record_list_script(".velk-packages"));
  auto run2 = root(reinstall_script(".velk-packages"));
  EXPECT_EQ(root("ls /var/lib/velk/.velk-packages.done | wc -l").stdout_text, "1\n") << run2.stdout_text;
  // Empties the log, so that the last check sees only what the third run did.
  stub_log();
  auto run3 = root(reinstall_script(".velk-packages"));
  EXPECT_EQ(run3.stdout_text, "") << "an unchanged list exits at once";
  EXPECT_EQ(stub_log(), "");
}

TEST_F(PackageScripts, ProgramListLaunchers) {
  auto velk = [&](const std::string& script) { return sandbox_channel::run("velk", script, 60s).value(); };
  // One launcher is to be listed, with an env prefix, a quoted program and a %u in its Exec line.
  // The other three must stay out: one is marked as missing, one is 20,000 bytes of zeros, and one
  // is a symbolic link.
  velk("mkdir -p ~/Desktop ~/.local/share/applications\n"
       "printf '[Desktop Entry]\\nExec=env A=1 \"sh\" %%u\\n' > ~/Desktop/tool.desktop\n"
       "printf '[Desktop Entry]\\nExec=sh\\nX-VELK-Missing=true\\n' > ~/Desktop/gone.desktop\n"
       "head -c 20000 /dev/zero > ~/Desktop/huge.desktop\n"
       "ln -s ~/Desktop/tool.desktop ~/.local/share/applications/link.desktop\n");
  auto out = velk(program_list_script(".velk-packages"));
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  std::string list = velk("cat ~/.velk-packages").stdout_text;
  EXPECT_TRUE(list.starts_with("# Programme für das andere Gerät. VELK gleicht sie selbst ab.\napt: ")) << list;
  EXPECT_NE(list.find("\nnpm: "), std::string::npos);
  EXPECT_NE(list.find("\npip: "), std::string::npos);
  EXPECT_NE(list.find("\nhere: "), std::string::npos);
  EXPECT_NE(list.find("\nlauncher: Desktop/tool.desktop\t"), std::string::npos) << list;
  EXPECT_EQ(list.find("gone.desktop"), std::string::npos);
  EXPECT_EQ(list.find("huge.desktop"), std::string::npos);
  EXPECT_EQ(list.find("link.desktop"), std::string::npos);
  // Modification time in whole seconds and inode: writing in place would change the first,
  // replacing the file the second. The sleep of over a second makes sure that a rewrite gets a
  // different time.
  auto before = velk("stat -c %Y.%i ~/.velk-packages").stdout_text;
  velk("sleep 1.1");
  velk(program_list_script(".velk-packages"));
  EXPECT_EQ(velk("stat -c %Y.%i ~/.velk-packages").stdout_text, before) << "unchanged: not rewritten";
}

}  // namespace
}  // namespace velk::sandbox
