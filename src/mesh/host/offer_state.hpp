#pragma once
// Whether this computer may lend its local models now. Every pass of the host loop takes the
// settings, tests them in a fixed order against the clock and the probes (the first test that
// applies is the reason: off, signed out, hours, battery, hot, idle unknown, in use), announces the
// host when none applies, leaves the mesh once when hosting stops, and publishes the outcome.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mesh/host/preparation.hpp"
#include "settings/app_settings.hpp"

namespace velk::mesh::host {

// "22-6" -> (22, 6): both sides trimmed whole numbers below 24 (a leading "+" allowed) that differ.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hours(std::string_view text);
// Whether the hour lies in the window [from, to), which wraps past midnight when from > to.
bool within_hours(std::pair<std::uint32_t, std::uint32_t> window, int hour);

inline constexpr std::uint64_t kInUseMs = 300'000;

// The readings a pass takes; each answers "unknown" as none.
struct OfferProbes {
  std::function<std::optional<bool>()> on_battery;
  std::function<std::optional<std::uint64_t>()> idle_ms;
  std::function<std::optional<std::uint32_t>()> gpu_temperature;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The hour of the day (0 to 23) of a time in the local time zone.
  std::function<int(std::chrono::system_clock::time_point)> local_hour;
};

// The real probes of this computer: power supplies, X idle time, nvidia-smi, the system clock.
OfferProbes system_probes();

// The reason hosting is blocked now ("off", "signed_out", "hours", "battery", "hot",
// "idle_unknown", "in_use"), or none when the host may offer. Probes run only when their test is
// reached, so the GPU tool is not started while an earlier test already blocks.
std::optional<std::string> blocked_reason(const settings::AppSettings& settings, bool signed_in,
                                          const OfferProbes& probes);

struct OfferStatus {
  bool offering = false;
  std::string reason;  // empty while offering
  std::string detail;
  bool operator==(const OfferStatus&) const = default;
};

struct AnnounceOutcome {
  enum class Kind { offered, nothing, failed };
  Kind kind = Kind::nothing;
  std::string code;  // with failed
  std::string detail;
};

// The host loop's links to the rest of the mesh; the node binds them.
struct OfferLoopLinks {
  std::function<settings::AppSettings()> settings;
  std::function<bool()> signed_in;  // a cloud access exists
  // Announces the host; reads and updates the time of the last offer refresh.
  std::function<AnnounceOutcome(const settings::AppSettings&, std::chrono::steady_clock::time_point& last_refresh)> announce;
  std::function<void()> leave;
  std::function<void(const OfferStatus&)> publish;
  std::function<void()> upload_receipts;
  // Drop idle chats (answering how many) and expired reservations.
  std::function<std::size_t()> sweep_chats;
  std::function<void()> sweep_reservations;
};

class OfferLoop {
 public:
  OfferLoop(OfferLoopLinks links, OfferProbes probes, std::shared_ptr<Preparation> preparation,
            SteadyClock steady = [] { return std::chrono::steady_clock::now(); });
  // One pass; the caller runs it every 10 seconds.
  void pass();
  bool in_mesh() const { return in_mesh_; }
  const OfferStatus& status() const { return status_; }

 private:
  void leave_once();
  void publish(OfferStatus status);

  OfferLoopLinks links_;
  OfferProbes probes_;
  std::shared_ptr<Preparation> preparation_;
  SteadyClock steady_;
  bool in_mesh_ = false;
  std::chrono::steady_clock::time_point last_upload_;
  std::chrono::steady_clock::time_point last_refresh_;
  OfferStatus status_;
};

}  // namespace velk::mesh::host
