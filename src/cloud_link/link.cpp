/*
 * Holds the operations on one cloud link: its configuration and status, the frames queued for the
 * running session, plain HTTP requests, syncing and the steps at exit. new_link loads the
 * configuration and derives the first status from it. After that, change_config saves each change
 * and change_status announces it as an event, while readers take copies under shared locks.
 * Configuration, status, outbox, sync and desktop views each have their own lock, and the link's
 * services are optional callbacks, tested before they are called.
 */
#include "cloud_link/link.hpp"

#include <cstdlib>
#include <future>

#include "cloud_link/messages.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/build_values.hpp"

namespace velk::cloud_link {

// Whole-number division rounds down, so 50 ms at 1 percent would be 0; the floor of 1 ms keeps
// every listed wait above zero. A duration added to Timing has to join this list, or it keeps its
// full length.
Timing scaled(Timing t, int percent) {
  auto s = [percent](milliseconds& m) { m = milliseconds(std::max<std::int64_t>(1, m.count() * percent / 100)); };
  for (milliseconds* m : {&t.request_connect, &t.request_total, &t.short_request, &t.plan_request, &t.login_poll,
                          &t.confirm_wait, &t.logged_out_wait, &t.disabled_wait, &t.backoff_start, &t.backoff_cap,
                          &t.ws_connect, &t.pulse, &t.ack_limit, &t.leader_sync, &t.delayed_sync, &t.chats_sync_wait,
                          &t.account_period,
                          &t.settings_upload_delay, &t.busy_retry, &t.stale_retry, &t.sync_retry, &t.desktop_retry,
                          &t.exit_sync, &t.exit_close, &t.version_check})
    s(*m);
  t.code_grant_secs = std::max<std::int64_t>(1, t.code_grant_secs * percent / 100);
  return t;
}

Timing timing_from_env() {
  Timing t;
  if (const char* v = util::test_env("VELK_CLOUD_TIME_PERCENT"); v && *v) {
    char* end = nullptr;
    long percent = std::strtol(v, &end, 10);
    // The whole value must be a number from 1 to 100, so the variable can only shorten the waits;
    // "50%", "0" and "200" leave them as they are.
    if (end && *end == '\0' && percent >= 1 && percent <= 100) return scaled(t, static_cast<int>(percent));
  }
  return t;
}

bool Outbox::push(std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    wake = wake_;
  }
  // Called after the lock is released, because the callback may want take_all, which needs the
  // same lock. A push that overlaps close() can still run its copy of the callback after the
  // outbox is closed.
  if (wake) wake();
  return true;
}

std::deque<std::string> Outbox::take_all() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty queue under the lock, so each frame is handed out once, in the order of the
  // pushes.
  return std::exchange(frames_, {});
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Frames not yet taken are dropped, not delivered.
  frames_.clear();
  wake_ = nullptr;
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Outbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Frames already waiting do not trigger the new callback; they stay until the next push or
  // take_all.
  wake_ = std::move(wake);
}

CloudLink::CloudLink(ConfigFile f, Timing t, std::optional<vault::Vault> v)
    : file(std::move(f)), timing(t), vault(std::move(v)), headers(default_headers()) {}

std::atomic<std::uint64_t>& current_epoch() {
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}

std::shared_ptr<CloudLink> new_link(ConfigFile file, Timing timing, std::optional<vault::Vault> vault) {
  auto link = std::make_shared<CloudLink>(std::move(file), timing, std::move(vault));
  CloudConfig config = load_config(link->file);
  // Saved at once so that a device id load_config has just made is the same at the next start.
  save_config(link->file, config);
  current_epoch().store(config.epoch);
  // Has to come before the move below, which leaves `config` without dependable contents. No lock
  // is needed, as nobody else has the link yet.
  link->status = initial_status(config);
  link->config = std::move(config);
  return link;
}

std::optional<Access> url_and_token(const CloudLink& link) {
  // Address and token are read under one lock, so they come from the same state of the
  // configuration.
  std::shared_lock lock(link.config_lock);
  if (link.config.token.empty()) return std::nullopt;
  return Access{cloud_url(link.config), link.config.token};
}

sync::CloudAccess cloud_access(const CloudLink& link, const Access& access) {
  sync::CloudAccess a;
  a.base = access.base;
  a.token = access.token;
  a.headers = link.headers;
  a.limits.connect = link.timing.request_connect;
  a.limits.total = link.timing.request_total;
  return a;
}

CloudConfig config_copy(const CloudLink& link) {
  std::shared_lock lock(link.config_lock);
  return link.config;
}

CloudStatus status_copy(const CloudLink& link) {
  std::shared_lock lock(link.status_lock);
  return link.status;
}

void change_config(CloudLink& link, const std::function<void(CloudConfig&)>& change) {
  std::unique_lock lock(link.config_lock);
  change(link.config);
  // Saving under the lock keeps the file in step with memory when two changes follow closely.
  // `change` must not take config_lock again, for instance through config_copy.
  save_config(link.file, link.config);
}

void change_status(CloudLink& link, const std::function<void(CloudStatus&)>& change) {
  CloudStatus copy;
  {
    std::unique_lock lock(link.status_lock);
    change(link.status);
    // The event is sent from a copy after the lock is released, so whoever handles it can read the
    // status without blocking.
    copy = link.status;
  }
  emit_status(link, copy);
}

void emit_status(const CloudLink& link, const CloudStatus& status) {
  if (!link.app.load()) return;
  // The detour through text turns the ordered record into a plain json object, whose keys are
  // sorted.
  events::emit("cloud-event", nlohmann::json{{"kind", "status"}, {"status", nlohmann::json::parse(status_record(status).dump())}});
}

void emit_cloud_event(const CloudLink& link, const nlohmann::json& payload) {
  if (!link.app.load()) return;
  events::emit("cloud-event", payload);
}

void send_to_session(CloudLink& link, std::string frame) {
  std::lock_guard lock(link.outbox_lock);
  // Without an open session the frame is dropped silently. The outbox's wake callback runs while
  // outbox_lock is held, so it must not call send_to_session or session_up.
  if (link.outbox) link.outbox->push(std::move(frame));
}

bool session_up(CloudLink& link) {
  std::lock_guard lock(link.outbox_lock);
  return link.outbox && !link.outbox->closed();
}

std::expected<Reply, std::string> cloud_request(const CloudLink& link, const std::string& method, const std::string& url,
                                                const std::optional<std::string>& token,
                                                const std::optional<nlohmann::json>& body,
                                                std::optional<milliseconds> total) {
  // Tested before the token is attached, and also for requests that carry none.
  if (!secure_base(url)) return std::unexpected("not https: " + url);
  net::Request request;
  request.method = method;
  request.url = url;
  request.headers = link.headers;
  if (token) request.headers.push_back({"authorization", "Bearer " + *token});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump();
  }
  net::Limits limits;
  limits.connect = link.timing.request_connect;
  limits.total = total.value_or(link.timing.request_total);
  auto answer = net::fetch(request, limits);
  if (!answer) return std::unexpected(answer.error().message);
  // The HTTP status is not judged here: an error status that comes with an answer is still a
  // Reply, and the caller has to check it.
  return Reply{answer->status, std::move(answer->body)};
}

std::string unreachable_text(std::string_view reason) { return i18n::message("cloud_unreachable", {reason}); }
std::string not_logged_in_text() { return i18n::message("cloud_not_logged_in"); }

std::expected<void, std::string> sync_now(CloudLink& link) {
  if (!link.app.load()) return std::unexpected(std::string("not started"));
  if (!url_and_token(link)) return std::unexpected(not_logged_in_text());
  // Without a cloud there is nothing to do, which counts as success.
  if (status_copy(link).no_cloud) return {};
  // Held for the whole sync, so a second caller waits and then runs its own.
  std::lock_guard lock(link.sync_lock);
  if (!link.services.sync_roots) return std::unexpected(std::string("Not available yet: file sync."));
  return link.services.sync_roots(link);
}

void sync_chats_soon(CloudLink& link, std::stop_token stop) {
  // Nobody else can reach this Cancel, so only the stop token can cut the wait short.
  Cancel never;
  if (!never.sleep_for(link.timing.chats_sync_wait, stop)) return;
  if (link.services.sync_chats) link.services.sync_chats(link);
}

void report_sync_progress(CloudLink& link, float fraction) {
  // NaN is the one value unequal to itself. It would pass through clamp, and converting it to an
  // integer is undefined.
  if (!(fraction == fraction)) fraction = 0;  // not a number
  fraction = std::clamp(fraction, 0.0f, 1.0f);
  const auto percent = static_cast<std::uint8_t>(fraction * 100.0f);
  {
    CloudStatus s = status_copy(link);
    // Progress only rises within a sync: after 40, another 40 or a 30 is ignored, which also
    // spares the session repeated messages. The cast above rounds down, so 0.999 gives 99.
    if (!s.syncing || (s.sync_progress && *s.sync_progress >= percent)) return;
  }
  change_status(link, [&](CloudStatus& s) { s.sync_progress = percent; });
  send_to_session(link, sync_progress_message(percent));
}

void exit_handoff(CloudLink& link) {
  if (status_copy(link).leader) {
    // Bounded: a sync still running at the limit is left behind.
    auto done = std::make_shared<std::promise<void>>();
    // The task shares ownership of the promise, so it can still set it after the wait below has
    // run out.
    auto finished = done->get_future();
    CloudLink* shared = &link;
    util::spawn_task("cloud exit sync", [shared, done](std::stop_token) {
      (void)sync_now(*shared);
      done->set_value();
    });
    finished.wait_for(link.timing.exit_sync);
  }
  if (status_copy(link).connected) {
    // Read before the session is told to stop; a close that happens before the wait begins is then
    // still noticed.
    const auto since = link.session_closed.generation();
    link.stop_session.raise();
    link.session_closed.wait_for(link.timing.exit_close, since);
  }
}

void end_signed_in_channels(CloudLink& link) {
  std::size_t ended = 0;
  {
    std::lock_guard lock(link.views_lock);
    // request_stop is true only for the call that makes the request, so views already stopping are
    // not counted again.
    for (auto& [id, stop] : link.views) ended += stop.request_stop() ? 1 : 0;
  }
  if (ended > 0) util::logf("CLOUD", "Abgemeldet: {} Desktop-Ansicht(en) beendet", ended);
  if (link.services.end_tunnel) link.services.end_tunnel();
}

}  // namespace velk::cloud_link
