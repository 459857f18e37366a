/*
 * Probes this machine for what the Linux sandbox needs and, on request, has apt-get install what
 * is missing. Status runs bwrap, reads the kernel's switches and looks for each sandbox program,
 * leaving a readable trace of its findings in raw_output. Install_missing starts from a fresh
 * status and hands its package list to install_argv. The decisions on namespaces and
 * virtualization sit in functions that take texts and flags, so they give the same answer for the
 * same input, while thin callers read the real files.
 */
#include "runtime/host_setup.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "runtime/linux_sandbox.hpp"
#include "runtime/read_text.hpp"
#include "util/outside_programs.hpp"
#include "util/process.hpp"

namespace velk::runtime::host_setup {
namespace {

std::string first_line(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Finds a whole word only: both neighbours must be a blank or an end of the text, so
// "vmxnotreally" does not count as "vmx". The word must not be empty, because the search moves on
// by its length.
bool has_word(const std::string& text, std::string_view word) {
  std::size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    const bool left = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    const std::size_t end = at + word.size();
    const bool right = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == '\t';
    if (left && right) return true;
    at = end;
  }
  return false;
}

}  // namespace

bool user_namespaces_allowed(bool root, std::optional<std::string> userns_clone, std::optional<std::string> max_ns) {
  // stol stops at the newline the kernel appends, so "0\n" reads as 0. It throws on a text without
  // a number, such as an empty one, which then counts as a switch that is not set.
  auto number = [](const std::optional<std::string>& t) -> std::optional<long> {
    if (!t) return std::nullopt;
    try {
      return std::stol(*t);
    } catch (...) {
      return std::nullopt;
    }
  };
  // Asked before root, because a maximum of zero namespaces binds root as well; the clone switch
  // below holds only for other users.
  if (auto max = number(max_ns); max && *max == 0) return false;
  if (root) return true;
  if (auto clone = number(userns_clone); clone && *clone == 0) return false;
  return true;
}

// "off" needs proof: a flags line without vmx or svm. With either flag present the processor can
// virtualize and something else keeps /dev/kvm shut, so the answer stays "unknown", as it does for
// a text without a flags line.
std::string virtualization_word(bool kvm_usable, const std::string& cpuinfo) {
  if (kvm_usable) return "ok";
  std::size_t at = 0;
  bool flags_seen = false;
  while (at < cpuinfo.size()) {
    std::size_t nl = cpuinfo.find('\n', at);
    std::string line = cpuinfo.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with("flags")) {
      flags_seen = true;
      if (has_word(line, "vmx") || has_word(line, "svm")) return "unknown";
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return flags_seen ? "off" : "unknown";
}

std::string virtualization() {
  // Opening the device for reading and writing tests this user's permission too, which a look at
  // its existence would not.
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return virtualization_word(fd >= 0, read_text("/proc/cpuinfo"));
}

Status status() {
  Status s;
  auto bwrap = util::run_with_timeout(util::Command{"bwrap", {"--version"}, {}, {}}, std::nullopt, std::chrono::seconds(20));
  if (bwrap && bwrap->code == 0) s.bwrap_version = first_line(bwrap->stdout_text);
  s.raw_output += fmt::format("$ bwrap --version\n{}\n", bwrap ? bwrap->stdout_text : bwrap.error());
  struct utsname u{};
  if (::uname(&u) == 0) s.kernel_version = u.release;
  s.user_namespaces = user_namespaces_allowed(::geteuid() == 0, read_text("/proc/sys/kernel/unprivileged_userns_clone"),
                                              read_text("/proc/sys/user/max_user_namespaces"));
  s.raw_output += fmt::format("user namespaces: {}\n", s.user_namespaces ? "on" : "off");
  for (const auto& program : util::programs_for(util::ProgramUse::sandbox)) {
    const std::string name(program.name);
    // The second look covers tools kept in /usr/sbin, a folder that a normal user's PATH may leave
    // out.
    const bool found = linux_sandbox::program_found(name) || std::filesystem::exists("/usr/sbin/" + name);
    s.raw_output += fmt::format("{}: {}\n", name, found ? "found" : "missing");
    if (!found) {
      for (auto& package : util::packages_of(program)) s.missing.push_back(std::move(package));
    }
  }
  // The root file system is no part of this: a machine can be ready while sandbox_installed is
  // still false.
  s.installed = s.missing.empty() && s.user_namespaces;
  s.sandbox_installed = linux_sandbox::installed_root().has_value();
  return s;
}

std::vector<std::string> install_argv(bool root, const std::vector<std::string>& packages) {
  std::vector<std::string> argv;
  if (!root) argv.emplace_back("pkexec");
  for (const char* a : {"apt-get", "install", "-y", "--no-install-recommends"}) argv.emplace_back(a);
  argv.insert(argv.end(), packages.begin(), packages.end());
  return argv;
}

// With no package missing this succeeds without starting apt-get, even when user namespaces are
// off, since no package changes that.
InstallResult install_missing() {
  InstallResult r;
  const Status s = status();
  if (s.missing.empty()) {
    r.success = true;
    r.exit_code = 0;
    return r;
  }
  auto argv = install_argv(::geteuid() == 0, s.missing);
  util::Command c{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                  {{"DEBIAN_FRONTEND", "noninteractive"}}, {}};
  // The user answers the authentication prompt; the packages are small.
  auto out = util::run_with_timeout(c, std::nullopt, std::chrono::minutes(30));
  // No result means there is no exit code to report, so exit_code stays empty and errors carries
  // the reason.
  if (!out) {
    r.errors = out.error();
    return r;
  }
  r.exit_code = out->code;
  r.success = out->code == 0;
  r.errors = out->stderr_text;
  return r;
}

}  // namespace velk::runtime::host_setup
