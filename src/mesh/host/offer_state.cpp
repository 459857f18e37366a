/*
 * Decides on each pass whether the host may offer, and moves it in or out of the mesh accordingly.
 * blocked_reason tests the settings against the probes; OfferLoop::pass then either withdraws or
 * announces, and publishes the resulting status. The in_mesh_ flag ties the two together: only an
 * offered outcome sets it, and leaving clears it. Uploads and sweeps follow on every pass, blocked
 * or not.
 */
#include "mesh/host/offer_state.hpp"

#include <ctime>

#include "mesh/host/probes.hpp"
#include "settings/settings.hpp"

namespace velk::mesh::host {

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hours(std::string_view text) {
  // The settings normalisation reads the same text by the same rule.
  return settings::parse_hour_window(text);
}

// For 22-6 the second form applies: hour 23 is outside 6 to 22 and so allowed, while 6 itself is
// not.
bool within_hours(std::pair<std::uint32_t, std::uint32_t> window, int hour) {
  auto h = static_cast<std::uint32_t>(hour);
  if (window.first < window.second) return window.first <= h && h < window.second;
  return !(window.second <= h && h < window.first);
}

OfferProbes system_probes() {
  OfferProbes probes;
  probes.on_battery = [] { return on_battery(); };
  probes.idle_ms = [] { return idle_ms(); };
  // Shared, so copies of the probe use the same reader.
  auto gpu = std::make_shared<GpuTemperature>();
  probes.gpu_temperature = [gpu] { return gpu->read(); };
  probes.local_hour = [](std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_hour;
  };
  return probes;
}

std::optional<std::string> blocked_reason(const settings::AppSettings& s, bool signed_in, const OfferProbes& probes) {
  if (!s.mesh_offer) return "off";
  if (!signed_in) return "signed_out";
  if (auto window = parse_hours(s.mesh_hours); window && !within_hours(*window, probes.local_hour(probes.now())))
    return "hours";
  // An unknown battery state or temperature does not block, whereas an unknown idle time does.
  if (s.mesh_ac_only && probes.on_battery().value_or(false)) return "battery";
  if (s.mesh_max_temp != 0) {
    if (auto temp = probes.gpu_temperature(); temp && *temp >= s.mesh_max_temp) return "hot";
  }
  if (s.mesh_idle_only) {
    auto idle = probes.idle_ms();
    if (!idle) return "idle_unknown";
    if (*idle < kInUseMs) return "in_use";
  }
  return std::nullopt;
}

OfferLoop::OfferLoop(OfferLoopLinks links, OfferProbes probes, std::shared_ptr<Preparation> preparation,
                     SteadyClock steady)
    : links_(std::move(links)), probes_(std::move(probes)), preparation_(std::move(preparation)), steady_(std::move(steady)) {
  last_upload_ = steady_();
  // The first announce refreshes the offer, however recently the process started.
  last_refresh_ = last_upload_ - std::chrono::hours(1);
}

// Repeated blocked or failed passes call leave only once per stay in the mesh.
void OfferLoop::leave_once() {
  if (!in_mesh_) return;
  links_.leave();
  in_mesh_ = false;
}

void OfferLoop::publish(OfferStatus status) {
  status_ = std::move(status);
  if (links_.publish) links_.publish(status_);
}

void OfferLoop::pass() {
  const settings::AppSettings s = links_.settings();
  const bool signed_in = links_.signed_in();
  if (auto reason = blocked_reason(s, signed_in, probes_)) {
    // A block also asks a running preparation to stop, not just the offer.
    preparation_->request_stop();
    leave_once();
    publish({false, *reason, ""});
  } else {
    AnnounceOutcome outcome = links_.announce(s, last_refresh_);
    switch (outcome.kind) {
      case AnnounceOutcome::Kind::offered:
        in_mesh_ = true;
        publish({true, "", ""});
        break;
      case AnnounceOutcome::Kind::nothing:
        leave_once();
        if (auto preparing = preparation_->preparing()) {
          publish({false, "preparing", preparing->model});
        } else {
          publish({false, "no_models", ""});
        }
        break;
      case AnnounceOutcome::Kind::failed:
        leave_once();
        publish({false, outcome.code, outcome.detail});
        break;
    }
  }
  // Runs after hosting has stopped too, so receipts left over still go out.
  if (steady_() - last_upload_ > std::chrono::seconds(300)) {
    if (links_.upload_receipts) links_.upload_receipts();
    last_upload_ = steady_();
  }
  std::size_t dropped = links_.sweep_chats ? links_.sweep_chats() : 0;
  if (links_.sweep_reservations) links_.sweep_reservations();
  // Dropped chats trigger an upload at once, without restarting the 300-second interval.
  if (dropped > 0 && links_.upload_receipts) links_.upload_receipts();
}

}  // namespace velk::mesh::host
