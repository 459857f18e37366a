#pragma once
// The sandbox's operating system: the preparation script that turns the Ubuntu 24.04 base into
// Linux Mint 22.3 Xfce with its progress protocol, the image overlay (desktop defaults, wrappers,
// the release marker) and the finishing script. Pure text; the provisioning module runs them as
// root through the command channel.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sandbox_os {

// The image revision this program writes and wants, and the base archive it is built from.
inline constexpr std::uint32_t kImageRevision = 2;
inline constexpr std::string_view kBaseArchive = "ubuntu-base-24.04.5-base-amd64.tar.gz";
inline constexpr std::string_view kTargetOs = "Linux Mint 22.3 Xfce";
// The Debian root of the default local build.
inline constexpr std::string_view kDebianOs = "Debian 12 Xfce";
inline constexpr std::string_view kUser = "velk";
inline constexpr std::uint32_t kUid = 31337;

struct Step {
  std::string_view name;
  float start;
  float end;
};
inline constexpr std::array<Step, 6> STEPS = {{{"prepare", 0.10f, 0.15f},
                                              {"repos", 0.15f, 0.18f},
                                              {"upgrade", 0.18f, 0.25f},
                                              {"packages", 0.25f, 0.93f},
                                              {"configure", 0.93f, 0.97f},
                                              {"cleanup", 0.97f, 0.99f}}};

// One preparation run's progress, read from the script's output.
struct OsStepState {
  std::optional<std::size_t> step;
  std::string detail;
  float fraction = 0.0f;
};

// The time-zone name when it is usable in a script (ASCII letters, digits, "/", "_", "+", "-";
// not empty), else empty.
std::string usable_time_zone(std::string_view name);

// The preparation script with the compiled-in keyring; `keyring` replaces it (bytes) in tests.
std::string prepare_script(std::string_view time_zone);
std::string prepare_script(std::string_view time_zone, std::string_view keyring);
// Whether the build carries the Linux Mint keyring (without it the local build is refused).
bool has_keyring();

// One output line of the run; true when the state changed.
bool parse_progress_line(OsStepState& state, std::string_view line);
// The current step's name ("prepare" before the first marker).
std::string step_name(const OsStepState& state);

// The files of the overlay in their order (path, mode, content with CR LF made LF). The two
// wrappers come from the desktop, which installs the same ones.
struct OverlayFile {
  std::string path;
  unsigned mode = 0644;
  std::string content;
};
std::vector<OverlayFile> overlay_files(std::string_view chromium_wrapper, std::string_view confine_wrapper);
// What the release marker /etc/velk-release names: the image and the base it was built from.
struct ImageMark {
  std::string_view image;
  std::string_view base;
};
inline constexpr ImageMark kMintMark{"linuxmint-22.3-xfce", kBaseArchive};
inline constexpr ImageMark kDebianMark{"debian-12-xfce", "debian-bookworm"};
std::string overlay_script(std::string_view chromium_wrapper, std::string_view confine_wrapper,
                           ImageMark mark = kMintMark);

// The finishing script: time zone, machine identity, the user's folders.
std::string finish_script(std::string_view time_zone);

}  // namespace velk::sandbox_os

namespace velk::sandbox_os {

// Root's steps in the sandbox and the paths a task can write (the sandbox user's home, /tmp):
// root never acts there by name, since a task may have left a link or a file of its own at any of
// them. What root puts there it has the sandbox user make (as_user_line), and a folder root must
// own in a world-writable place it fixes through a descriptor opened without following a link
// (own_folder_lines).

// The search path of VELK's root scripts: folders of the system that only root can write.
inline constexpr std::string_view kRootPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The shell function "velk_as_user" for a root script: "velk_as_user <program> <args>…" runs the
// program as the sandbox user (its uid and group only, no new privileges, a clean environment
// whose PATH holds no folder of the home, input from /dev/null). Where the sandbox maps no second
// uid (root there is the user already), it runs in a user namespace of its own that maps the
// sandbox user, as that user's commands do.
std::string_view as_user_function();
// One root-script line that runs `script` (POSIX sh) through velk_as_user, with the function.
std::string as_user_line(std::string_view script);
// Root-script lines that make `folder` (in a world-writable folder) root's with `mode`: a link or
// a file there is removed first, a missing folder made, and owner and mode are set on the folder
// opened without following a link; one that turns into a link meanwhile is left alone.
std::string own_folder_lines(std::string_view folder, unsigned mode);

}  // namespace velk::sandbox_os
