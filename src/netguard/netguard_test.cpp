#include "netguard/netguard.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "util/process.hpp"
#include "testkit/skip.hpp"

namespace velk::netguard {
namespace {
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(GuardRules, OneTableThatBindsEverySandboxUser) {
  Inputs in{false, {"192.168.1.5", "2001:db8::7"}};
  const auto v4 = lines_of(rules_v4(in));
  const std::vector<std::string> expected = {
      "*filter",
      ":INPUT ACCEPT [0:0]",
      ":FORWARD ACCEPT [0:0]",
      ":OUTPUT ACCEPT [0:0]",
      ":VELK-NET - [0:0]",
      "-A OUTPUT -j VELK-NET",
      "-A VELK-NET -o lo -p tcp --dport 19223 -m owner ! --uid-owner 0 -j REJECT --reject-with tcp-reset",
      "-A VELK-NET -o lo -j RETURN",
      "-A VELK-NET -d 10.0.2.3/32 -p udp --dport 53 -j RETURN",
      "-A VELK-NET -d 10.0.2.3/32 -p tcp --dport 53 -j RETURN",
      "-A VELK-NET -d 10.0.2.2/32 -j REJECT",
      "-A VELK-NET -d 192.168.1.5/32 -j REJECT",
      "-A VELK-NET -d 10.0.0.0/8 -j REJECT",
      "-A VELK-NET -d 172.16.0.0/12 -j REJECT",
      "-A VELK-NET -d 192.168.0.0/16 -j REJECT",
      "-A VELK-NET -d 100.64.0.0/10 -j REJECT",
      "-A VELK-NET -d 169.254.0.0/16 -j REJECT",
      "-A VELK-NET -d 224.0.0.0/4 -j REJECT",
      "-A VELK-NET -d 255.255.255.255/32 -j REJECT",
      "COMMIT",
  };
  EXPECT_EQ(v4, expected);
  for (const auto& line : v4) EXPECT_EQ(line.find("--uid-owner 31337"), std::string::npos) << "not only velk";
  const std::string v6 = rules_v6(in);
  EXPECT_NE(v6.find("-A VELK-NET -d 2001:db8::7/128 -j REJECT\n-A VELK-NET -d fc00::/7 -j REJECT\n"
                    "-A VELK-NET -d fe80::/10 -j REJECT\n-A VELK-NET -d ff00::/8 -j REJECT\nCOMMIT\n"),
            std::string::npos)
      << v6;
  EXPECT_EQ(v6.find("10.0.2"), std::string::npos);
  EXPECT_EQ(v6.find("192.168.1.5"), std::string::npos);
}

TEST(GuardRules, AllowLanKeepsTheComputerOut) {
  Inputs in{true, {"192.168.1.5"}};
  const std::string v4 = rules_v4(in);
  EXPECT_EQ(v4.find("10.0.0.0/8"), std::string::npos);
  EXPECT_EQ(v4.find("192.168.0.0/16"), std::string::npos);
  EXPECT_NE(v4.find("-A VELK-NET -d 10.0.2.2/32 -j REJECT\n"), std::string::npos) << "the host stays out";
  EXPECT_NE(v4.find("-A VELK-NET -d 192.168.1.5/32 -j REJECT\n"), std::string::npos) << "the host stays out";
  EXPECT_NE(v4.find("--dport 19223"), std::string::npos);
  EXPECT_EQ(rules_v6(in).find("fc00::/7"), std::string::npos);
}

TEST(GuardRules, ScriptAppliesBothTablesWhole) {
  Inputs in{false, {}};
  const std::string s = guard_rules_script(in);
  EXPECT_NE(s.find(sandbox_channel::encode_base64(rules_v4(in)) + " | base64 -d | iptables-restore -w"),
            std::string::npos);
  EXPECT_NE(s.find(sandbox_channel::encode_base64(rules_v6(in)) + " | base64 -d | ip6tables-restore -w"),
            std::string::npos);
  EXPECT_EQ(s.find("iptables -F"), std::string::npos) << "never flushed and rebuilt rule by rule";
  EXPECT_EQ(s.find("--noflush"), std::string::npos);
  EXPECT_TRUE(s.ends_with("echo GUARD_OK\n"));
  const std::string vm = vm_install_script(in);
  EXPECT_NE(vm.find("mv -f /usr/local/lib/velk/boot.new /usr/local/lib/velk/boot\n"), std::string::npos);
  EXPECT_TRUE(vm.ends_with(s));
}

TEST(GuardRules, HostAddressesLeaveLoopbackOut) {
  for (const auto& a : host_addresses()) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_NE(a, "::1");
  }
}

// ---- the guard in force -------------------------------------------------------------------
//
// The test builds a small world of its own: a network namespace H that stands for the computer
// (its loopback service and its own address 198.51.100.1) and a namespace W for everything beyond
// (198.51.100.2, allowed, and 10.200.0.2, a private address), joined by a veth pair made inside
// them. A child process of this test runs in H with a real sandbox whose user-mode network goes out
// through H. No address outside these namespaces is used, and the host's own network and firewall
// are never touched.

constexpr const char* kInnerEnv = "VELK_NETGUARD_INNER";

std::string netns_run(const std::vector<std::string>& args) {
  auto out = util::run_with_timeout(util::Command{"ip", args, {}, {}}, std::nullopt, 30s);
  if (!out) return "failed: " + out.error();
  return out->code == 0 ? "" : out->stderr_text + out->stdout_text;
}

// A TCP server inside a network namespace answering "ok" to every connection.
class Listener {
 public:
  Listener(const std::string& netns) {
    int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    std::thread maker([&] {
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    });
    maker.join();
    if (ns >= 0) ::close(ns);
    server_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        [[maybe_unused]] auto n = ::write(c, "ok", 2);
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    server_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
};

std::string host_firewall() {
  std::string all;
  for (const char* program : {"iptables-save", "ip6tables-save", "nft"}) {
    if (!runtime::linux_sandbox::program_found(program)) continue;
    util::Command c{program, {}, {}, {}};
    if (std::string_view(program) == "nft") c.args = {"list", "ruleset"};
    auto out = util::run_with_timeout(c, std::nullopt, 30s);
    std::string text = out ? out->stdout_text : out.error();
    // The save programs stamp the time of the dump.
    std::string kept;
    for (const auto& line : lines_of(text)) {
      if (!line.starts_with("# ")) kept += line + "\n";
    }
    all += std::string(program) + ":\n" + kept;
  }
  return all;
}

TEST(GuardInForce, PrivateRangesAndTheComputerAreRefusedTheRestIsReached) {
  if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "network namespaces need root (CI runs as root)";
  for (const char* p : {"bwrap", "slirp4netns", "iptables-restore", "ip", "nsenter"}) {
    if (!runtime::linux_sandbox::program_found(p)) VELK_SKIP_OR_FAIL() << p << " is not installed";
  }
  std::mt19937 rng{std::random_device{}()};
  const std::string tag = fmt::format("velkng-{}-{:x}", ::getpid(), rng() & 0xffffff);
  const std::string h = tag + "-h", w = tag + "-w";
  const std::string before = host_firewall();
  struct Cleanup {
    std::string h, w;
    ~Cleanup() {
      netns_run({"netns", "del", h});
      netns_run({"netns", "del", w});
    }
  } cleanup{h, w};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"netns", "add", h},
           {"netns", "add", w},
           {"-n", h, "link", "add", "vh", "type", "veth", "peer", "name", "vw", "netns", w},
           {"-n", h, "addr", "add", "198.51.100.1/24", "dev", "vh"},
           {"-n", h, "addr", "add", "10.200.0.1/24", "dev", "vh"},
           {"-n", w, "addr", "add", "198.51.100.2/24", "dev", "vw"},
           {"-n", w, "addr", "add", "10.200.0.2/24", "dev", "vw"},
           {"-n", h, "link", "set", "lo", "up"},
           {"-n", w, "link", "set", "lo", "up"},
           {"-n", h, "link", "set", "vh", "up"},
           {"-n", w, "link", "set", "vw", "up"},
       }) {
    std::string err = netns_run(args);
    ASSERT_EQ(err, "") << fmt::format("ip {}", fmt::join(args, " "));
  }
  Listener beyond(w);    // reached at 198.51.100.2 (allowed) and 10.200.0.2 (private)
  Listener computer(h);  // the computer's own services: its loopback and its address
  ASSERT_GT(beyond.port(), 0);
  ASSERT_GT(computer.port(), 0);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  util::Command inner{"ip",
                      {"netns", "exec", h, self, "--gtest_also_run_disabled_tests", "--gtest_filter=GuardInForce.DISABLED_Inner"},
                      {{kInnerEnv, fmt::format("{} {}", beyond.port(), computer.port())}},
                      {}};
  auto out = util::run_with_timeout(inner, std::nullopt, 300s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0) << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(host_firewall(), before) << "the host's firewall is unchanged";
}

// The watch follows the addresses of the network it runs in: a namespace of the test's own, whose
// interface (one end of a veth pair kept inside it) gains and loses an address.
TEST(AddressWatch, GainedAndLostAddressesAreReported) {
  if (::geteuid() != 0) VELK_SKIP_OR_FAIL() << "network namespaces need root (CI runs as root)";
  const std::string ns = fmt::format("velkaw-{}", ::getpid());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { netns_run({"netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_EQ(netns_run({"netns", "add", ns}), "");
  ASSERT_EQ(netns_run({"-n", ns, "link", "add", "d0", "type", "veth", "peer", "name", "d1"}), "");
  // No IPv6 link-local addresses of their own: the test's addresses are the only ones.
  for (const char* dev : {"d0", "d1"}) {
    ASSERT_EQ(netns_run({"-n", ns, "link", "set", dev, "addrgenmode", "none"}), "");
    ASSERT_EQ(netns_run({"-n", ns, "link", "set", dev, "up"}), "");
  }
  std::mutex m;
  std::vector<std::vector<std::string>> seen;
  std::atomic<bool> watching{false};
  std::jthread watcher([&](std::stop_token stop) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    watching = true;
    watch_host_addresses(stop, [&](const std::vector<std::string>& now) {
      std::lock_guard lock(m);
      seen.push_back(now);
    });
  });
  for (int i = 0; i < 100 && !watching; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(watching);
  std::this_thread::sleep_for(100ms);  // the watch's socket is bound before the change
  auto last = [&] {
    std::lock_guard lock(m);
    return seen.empty() ? std::vector<std::string>{"(none)"} : seen.back();
  };
  ASSERT_EQ(netns_run({"-n", ns, "addr", "add", "192.0.2.10/32", "dev", "d0"}), "");
  for (int i = 0; i < 200 && last() != std::vector<std::string>{"192.0.2.10"}; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(last(), std::vector<std::string>{"192.0.2.10"});
  ASSERT_EQ(netns_run({"-n", ns, "addr", "del", "192.0.2.10/32", "dev", "d0"}), "");
  for (int i = 0; i < 200 && !last().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(last(), std::vector<std::string>{});
  // A change that leaves the set as it was (a link going down and up) reports nothing.
  const std::size_t reports = [&] {
    std::lock_guard lock(m);
    return seen.size();
  }();
  ASSERT_EQ(netns_run({"-n", ns, "link", "set", "d0", "down"}), "");
  ASSERT_EQ(netns_run({"-n", ns, "link", "set", "d0", "up"}), "");
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(m);
  EXPECT_EQ(seen.size(), reports);
}

// The child's half, inside H: the real sandbox with the guard, probed as velk and as root. Only the
// test above runs it (as a disabled test, so that a plain run neither runs nor skips it).
TEST(GuardInForce, DISABLED_Inner) {
  const char* env = std::getenv(kInnerEnv);
  ASSERT_NE(env, nullptr) << "runs only as the child of the test above";
  int beyond = 0, computer = 0;
  ASSERT_EQ(std::sscanf(env, "%d %d", &beyond, &computer), 2);
  install();
  set_allow_lan(false);
  sandbox_channel::testing::TestSandbox box(/*network=*/true);
  auto run = [](std::string_view user, const std::string& script) {
    auto c = runtime::linux_sandbox::enter_command(user, {"/bin/sh", "-c", script});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    auto out = c ? util::run_with_timeout(*c, std::nullopt, 60s) : std::unexpected(std::string("no command"));
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : util::CommandOutput{};
  };
  const std::vector<std::string> targets = {
      fmt::format("198.51.100.2 {}", beyond),   // beyond, a public address: allowed
      fmt::format("10.200.0.2 {}", beyond),     // beyond, a private address
      fmt::format("10.0.2.2 {}", computer),     // the computer's loopback through the gateway
      fmt::format("198.51.100.1 {}", computer), // the computer's own address
  };
  std::string probe;
  for (const auto& t : targets) {
    probe += fmt::format(
        "set -- {0}; if timeout 10 bash -c 'exec 3<>/dev/tcp/'$1'/'$2' && cat <&3' 2>/dev/null | grep -q ok; "
        "then echo \"open $1\"; else echo \"closed $1\"; fi\n",
        t);
  }
  auto probe_as = [&](std::string_view user) { return run(user, probe).stdout_text; };
  const std::string guarded = "open 198.51.100.2\nclosed 10.200.0.2\nclosed 10.0.2.2\nclosed 198.51.100.1\n";
  EXPECT_EQ(probe_as("velk"), guarded);
  EXPECT_EQ(probe_as("root"), guarded) << "root of the sandbox is bound too";
  GuardState st = state();
  EXPECT_EQ(st.state, "applied") << st.detail;
  EXPECT_TRUE(st.network);

  // The refusal is the guard's: outside the sandbox, in the same namespace, the private address answers.
  auto direct = util::run_with_timeout(
      util::Command{"bash", {"-c", fmt::format("exec 3<>/dev/tcp/10.200.0.2/{} && cat <&3", beyond)}, {}, {}},
      std::nullopt, 20s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->stdout_text, "ok");

  // Root of the sandbox cannot lift the rules.
  auto flush = run("root", "iptables -F VELK-NET 2>/dev/null || echo refused; iptables -P OUTPUT DROP 2>/dev/null || echo refused");
  EXPECT_EQ(flush.stdout_text, "refused\nrefused\n");
  EXPECT_EQ(probe_as("root"), guarded);

  // An address the computer gains while the sandbox runs (a new interface, a VPN, a new lease) is
  // refused as soon as it appears: the watch of the computer's addresses applies the rules again.
  auto added = util::run_with_timeout(util::Command{"ip", {"addr", "add", "198.51.100.77/32", "dev", "vh"}, {}, {}},
                                      std::nullopt, 30s);
  ASSERT_TRUE(added && added->code == 0) << (added ? added->stderr_text : added.error());
  auto rules_name_it = [] {
    auto rules = runtime::linux_sandbox::run_in_network("iptables-save -t filter", 20s);
    return rules && rules->stdout_text.find("-d 198.51.100.77/32 -j REJECT") != std::string::npos;
  };
  bool followed = false;
  for (int i = 0; i < 200 && !(followed = rules_name_it()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(followed) << "the new address joins the rules";
  EXPECT_EQ(run("velk", fmt::format("set -- 198.51.100.77 {}; if timeout 10 bash -c 'exec 3<>/dev/tcp/'$1'/'$2' && cat "
                                    "<&3' 2>/dev/null | grep -q ok; then echo open; else echo closed; fi",
                                    computer))
                .stdout_text,
            "closed\n");

  // The home network allowed: the private address is reached, the computer stays out. Then back.
  set_allow_lan(true);
  apply_guard();
  EXPECT_EQ(probe_as("velk"), "open 198.51.100.2\nopen 10.200.0.2\nclosed 10.0.2.2\nclosed 198.51.100.1\n");
  set_allow_lan(false);
  apply_guard();
  EXPECT_EQ(probe_as("velk"), guarded);

  // DevTools on the sandbox's loopback: the program's road (root) reaches it, velk does not.
  auto devtools = run("velk",
                      "python3 -c 'import socket,time\ns=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind((\"127.0.0.1\", 19223)); s.listen(4)\nwhile True:\n c,_=s.accept(); c.send(b\"ok\"); c.close()' "
                      ">/dev/null 2>&1 & sleep 1; echo started");
  EXPECT_EQ(devtools.stdout_text, "started\n");
  const std::string dt = "if timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/19223 && cat <&3' 2>/dev/null | grep -q ok; "
                         "then echo open; else echo closed; fi";
  for (int i = 0; i < 50 && run("root", dt).stdout_text != "open\n"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run("root", dt).stdout_text, "open\n");
  EXPECT_EQ(run("velk", dt).stdout_text, "closed\n");

  // A guard that fails to apply closes the way out and says so; the next good one opens it again.
  EXPECT_TRUE(runtime::linux_sandbox::set_guard_result(false, "test failure"));
  st = state();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.detail, "test failure");
  EXPECT_FALSE(st.network);
  EXPECT_EQ(probe_as("velk"), "closed 198.51.100.2\nclosed 10.200.0.2\nclosed 10.0.2.2\nclosed 198.51.100.1\n");
  apply_guard();
  EXPECT_EQ(state().state, "applied");
  EXPECT_EQ(probe_as("velk"), guarded);
  runtime::linux_sandbox::set_network_guard({});
}

}  // namespace
}  // namespace velk::netguard
