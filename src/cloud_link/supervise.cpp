#include "cloud_link/supervise.hpp"

#include <cstdlib>

#include "cloud_link/login.hpp"
#include "cloud_link/messages.hpp"
#include "cloud_link/plan.hpp"
#include "cloud_link/remote.hpp"
#include "cloud_link/session.hpp"
#include "events/damage.hpp"
#include "sync/settings_push.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::cloud_link {
namespace {

using Clock = std::chrono::steady_clock;

bool local_sandbox() {
  const char* v = std::getenv("VELK_SANDBOX");
  return v && std::string_view(v) == "local";
}

void push(const Sender& sender, std::string frame) {
  if (sender) sender->push(std::move(frame));
}

}  // namespace

void start(const std::shared_ptr<CloudLink>& link) {
  if (link->app.exchange(true)) return;
  util::spawn_task("cloud reconnect", [link](std::stop_token stop) { reconnect_loop(link, stop); });
  util::spawn_task("cloud settings upload", [link](std::stop_token stop) { settings_upload_loop(link, stop); });
  util::spawn_task("cloud account", [link](std::stop_token stop) { account_loop(link, stop); });
}

void reconnect_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop) {
  const Timing& t = link->timing;
  milliseconds delay = t.backoff_start;
  while (!stop.stop_requested()) {
    const CloudConfig c = config_copy(*link);
    if (c.token.empty()) {
      link->login_changed.wait_for(t.logged_out_wait, stop);
      continue;
    }
    refresh_account(*link);
    if (!config_copy(*link).enabled) {
      link->login_changed.wait_for(t.disabled_wait, stop);
      continue;
    }
    if (config_copy(*link).token.empty()) continue;
    auto ended = session_loop(link, stop);
    if (stop.stop_requested()) return;
    if (ended) {
      delay = t.backoff_start;
    } else {
      util::log("CLOUD", ended.error());
      change_status(*link, [&](CloudStatus& s) { s.last_error = ended.error(); });
    }
    if (status_copy(*link).leader) hold_for_cloud(*link, "Verbindung weg");
    change_status(*link, [](CloudStatus& s) {
      s.connected = false;
      s.leader = false;
    });
    if (link->services.pause_live_sync && !local_sandbox()) {
      if (auto paused = link->services.pause_live_sync(); !paused) util::logf("SYNC", "Mutagen: {}", paused.error());
    }
    {
      std::lock_guard lock(link->outbox_lock);
      if (link->outbox) link->outbox->close();
      link->outbox.reset();
    }
    link->login_changed.wait_for(delay, stop);
    delay = std::min(delay * 2, t.backoff_cap);
  }
}

void settings_upload_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop) {
  if (!link->app.load() || !link->vault) return;
  Cancel never;
  while (!stop.stop_requested()) {
    if (!link->vault->wait_changed(stop, std::chrono::hours(24))) continue;
    if (!never.sleep_for(link->timing.settings_upload_delay, stop)) return;
    auto access = url_and_token(*link);
    if (!access) continue;
    const CloudStatus s = status_copy(*link);
    if (s.no_cloud) continue;
    // Settings that did not read at the start are the defaults (and what was changed since), not
    // the user's: the account's stay as they are (the sync run names why).
    if (auto held = sync::settings_held_back(*link->vault)) {
      util::logf("CLOUD", "Einstellungen nicht hochgeladen: {} ist beschädigt ({})", held->file, held->why);
      continue;
    }
    const bool keep_keys = s.plan == "pro";
    auto pushed = sync::push_settings(cloud_access(*link, *access), sync::settings_without_secrets(*link->vault, keep_keys),
                                      current_epoch().load());
    if (!pushed) util::logf("CLOUD", "Einstellungen nicht hochgeladen: {}", pushed.error());
  }
}

void after_connect(const std::shared_ptr<CloudLink>& link, const Sender& sender, Cancel& cancel, std::stop_token stop) {
  const Timing& t = link->timing;
  for (;;) {
    if (cancel.cancelled() || stop.stop_requested()) return;
    auto synced = sync_now(*link);
    if (synced) {
      push(sender, synced_message(true, ""));
      break;
    }
    if (synced.error() == "cloud_busy") {
      if (!cancel.sleep_for(t.busy_retry, stop)) return;
    } else if (synced.error() == "stale_epoch") {
      if (!cancel.sleep_for(t.stale_retry, stop)) return;
    } else {
      push(sender, synced_message(false, synced.error()));
      if (!cancel.sleep_for(t.sync_retry, stop)) return;
    }
  }
  if (cancel.cancelled()) return;
  change_status(*link, [](CloudStatus& s) { s.leader = true; });
  resume_home_sync(*link);
  if (!link->app.load() || !link->vault || !vault::read_settings(*link->vault).auto_update_check) return;
  {
    std::lock_guard lock(link->version_lock);
    if (link->last_version_check && Clock::now() - *link->last_version_check < t.version_check) return;
    link->last_version_check = Clock::now();
  }
  if (!link->services.check_update) return;
  if (auto offered = link->services.check_update())
    util::logf("CLOUD", "Neue Version nach dem Wiederverbinden: {}", *offered);
}

void pulse_watch(const std::shared_ptr<CloudLink>& link, const Sender& sender, Cancel& cancel, std::stop_token stop) {
  auto next = Clock::now();
  for (;;) {
    if (cancel.cancelled() || stop.stop_requested()) return;
    push(sender, pulse_message(current_epoch().load()));
    std::optional<Clock::time_point> since;
    {
      std::lock_guard lock(link->ack_lock);
      since = link->ack_wait_since;
    }
    if (since && Clock::now() - *since > link->timing.ack_limit && status_copy(*link).leader)
      hold_for_cloud(*link, "keine Bestätigung vom Server");
    next += link->timing.pulse;
    // Ticks missed while busy follow one after another.
    if (next > Clock::now() && !cancel.sleep_until(next, stop)) return;
  }
}

void delayed_sync(const std::shared_ptr<CloudLink>& link, const Sender& sender, std::stop_token stop) {
  Cancel never;
  if (!never.sleep_for(link->timing.delayed_sync, stop)) return;
  sync_if_leader(link, sender);
}

void sync_if_leader(const std::shared_ptr<CloudLink>& link, const Sender& sender) {
  if (!status_copy(*link).leader) return;
  auto synced = sync_now(*link);
  push(sender, synced ? synced_message(true, "") : synced_message(false, synced.error()));
}

void resume_home_sync(CloudLink& link) {
  const bool sync_home = config_copy(link).sync_home;
  const bool free_plan = status_copy(link).plan == "free";
  if (!sync_home || free_plan || local_sandbox()) return;
  if (!link.services.start_live_sync) return;
  auto access = url_and_token(link);
  if (!access) return;
  link.services.start_live_sync(*access);
}

void refresh_account(CloudLink& link) {
  auto access = url_and_token(link);
  if (!access) return;
  auto answer = cloud_request(link, "GET", access->base + "/api/me", access->token, std::nullopt);
  if (!answer) return;
  if (answer->status == 401) {
    if (config_copy(link).token == access->token) logout(link);
    return;
  }
  change_status(link, [&](CloudStatus& s) { s.update_required = answer->status == 426; });
  if (answer->status == 426) return;
  auto record = nlohmann::json::parse(answer->body, nullptr, false);
  if (record.is_discarded()) return;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* key) {
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
  };
  const std::string plan = text("plan").value_or("free");
  // A logout (or another login) while the answer was on its way wins: the answer belongs to a
  // token that is no longer this computer's.
  bool current = false;
  change_config(link, [&](CloudConfig& c) {
    current = c.token == access->token;
    if (current) c.plan = plan;
  });
  if (!current) return;
  refresh_plan(link, plan);
  std::uint32_t phones = 0;
  if (record.is_object()) {
    auto it = record.find("phones");
    if (it != record.end() && it->is_number_unsigned()) phones = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  const auto bot = text("telegram_bot");
  const auto email = text("email");
  change_status(link, [&](CloudStatus& s) {
    // A logout while the plan was asked for has reset the status since: it stays signed out.
    if (!s.logged_in) return;
    s.plan = plan;
    s.telegram_linked = flag("telegram_linked");
    s.telegram_available = bot && !bot->empty();
    s.whatsapp_available = flag("whatsapp_available");
    s.whatsapp_linked = flag("whatsapp_linked");
    s.phones = phones;
    s.no_cloud = flag("no_cloud");
    if (email) s.email = *email;
  });
}

void account_loop(const std::shared_ptr<CloudLink>& link, std::stop_token stop) {
  Cancel never;
  while (never.sleep_for(link->timing.account_period, stop)) refresh_account(*link);
}

}  // namespace velk::cloud_link
