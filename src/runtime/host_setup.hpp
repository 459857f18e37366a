#pragma once
// What this computer needs for the Linux sandbox runtime, and its installation: bubblewrap, the
// user-mode network helper (slirp4netns), the firewall tool for the guard (iptables) and user
// namespaces switched on; the virtualization check reads /dev/kvm.
#include <optional>
#include <string>
#include <vector>

namespace velk::runtime::host_setup {

struct Status {
  bool installed = false;            // everything the runtime needs is there
  std::string bwrap_version;         // "bubblewrap 0.8.0", empty when missing
  std::string kernel_version;        // uname -r
  bool user_namespaces = false;      // unprivileged user namespaces are allowed (or we are root)
  std::vector<std::string> missing;  // Debian packages still to install
  bool sandbox_installed = false;    // a root file system is installed
  std::string raw_output;            // what was looked at, for display and diagnosis
};
Status status();

// Reads the kernel's switches for user namespaces: the texts of
// /proc/sys/kernel/unprivileged_userns_clone and /proc/sys/user/max_user_namespaces (none when
// missing). Pure.
bool user_namespaces_allowed(bool root, std::optional<std::string> userns_clone, std::optional<std::string> max_ns);

// "ok" when /dev/kvm opens for reading and writing, "off" when the processor shows no
// virtualization (no vmx/svm flag in /proc/cpuinfo), else "unknown".
std::string virtualization();
// The word for a /dev/kvm answer and a cpuinfo text. Pure.
std::string virtualization_word(bool kvm_usable, const std::string& cpuinfo);

struct InstallResult {
  bool success = false;
  std::string errors;             // the installer's standard error (or why it could not start)
  std::optional<int> exit_code;   // none when it could not start
};
// Installs the missing packages with apt-get (through pkexec unless this process is root).
InstallResult install_missing();
// The command line that installs `packages` (pure).
std::vector<std::string> install_argv(bool root, const std::vector<std::string>& packages);

}  // namespace velk::runtime::host_setup
