#include "desktop/env.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "desktop/scripts.hpp"
#include "desktop/texts.hpp"
#include "helpers/regex.hpp"
#include "i18n/i18n.hpp"
#include "sandbox_channel/channel.hpp"

namespace velk::desktop {
namespace {

std::shared_mutex g_gpu_lock;
std::string g_gpu_line;

const helpers::Regex& display_assignment() {
  static const helpers::Regex re = *helpers::Regex::compile(R"(\bDISPLAY=(["']?):[0-9]+(?:\.[0-9]+)?)");
  return re;
}
const helpers::Regex& display_option() {
  static const helpers::Regex re = *helpers::Regex::compile(R"((-{1,2}display[ =]+)(["']?):[0-9]+(?:\.[0-9]+)?)");
  return re;
}

// Replaces every match by `build(match)`; the text unchanged when matching fails.
template <class F>
std::string replace_matches(const helpers::Regex& re, std::string_view text, F build) {
  auto found = re.find_all(text);
  if (!found || found->empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : *found) {
    out.append(text.substr(at, m.start - at));
    out += build(m);
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string group(const helpers::Regex::Match& m, std::size_t i) {
  return i < m.groups.size() && m.groups[i] ? std::string(*m.groups[i]) : std::string();
}

}  // namespace

std::string env_prefix() {
  const i18n::Lang lang = i18n::current_language();
  // The program's own helpers take nothing from the home: no folder of it on PATH (a task could
  // put an xdotool there) and no Python packages of the user's (a start-up file runs in every
  // interpreter). The desktop session gets the home's program links back, last, as it starts.
  std::string out = fmt::format(
      "unset WAYLAND_DISPLAY XDG_SESSION_TYPE PULSE_SERVER PYTHONPATH PYTHONHOME PYTHONSTARTUP PYTHONUSERBASE "
      "BASH_ENV ENV LD_PRELOAD LD_LIBRARY_PATH; export DISPLAY=:7 GDK_BACKEND=x11 QT_QPA_PLATFORM=xcb "
      "XDG_RUNTIME_DIR={2} HOME=/home/velk USER=velk LOGNAME=velk SHELL=/bin/bash LANG={0} LANGUAGE={1} "
      "XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_DESKTOP=xfce QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PYTHONNOUSERSITE=1 "
      "MOZ_ALLOW_DOWNGRADE=1;\n"
      // The running session's message bus, where its keyring serves the browser's saved passwords.
      "[ -s {3} ] && export DBUS_SESSION_BUS_ADDRESS=\"$(cat {3})\";\n"
      "[ -w /dev/fuse ] && command -v fusermount3 >/dev/null 2>&1 || export APPIMAGE_EXTRACT_AND_RUN=1;\n",
      locale_of(lang), language_of(lang), kRuntimeDir, kBusAddressFile);
  out += gpu_line();
  return out;
}

std::string zorv_path_line() { return fmt::format("export PATH=\"$PATH:{}\";\n", kZorvBin); }

std::string task_env_prefix() { return env_prefix() + zorv_path_line(); }

std::string pin_display(std::string_view script) {
  std::string first = replace_matches(display_assignment(), script,
                                  [](const helpers::Regex::Match& m) { return "DISPLAY=" + group(m, 0) + ":7"; });
  return replace_matches(display_option(), first,
                     [](const helpers::Regex::Match& m) { return group(m, 0) + group(m, 1) + ":7"; });
}

std::string gpu_line() {
  std::shared_lock lock(g_gpu_lock);
  return g_gpu_line;
}

void set_gpu_line(std::string line) {
  std::unique_lock lock(g_gpu_lock);
  g_gpu_line = std::move(line);
}

std::string quote(std::string_view value) { return sandbox_channel::shell_quote(value); }

std::string logged(std::string_view command, std::string_view log) {
  return fmt::format("(rm -f {1} && set -C && exec {0} >{1} 2>&1 </dev/null)", command, log);
}

std::expected<util::CommandOutput, std::string> exec(const DesktopState& desktop, std::string_view script,
                                                     std::chrono::seconds limit) {
  desktop.shared->last_use.store(unix_now());
  std::string full = env_prefix();
  full.append(script);
  // The session and the programs it starts keep what Chromium's and the wrapper's own sandboxes
  // need (namespaces, mounts, chroot).
  return sandbox_channel::run("velk", full, limit, {}, runtime::Confinement::desktop);
}

}  // namespace velk::desktop
