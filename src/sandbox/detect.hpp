#pragma once
// Whether a usable sandbox exists and which system it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/state.hpp"

namespace velk::sandbox {

struct OsRelease {
  std::string id;
  std::string version_id;
  std::string pretty_name;
  std::string edition;
  std::optional<std::uint32_t> revision;  // VELK_IMAGE_REVISION of /etc/velk-release
  std::string base;                       // VELK_BASE of /etc/velk-release ("host": the host's folders)
};

// The detection output: os-release and edition lines, "VELK_MARKER_BEGIN", the release file.
OsRelease parse_os_release(std::string_view text);
// The classification of a parsed detection. A sandbox standing on the host's system folders
// (VELK_BASE=host with a revision) is the program's own and counts like the image.
DistroCheck classify(const OsRelease& release);
// pretty_name (else id) with the edition appended when it is not already part of it.
std::string display_name(const OsRelease& release);
// The phase a detection result leaves behind.
Phase phase_for(const DistroCheck& check);

// Looks into the sandbox (as root, 60 s) and stores the display name as os_name. A sandbox that does
// not answer gives not_answering.
DistroCheck detect_distro(const SandboxHandle& sandbox);
// Detects again (except during work in progress), stores the result and its phase, and answers
// whether commands may run.
bool is_ready(const SandboxHandle& sandbox);

}  // namespace velk::sandbox
