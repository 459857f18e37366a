#pragma once
// How much of the computer the sandbox uses, and its limits.
//
// The limits are WSL's: a marked block in the user's .wslconfig. The Linux runtime keeps the same
// block in a file of its own in the data folder (kLinuxLimitsFile) and bounds the sandbox's cgroup
// with it (memory and processors; 0 leaves WSL's defaults, half the memory and every processor);
// local mode and the virtual machine read as unsupported and refuse (naming the Linux sandbox). The usage
// is measured inside the sandbox with one short probe script.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::sandbox_resources {

struct WslLimits {
  std::uint32_t memory_gb = 0;
  std::uint32_t processors = 0;
  std::vector<std::string> own;  // the user's own memory/processors lines of [wsl2]
  bool supported = false;
};
nlohmann::ordered_json to_json(const WslLimits& limits);

struct SandboxUsage {
  std::uint32_t cpus = 0;
  float cpu_pct = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_used = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_max = 0;
};
nlohmann::ordered_json to_json(const SandboxUsage& usage);

inline constexpr const char* kBeginMarker = "# VELK begin – set in VELK → Settings → System";
inline constexpr const char* kEndMarker = "# VELK end";

// True when the active runtime takes its limits from .wslconfig (never on Linux).
bool limits_supported();
// True when the Linux sandbox is the active runtime: its limits live in the data folder.
bool linux_limits();
inline constexpr const char* kLinuxLimitsFile = "sandbox_limits.ini";
std::filesystem::path linux_limits_path();
// Memory (GB) and processors in force: the block's, or a line the user wrote by hand outside it
// (capped like the block's).
std::pair<std::uint32_t, std::uint32_t> effective_limits(const WslLimits& limits);
// Makes the Linux sandbox take its limits from linux_limits_path() (program start).
void install_limits();

WslLimits read_wsl_limits();
std::expected<WslLimits, std::string> write_wsl_limits(std::uint32_t memory_gb, std::uint32_t processors);
// The two above for a given .wslconfig path, without the runtime check.
WslLimits read_limits_file(const std::filesystem::path& file);
std::expected<WslLimits, std::string> write_limits_file(const std::filesystem::path& file, std::uint32_t memory_gb,
                                                        std::uint32_t processors);

WslLimits wslconfig_block(std::string_view text);
std::string rewrite_wslconfig(std::string_view old_text, std::uint32_t memory_gb, std::uint32_t processors);
std::optional<std::pair<std::size_t, std::size_t>> find_wsl2_section(const std::vector<std::string>& lines);
std::optional<std::string> line_key(std::string_view line);

// The probe (as velk, 10 s) and its reading; the disk total capped by the data folder's free space.
std::optional<SandboxUsage> usage();
std::optional<SandboxUsage> parse_usage(std::string_view output);
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cpu_line(std::string_view line);
// disk_total = min(disk_total, disk_used + free), the sum saturating.
void cap_disk(SandboxUsage& usage, std::uint64_t host_free);

}  // namespace velk::sandbox_resources
