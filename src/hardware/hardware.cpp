/*
 * Turns small pieces of system text into a HardwareInfo and that into JSON. probe drives it:
 * memory figures first, then the nvidia-smi output, then the DRM folder if that gave no GPU, and
 * last a sort whose front entry fills the summary fields. The parsers take plain text, so they run
 * without the hardware, and they skip a line or card they cannot read instead of failing. A
 * missing tool, file or folder therefore ends as a zero or an empty list, not as an error.
 */
#include "hardware/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/unicode.hpp"
#include "util/process.hpp"

namespace velk::hardware {
namespace fs = std::filesystem;
namespace {

constexpr double kGiB = 1073741824.0;

using helpers::trim;

// The whole trimmed text must be one finite number: "12282" passes, "lots" and "12 GB" give none.
// from_chars also reads "inf" and "nan", which is why finiteness is checked separately.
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
  // A program that failed to run, ran too long or ended with another code looks the same to the
  // caller; output printed before such an end is dropped.
  if (!out || out->timed_out || out->code != 0) return std::nullopt;
  return out->stdout_text;
}

std::vector<GpuInfo> parse_nvidia_gpus(std::string_view text) {
  std::vector<GpuInfo> gpus;
  for (std::string_view line : helpers::split_lines(text)) {
    // The last comma splits the line, because a name may hold commas itself: "A, B, 8188" gives
    // "A, B" and 8188. This relies on memory being the last column that probe asks for.
    auto comma = line.rfind(',');
    if (comma == std::string_view::npos) continue;
    auto mib = decimal(line.substr(comma + 1));
    if (!mib) continue;
    // With nounits the tool prints MiB, so 12282 / 1024 = 11.99 becomes 12.0.
    gpus.push_back(GpuInfo{std::string(trim(line.substr(0, comma))), round1(*mib / 1024.0), "nvidia-smi"});
  }
  return gpus;
}

std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  // If the file cannot be opened, line stays empty, so callers see a missing file and an empty one
  // alike.
  std::getline(in, line);
  return std::string(trim(line));
}

std::vector<GpuInfo> drm_gpus(const fs::path& drm) {
  struct Card {
    unsigned index;
    GpuInfo gpu;
  };
  std::vector<Card> cards;
  std::error_code ec;
  // Both the constructor and increment report through ec instead of throwing. A missing folder
  // gives an empty list, and an error midway keeps the cards found so far.
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "card0", not a connector such as "card0-HDMI-A-1" nor a render node.
    if (!name.starts_with("card") || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const fs::path device = it->path() / "device";
    auto bytes = decimal(read_line(device / "mem_info_vram_total"));
    if (!bytes || *bytes <= 0) continue;  // graphics memory of its own, as the driver counts it
    std::string title = read_line(device / "product_name");
    if (title.empty()) {
      std::string vendor = read_line(device / "vendor"), id = read_line(device / "device");
      // The loop goes over pointers so that the erase changes vendor and id themselves; the
      // comparisons below expect bare digits, "1002" and not "0x1002".
      for (std::string* hex : {&vendor, &id}) {
        if (hex->starts_with("0x")) hex->erase(0, 2);
      }
      const std::string maker = vendor == "1002" ? "AMD" : vendor == "10de" ? "NVIDIA" : vendor == "8086" ? "Intel" : "";
      title = fmt::format("{}GPU {}:{}", maker.empty() ? "" : maker + " ", vendor, id);
    }
    unsigned index = 0;
    // The name check above left only digits after "card"; a number too large for unsigned leaves
    // index at 0.
    std::from_chars(name.data() + 4, name.data() + name.size(), index);
    cards.push_back({index, GpuInfo{title, round1(*bytes / kGiB), "sysfs"}});
  }
  // Directory order is unspecified, and sorting by number puts card2 before card10, which sorting
  // by name would not.
  std::sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.index < b.index; });
  std::vector<GpuInfo> gpus;
  for (auto& c : cards) gpus.push_back(std::move(c.gpu));
  return gpus;
}

std::pair<double, double> parse_meminfo(std::string_view text) {
  double total = 0, available = 0;
  for (std::string_view line : helpers::split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = trim(line.substr(colon + 1));
    // decimal refuses trailing letters, so the unit has to go first.
    if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
    auto kb = decimal(rest);
    if (!kb) continue;
    // The kernel's kB are 1024 bytes: 16303852 × 1024 / 2^30 = 15.55, stored as 15.5.
    if (key == "MemTotal") total = round1(*kb * 1024.0 / kGiB);
    if (key == "MemAvailable") available = round1(*kb * 1024.0 / kGiB);
  }
  return {total, available};
}

HardwareInfo probe(const fs::path& drm_dir) {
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
  // Without NVIDIA's tool: the graphics cards the kernel's DRM drivers list with memory of their own.
  if (info.gpus.empty()) info.gpus = drm_gpus(drm_dir);
  // Stable, so cards of equal size keep the order of their source and the first of them supplies
  // gpu_name. The sort must come before front() is read below.
  std::stable_sort(info.gpus.begin(), info.gpus.end(),
                   [](const GpuInfo& a, const GpuInfo& b) { return a.vram_gb > b.vram_gb; });
  if (!info.gpus.empty()) {
    info.gpu_name = info.gpus.front().name;
    info.vram_gb = info.gpus.front().vram_gb;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; 4 is also the default of the field.
  info.cpu_threads = n > 0 ? static_cast<unsigned>(n) : 4;
  return info;
}

nlohmann::ordered_json serialize_hardware_info(const HardwareInfo& info) {
  nlohmann::ordered_json o;
  o["ram_total_gb"] = info.ram_total_gb;
  o["ram_available_gb"] = info.ram_available_gb;
  o["cpu_threads"] = info.cpu_threads;
  // Made an array explicitly, so that a host without GPUs yields [] and not null.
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
