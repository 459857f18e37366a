/*
 * Builds, as plain strings, the shell scripts that set up the sandbox's system: one prepares it,
 * one lays configuration files and wrappers over it, one finishes it for a time zone. Their
 * material comes from embedded assets, and binary or multi-line content travels as base64. Values
 * from the caller pass through usable_time_zone, shell_quote or base64 before they enter a
 * command, and work in the user's home is wrapped to run as that user. Nothing is executed here;
 * the caller gets the text.
 */
#include <fmt/format.h>

#include "sandbox_channel/channel.hpp"
#include "sandbox_os/assets.hpp"
#include "sandbox_os/sandbox_os.hpp"

namespace velk::sandbox_os {
namespace {

using sandbox_channel::encode_base64;
using sandbox_channel::shell_quote;

// Turns pairs of hex digits into bytes: "9f" gives 9 * 16 + 15 = 159. Setting bit 0x20 makes the
// letters lower case, so both cases work. The digits are not checked, and an odd last digit is
// ignored.
std::string keyring_bytes() {
  std::string_view hex = kMintKeyringHex;
  std::string bytes;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

// Every CR LF becomes LF.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is skipped; a lone one stays, so "a\r\nb\r" becomes
    // "a\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// An unknown name gives an empty view and no error, so a misspelt one shows up as an empty script
// or file.
std::string_view asset(std::string_view name) {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    if (kAssets[i].name == name) return kAssets[i].text;
  }
  return {};
}

// Accepts a name whole or returns an empty one; nothing is cut out or replaced. It does not check
// that the zone exists, which finish_script leaves to a test inside the sandbox.
std::string usable_time_zone(std::string_view name) {
  if (name.empty()) return {};
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return {};
  }
  return std::string(name);
}

bool has_keyring() { return kMintKeyringHex[0] != '\0'; }

std::string prepare_script(std::string_view time_zone) { return prepare_script(time_zone, keyring_bytes()); }

// Both placeholders are lines of their own in the stored script, and the first occurrence of each
// is replaced. If one is absent, the text stays as it is there.
std::string prepare_script(std::string_view time_zone, std::string_view keyring) {
  std::string stored(asset("prepare.sh"));
  if (auto at = stored.find("__VELK_AS_USER__\n"); at != std::string::npos) {
    stored.replace(at, std::string_view("__VELK_AS_USER__\n").size(), as_user_function());
  }
  const std::string placeholder = "\n__MINT_KEYRING_B64__\n";
  if (auto at = stored.find(placeholder); at != std::string::npos) {
    stored.replace(at, placeholder.size(), "\n" + encode_base64(keyring) + "\n");
  }
  // The variables come first because the stored script reads them. That script is passed as an
  // argument, not as part of the format string, so its shell braces are left alone.
  return fmt::format("VELK_USER={}\nVELK_UID={}\nVELK_TZ={}\nexport VELK_USER VELK_UID VELK_TZ\n{}", kUser, kUid,
                     shell_quote(usable_time_zone(time_zone)), stored);
}

// The order is the order of writing in overlay_script. Modes are octal, and 0755 marks the two
// wrappers that must be executable.
std::vector<OverlayFile> overlay_files(std::string_view chromium_wrapper, std::string_view confine_wrapper) {
  const std::string xml = "/etc/xdg/xfce4/xfconf/xfce-perchannel-xml/";
  std::vector<OverlayFile> files = {
      {xml + "xfce4-panel.xml", 0644, std::string(asset("xfce4-panel.xml"))},
      {xml + "xsettings.xml", 0644, std::string(asset("xsettings.xml"))},
      {xml + "xfwm4.xml", 0644, std::string(asset("xfwm4.xml"))},
      {xml + "xfce4-desktop.xml", 0644, std::string(asset("xfce4-desktop.xml"))},
      {xml + "xfce4-session.xml", 0644, std::string(asset("xfce4-session.xml"))},
      {xml + "xfce4-notifyd.xml", 0644, std::string(asset("xfce4-notifyd.xml"))},
      {"/etc/xdg/xfce4/terminal/terminalrc", 0644, std::string(asset("terminalrc"))},
      {"/etc/xdg/xfce4/whiskermenu/defaults.rc", 0644, std::string(asset("whiskermenu-defaults.rc"))},
      {"/usr/share/applications/velk-workspace.desktop", 0644, std::string(asset("velk-workspace.desktop"))},
      {"/usr/local/bin/chromium", 0755, std::string(chromium_wrapper)},
      {"/etc/xdg/mimeapps.list", 0644, std::string(asset("mimeapps.list"))},
      {"/usr/local/lib/velk/confine", 0755, std::string(confine_wrapper)},
  };
  // A CR after "#!/bin/sh" would become part of the interpreter's name, and the wrapper would not
  // start.
  for (auto& f : files) f.content = lf_only(f.content);
  return files;
}

std::string overlay_script(std::string_view chromium_wrapper, std::string_view confine_wrapper, ImageMark mark) {
  std::string s = "set -e\n";
  for (const auto& f : overlay_files(chromium_wrapper, confine_wrapper)) {
    // Base64 contains no quotes, dollars or line breaks, so any file content fits on one command
    // line. The mode is printed in octal again: 0755 gives "755".
    s += fmt::format("mkdir -p \"$(dirname {0})\" && echo {1} | base64 -d > {0} && chmod {2:o} {0}\n",
                     shell_quote(f.path), encode_base64(f.content), f.mode);
  }
  s += "mkdir -p /etc/velk\n";
  // The home is the sandbox user's: its old desktop settings go and its folders come as that user,
  // so a link a task left there leads nowhere root alone could write.
  s += as_user_line(fmt::format("rm -rf /home/{0}/.config/xfce4/xfconf /home/{0}/.config/xfce4/panel /home/{0}/.cache/sessions\n"
                                "mkdir -p /home/{0}/workspace /home/{0}/Desktop\n",
                                kUser));
  // The sandbox has no init: packages installed in it start no services.
  s += "printf '#!/bin/sh\\nexit 101\\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d\n";
  // Last: a failing overlay leaves the previous marker (or none).
  s += fmt::format("printf 'VELK_IMAGE={}\\nVELK_IMAGE_REVISION={}\\nVELK_BASE={}\\n' > {}\n", mark.image,
                   kImageRevision, mark.base, "/etc/velk-release");
  return s;
}

std::string finish_script(std::string_view time_zone) {
  std::string s = "set -e\n";
  const std::string tz = usable_time_zone(time_zone);
  if (!tz.empty()) {
    const std::string q = shell_quote(tz);
    // The quoted name directly follows the path, and the shell joins both into one word. Without
    // that zone's file the link and /etc/timezone stay as they were.
    s += fmt::format(
        "if [ -e /usr/share/zoneinfo/{0} ]; then ln -sf /usr/share/zoneinfo/{0} /etc/localtime; echo {0} > "
        "/etc/timezone; fi\n",
        q);
  }
  // An id that is already there is kept, so running the script again does not change the machine's
  // identity.
  s += "[ -s /etc/machine-id ] || dbus-uuidgen > /etc/machine-id\n";
  s += "mkdir -p /var/lib/dbus && ln -sf /etc/machine-id /var/lib/dbus/machine-id\n";
  // Runs as the user, so the folders belong to that user without a later change of owner.
  s += as_user_line(fmt::format("mkdir -p /home/{0}/workspace /home/{0}/Desktop\n", kUser));
  return s;
}

}  // namespace velk::sandbox_os
