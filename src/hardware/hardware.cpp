#include "hardware/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"
#include "util/process.hpp"

namespace velk::hardware {
namespace {

constexpr double kGiB = 1073741824.0;

using helpers::trim;

std::optional<double> decimal(std::string_view s) {
  s = trim(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

double round1(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<std::string> run_probe_command(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  auto out = util::run_with_timeout(util::Command{program, args, {}, {}}, std::nullopt, limit);
  if (!out || out->timed_out || out->code != 0) return std::nullopt;
  return out->stdout_text;
}

std::vector<GpuInfo> parse_nvidia_gpus(std::string_view text) {
  std::vector<GpuInfo> gpus;
  for (std::string_view line : helpers::split_lines(text)) {
    auto comma = line.rfind(',');
    if (comma == std::string_view::npos) continue;
    auto mib = decimal(line.substr(comma + 1));
    if (!mib) continue;
    gpus.push_back(GpuInfo{std::string(trim(line.substr(0, comma))), round1(*mib / 1024.0), "nvidia-smi"});
  }
  return gpus;
}

std::vector<GpuInfo> parse_registry_gpus(std::string_view text) {
  std::vector<GpuInfo> gpus;
  for (std::string_view raw : helpers::split_lines(text)) {
    std::string_view line = trim(raw);
    auto bar = line.rfind('|');
    if (bar == std::string_view::npos) continue;
    auto bytes = decimal(line.substr(bar + 1));
    if (!bytes) continue;
    std::string name(trim(line.substr(0, bar)));
    if (std::any_of(gpus.begin(), gpus.end(), [&](const GpuInfo& g) { return g.name == name; })) continue;
    gpus.push_back(GpuInfo{std::move(name), round1(*bytes / kGiB), "registry"});
  }
  return gpus;
}

std::pair<double, double> parse_meminfo(std::string_view text) {
  double total = 0, available = 0;
  for (std::string_view line : helpers::split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = trim(line.substr(colon + 1));
    if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
    auto kb = decimal(rest);
    if (!kb) continue;
    if (key == "MemTotal") total = round1(*kb * 1024.0 / kGiB);
    if (key == "MemAvailable") available = round1(*kb * 1024.0 / kGiB);
  }
  return {total, available};
}

HardwareInfo probe() {
  HardwareInfo info;
  {
    std::ifstream in("/proc/meminfo");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto [total, available] = parse_meminfo(text);
    info.ram_total_gb = total;
    info.ram_available_gb = available;
  }
  if (auto out = run_probe_command("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"})) {
    info.gpus = parse_nvidia_gpus(*out);
  }
  if (info.gpus.empty()) {
    const std::string script =
        "Get-ItemProperty 'HKLM:\\SYSTEM\\ControlSet001\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0*' "
        "-ErrorAction SilentlyContinue | Where-Object { $_.'HardwareInformation.qwMemorySize' } | ForEach-Object { "
        "\"$($_.DriverDesc)|$($_.'HardwareInformation.qwMemorySize')\" }";
    if (auto out = run_probe_command("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script})) {
      info.gpus = parse_registry_gpus(*out);
    }
  }
  std::stable_sort(info.gpus.begin(), info.gpus.end(),
                   [](const GpuInfo& a, const GpuInfo& b) { return a.vram_gb > b.vram_gb; });
  if (!info.gpus.empty()) {
    info.gpu_name = info.gpus.front().name;
    info.vram_gb = info.gpus.front().vram_gb;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.cpu_threads = n > 0 ? static_cast<unsigned>(n) : 4;
  return info;
}

nlohmann::ordered_json serialize_hardware_info(const HardwareInfo& info) {
  nlohmann::ordered_json o;
  o["ram_total_gb"] = info.ram_total_gb;
  o["ram_available_gb"] = info.ram_available_gb;
  o["cpu_threads"] = info.cpu_threads;
  nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
  for (const auto& g : info.gpus) {
    nlohmann::ordered_json j;
    j["name"] = g.name;
    j["vram_gb"] = g.vram_gb;
    j["source"] = g.source;
    gpus.push_back(std::move(j));
  }
  o["gpus"] = std::move(gpus);
  o["vram_gb"] = info.vram_gb;
  o["gpu_name"] = info.gpu_name;
  return o;
}

}  // namespace velk::hardware
