/*
 * Turns the allow-LAN flag and the host's addresses into iptables-restore tables, packs them into
 * shell scripts and runs those in the active runtime. The word a script prints, not its exit code
 * alone, decides the outcome, which is logged and kept for the window. For the virtual machine
 * that outcome is stored here under a mutex; the Linux sandbox keeps its own and is asked for it.
 * A background watch applies the rules again whenever the host's addresses change.
 */
#include "netguard/netguard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/packages.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::netguard {
namespace {
using namespace std::chrono_literals;

// Atomic because the watch's task reads it while other threads may set it.
std::atomic<bool> g_allow_lan{false};

std::mutex g_mutex;
// Empty until the first run in the virtual machine has been judged; state() reports that as
// "pending". Guarded by g_mutex.
std::optional<GuardState> g_vm_last;  // the virtual machine's last outcome

bool is_v6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string table(const Inputs& in, bool v6) {
  std::string t = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:VELK-NET - [0:0]\n";
  // Every packet the sandbox sends, whoever sends it.
  t += "-A OUTPUT -j VELK-NET\n";
  // The browser's DevTools answer only the program, which comes in as root.
  t += fmt::format("-A VELK-NET -o lo -p tcp --dport {} -m owner ! --uid-owner 0 -j REJECT --reject-with tcp-reset\n",
                   kDevtoolsPort);
  // The sandbox's own loopback is its own: the computer's loopback is not on it.
  t += "-A VELK-NET -o lo -j RETURN\n";
  // The user-mode network's addresses are IPv4, and an IPv4 literal would make ip6tables-restore
  // refuse the whole table.
  if (!v6) {
    t += fmt::format("-A VELK-NET -d {}/32 -p udp --dport 53 -j RETURN\n", kUserNetDns);
    t += fmt::format("-A VELK-NET -d {}/32 -p tcp --dport 53 -j RETURN\n", kUserNetDns);
    t += fmt::format("-A VELK-NET -d {}/32 -j REJECT\n", kUserNetHost);
  }
  for (const auto& address : in.host_addresses) {
    if (is_v6(address) == v6) t += fmt::format("-A VELK-NET -d {}/{} -j REJECT\n", address, v6 ? 128 : 32);
  }
  if (!in.allow_lan) {
    if (v6) {
      for (const char* range : kPrivateV6) t += fmt::format("-A VELK-NET -d {} -j REJECT\n", range);
    } else {
      for (const char* range : kPrivateV4) t += fmt::format("-A VELK-NET -d {} -j REJECT\n", range);
    }
  }
  // iptables-restore puts a table in force at its COMMIT line; without it the rules above would be
  // read but not applied.
  t += "COMMIT\n";
  return t;
}

// Standard base64 in one line.
std::string base64(std::string_view bytes) { return sandbox_channel::encode_base64(bytes); }

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

std::string trimmed(std::string_view text) { return std::string(helpers::trim(text)); }

std::string cut(std::string_view text, std::size_t n) { return std::string(helpers::first_chars(helpers::trim(text), n)); }

// The outcome of one rules run, logged as the window will see it; the failure text, or none.
std::optional<std::string> judge(const std::expected<util::CommandOutput, std::string>& run, bool lan) {
  if (!run) {
    util::logf("NETZ", "Netzregeln nicht gesetzt: {}", run.error());
    return run.error();
  }
  const std::string& out = run->stdout_text;
  // The script also exits with 0 after a failure it has reported, so the code alone proves
  // nothing; the marker is required as well.
  if (run->code == 0 && contains(out, "GUARD_OK")) {
    util::logf("NETZ", "Sandbox vom Heimnetz getrennt: {}", lan ? "nein (erlaubt)" : "ja");
    return std::nullopt;
  }
  if (contains(out, "NO_IPTABLES")) {
    util::log("NETZ", "Netzregeln nicht gesetzt: iptables fehlt");
    return std::string("iptables is not installed");
  }
  std::string text = trimmed(out);
  // 12 is the length of "GUARD_FAILED", so only iptables' own message is left.
  if (text.starts_with("GUARD_FAILED")) text = trimmed(std::string_view(text).substr(12));
  if (contains(text, "Permission denied") || contains(text, "Operation not permitted")) {
    util::log("NETZ", "Keine Rechte für Netzregeln (Container ohne NET_ADMIN, neu anlegen hilft)");
    return "no rights for network rules: " + text;
  }
  std::string err = cut(run->stderr_text, 300);
  util::logf("NETZ", "Netzregeln nicht gesetzt: {} {}", text, err);
  std::string why = trimmed(text + " " + err);
  // A shell that ended without a word still gets a reason: with code 137 and no output the text is
  // "exit code 137".
  return why.empty() ? fmt::format("exit code {}", run->code) : why;
}

void store_vm(GuardState s) {
  std::lock_guard lock(g_mutex);
  g_vm_last = std::move(s);
}

}  // namespace

std::string rules_v4(const Inputs& inputs) { return table(inputs, false); }
std::string rules_v6(const Inputs& inputs) { return table(inputs, true); }

std::string guard_rules_script(const Inputs& inputs) {
  // The iptables programs often live in an sbin directory, which a caller's PATH may lack.
  std::string s = "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
  s += "command -v iptables-restore >/dev/null 2>&1 || { echo NO_IPTABLES; exit 0; }\n";
  // Base64 carries the table's line breaks and spaces through the shell without quoting. The
  // pipeline's status is that of iptables-restore, whose messages land in R, and -w waits for a
  // lock held by another iptables. The doubled braces are fmt's spelling of single ones.
  s += fmt::format("R=$(echo {} | base64 -d | iptables-restore -w 2>&1) || {{ echo \"GUARD_FAILED $R\"; exit 0; }}\n",
                   base64(rules_v4(inputs)));
  // IPv6 only where the namespace has it at all.
  s += fmt::format(
      "if [ -e /proc/net/if_inet6 ] && command -v ip6tables-restore >/dev/null 2>&1; then\n"
      "R=$(echo {} | base64 -d | ip6tables-restore -w 2>&1) || {{ echo \"GUARD_FAILED $R\"; exit 0; }}\n"
      "fi\n",
      base64(rules_v6(inputs)));
  // Reached only when no earlier step has left the script, so it vouches for both tables, or for
  // IPv4 alone where IPv6 is absent.
  s += "echo GUARD_OK\n";
  return s;
}

std::string vm_install_script(const Inputs& inputs) {
  const std::string boot = "#!/bin/sh\n# VELK: the sandbox's network rules, applied at every boot (netguard).\n" +
                           guard_rules_script(inputs);
  // Writing beside the target and renaming means a boot finds either the old script or the whole
  // new one. The rules follow on a line of their own and run even if the && chain stops early.
  return fmt::format(
      "mkdir -p /usr/local/lib/velk && echo {} | base64 -d > /usr/local/lib/velk/boot.new && "
      "chmod 755 /usr/local/lib/velk/boot.new && mv -f /usr/local/lib/velk/boot.new /usr/local/lib/velk/boot\n{}",
      base64(boot), guard_rules_script(inputs));
}

std::vector<std::string> host_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be ruled out
    // before the family is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // A 127.x address can also sit on an interface without the loopback flag. In host byte order
      // the first octet is on top: 0x7f000001 >> 24 is 127.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    std::string address(text);
    // The same address may be present on several interfaces and would otherwise give duplicate
    // rules.
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

Inputs current_inputs() { return Inputs{allow_lan(), host_addresses()}; }

void set_allow_lan(bool on) { g_allow_lan.store(on); }
bool allow_lan() { return g_allow_lan.load(); }

GuardState state() {
  GuardState s;
  s.allow_lan = allow_lan();
  switch (runtime::active_kind()) {
    case runtime::Kind::local:
      s.state = "off";
      s.runtime = "local";
      s.network = true;
      return s;
    case runtime::Kind::vm: {
      std::lock_guard lock(g_mutex);
      if (g_vm_last) s = *g_vm_last;
      else s.state = "pending";
      // The stored outcome carries the flag from the time of its run; the window gets the present
      // one instead.
      s.allow_lan = allow_lan();
      s.runtime = "vm";
      return s;
    }
    case runtime::Kind::wsl: break;
  }
  s.runtime = "wsl";
  const auto st = runtime::linux_sandbox::status();
  s.network = st.network;
  // A sandbox that is not running counts as pending whatever its last result was, because it gets
  // the rules at its next start.
  s.state = !st.running || st.guard == "none" ? "pending" : st.guard;
  s.detail = st.guard_note;
  return s;
}

void install() {
  // The script is built inside the callback, so each start uses the flag and addresses of that
  // moment, not those at installation.
  runtime::linux_sandbox::set_network_guard([] { return guard_rules_script(current_inputs()); });
  static std::once_flag watching;
  std::call_once(watching, [] {
    if (runtime::local_mode()) return;
    util::spawn_task("netguard-addresses", [](std::stop_token stop) {
      watch_host_addresses(stop, [](const std::vector<std::string>& now) {
        util::logf("NETZ", "Adressen des Computers geändert ({}) – Netzregeln neu", now.size());
        apply_guard();
      });
    });
  });
}

void watch_host_addresses(std::stop_token stop, const std::function<void(const std::vector<std::string>&)>& changed) {
  // Non-blocking, because the draining loop below reads until nothing is left and would otherwise
  // hang on its last recv.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    util::logf("NETZ", "Adressen des Computers nicht beobachtbar: {}", std::strerror(errno));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    util::logf("NETZ", "Adressen des Computers nicht beobachtbar: {}", std::strerror(errno));
    ::close(fd);
    return;
  }
  // Taken after the bind: a change from here on is queued on the socket, so none falls between
  // this list and the first poll.
  std::vector<std::string> last = host_addresses();
  // Sorted, so that a mere change in the order of interfaces does not look like a change of
  // addresses.
  std::sort(last.begin(), last.end());
  char buf[16384];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The timeout of 500 ms bounds how long a stop request waits to be noticed on a quiet network.
    int r = ::poll(&p, 1, 500);
    if (r <= 0) continue;
    // Read everything there is; the list is read once for a burst of messages. A full receive
    // queue (ENOBUFS) lost messages: the list is read all the same.
    while (::recv(fd, buf, sizeof buf, 0) > 0 || errno == ENOBUFS) {
    }
    std::vector<std::string> now = host_addresses();
    std::sort(now.begin(), now.end());
    // Messages only prompt a new look; a link that goes down and up with the same addresses ends
    // here without a report.
    if (now == last) continue;
    last = now;
    changed(now);
  }
  ::close(fd);
}

void apply_guard() {
  if (runtime::local_mode()) return;
  // Read once, so that the script, the log line and the stored state speak of the same setting
  // even if it changes during the run.
  const Inputs inputs = current_inputs();
  const std::string script = guard_rules_script(inputs);
  if (runtime::active_kind() == runtime::Kind::vm) {
    auto run = sandbox_channel::run("root", vm_install_script(inputs), 30s);
    // A missing iptables is reported with exit code 0, so it is told by the word. The package is
    // then installed, and if that fails, `run` keeps the first answer and judge reports iptables
    // as missing.
    if (run && run->code == 0 && contains(run->stdout_text, "NO_IPTABLES")) {
      auto apt = sandbox_channel::run("root", sandbox::apt_script({"iptables"}), 600s);
      if (!apt) {
        util::logf("NETZ", "iptables nicht installiert: {}", apt.error());
      } else if (apt->code != 0) {
        util::logf("NETZ", "iptables nicht installiert: {}", cut(apt->stdout_text, 300));
      } else {
        // The plain rules script is enough here, as the first run has already gone through the
        // boot file's step.
        run = sandbox_channel::run("root", script, 30s);
      }
    }
    auto failure = judge(run, inputs.allow_lan);
    store_vm(GuardState{failure ? "failed" : "applied", inputs.allow_lan, !failure, failure.value_or(""), "vm"});
    return;
  }
  // The Linux sandbox: a sandbox that does not run gets the rules at its start.
  if (!runtime::linux_sandbox::is_running()) return;
  auto run = runtime::linux_sandbox::run_in_network(script, 30s);
  auto failure = judge(run, inputs.allow_lan);
  // The sandbox opens or closes its way out by this result, so it must be told of failures too; an
  // error in doing so is logged and not passed on.
  if (auto opened = runtime::linux_sandbox::set_guard_result(!failure, failure.value_or("")); !opened) {
    util::logf("SANDBOX", "Netz der Sandbox startet nicht: {}", opened.error());
  }
}

}  // namespace velk::netguard
