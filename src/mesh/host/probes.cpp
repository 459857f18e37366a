/*
 * Probes that turn power supply files, a GPU tool's output and file system figures into optional
 * values, where an empty optional means that nothing could be learned. The functions keep no
 * state, except that the GPU reader holds its last measurement behind a mutex and feeds fresh tool
 * output through the temperature parser.
 */
#include "mesh/host/probes.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "hardware/hardware.hpp"
#include "platform/known_folders.hpp"
#include "util/ascii.hpp"

namespace velk::mesh::host {
namespace {

// A file that cannot be opened leaves the string empty, so a supply without such a file matches no
// type or state in on_battery. Trailing blanks are cut because the callers compare whole strings.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

std::optional<bool> on_battery(const std::filesystem::path& supplies) {
  std::error_code ec;
  std::filesystem::directory_iterator it(supplies, ec);
  if (ec) return std::nullopt;
  bool mains_online = false, discharging = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& dir = it->path();
    std::string type = first_line(dir / "type");
    if (type == "Mains" || type == "USB") {
      if (first_line(dir / "online") == "1") mains_online = true;
    } else if (type == "Battery") {
      if (first_line(dir / "status") == "Discharging") discharging = true;
    }
  }
  // An online supply outweighs a discharging battery: with both present the answer is false.
  return !mains_online && discharging;
}

std::optional<std::uint64_t> idle_ms() { return platform::user_idle_ms(); }

std::optional<std::uint32_t> parse_gpu_temperatures(std::string_view text) {
  std::optional<std::uint32_t> best;
  std::size_t start = 0;
  // The bound is inclusive so that empty text, or the empty rest after a final newline, still gets
  // a regular pass, which the empty-line check then ignores.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = util::trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with('+')) line.remove_prefix(1);
    std::uint32_t value = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The number must fill the whole trimmed line. "61\n+70\nN/A" gives 70: the plus is removed
    // and the last line does not parse. A value too large for 32 bits sets ec and is skipped as
    // well.
    if (!line.empty() && ec == std::errc() && p == line.data() + line.size()) best = std::max(best.value_or(0), value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return best;
}

GpuTemperature::GpuTemperature()
    : GpuTemperature(
          [](const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
            return hardware::run_probe_command(program, args, limit);
          },
          [] { return std::chrono::steady_clock::now(); }) {}

std::optional<std::uint32_t> GpuTemperature::read() {
  {
    std::lock_guard lock(lock_);
    // The cached value may itself be empty, so a failed measurement also keeps the tool from being
    // started again for 10 seconds.
    if (cached_ && clock_() - cached_->first < std::chrono::seconds(10)) return cached_->second;
  }
  // The tool runs without the lock: a slow one must not hold up a reader of the cached value.
  auto output = run_("nvidia-smi", {"--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"},
                     std::chrono::seconds(5));
  std::optional<std::uint32_t> value = output ? parse_gpu_temperatures(*output) : std::nullopt;
  std::lock_guard lock(lock_);
  // The time is taken after the tool has ended, so the 10 seconds count from the result and not
  // from the start of the run.
  cached_ = std::make_pair(clock_(), value);
  return value;
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  std::error_code ec;
  // Climbs to an existing folder, because statvfs fails on a path that is not there yet. The root
  // is its own parent, which ends the loop.
  while (!at.empty() && !std::filesystem::exists(at, ec)) {
    auto parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  struct statvfs info {};
  if (at.empty() || ::statvfs(at.c_str(), &info) != 0) return std::nullopt;
  // Widened before multiplying so that the product is formed in 64 bits: 1,000 blocks of 4,096
  // bytes give 4,096,000.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace velk::mesh::host
