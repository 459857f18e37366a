#include "desktop/scripts.hpp"

#include <utility>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/texts.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/outside_programs.hpp"

namespace velk::desktop {

extern const std::pair<std::string_view, std::string_view> kAssets[];
extern const int kAssetCount;

namespace {

std::string lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string b64(std::string_view text) { return sandbox_channel::encode_base64(lf(text)); }

// The creative apps' command names, in their table's order.
constexpr const char* kCreativeApps[] = {"photozorv", "rawzorv",   "vectorzorv", "figzorv", "designzorv",
                                         "slidezorv", "cutzorv",   "fxzorv",     "soundzorv", "cadzorv",
                                         "paintzorv", "modelzorv", "notezorv"};

constexpr const char* kLaunchers[] = {"chromium",          "thunar",          "xfce4-terminal",        "org.x.editor",
                                      "velk-workspace",    "libreoffice-writer", "libreoffice-calc",   "libreoffice-impress",
                                      "gimp",              "org.inkscape.Inkscape", "com.zorvo.launcher"};

// The home's folders, the launcher list and the desktop's launchers, made by the sandbox user: a
// link a task left at any of these names leads only where that user may write anyway.
std::string home_lines() {
  std::string s =
      "mkdir -p /home/velk/workspace /home/velk/Desktop /home/velk/.config/velk || exit 1\n"
      // A list that is not a plain file (a folder, a pipe that would hold the step) places nothing.
      "M=/home/velk/.config/velk/desktop-launchers; [ -e \"$M\" ] || [ -L \"$M\" ] || : > \"$M\"\n"
      "[ -f \"$M\" ] || exit 0\nfor id in";
  for (const char* id : kLaunchers) s += std::string(" ") + id;
  s += "; do if [ -f \"/usr/share/applications/$id.desktop\" ] && ! grep -qx \"$id\" \"$M\"; then "
       "install -m 755 \"/usr/share/applications/$id.desktop\" \"/home/velk/Desktop/$id.desktop\" && "
       "echo \"$id\" >> \"$M\"; fi; done\n";
  return s;
}

}  // namespace

std::string_view asset(std::string_view name) {
  for (int i = 0; i < kAssetCount; ++i) {
    if (kAssets[i].first == name) return kAssets[i].second;
  }
  return {};
}

std::string install_line(std::string_view path, std::string_view text, std::string_view mode) {
  return fmt::format("echo {0} | base64 -d > {1}.new && chmod {2} {1}.new && mv -f {1}.new {1}", b64(text), path,
                     mode);
}

std::string root_modules_lines() {
  std::string s = "mkdir -p /usr/local/lib/velk\n";
  for (const char* name : {"velk_contain.py", "velk_allow.py"}) {
    s += install_line(std::string("/usr/local/lib/velk/") + name, asset(name), "644") + "\n";
  }
  return s;
}

std::string_view stop_list() {
  return "pkill -f velk-keep-; pkill -f /usr/local/lib/velk/velk-capture; pkill -x xfce4-session; pkill -x xfwm4; "
         "pkill -x xfce4-panel; pkill -x xfdesktop; pkill -x xfsettingsd; pkill -x Thunar; pkill -x xfce4-notifyd; "
         "pkill -f xfconfd; pkill -f xfce4/panel/wrapper; pkill -x x11vnc; pkill -f websockify; pkill -x socat; "
         "pkill -x parec; pkill -x pulseaudio; pkill -f 'Xvfb :7'; pkill -f 'Xvnc :7'; pkill -u velk -x dbus-daemon; "
         "pkill -u velk -f gnome-keyring-daemon; pkill -u velk -x gpg-agent; true";
}

std::string required_programs(bool vm_or_local) {
  std::string out;
  auto add = [&out](util::ProgramUse use) {
    for (const auto& p : util::programs_for(use)) out.append(out.empty() ? "" : " ").append(p.name);
  };
  add(util::ProgramUse::desktop);
  if (vm_or_local) add(util::ProgramUse::desktop_relay);
  return out;
}

const std::vector<std::string>& desktop_packages() {
  static const std::vector<std::string> list = {
      "xvfb",          "x11vnc",         "xdotool",        "websockify",     "imagemagick",
      "dbus-x11",      "xfce4-session",  "xfwm4",          "xfce4-panel",    "xfdesktop4",
      "xfce4-settings", "xfce4-terminal", "xfce4-whiskermenu-plugin", "thunar", "chromium",
      "libasound2t64", "socat",          "wmctrl",         "xclip",          "x11-xserver-utils"};
  return list;
}

std::string apt_script(const std::vector<std::string>& packages) {
  std::string names;
  for (const auto& p : packages) names += " " + quote(p);
  return fmt::format(
      "export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive\n"
      "mkdir -p /var/lib/velk\n"
      "exec 9>/var/lib/velk/apt.lock\n"
      "flock -o -w 1800 9 || {{ echo 'apt lock busy'; exit 1; }}\n"
      "if [ -z \"$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mmin -360 2>/dev/null | head -n 1)\" ]; then\n"
      "  apt-get -q -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 update >/var/log/velk-apt.log 2>&1 || {{ tail -n 15 /var/log/velk-apt.log; exit 100; }}\n"
      "fi\n"
      "apt-get -y -q --no-install-recommends -o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600 "
      "-o Acquire::Retries=3 install{} >>/var/log/velk-apt.log 2>&1\n"
      "code=$?\ntail -n 15 /var/log/velk-apt.log\nexit $code\n",
      names);
}

std::string browser_flags(bool gpu, bool local, i18n::Lang lang) {
  std::string base =
      "--ozone-platform=x11 --no-first-run --no-default-browser-check --disable-gpu --disable-gpu-sandbox "
      "--disable-software-rasterizer --disable-dev-shm-usage --test-type --password-store=basic "
      "--disable-features=Translate,TranslateUI --disable-translate --no-default-browser-check "
      "--disable-session-crashed-bubble --user-data-dir=/home/velk/.chromium --start-maximized";
  if (gpu) {
    const std::string from = "--disable-gpu --disable-gpu-sandbox --disable-software-rasterizer";
    base.replace(base.find(from), from.size(),
                 "--disable-gpu-sandbox --ignore-gpu-blocklist --enable-gpu-rasterization --use-gl=angle --use-angle=gl");
  }
  // The profile keeps its saved passwords encrypted with a key of the session's keyring rather
  // than in the clear, and the browser keeps its own sandbox even in local mode.
  const std::string store = "--password-store=basic";
  base.replace(base.find(store), store.size(), "--password-store=gnome-libsecret");
  // On the program's own machine a TCP port would be open to every process there: DevTools goes
  // through a pipe that the relay hands to the sandbox user's private socket alone. The sandbox's
  // own network namespace keeps its port from the host.
  if (local) return fmt::format("{} --lang={} --remote-debugging-pipe", base, browser_tag(lang));
  return fmt::format("{} --lang={} --remote-debugging-port={}", base, browser_tag(lang), kDevtoolsPort);
}

std::string browser_policies() {
  return R"({"TranslateEnabled":false,"PasswordManagerEnabled":false,"AutofillAddressEnabled":false,)"
         R"("AutofillCreditCardEnabled":false,"BrowserSignin":0,"SyncDisabled":true,"PromotionalTabsEnabled":false,)"
         R"("MetricsReportingEnabled":false,"DefaultBrowserSettingEnabled":false,"PrivacySandboxPromptEnabled":false,)"
         R"("DefaultNotificationsSetting":2,"DefaultGeolocationSetting":2,"DefaultSearchProviderEnabled":true,)"
         R"("DefaultSearchProviderName":"DuckDuckGo","DefaultSearchProviderKeyword":"ddg",)"
         R"("DefaultSearchProviderSearchURL":"https://duckduckgo.com/?q={searchTerms}"})";
}

std::string viewer_page(i18n::Lang lang) {
  std::string page(asset("velk.html"));
  auto put = [&page](std::string_view from, std::string_view to) {
    auto at = page.find(from);
    if (at != std::string::npos) page.replace(at, from.size(), to);
  };
  put("__CONNECTING__", text(Text::viewer_connecting, lang));
  std::string js = "\"";
  for (char c : text(Text::viewer_reconnecting, lang)) {
    if (c == '"' || c == '\\') js.push_back('\\');
    js.push_back(c);
  }
  js.push_back('"');
  put("__RECONNECTING_JS__", js);
  return page;
}

std::string pick_gpu(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    bool excluded = false;
    for (const char* word : {"microsoft basic", "remote", "virtual", "parsec", "citrix"}) {
      if (lower.find(word) != std::string::npos) excluded = true;
    }
    if (!excluded) return name;
  }
  return "";
}

std::string confine_script_text(bool enabled) {
  std::string s = "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\nmkdir -p /usr/local/lib/velk /etc/velk\n";
  s += install_line("/usr/local/lib/velk/confine", asset("confine.sh")) + "\n";
  s += install_line("/usr/local/bin/chromium", asset("chromium.sh")) + "\n";
  s += install_line("/usr/local/lib/velk/devtools-relay", asset("devtools-relay.py")) + "\n";
  for (const char* app : kCreativeApps) {
    std::string wrapper = fmt::format("#!/bin/sh\n# Starts {0} confined.\nexec /usr/local/lib/velk/confine /usr/bin/{0} \"$@\"\n", app);
    s += fmt::format("if [ -x /usr/bin/{0} ]; then {1}; fi\n", app, install_line(fmt::format("/usr/local/bin/{}", app), wrapper));
  }
  // The list of VELK's own programs that root's clean-up after an install keeps as they are.
  std::string own = "/usr/local/bin/chromium\n/usr/local/bin/velk-screen\n/usr/local/bin/sudo\n/usr/local/bin/pkexec\n";
  for (const char* app : kCreativeApps) own += fmt::format("/usr/local/bin/{}\n", app);
  s += install_line("/etc/velk/own-files", own, "644") + "\n";
  s += enabled ? "rm -f /etc/velk/no-confine\n" : "touch /etc/velk/no-confine\n";
  s += "command -v bwrap >/dev/null 2>&1 || echo NO_BWRAP\necho CONFINE_OK\n";
  return s;
}

std::string session_folder_lines(bool local) {
  std::string s = fmt::format(
      "for d in {} {}; do if [ -L \"$d\" ] || {{ [ -e \"$d\" ] && [ ! -d \"$d\" ]; }}; then rm -f \"$d\"; fi; "
      "mkdir -p \"$d\" && chown velk:velk \"$d\" && chmod 700 \"$d\"; done\n",
      kSessionDir, kRuntimeDir);
  // /tmp is the tasks' too: a link or a folder of theirs there is never followed.
  if (!local) {
    for (const char* x : {"/tmp/.X11-unix", "/tmp/.ICE-unix"}) s += sandbox_os::own_folder_lines(x, 01777);
  }
  return s;
}

std::string setup_script(const SetupInputs& in) {
  // Only the system's own folders, which no task can write, are searched (see sandbox_os::kRootPath).
  std::string s = fmt::format("export PATH={}\n", sandbox_os::kRootPath);
  // 0. The session's own folder and the runtime folder, before anything of the session runs.
  s += session_folder_lines(in.local);
  // 1. The viewer page beside noVNC's files, the browser's configuration, the in-session script,
  // velk's folders and the desktop launchers.
  s += fmt::format("mkdir -p {0} && for f in /usr/share/novnc/*; do n=\"${{f##*/}}\"; [ -e {0}/\"$n\" ] || ln -s \"$f\" {0}/\"$n\"; done\n",
                   kWebRoot);
  s += install_line(std::string(kWebRoot) + "/velk.html", viewer_page(in.lang), "644") + "\n";
  s += "mkdir -p /etc/chromium/policies/managed && " +
       install_line("/etc/chromium/policies/managed/velk.json", browser_policies(), "644") + "\n";
  s += "mkdir -p /etc/velk && " + install_line("/etc/velk/chromium-flags", browser_flags(in.gpu, in.local, in.lang), "644") + "\n";
  // Debian's chromium script sources every file of /etc/chromium.d and stops at an empty folder's
  // unexpanded pattern; the README it skips keeps the folder from being empty.
  s += "mkdir -p /etc/chromium.d && { [ -n \"$(ls -A /etc/chromium.d)\" ] || echo '# Chromium settings of the sandbox' > "
       "/etc/chromium.d/README; }\n";
  s += "mkdir -p /usr/local/lib/velk && " + install_line("/usr/local/lib/velk/session-setup", asset("session-setup.sh")) + "\n";
  // The screen reader the desktop actions run (accessibility tree → text lines).
  s += install_line("/usr/local/bin/velk-screen", asset("velk-screen.py")) + "\n";
  s += sandbox_os::as_user_line(home_lines());
  // The confinement launcher and the browser wrapper (the flags above reach Chromium through it).
  s += confine_script_text(in.confine);
  // 2. The stream programs.
  s += install_line(std::string(kWebRoot) + "/velk-stream.js", asset("velk-stream.js"), "644") + "\n";
  s += install_line("/usr/local/lib/velk/velk-capture", asset("velk-capture.py")) + "\n";
  s += install_line("/usr/local/lib/velk/stream", asset("stream.sh")) + "\n";
  // 3. and 4. The update service and the root service with their pkexec and sudo. Nothing of the
  // host is diverted in local mode, where the host itself is the sandbox.
  if (!in.local) {
    s += root_modules_lines();
    s += install_line("/usr/local/lib/velk/zorv-root", asset("zorv-root.py")) + "\n";
    // Only what the program recorded installs without a question; a stale list never outlives it.
    s += "mkdir -p /etc/velk && " + install_line("/etc/velk/zorv-sha256", in.zorv_sums, "644") + "\n";
    s += "if [ -w /usr/bin ]; then dpkg-divert --quiet --local --rename --divert /usr/bin/pkexec.polkit --add /usr/bin/pkexec; " +
         install_line("/usr/bin/pkexec", asset("pkexec.sh")) + "; else " +
         install_line("/usr/local/bin/pkexec", asset("pkexec.sh")) + "; fi\n";
    s += "pkill -f /usr/local/lib/velk/zorv-root; setsid -f /usr/bin/python3 -I /usr/local/lib/velk/zorv-root "
         ">>/var/log/velk-zorv-root.log 2>&1 </dev/null\n";
    s += install_line("/usr/local/lib/velk/velk-root", asset("velk-root.py")) + "\n";
    s += install_line("/usr/local/lib/velk/sudo-tty", asset("sudo-tty.py")) + "\n";
    // Where /usr is the host's (read-only), the replacement lives in /usr/local/bin, which comes
    // first on every PATH of the sandbox.
    s += "if [ -w /usr/bin ]; then dpkg-divert --quiet --local --rename --divert /usr/bin/sudo.real --add /usr/bin/sudo; " +
         install_line("/usr/bin/sudo", asset("sudo.sh")) + " && ln -sf /usr/bin/sudo /usr/local/bin/sudo; else " +
         install_line("/usr/local/bin/sudo", asset("sudo.sh")) + "; fi\n";
    s += "pkill -f /usr/local/lib/velk/velk-root; setsid -f /usr/bin/python3 -I /usr/local/lib/velk/velk-root "
         ">>/var/log/velk-root.log 2>&1 </dev/null\n";
    // 5. The session bus's configuration and its activation service: a service file that is not the
    // system's own starts only in the task container of whoever asked the bus for it.
    // The group every command of a task carries: the bus's configuration refuses its holders the
    // calls that would start or change something outside their container, and the stop finds by it
    // whatever a task started. Made before the bus reads its configuration.
    s += std::string("getent group ") + kTaskGroup + " >/dev/null 2>&1 || groupadd -g 31338 " + kTaskGroup + " 2>/dev/null || groupadd " +
         kTaskGroup + "\n";
    s += "mkdir -p " + std::string(kBusServices) + " && " + install_line(kSessionBusConfig, asset("session-bus.conf"), "644") + "\n";
    s += "rm -f " + std::string(kHeldProgram) + ".stamp && " + install_line(kHeldProgram, asset("velk-held.py")) + "\n";
    s += install_line("/usr/local/lib/velk/bus-activate", asset("bus-activate.py")) + "\n";
    s += install_line("/usr/local/lib/velk/velk-bus", asset("velk-bus.py")) + "\n";
    s += "pkill -f /usr/local/lib/velk/velk-bus; setsid -f /usr/bin/python3 -I /usr/local/lib/velk/velk-bus "
         ">>/var/log/velk-bus.log 2>&1 </dev/null\n";
  }
  // 6. The .deb double-click installer.
  s += "mkdir -p /usr/local/lib/velk /usr/local/share/applications\n";
  s += install_line("/usr/local/lib/velk/install-deb", asset("install-deb.sh")) + "\n";
  s += install_line("/usr/local/share/applications/velk-install-deb.desktop",
                    "[Desktop Entry]\nType=Application\nName=Install package\nName[de]=Paket installieren\n"
                    "Name[es]=Instalar paquete\nName[fr]=Installer le paquet\nName[it]=Installa pacchetto\n"
                    "Exec=/usr/local/lib/velk/install-deb %f\nIcon=package-x-generic\n"
                    "MimeType=application/vnd.debian.binary-package;application/x-deb;application/x-debian-package;\n"
                    "NoDisplay=true\nTerminal=false\n",
                    "644") +
       "\n";
  s += "L=/usr/local/share/applications/mimeapps.list; if [ ! -e \"$L\" ] || grep -q velk-install-deb \"$L\"; then " +
       install_line("$L",
                    "[Default Applications]\napplication/vnd.debian.binary-package=velk-install-deb.desktop\n"
                    "application/x-deb=velk-install-deb.desktop\napplication/x-debian-package=velk-install-deb.desktop\n",
                    "644") +
       "; fi\n";
  s += "command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q /usr/local/share/applications 2>/dev/null\n";
  s += "true\n";
  return s;
}

std::string session_bus_option(Runtime runtime) {
  if (runtime == Runtime::local) return "";
  return "--config-file=" + std::string(kSessionBusConfig) + " ";
}

int inner_bridge_port(Runtime runtime) { return runtime == Runtime::local ? 16081 : 16080; }

std::string token_file(std::string_view token) {
  return fmt::format("{0}: unix_socket:{1}\n{0}a: unix_socket:{2}\n{0}v: unix_socket:{3}\n", token, kVncSocket,
                     kAudioSocket, kVideoSocket);
}

std::string video_start_line(std::string_view stream, std::string_view encoder) {
  if (stream != "video" || encoder.empty()) return "";
  return fmt::format("sh /usr/local/lib/velk/stream serve {} velk-keep-video >{}/video.log 2>&1 &\n", encoder, kSessionDir);
}

std::string_view velk_size_function() {
  return "velk_size() {\n"
         "  o=$(xrandr 2>/dev/null | awk '/ connected/{print $1; exit}'); [ -n \"$o\" ] || o=screen\n"
         "  m=\"velk$1x$2\"\n"
         "  xrandr --newmode \"$m\" 60 $1 0 0 $1 $2 0 0 $2 >/dev/null 2>&1\n"
         "  xrandr --addmode \"$o\" \"$m\" >/dev/null 2>&1\n"
         "  xrandr --output \"$o\" --mode \"$m\" --fb $1x$2 >/dev/null 2>&1 || xrandr --fb $1x$2 >/dev/null 2>&1\n"
         "}\n";
}

std::string session_script(const SessionInputs& in) {
  const int w = in.width, h = in.height;
  std::string s = in.prefix;
  s += std::string(stop_list()) + " 2>/dev/null; sleep 0.3\n";
  s += "rm -f /tmp/.X7-lock /tmp/.X11-unix/X7; X=xvfb\n";
  // The session's folder, made by root before the start, holds nothing of an earlier session (find
  // removes links, never follows them); without it the session does not start.
  s += fmt::format("S={}; [ -d $S ] && [ ! -L $S ] && [ -O $S ] || {{ echo \"$S is missing\"; exit 1; }}; "
                   "find $S -mindepth 1 -delete\n",
                   kSessionDir);
  s += fmt::format(
      "if command -v Xvnc >/dev/null 2>&1; then\n"
      "  Xvnc :7 -geometry {}x{} -depth 24 -rfbport -1 -rfbunixpath {} -rfbunixmode 0600 -SecurityTypes None "
      "-AlwaysShared -nolisten tcp -nolisten local -FrameRate 60 -desktop VELK >$S/xvnc.log 2>&1 &\n"
      "  X=xvnc; n=0; until xdotool getdisplaygeometry >/dev/null 2>&1 || [ $n -ge 40 ]; do sleep 0.1; n=$((n+1)); done\n"
      "  if ! xdotool getdisplaygeometry >/dev/null 2>&1; then echo 'Xvnc did not start, using Xvfb'; "
      "pkill -f 'Xvnc :7'; sleep 0.3; rm -f /tmp/.X7-lock /tmp/.X11-unix/X7; X=xvfb; fi\n"
      "fi\n",
      w, h, kVncSocket);
  s += "if [ \"$X\" = xvfb ]; then\n"
       "  Xvfb :7 -screen 0 2560x1600x24 -nolisten tcp -nolisten local -noreset >$S/xvfb.log 2>&1 &\n"
       "  n=0; until xdotool getdisplaygeometry >/dev/null 2>&1 || [ $n -ge 50 ]; do sleep 0.1; n=$((n+1)); done\n"
       "fi\n";
  // The display is the desktop user's alone: no socket in the abstract namespace (which has no
  // permissions), and the file socket only for its owner. Where the program runs on its own
  // machine, other processes there share the sandbox's /tmp and loopback.
  s += "find /tmp/.X11-unix -maxdepth 1 -name X7 -type s -exec chmod 700 {} + 2>/dev/null\n";
  s += velk_size_function();
  s += fmt::format("velk_size {} {}\n", w, h);
  s += "P=\"$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml\"; "
       "if [ -f \"$P\" ] && ! grep -q tasklist \"$P\"; then mv -f \"$P\" \"$P.kaputt\"; fi\n";
  // Stale locks of browsers and office programs that a killed session left behind.
  s += "alive() { [ -n \"$1\" ] && kill -0 \"$1\" 2>/dev/null; }\n"
       "for d in \"$HOME\"/.config/mozilla/firefox/*/ \"$HOME\"/.mozilla/firefox/*/; do [ -d \"$d\" ] || continue; "
       "p=$(readlink \"$d/lock\" 2>/dev/null | sed 's/.*:+\\{0,1\\}//'); alive \"$p\" || rm -f \"$d/lock\" \"$d/.parentlock\"; done\n"
       "for d in \"$HOME/.chromium\" \"$HOME/.config/chromium\"; do [ -d \"$d\" ] || continue; "
       "p=$(readlink \"$d/SingletonLock\" 2>/dev/null | sed 's/.*-//'); alive \"$p\" || "
       "rm -f \"$d/SingletonLock\" \"$d/SingletonSocket\" \"$d/SingletonCookie\"; done\n"
       "pgrep -u \"$(id -u)\" -x soffice.bin >/dev/null 2>&1 || rm -f \"$HOME/.config/libreoffice/4/.lock\"\n";
  // The session's keyring: its password reaches the keyring daemon through a file only the desktop
  // user reads (never a command line), which is removed once the keyring is unlocked. The daemon
  // makes the keyring with that password the first time, so what the browser keeps in it stays
  // encrypted on disk and opens again in every later session.
  s += "unset DBUS_SESSION_BUS_ADDRESS\n";
  if (!in.keyring_key.empty()) s += fmt::format("(umask 077; printf '%s' {} > $S/keyring-key)\n", quote(in.keyring_key));
  // Outside local mode the session bus runs with VELK's configuration (see session_bus_option).
  s += "dbus-launch " + session_bus_option(in.runtime) + "--exit-with-session sh -c 'printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > " +
       std::string(kBusAddressFile) +
       "; if [ -s " + kSessionDir + "/keyring-key ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then "
       "gnome-keyring-daemon --unlock --components=secrets < " + kSessionDir + "/keyring-key >/dev/null 2>&1; fi; "
       "rm -f " + kSessionDir + "/keyring-key; env -u PYTHONNOUSERSITE PATH=\"$PATH:" + kZorvBin + "\" "
       "xfce4-session & /usr/local/lib/velk/session-setup; wait' "
       ">$S/xfce.log 2>&1 &\n";
  s += fmt::format(
      "if [ \"$X\" = xvfb ]; then sh -c 'while xdotool getdisplaygeometry >/dev/null 2>&1; do x11vnc -display :7 "
      "-forever -shared -nopw -unixsock {} -rfbport 0 -noxrecord -noscr -nowf -noprimary -nobell -nonap -sb 0 -wait 8 "
      "-defer 8 -quiet; echo \"x11vnc exited ($?), restarting\"; sleep 1; done' velk-keep-x11vnc "
      ">$S/x11vnc.log 2>&1 & fi\n",
      kVncSocket);
  // The viewer tokens: only the desktop user may read them, even when an older file is in the way.
  s += fmt::format("(umask 077; rm -f {1}; printf '%s' {0} > {1}; chmod 600 {1})\n", quote(token_file(in.token)), kTokenFile);
  if (in.runtime != Runtime::local) {
    // The sound server loads its sink as it starts and no module after: a module is a library that
    // would run inside the session's server, outside every task.
    s += fmt::format(
        "if command -v pulseaudio >/dev/null 2>&1 && command -v parec >/dev/null 2>&1 && command -v socat >/dev/null 2>&1; then\n"
        "  pulseaudio --start --exit-idle-time=-1 --disallow-module-loading --disallow-exit "
        "-L 'module-null-sink sink_name=velk' >/dev/null 2>&1; pactl set-default-sink velk >/dev/null 2>&1\n"
        "  sh -c 'while xdotool getdisplaygeometry >/dev/null 2>&1; do socat UNIX-LISTEN:{},unlink-early,mode=600 "
        "EXEC:\"parec -d velk.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=40\"; "
        "echo \"socat exited ($?), restarting\"; sleep 1; done' velk-keep-audio >$S/audio.log 2>&1 &\n"
        "fi\n",
        kAudioSocket);
  }
  s += in.video_line;
  s += fmt::format(
      "sh -c 'while xdotool getdisplaygeometry >/dev/null 2>&1; do /usr/bin/python3 -I /usr/bin/websockify --web {} "
      "--token-plugin TokenFile "
      "--token-source {} 127.0.0.1:{}; echo \"websockify exited ($?), restarting\"; sleep 1; done' "
      "velk-keep-websockify >$S/websockify.log 2>&1 &\n",
      kWebRoot, kTokenFile, inner_bridge_port(in.runtime));
  // The ready line, once the bridge takes a connection: one process that tries every fifth of a
  // second, however long a busy machine takes (the stop's "velk-keep-" ends it with the rest).
  s += fmt::format(
      "python3 -I -c 'import socket, sys, time\n"
      "while True:\n"
      "    try:\n"
      "        socket.create_connection((\"127.0.0.1\", int(sys.argv[2])), 2).close()\n"
      "        break\n"
      "    except OSError:\n"
      "        time.sleep(0.2)\n"
      "print(\"{}\", flush=True)' velk-keep-ready {} 2>/dev/null &\n",
      kSessionReadyLine, inner_bridge_port(in.runtime));
  s += "wait\n";
  return s;
}

}  // namespace velk::desktop
