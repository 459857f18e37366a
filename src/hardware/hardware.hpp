#pragma once
// The host's memory, processors and GPUs, measured once per call (no cache here). GB are 2^30
// bytes, rounded to one decimal. GPUs come from nvidia-smi, else from the graphics cards that the
// kernel's DRM drivers list with memory of their own (/sys/class/drm).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::hardware {

struct GpuInfo {
  std::string name;
  double vram_gb = 0;
  std::string source;  // "nvidia-smi" or "sysfs"
};

struct HardwareInfo {
  double ram_total_gb = 0;
  double ram_available_gb = 0;
  unsigned cpu_threads = 4;
  std::vector<GpuInfo> gpus;  // largest graphics memory first
  double vram_gb = 0;
  std::string gpu_name;
};

// Never fails: what cannot be measured keeps its empty value. `drm_dir` is where the DRM drivers
// list the cards.
HardwareInfo probe(const std::filesystem::path& drm_dir = "/sys/class/drm");
// The program's standard output when it ends with 0 within the limit (8 s), else none.
std::optional<std::string> run_probe_command(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit = std::chrono::seconds(8));
std::vector<GpuInfo> parse_nvidia_gpus(std::string_view text);
// The cards of a DRM folder ("card<N>", connectors and render nodes skipped) whose driver counts
// graphics memory of their own (device/mem_info_vram_total, in bytes), in card order: the board's
// product name, else the maker and the PCI ids ("AMD GPU 1002:73bf").
std::vector<GpuInfo> drm_gpus(const std::filesystem::path& drm);
// value × 10 rounded half away from zero, ÷ 10.
double round1(double value);
// MemTotal and MemAvailable of a /proc/meminfo text, in GB; 0 for what is missing.
std::pair<double, double> parse_meminfo(std::string_view text);
nlohmann::ordered_json serialize_hardware_info(const HardwareInfo& info);

}  // namespace velk::hardware
