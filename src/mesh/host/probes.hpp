#pragma once
// What the host's offer state looks at on this computer: mains or battery power, the time since
// the user's last input, the GPU temperature and free disk space. Each is a small function the
// offer loop takes, so tests hand in their own; these are the real ones for Linux.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::mesh::host {

// True when no mains or USB supply is online and a battery discharges; false on mains or without a
// battery; none when the supplies cannot be read (which never blocks offering).
std::optional<bool> on_battery(const std::filesystem::path& supplies = "/sys/class/power_supply");

// Milliseconds since the user's last input (the X server's idle time); none without a display.
std::optional<std::uint64_t> idle_ms();

// The largest of the lines that read as a whole number (a leading "+" allowed); none when none does.
std::optional<std::uint32_t> parse_gpu_temperatures(std::string_view text);

// The GPU temperature through nvidia-smi, measured at most every 10 s (a missing result is kept
// too). `run` answers the tool's output when it ended well within 5 s.
class GpuTemperature {
 public:
  using Run = std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  GpuTemperature(Run run, Clock clock) : run_(std::move(run)), clock_(std::move(clock)) {}
  // nvidia-smi, on the real clock.
  GpuTemperature();
  std::optional<std::uint32_t> read();

 private:
  Run run_;
  Clock clock_;
  std::mutex lock_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<std::uint32_t>>> cached_;
};

// Bytes free to the user on the file system of the nearest existing folder at or above `path`;
// none when nothing answers.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

}  // namespace velk::mesh::host
