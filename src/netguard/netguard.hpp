#pragma once
// The sandbox's network guard: firewall rules in the sandbox's own network namespace that keep
// every sandbox process (root included) away from the home network and the other private ranges
// (unless `allow_lan`), from the computer itself (the user-mode network's gateway 10.0.2.2 and the
// host's own addresses) and, on loopback, from the browser's DevTools port (only root, the
// program's road, reaches it). The host's own firewall is never touched.
//
// The rules are one iptables-restore table per address family, so every application replaces
// the previous rules at once, with no moment without them. In the Linux sandbox they are applied
// host-side, with the host's iptables, into the sandbox's network namespace - before its way out
// opens at every start, and again on every apply_guard; a failure closes the way out until a later
// application succeeds. In the virtual machine they are applied by its root through the command
// channel (and kept as its boot script); in local mode nothing is done.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace velk::netguard {

// The sandbox's user-mode network: its DNS forwarder and the gateway that is the host.
inline constexpr const char* kUserNetDns = "10.0.2.3";
inline constexpr const char* kUserNetHost = "10.0.2.2";
// Chromium's DevTools inside the sandbox.
inline constexpr std::uint16_t kDevtoolsPort = 19223;

// The private ranges refused unless `allow_lan`, in this order.
inline constexpr const char* kPrivateV4[] = {"10.0.0.0/8",    "172.16.0.0/12",  "192.168.0.0/16",    "100.64.0.0/10",
                                             "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"};
inline constexpr const char* kPrivateV6[] = {"fc00::/7", "fe80::/10", "ff00::/8"};

struct Inputs {
  bool allow_lan = false;
  // The host's own addresses (without loopback), refused in every case.
  std::vector<std::string> host_addresses;
};

// The iptables-restore text of the filter table for IPv4 and for IPv6.
std::string rules_v4(const Inputs& inputs);
std::string rules_v6(const Inputs& inputs);
// The POSIX sh script that applies both tables and prints "GUARD_OK", "NO_IPTABLES" or
// "GUARD_FAILED <iptables' message>".
std::string guard_rules_script(const Inputs& inputs);
// The script that keeps the rules as the virtual machine's boot script (/usr/local/lib/velk/boot,
// written beside it and renamed) and applies them.
std::string vm_install_script(const Inputs& inputs);

// The host's addresses outside loopback, as text ("192.168.1.5", "2001:db8::1").
std::vector<std::string> host_addresses();
// The inputs of this moment: the process-wide allow_lan copy and the host's addresses.
Inputs current_inputs();

// The process-wide copy of the setting `allow_lan` (false until set).
void set_allow_lan(bool on);
bool allow_lan();

// What the window shows.
struct GuardState {
  std::string state;  // "applied", "failed", "pending" (not yet applied), "off" (local mode)
  bool allow_lan = false;
  bool network = false;  // the sandbox's way out is open
  std::string detail;    // the failure's text
  std::string runtime;   // "wsl" (the Linux sandbox), "vm" or "local"
};
GuardState state();

// Hands the guard to the Linux sandbox (rules before its way out at every start) and starts the
// watch of the host's addresses. Called once at start-up.
void install();

// Follows this computer's addresses (a netlink watch of the calling thread's network): calls
// `changed` with the new list whenever the set of addresses outside loopback changes, until `stop`.
// Blocking. The guard's rules name the host's addresses, so a new one (a new interface, a VPN, a
// changed lease) is refused as soon as it appears.
void watch_host_addresses(std::stop_token stop, const std::function<void(const std::vector<std::string>&)>& changed);

// Applies the rules now (start-up, a changed `allow_lan`, the desktop's start) and logs the
// outcome; never fails its caller. In local mode it does nothing.
void apply_guard();

}  // namespace velk::netguard
