#include "mutagen/mutagen.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shared/digest.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::mutagen {
namespace {

namespace fs = std::filesystem;
using util::testing::ScopedEnv;
using util::testing::TempDir;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void write_program(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// The stand-in for Mutagen: every call appends its arguments (one line, separated by "|") to
// calls, notes its three variables and keeps a copy of the SSH configuration it was handed. The
// session exists once "create" ran; a file fail-<first>-<second> makes that command fail.
constexpr const char* kStandIn = R"SH(#!/bin/sh
d=$(dirname "$0")/..
line=""
for a in "$@"; do line="$line$a|"; done
printf '%s\n' "$line" >> "$d/calls"
printf 'data=%s\nssh=%s\nconfig=%s\n' "$MUTAGEN_DATA_DIRECTORY" "$MUTAGEN_SSH_PATH" "$VELK_SSH_CONFIG" > "$d/env"
[ -n "$VELK_SSH_CONFIG" ] && [ -f "$VELK_SSH_CONFIG" ] && cp "$VELK_SSH_CONFIG" "$d/config-seen"
if [ -e "$d/fail-$1-$2" ]; then echo "  refused: $1 $2  " >&2; exit 1; fi
case "$1 $2" in
  "sync list") [ -e "$d/session" ] || { echo "no such session" >&2; exit 1; };;
  "sync create") : > "$d/session"; mkdir -p "$MUTAGEN_DATA_DIRECTORY";;
  "sync terminate") rm -f "$d/session";;
esac
exit 0
)SH";

class LiveSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    live_flag().store(false);
    Hooks h;
    h.local_mode = [] { return false; };
    h.vm_active = [this] { return vm_active_; };
    h.start_vm = [this]() -> std::expected<void, std::string> {
      ++vm_starts_;
      return {};
    };
    h.vm_ssh_port = [] { return std::uint16_t{16022}; };
    h.start_tunnel = [this](const std::string& url, const std::string& token,
                            std::function<std::uint64_t()> epoch) -> std::expected<ssh_tunnel::Handle, std::string> {
      tunnel_calls_.push_back(url + " " + token + " " + std::to_string(epoch()));
      return ssh_tunnel::Handle{40123, [this] { ++tunnel_stops_; }};
    };
    set_hooks(h);
    stub_.on("POST", "/api/pc/ssh-key", [this](const testkit::RecordedRequest&) { return key_reply_; });
  }
  void TearDown() override {
    end_tunnel();
    set_hooks(Hooks{});
  }

  fs::path m() const { return dir_.path() / "m"; }
  void install_stand_in() {
    fs::create_directories(m() / "bin");
    write_program(m() / "bin" / "mutagen", kStandIn);
    std::ofstream(m() / "bin" / "mutagen-agents.tar.gz") << "agents";
  }
  std::vector<std::string> calls() const { return lines_of(read_file(m() / "calls")); }
  Session session(std::string base = "") const {
    Session s;
    s.access.base = base.empty() ? stub_.base_url() : base;
    s.access.token = "tok-7";
    s.access.headers = {{"x-velk-app", "desktop"}};
    s.epoch = [] { return std::uint64_t{9}; };
    return s;
  }

  TempDir dir_;
  ScopedEnv mdir_{"VELK_MUTAGEN_DIR", (dir_.path() / "m").string()};
  ScopedEnv vmdir_{"VELK_VM_DIR", (dir_.path() / "vm").string()};
  testkit::StubServer stub_;
  testkit::Reply key_reply_ = testkit::json_reply({{"host_key", "ssh-ed25519 " + std::string(68, 'A') + " cloud@velk"}});
  bool vm_active_ = true;
  int vm_starts_ = 0;
  std::vector<std::string> tunnel_calls_;
  int tunnel_stops_ = 0;
};

TEST_F(LiveSync, SetUpCreatesTheSessionOnceAndResumesItLater) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen (openssh-client)";
  install_stand_in();
  start_live_sync(session());
  ASSERT_TRUE(live_flag().load()) << status().error;
  EXPECT_EQ(status().state, "live");
  EXPECT_EQ(vm_starts_, 1);

  // Daemon start, the failing listing of a session that does not exist yet, then its creation.
  auto first = calls();
  ASSERT_EQ(first.size(), 3u) << read_file(m() / "calls");
  EXPECT_EQ(first[0], "daemon|start|");
  EXPECT_EQ(first[1], "sync|list|velk-home|");
  std::string create;
  for (const auto& a : create_args()) create += a + "|";
  EXPECT_EQ(first[2], create);
  EXPECT_NE(create.find("|--ignore=.velk-packages-cloud|velk@velk-sandbox:/home/velk|velk@velk-cloud:/home/velk|"),
            std::string::npos);
  EXPECT_EQ(read_file(m() / "env"), "data=" + (m() / "data").string() + "\nssh=" + (m() / "bin").string() +
                                        "\nconfig=" + (m() / "ssh_config").string() + "\n");

  // The key went to the cloud with the session's token; its host key is now the only known one.
  auto reg = stub_.requests_to("/api/pc/ssh-key");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("authorization"), "Bearer tok-7");
  EXPECT_EQ(reg[0].header("x-velk-app"), "desktop");
  const std::string public_key = reg[0].json().value("key", "");
  EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ") && public_key.ends_with(" velk-pc")) << public_key;
  EXPECT_EQ(read_file(m() / "cloud_known_hosts"), "velk-cloud ssh-ed25519 " + std::string(68, 'A') + "\n");
  ASSERT_EQ(tunnel_calls_.size(), 1u);
  EXPECT_EQ(tunnel_calls_[0], "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/api/pc/ssh tok-7 9");

  // Mutagen was handed the configuration that points at the tunnel and at this folder's files.
  const std::string seen = read_file(m() / "config-seen");
  EXPECT_NE(seen.find("Host velk-cloud\n  HostName 127.0.0.1\n  Port 40123\n  HostKeyAlias velk-cloud\n"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("  IdentityFile \"" + (m() / "id_ed25519").string() + "\"\n"), std::string::npos) << seen;
  // Its SSH client is OpenSSH reading that configuration.
  const std::string starter = read_file(m() / "bin" / "ssh");
  EXPECT_NE(starter.find("-F \"$VELK_SSH_CONFIG\" \"$@\""), std::string::npos) << starter;
  EXPECT_TRUE(fs::exists(m() / "bin" / "scp"));

  // A later set-up (a reconnect) keeps the key and the tunnel and resumes the session.
  const std::string key_before = read_file(m() / "id_ed25519");
  live_flag().store(false);
  start_live_sync(session());
  EXPECT_TRUE(live_flag().load());
  auto second = calls();
  ASSERT_EQ(second.size(), 6u) << read_file(m() / "calls");
  EXPECT_EQ(second[3], "daemon|start|");
  EXPECT_EQ(second[4], "sync|list|velk-home|");
  EXPECT_EQ(second[5], "sync|resume|velk-home|");
  EXPECT_EQ(tunnel_calls_.size(), 1u) << "one tunnel serves the whole login";
  EXPECT_EQ(read_file(m() / "id_ed25519"), key_before);
  EXPECT_EQ(stub_.requests_to("/api/pc/ssh-key")[1].json().value("key", ""), public_key);

  // Signing out stops it; the next login's set-up starts a new one with the new token.
  end_tunnel();
  EXPECT_EQ(tunnel_stops_, 1);
  Session next = session();
  next.access.token = "tok-8";
  live_flag().store(false);
  start_live_sync(next);
  ASSERT_EQ(tunnel_calls_.size(), 2u);
  EXPECT_EQ(tunnel_calls_[1], "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/api/pc/ssh tok-8 9");
}

// The session holds what it last synced with one account's cloud copy: signing in with another
// ends it and makes a new one, which deletes nothing; the same account resumes it.
TEST_F(LiveSync, AnotherAccountGetsASessionOfItsOwn) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen (openssh-client)";
  install_stand_in();
  Session ada = session();
  ada.account = "account-ada";
  start_live_sync(ada);
  ASSERT_TRUE(live_flag().load()) << status().error;
  live_flag().store(false);
  start_live_sync(ada);
  ASSERT_TRUE(live_flag().load()) << status().error;
  auto calls_so_far = calls();
  ASSERT_EQ(calls_so_far.size(), 6u) << read_file(m() / "calls");
  EXPECT_EQ(calls_so_far[5], "sync|resume|velk-home|");

  end_tunnel();
  Session bob = session();
  bob.account = "account-bob";
  live_flag().store(false);
  start_live_sync(bob);
  ASSERT_TRUE(live_flag().load()) << status().error;
  std::string create;
  for (const auto& a : create_args()) create += a + "|";
  const auto all = calls();
  ASSERT_EQ(all.size(), 10u) << read_file(m() / "calls");
  EXPECT_EQ(all[7], "sync|list|velk-home|");
  EXPECT_EQ(all[8], "sync|terminate|velk-home|");
  EXPECT_EQ(all[9], create);
  EXPECT_EQ(read_file(m() / "session-account"), "account-bob\n");
}

TEST_F(LiveSync, WithoutTheVmOrInLocalModeNothingStarts) {
  install_stand_in();
  vm_active_ = false;
  live_flag().store(true);
  start_live_sync(session());
  EXPECT_TRUE(live_flag().load()) << "a failure before the daemon start leaves the flag alone";
  EXPECT_EQ(status().error, "live sync needs the sandbox VM and Mutagen");
  EXPECT_FALSE(fs::exists(m() / "calls"));
  EXPECT_EQ(vm_starts_, 0);
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_FALSE(running()) << "the VM is not in use";

  Hooks h = hooks();
  h.vm_active = [] { return true; };
  h.local_mode = [] { return true; };
  set_hooks(h);
  live_flag().store(false);
  start_live_sync(session());
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().error, "live sync needs the sandbox VM and Mutagen");
  EXPECT_FALSE(fs::exists(m() / "calls"));
}

TEST_F(LiveSync, TheCloudsKeyAnswerIsChecked) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen (openssh-client)";
  install_stand_in();
  struct Case {
    testkit::Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {testkit::json_reply({{"error", "no"}}, 403), "ssh-key: HTTP 403 Forbidden"},
      {testkit::json_reply({{"host_key", "ssh-rsa " + std::string(68, 'A')}}), "server sent no host key"},
      {testkit::json_reply({{"host_key", "ssh-ed25519 " + std::string(40, 'A')}}), "server sent no host key"},
      {testkit::json_reply({{"host_key", 7}}), "server sent no host key"},
      {testkit::json_reply({{"other", 1}}), "server sent no host key"},
  };
  for (const auto& c : cases) {
    key_reply_ = c.reply;
    start_live_sync(session(stub_.base_url() + "//"));
    EXPECT_EQ(status().error, c.error);
    EXPECT_FALSE(fs::exists(m() / "calls")) << "no Mutagen command after " << c.error;
    EXPECT_FALSE(fs::exists(m() / "cloud_known_hosts"));
  }
  // The trailing slashes of the base did not reach the address.
  for (const auto& r : stub_.requests()) EXPECT_EQ(r.path, "/api/pc/ssh-key");
  EXPECT_EQ(stub_.requests().size(), cases.size());

  // A session token is never sent in the clear to another computer.
  start_live_sync(session("http://192.0.2.1"));
  EXPECT_TRUE(status().error.starts_with("refusing to send the session token")) << status().error;
}

TEST_F(LiveSync, FailingCommandsSettleTheFlagAndPauseAlwaysClearsIt) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no ssh-keygen (openssh-client)";
  install_stand_in();
  live_flag().store(true);
  std::ofstream(m() / "fail-daemon-start") << "";
  start_live_sync(session());
  EXPECT_FALSE(live_flag().load());
  EXPECT_EQ(status().error, "mutagen daemon: refused: daemon start");

  fs::remove(m() / "fail-daemon-start");
  start_live_sync(session());
  ASSERT_TRUE(live_flag().load()) << status().error;
  std::ofstream(m() / "fail-sync-pause") << "";
  auto paused = pause_home_sync();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "mutagen sync: refused: sync pause");
  EXPECT_FALSE(live_flag().load());
  EXPECT_EQ(status().state, "paused");
  EXPECT_EQ(calls().back(), "sync|pause|velk-home|");
}

TEST_F(LiveSync, MutagenCountsAsInstalledOnlyWithBothFiles) {
  EXPECT_FALSE(installed_paths());
  auto cmd = command({"daemon", "start"});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error(), "Mutagen is not installed");
  fs::create_directories(m() / "bin");
  write_program(m() / "bin" / "mutagen", kStandIn);
  EXPECT_FALSE(installed_paths()) << "the agent bundle is missing";
  std::ofstream(m() / "bin" / "mutagen-agents.tar.gz") << "agents";
  ASSERT_TRUE(installed_paths());
  EXPECT_EQ(*installed_paths(), m() / "bin" / "mutagen");
}

TEST_F(LiveSync, ShutdownStopsTheDaemonOnlyWhenItRanHere) {
  install_stand_in();
  shutdown();
  EXPECT_FALSE(fs::exists(m() / "calls")) << "no data folder: the daemon never ran";
  fs::create_directories(m() / "data");
  shutdown();
  EXPECT_EQ(calls(), std::vector<std::string>{"daemon|stop|"});
  EXPECT_EQ(lines_of(read_file(m() / "env"))[0], "data=" + (m() / "data").string());
}

// ---- the package -----------------------------------------------------------------------------

class Package : public LiveSync {
 protected:
  // A package as published: the program and the agent bundle at the top.
  std::string make_package() {
    const fs::path src = dir_.path() / "src";
    fs::create_directories(src);
    write_program(src / "mutagen", kStandIn);
    std::ofstream(src / "mutagen-agents.tar.gz") << "agents";
    const fs::path out = dir_.path() / "pkg.tar.gz";
    const std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' mutagen mutagen-agents.tar.gz";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }
  void pin(std::string digest) {
    Hooks h = hooks();
    h.package_digest = std::move(digest);
    h.package_url = stub_.base_url() + "/mutagen/0.18.1/" + package_file_name();
    set_hooks(h);
  }
  void publish(std::string body) {
    stub_.on("GET", "/mutagen/0.18.1/" + package_file_name(), [body](const testkit::RecordedRequest&) {
      return testkit::text_reply(body, 200, "application/gzip");
    });
  }
};

TEST_F(Package, WithoutAPinnedDigestNothingIsDownloaded) {
  publish(make_package());
  pin("");
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Mutagen package: this build pins no digest for it, so it is not installed");
  EXPECT_TRUE(stub_.requests().empty());
  // The set-up ends there, with the same text.
  start_live_sync(session());
  EXPECT_EQ(status().error, installed.error());
  EXPECT_FALSE(live_flag().load());
}

TEST_F(Package, AForeignPackageNeverReachesTheDisk) {
  const std::string good = make_package();
  publish(good + "tampered");
  pin(shared::sha256_hex(good));
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Mutagen package: checksum does not match");
  EXPECT_FALSE(fs::exists(m() / package_file_name()));
  EXPECT_FALSE(fs::exists(m() / "bin"));
}

TEST_F(Package, APinnedPackageIsUnpackedAndItsFileRemoved) {
  const std::string good = make_package();
  publish(good);
  // Upper-case hex digits pin the same digest.
  std::string digest = shared::sha256_hex(good);
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pin(digest);
  ASSERT_TRUE(install());
  EXPECT_TRUE(installed_paths());
  EXPECT_FALSE(fs::exists(m() / package_file_name()));
  EXPECT_EQ(read_file(m() / "bin" / "mutagen-agents.tar.gz"), "agents");

  // A package without the agent bundle is refused after unpacking, and its file is gone too.
  fs::remove_all(m());
  const fs::path src = dir_.path() / "half";
  fs::create_directories(src);
  write_program(src / "mutagen", kStandIn);
  const fs::path out = dir_.path() / "half.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + src.string() + "' mutagen").c_str()), 0);
  const std::string half = read_file(out);
  publish(half);
  pin(shared::sha256_hex(half));
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Mutagen package: ")) << refused.error();
  EXPECT_FALSE(fs::exists(m() / package_file_name()));
  EXPECT_FALSE(installed_paths());
}

// ---- texts -----------------------------------------------------------------------------------

TEST(LiveSyncTexts, HostKeysAreAcceptedOnlyAsEd25519) {
  const std::string key41(41, 'k');
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"ssh-ed25519 " + key41 + " comment here", "velk-cloud ssh-ed25519 " + key41 + "\n"},
      {"  ssh-ed25519\t\t" + key41 + "+/=", "velk-cloud ssh-ed25519 " + key41 + "+/=\n"},
      {"ssh-ed25519 " + std::string(40, 'k'), std::nullopt},
      {"ssh-rsa " + key41, std::nullopt},
      {"ssh-ed25519 " + key41 + "-x", std::nullopt},
      {"ssh-ed25519 " + key41 + "_x", std::nullopt},
      {"ssh-ed25519", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(known_hosts_line(c.text), c.line) << c.text;
}

TEST(LiveSyncTexts, TheSessionIgnoresFortySixPatterns) {
  const auto& list = ignore_list();
  ASSERT_EQ(list.size(), 46u);
  const std::vector<std::pair<std::size_t, std::string>> spots = {
      {0, ".cache"}, {22, "__pycache__"}, {30, "app.zorvo.zorvo-launcher.desktop"}, {31, "*.desktop"},
      {32, "mimeapps.list"}, {33, ".wine"}, {41, ".mutagen"}, {42, "*.velk-part"}, {43, ".~lock.*#"}, {45, ".velk-packages-cloud"}};
  for (const auto& [at, pattern] : spots) EXPECT_EQ(list[at], pattern) << at;
  const auto args = create_args();
  ASSERT_EQ(args.size(), 7u + 46u + 2u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"sync", "create", "--name=velk-home", "--label=velk=home",
                                      "--sync-mode=two-way-resolved", "--symlink-mode=posix-raw", "--no-ignore-vcs"}));
  EXPECT_EQ(args[7], "--ignore=.cache");
  EXPECT_EQ(args[52], "--ignore=.velk-packages-cloud");
}

TEST(LiveSyncTexts, TheSshConfigurationNamesBothEnds) {
  TempDir dir;
  ScopedEnv m("VELK_MUTAGEN_DIR", (dir.path() / "m").string());
  ScopedEnv vm("VELK_VM_DIR", (dir.path() / "vm").string());
  set_hooks(Hooks{});
  ASSERT_TRUE(write_ssh_config(41000));
  const std::string text = read_file(dir.path() / "m" / "ssh_config");
  const std::string common =
      "  User velk\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n"
      "  ConnectTimeout 15\n  ServerAliveInterval 15\n  ServerAliveCountMax 4\n";
  const std::string q = "\"";
  const std::string expected = "# Written by VELK; replaced on every start.\nHost velk-sandbox\n  HostName 127.0.0.1\n  Port " +
                               std::to_string(hooks().vm_ssh_port()) + "\n  IdentityFile " + q +
                               (dir.path() / "vm" / "id_ed25519").string() + q + "\n  UserKnownHostsFile " + q +
                               (dir.path() / "vm" / "known_hosts").string() + q + "\n" + common +
                               "\nHost velk-cloud\n  HostName 127.0.0.1\n  Port 41000\n  HostKeyAlias velk-cloud\n"
                               "  IdentityFile " + q + (dir.path() / "m" / "id_ed25519").string() + q +
                               "\n  UserKnownHostsFile " + q + (dir.path() / "m" / "cloud_known_hosts").string() + q +
                               "\n" + common;
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text, ssh_config_text(41000));

  // A folder whose name would end the quoted path is refused, not written half-quoted.
  ScopedEnv bad("VELK_MUTAGEN_DIR", (dir.path() / "a\"b").string());
  auto refused = write_ssh_config(41000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("path not usable in the SSH configuration")) << refused.error();
}

}  // namespace
}  // namespace velk::mutagen
