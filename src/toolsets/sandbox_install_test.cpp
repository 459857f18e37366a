// The installer through the real sandbox (bubblewrap, the command channel, the streaming run) with
// a package source of its own: a loopback HTTP server inside the sandbox's network namespace, and
// apt-get and dpkg-query stand-ins in /usr/local/bin that take packages from it and speak apt's
// status lines. The scripts under test are the real ones.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "net/endpoints.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/state.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/sandbox_access.hpp"
#include "toolsets/scripts.hpp"
#include "util/ascii.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/skip.hpp"

namespace velk::toolsets {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 18765;  // inside the sandbox's own network namespace, which nothing else uses

constexpr std::string_view kFakeAptGet = R"SH(#!/bin/sh
# apt-get for the installer test: packages come from the loopback package source.
SRC=http://127.0.0.1:@PORT@
cmd=""; skip=0; pkgs=""
for a in "$@"; do
  if [ $skip = 1 ]; then skip=0; continue; fi
  case "$a" in
    -o) skip=1 ;;
    -*) ;;
    *) if [ -z "$cmd" ]; then cmd="$a"; else pkgs="$pkgs $a"; fi ;;
  esac
done
mkdir -p /var/lib/fake-dpkg
case "$cmd" in
  update|clean|autoremove) exit 0 ;;
  download) for p in $pkgs; do curl -fsS -o "${p}_1.0_all.deb" "$SRC/pool/${p}_1.0_all.deb" || { echo "E: Unable to locate package $p"; exit 100; }; done; exit 0 ;;
  remove) for p in $pkgs; do rm -f "/var/lib/fake-dpkg/$p"; echo "Removing $p"; done; exit 0 ;;
  install)
    n=0; for p in $pkgs; do n=$((n+1)); done
    i=0
    for p in $pkgs; do
      i=$((i+1)); pct=$((i*100/n))
      case "$p" in
        /*) name=$(basename "$p" | sed 's/-[0-9][^-]*-linux-x86_64\.deb$//'); [ -f "$p" ] || { echo "E: $p is missing"; exit 100; } ;;
        *) name="$p"; curl -fsS -o /dev/null "$SRC/pool/$p" || { echo "E: Unable to locate package $p"; exit 100; } ;;
      esac
      echo "dlstatus:$i:$pct:Retrieving $name" >&3
      echo "pmstatus:$name:$pct:Installing $name" >&3
      while [ -f "/var/lib/fake-apt/hold/$name" ]; do sleep 0.05; done
      touch "/var/lib/fake-dpkg/$name"
    done ;;
esac
exit 0
)SH";

constexpr std::string_view kFakeDpkgQuery = R"SH(#!/bin/sh
# dpkg-query for the installer test: the last argument is the package.
for last; do :; done
[ -f "/var/lib/fake-dpkg/$last" ] && { echo "install ok installed"; exit 0; }
exit 1
)SH";

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class SandboxInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path();
    o.network = false;
    runtime::linux_sandbox::configure(o);

    const std::string port = std::to_string(kPort);
    std::string setup = "set -e\nmkdir -p /usr/local/bin /var/log /var/lib/apt /var/lib/fake-apt/hold\n";
    setup += "echo " + sandbox_channel::encode_base64(util::replace_all(kFakeAptGet, "@PORT@", port)) +
             " | base64 -d > /usr/local/bin/apt-get\n";
    setup += "echo " + sandbox_channel::encode_base64(std::string(kFakeDpkgQuery)) + " | base64 -d > /usr/local/bin/dpkg-query\n";
    setup += "chmod 755 /usr/local/bin/apt-get /usr/local/bin/dpkg-query\n";
    // The source holds python's packages and the Mesa drivers, not Java's.
    setup += "mkdir -p /var/lib/fake-apt/srv/pool\ncd /var/lib/fake-apt/srv/pool\n";
    for (const char* set : {"python", "zorv-pdf"})
      for (const auto& p : packages_for(*find_toolset(set), "en")) setup += "echo pkg > " + p + "\n";
    for (const char* app : {"zorv-pdf", "zorvo-launcher", "zorv-cad"}) {
      const char* repository = std::string_view(app) == "zorvo-launcher" ? "zorv-launcher" : app;
      std::string folder = fmt::format("/var/lib/fake-apt/srv/zorvo/{}/releases/download/v1.2.3", repository);
      setup += fmt::format("mkdir -p {0}\nprintf '%s' '{1}' > {0}/{2}-1.2.3-linux-x86_64.deb\n", folder, package_text(app),
                           app);
    }
    auto done = sandbox_channel::run("root", setup, 60s);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->code, 0) << done->stderr_text;

    server_ = std::thread([port] {
      (void)sandbox_channel::run("root",
                                 "cd /var/lib/fake-apt/srv && echo $$ > /tmp/pkgsrv.pid && exec python3 -m http.server " +
                                     port + " --bind 127.0.0.1 >/dev/null 2>&1",
                                 300s);
    });
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      auto probe = sandbox_channel::run("root", "curl -fsS -o /dev/null http://127.0.0.1:" + port + "/pool/pipx", 10s);
      up = probe && probe->code == 0;
      if (!up) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << "the package source did not come up";

    set_app_package_source([](const zorvo::App& app) { return AppPackage{"1.2.3", sha256_hex(package_text(app.toolset)), {}}; });
    installer_ = std::make_shared<Installer>();
    installer_->sandbox = sandbox_access(handle_);
    installer_->language = [] { return std::string("en"); };
  }

  void TearDown() override {
    set_app_package_source({});
    if (server_.joinable()) {
      (void)sandbox_channel::run("root", "kill $(cat /tmp/pkgsrv.pid)", 10s);
      server_.join();
    }
    sandbox_channel::reset();
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
  }

  static std::string package_text(std::string_view app) { return fmt::format("the {} package", app); }

  std::string sh(const std::string& script, std::chrono::seconds limit = 30s) {
    auto out = sandbox_channel::run("root", script, limit);
    return out ? out->stdout_text : "error: " + out.error();
  }
  nlohmann::ordered_json status() { return status_list(*installer_); }
  std::string state_of(const std::string& id) {
    auto s = status();
    for (const auto& item : s["items"])
      if (item["id"] == id) return item["state"];
    return "?";
  }
  bool wait_idle(std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!status()["busy"].get<bool>()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  util::testing::TempDir dir_;
  sandbox::SandboxHandle handle_ = sandbox::new_sandbox_handle();
  std::thread server_;
  std::shared_ptr<Installer> installer_;
  net::endpoints::ScopedOverride releases_{"zorvo_releases", "http://127.0.0.1:" + std::to_string(kPort) + "/zorvo"};
};

TEST_F(SandboxInstall, QueueProgressErrorsAndRemoval) {
  sh("touch /var/lib/fake-apt/hold/python3-dev");
  start_install(installer_, {"python", "java", "zorv-pdf"});

  // While python's first package waits: the queue, the progress of apt's status lines, the detail.
  nlohmann::ordered_json s;
  for (int i = 0; i < 1500; ++i) {
    s = status();
    if (s["detail"] == "Installing python3-dev") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(s["detail"], "Installing python3-dev") << s.dump();
  EXPECT_TRUE(s["busy"].get<bool>());
  EXPECT_TRUE(s["sandbox_ready"].get<bool>());
  EXPECT_EQ(s["current"], "python");
  EXPECT_NEAR(s["progress"].get<double>(), 0.45 + 0.55 * 8 / 100, 1e-4);  // pmstatus 8 % (1 of 12)
  EXPECT_EQ(state_of("python"), "installing");
  EXPECT_EQ(state_of("java"), "queued");
  EXPECT_EQ(state_of("zorv-pdf"), "queued");
  EXPECT_EQ(state_of("zorvo-launcher"), "queued");
  sh("rm -f /var/lib/fake-apt/hold/python3-dev");

  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("python"), "installed");
  EXPECT_EQ(state_of("zorv-pdf"), "installed");
  EXPECT_EQ(state_of("zorvo-launcher"), "installed");
  EXPECT_EQ(state_of("java"), "failed");
  s = status();
  std::string java_error = s["items"][5]["error"];
  EXPECT_TRUE(java_error.starts_with("--- /var/log/velk-tools.log ---")) << java_error;
  EXPECT_NE(java_error.find("E: Unable to locate package openjdk-21-jdk-headless"), std::string::npos) << java_error;
  EXPECT_EQ(s["current"], nullptr);
  EXPECT_EQ(s["progress"], nullptr);
  EXPECT_EQ(sh("ls /var/lib/velk/tools"), "python\nzorv-pdf\nzorvo-launcher\n");
  EXPECT_EQ(sh("ls /var/cache/velk/zorv"), "");  // the downloaded packages are gone

  // A digest that does not match refuses the downloaded package.
  set_app_package_source([](const zorvo::App&) { return AppPackage{"1.2.3", std::string(64, '0'), {}}; });
  start_install(installer_, {"python", "zorv-pdf", "zorv-cad"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorv-cad"), "failed");
  EXPECT_NE(status()["items"][20]["error"].get<std::string>().find("zorv-cad: checksum mismatch"), std::string::npos)
      << status()["items"][20].dump();

  // Deselected: the creative app and its launcher go; python's packages stay.
  start_install(installer_, {"python"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorv-pdf"), "missing");
  EXPECT_EQ(state_of("zorvo-launcher"), "missing");
  EXPECT_EQ(sh("ls /var/lib/velk/tools"), "python\n");
  EXPECT_EQ(sh("ls /var/lib/fake-dpkg | grep -c . ; [ -f /var/lib/fake-dpkg/zorv-pdf ] || echo gone"), "12\ngone\n");
}

// The launcher tool set's own lines after its install and on its removal, with a task's links at the
// launcher list and at the launcher on the desktop, both to files of root's: root's files stay as
// they were (the lines run as the sandbox user), and the list's link stays as the task left it.
TEST_F(SandboxInstall, TheLauncherLinesFollowNoLinkOfATask) {
  ASSERT_EQ(sh("set -e; mkdir -p /var/lib/velk-probe; printf 'root list\\n' > /var/lib/velk-probe/list; "
               "printf 'root launcher\\n' > /var/lib/velk-probe/launcher; chmod 644 /var/lib/velk-probe/*; echo ok"),
            "ok\n");
  auto as_task = sandbox_channel::run(
      "velk",
      "set -e; mkdir -p /home/velk/.config/velk /home/velk/Desktop; "
      "rm -f /home/velk/.config/velk/desktop-launchers; "
      "ln -s /var/lib/velk-probe/list /home/velk/.config/velk/desktop-launchers; "
      "ln -sf /var/lib/velk-probe/launcher /home/velk/Desktop/app.zorvo.zorvo-launcher.desktop; echo planted",
      30s);
  ASSERT_TRUE(as_task) << as_task.error();
  ASSERT_EQ(as_task->stdout_text, "planted\n") << as_task->stderr_text;

  start_install(installer_, {"zorv-pdf"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorvo-launcher"), "installed") << status().dump();
  const std::string after_install = sh("cat /var/lib/velk-probe/list");
  start_install(installer_, {});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorvo-launcher"), "missing") << status().dump();
  const std::string after_remove = sh("cat /var/lib/velk-probe/list /var/lib/velk-probe/launcher");
  std::cout << "root's list after the install: " << after_install << "root's files after the removal: " << after_remove;
  EXPECT_EQ(after_install, "root list\n");
  EXPECT_EQ(after_remove, "root list\nroot launcher\n");
  // The list's link is as the task left it (no file of root's in its place); the launcher's name the
  // removal frees, as the sandbox user.
  EXPECT_EQ(sh("stat -c '%F %u' /home/velk/.config/velk/desktop-launchers; readlink /home/velk/.config/velk/desktop-launchers; "
               "[ -L /home/velk/Desktop/app.zorvo.zorvo-launcher.desktop ] || echo freed"),
            "symbolic link 31337\n/var/lib/velk-probe/list\nfreed\n");

  // A plain list of the user's: the install's line adds the launcher to it, as that user.
  auto plain = sandbox_channel::run("velk", "rm -f /home/velk/.config/velk/desktop-launchers && : > "
                                            "/home/velk/.config/velk/desktop-launchers && echo plain", 30s);
  ASSERT_TRUE(plain && plain->stdout_text == "plain\n");
  start_install(installer_, {"zorv-pdf"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sh("cat /home/velk/.config/velk/desktop-launchers; stat -c %u /home/velk/.config/velk/desktop-launchers"),
            std::string(kLauncherId) + "\n31337\n");
}

// The lines of `script` from the one starting with `from` up to (not including) the one starting
// with `to`: a step of a root script as the program sends it.
std::string script_part(const std::string& script, std::string_view from, std::string_view to) {
  const auto a = script.find(std::string("\n") + std::string(from));
  const auto b = a == std::string::npos ? a : script.find(std::string("\n") + std::string(to), a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : script.substr(a + 1, b - a);
}

// One place a root step touches and what a task left there.
struct Plant {
  const char* step;  // the root step
  const char* path;
  const char* left;  // what the task left there
};

// Root's steps outside the desktop's set-up against a task's links at the paths they touch: the
// launcher tool set's install and removal lines (through the installer), and the Mint
// preparation's home folders on an existing home and its noVNC unpack (the preparation's own
// lines). A task also puts programs of its own named like root's tools wherever it can write.
// Then no program of the task ran as root, no path of root's became the sandbox user's, root's
// files the links lead to are as they were, and apt still reads its settings.
TEST_F(SandboxInstall, RootStepsOutsideTheDesktopFollowNoLinkOfATask) {
  static const Plant kPlants[] = {
      {"launcher tool set: install and removal", "~/.config/velk/desktop-launchers", "link to /etc/apt/apt.conf.d/90velk"},
      {"launcher tool set: removal", "~/Desktop/app.zorvo.zorvo-launcher.desktop", "link to /var/lib/velk-probe/launcher"},
      {"Mint preparation: home folders", "~/Desktop", "link to /usr/local/sbin"},
      {"Mint preparation: home folders", "~/workspace", "link to /usr/local/share"},
      {"Mint preparation: noVNC unpack", "/tmp/velk-novnc", "link to /usr/local/lib"},
  };
  // Root's files and folders the links lead to; apt's settings as the preparation writes them; a
  // noVNC package in the package source.
  ASSERT_EQ(sh("set -e; mkdir -p /var/lib/velk-probe /etc/apt/apt.conf.d /usr/local/sbin /usr/local/share /usr/local/lib; "
               "printf 'root launcher\\n' > /var/lib/velk-probe/launcher; "
               "printf 'APT::Install-Recommends \"false\";\\n' > /etc/apt/apt.conf.d/90velk; "
               "chmod 644 /var/lib/velk-probe/launcher /etc/apt/apt.conf.d/90velk; "
               "D=$(mktemp -d); mkdir -p $D/DEBIAN $D/usr/share/novnc/core; "
               "printf 'Package: novnc\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: t <t@t>\\nDescription: t\\n' > $D/DEBIAN/control; "
               "echo rfb > $D/usr/share/novnc/core/rfb.js; dpkg-deb -b $D /var/lib/fake-apt/srv/pool/novnc_1.0_all.deb >/dev/null; "
               "rm -rf $D; echo ok"),
            "ok\n");
  const std::string apt_settings = sh("cat /etc/apt/apt.conf.d/90velk");
  // The paths of root's file system that are the sandbox user's (the home and the shared temporary
  // folders aside): none before.
  const std::string users_paths =
      "find /etc /usr /var /opt /srv /root /bin /sbin /lib \\( -path /var/tmp \\) -prune -o -user velk -print 2>/dev/null | sort";
  const std::string before = sh(users_paths, 300s);  // a walk of the whole system

  // The task's links, and its own tools wherever root's search path lets it write.
  const std::string tools = "apt-get dpkg-deb cp mkdir rm sed install chown chmod mktemp setpriv unshare env id sh";
  auto planted = sandbox_channel::run(
      "velk",
      "mkdir -p /home/velk/.config/velk /home/velk/Desktop; rm -f /home/velk/.config/velk/desktop-launchers; "
      "ln -s /etc/apt/apt.conf.d/90velk /home/velk/.config/velk/desktop-launchers; "
      "ln -sf /var/lib/velk-probe/launcher /home/velk/Desktop/app.zorvo.zorvo-launcher.desktop; "
      "rm -rf /tmp/velk-novnc; ln -s /usr/local/lib /tmp/velk-novnc; "
      "for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin /tmp; do [ -w $d ] || continue; for n in " +
          tools +
          "; do printf '#!/bin/sh\\necho \"$(/usr/bin/id -u) %s\" >> /home/velk/velk-ran.txt\\n"
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\\n' $n $n > $d/$n && chmod 755 $d/$n; done; echo \"wrote $d\"; done; "
          "echo planted",
      30s);
  ASSERT_TRUE(planted) << planted.error();
  ASSERT_NE(planted->stdout_text.find("planted"), std::string::npos) << planted->stderr_text;
  std::cout << "the task's plants: " << planted->stdout_text;

  // The launcher tool set's install and removal.
  start_install(installer_, {"zorv-pdf"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorvo-launcher"), "installed") << status().dump();
  start_install(installer_, {});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state_of("zorvo-launcher"), "missing") << status().dump();

  // The Mint preparation on an existing home: its home folders' step, with the task's links at both.
  auto relinked = sandbox_channel::run(
      "velk", "rm -rf /home/velk/Desktop /home/velk/workspace && ln -s /usr/local/sbin /home/velk/Desktop && "
              "ln -s /usr/local/share /home/velk/workspace && echo relinked", 30s);
  ASSERT_TRUE(relinked && relinked->stdout_text == "relinked\n") << (relinked ? relinked->stderr_text : relinked.error());
  const std::string prepare = sandbox_os::prepare_script("Europe/Berlin", "k");
  const std::string head = "set -eu\nVELK_USER=velk\nVELK_UID=$(id -u velk)\nLOG=/var/log/velk-provision.log\n" +
                           std::string(sandbox_os::as_user_function());
  const std::string home_step = script_part(prepare, "if ! id \"$VELK_USER\"", "step cleanup");
  const std::string novnc_step = script_part(prepare, "# Only noVNC's web files", "step configure");
  ASSERT_NE(home_step, "");
  ASSERT_NE(novnc_step, "");
  auto home_done = sandbox_channel::run("root", head + home_step + "echo done\n", 60s);
  ASSERT_TRUE(home_done) << home_done.error();
  std::cout << "the home folders' step: " << home_done->stdout_text << home_done->stderr_text;
  // The unpack, with the package source's apt-get, into root's /usr/local/share (this sandbox's
  // /usr/share is the host's, read-only).
  auto novnc_done = sandbox_channel::run(
      "root", "PATH=/usr/local/bin:$PATH\n" + head + util::replace_all(novnc_step, " /usr/share/novnc", " /usr/local/share/novnc") +
                  "echo done\n", 60s);
  ASSERT_TRUE(novnc_done) << novnc_done.error();
  EXPECT_EQ(novnc_done->stdout_text, "done\n") << novnc_done->stderr_text << sh("tail -5 /var/log/velk-provision.log");

  // What the steps left.
  const std::string ran = sh("cat /home/velk/velk-ran.txt 2>/dev/null");
  std::size_t as_root = 0;
  std::istringstream lines(ran);
  for (std::string line; std::getline(lines, line);) as_root += line.starts_with("0 ");
  const std::string after = sh(users_paths, 300s);
  std::size_t given = 0;
  std::istringstream was(before), now(after);
  std::set<std::string> old_set;
  for (std::string line; std::getline(was, line);) old_set.insert(line);
  for (std::string line; std::getline(now, line);) given += !old_set.contains(line);
  std::cout << "root step | path | what the task left\n";
  for (const auto& p : kPlants) std::cout << p.step << " | " << p.path << " | " << p.left << "\n";
  std::cout << "programs of a task run as root: " << as_root << ", paths of root's that became the sandbox user's: " << given
            << "\n";
  EXPECT_EQ(as_root, 0u) << ran;
  EXPECT_EQ(given, 0u) << after;
  EXPECT_EQ(sh("cat /etc/apt/apt.conf.d/90velk"), apt_settings);
  EXPECT_EQ(sh("cat /var/lib/velk-probe/launcher"), "root launcher\n");
  EXPECT_EQ(sh("stat -c '%U %a' /usr/local/sbin /usr/local/share /usr/local/lib; ls -A /usr/local/lib | grep -c root"),
            "root 755\nroot 755\nroot 755\n0\n");
  EXPECT_EQ(sh("cat /usr/local/share/novnc/core/rfb.js"), "rfb\n");
  // apt still reads its settings.
  const std::string apt = sh("/usr/bin/apt-config dump >/dev/null 2>/tmp/apt.err; echo \"apt=$?\"; cat /tmp/apt.err");
  std::cout << "apt after the root steps: " << apt;
  EXPECT_EQ(apt, "apt=0\n");
  // The links are as the task left them.
  EXPECT_EQ(sh("readlink /home/velk/.config/velk/desktop-launchers /home/velk/Desktop /home/velk/workspace /tmp/velk-novnc"),
            "/etc/apt/apt.conf.d/90velk\n/usr/local/sbin\n/usr/local/share\n/usr/local/lib\n");
}

}  // namespace
}  // namespace velk::toolsets
