/*
 * Holds one fixed table of programs, their packages and their use, and offers it whole, filtered
 * by use, or as tab-separated text. Names and package lists are views of string literals, so rows
 * can be copied freely and stay valid for the whole run. A program may have several rows when it
 * serves several uses, as socat does, so a name alone does not identify a row.
 */
#include "util/outside_programs.hpp"

namespace velk::util {
namespace {

using enum ProgramUse;

// Rows inside the sandbox run from this computer's folders until the sandbox has a root of its
// own, so the set-up installs them here too.
constexpr OutsideProgram kPrograms[] = {
    {"bwrap", "bubblewrap", sandbox},
    {"slirp4netns", "slirp4netns", sandbox},
    {"iptables-restore", "iptables", sandbox},

    {"setpriv", "util-linux", host},
    {"unshare", "util-linux", host},
    {"nsenter", "util-linux", host},
    {"prlimit", "util-linux", host},
    {"runuser", "util-linux", host},
    {"newuidmap", "uidmap", host},
    {"newgidmap", "uidmap", host},
    {"tar", "tar", host},
    {"xdg-open", "xdg-utils", host},
    {"pavucontrol", "pavucontrol", host},
    {"pkexec", "pkexec", host},
    {"mmdebstrap", "mmdebstrap", host},
    {"/usr/share/keyrings/debian-archive-keyring.gpg", "debian-archive-keyring", host},

    {"qemu-system-x86_64", "qemu-system-x86", vm},
    {"qemu-img", "qemu-utils", vm},
    {"ssh", "openssh-client", vm},
    {"ssh-keygen", "openssh-client", vm},
    // The live sync hands Mutagen OpenSSH's scp as well as ssh.
    {"scp", "openssh-client", vm},

    {"python3", "python3", sandbox_base},
    {"git", "git", sandbox_base},

    {"rg", "ripgrep", sandbox_tool},
    {"identify", "imagemagick", sandbox_tool},
    {"file", "file", sandbox_tool},
    {"pdftotext", "poppler-utils", sandbox_tool},

    {"Xvfb", "xvfb", desktop},
    {"x11vnc", "x11vnc", desktop},
    {"xdotool", "xdotool", desktop},
    {"xrandr", "x11-xserver-utils", desktop},
    {"websockify", "websockify", desktop},
    {"import", "imagemagick", desktop},
    {"dbus-launch", "dbus-x11", desktop},
    {"xfce4-session", "xfce4-session", desktop},
    {"xfwm4", "xfwm4", desktop},
    {"xfce4-panel", "xfce4-panel", desktop},
    {"xfdesktop", "xfdesktop4", desktop},
    {"chromium", "chromium", desktop},
    {"socat", "socat", desktop_relay},

    {"wmctrl", "wmctrl", desktop_tool},
    {"xclip", "xclip", desktop_tool},
    {"Xvnc", "tigervnc-standalone-server", desktop_tool},
    {"pulseaudio", "pulseaudio", desktop_tool},
    {"parec", "pulseaudio-utils", desktop_tool},
    {"socat", "socat", desktop_tool},
    {"tesseract", "tesseract-ocr tesseract-ocr-deu", desktop_tool},
    {"fusermount3", "fuse3", desktop_tool},
    {"xprop", "x11-utils", desktop_tool},
    {"/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib", "gir1.2-atspi-2.0", desktop_tool},
    {"ffmpeg", "ffmpeg", desktop_tool},

    {"mousepad", "mousepad", desktop_app},

    {"nvidia-smi", "nvidia-smi", probe},
};

}  // namespace

// Hands out a view of the table itself; nothing is copied and the caller has nothing to free.
std::span<const OutsideProgram> outside_programs() { return kPrograms; }

// Filters in one pass, which keeps the table order. A use without rows gives an empty vector.
// socat turns up under both desktop_relay and desktop_tool, so a caller that joins several uses
// has to expect duplicates.
std::vector<OutsideProgram> programs_for(ProgramUse use) {
  std::vector<OutsideProgram> out;
  for (const auto& p : kPrograms) {
    if (p.use == use) out.push_back(p);
  }
  return out;
}

// These words are the third field of the listing, so renaming one changes what readers of that
// text see. A new ProgramUse value needs a case here.
std::string_view use_name(ProgramUse use) {
  switch (use) {
    case sandbox: return "sandbox";
    case host: return "host";
    case vm: return "vm";
    case sandbox_base: return "sandbox_base";
    case sandbox_tool: return "sandbox_tool";
    case desktop: return "desktop";
    case desktop_relay: return "desktop_relay";
    case desktop_tool: return "desktop_tool";
    case desktop_app: return "desktop_app";
    case probe: return "probe";
  }
  // Reached for a value outside the enumerators, such as one made by a cast. The listing test
  // rejects this word, so a row whose use has no case is noticed.
  return "unknown";
}

std::vector<std::string> packages_of(const OutsideProgram& program) {
  std::vector<std::string> out;
  std::string_view rest = program.packages;
  while (!rest.empty()) {
    auto blank = rest.find(' ');
    // A blank at position 0 means there is no word before it, so leading and doubled blanks add no
    // empty element: " a  b " gives "a" and "b". Without a further blank, find returns npos and
    // substr takes the whole remainder.
    if (blank != 0) out.emplace_back(rest.substr(0, blank));
    // Has to leave before the next line: npos + 1 wraps to 0, nothing would be removed, and the
    // loop would add the last word forever.
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return out;
}

std::string outside_programs_text() {
  std::string out;
  for (const auto& p : kPrograms) {
    // Tabs part the fields because the packages field may itself contain blanks, as in the
    // tesseract row.
    out.append(p.name).append("\t").append(p.packages).append("\t").append(use_name(p.use)).append("\n");
  }
  return out;
}

}  // namespace velk::util
