#include "zorvo/queue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "net/http_client.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::zorvo {
namespace {

net::Limits limits() {
  net::Limits l;
  l.connect = std::chrono::seconds(10);
  l.total = std::chrono::seconds(10);
  l.max_body = 1 << 20;
  return l;
}

std::expected<net::Response, net::Error> post(const QueueConfig& q, std::string_view path) {
  std::string base = q.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request request;
  request.method = "POST";
  request.url = base + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + q.token});
  return net::fetch(request, limits());
}

}  // namespace

std::optional<QueueConfig> queue_config() {
  const char* base = std::getenv("VELK_ZORV_QUEUE");
  const char* token = std::getenv("VELK_HEADLESS_TOKEN");
  // The token may be empty; the address may not.
  if (base == nullptr || token == nullptr || *base == '\0') return std::nullopt;
  if (!net::is_private_channel(base)) {
    util::logf("ZORV", "Render-Queue {} ignoriert: nur https oder Loopback", base);
    return std::nullopt;
  }
  return QueueConfig{base, token};
}

std::expected<std::uint32_t, std::string> request_slot(const QueueConfig& queue) {
  auto response = post(queue, "/api/zorv/slot");
  if (!response) return std::unexpected(response.error().message);
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("render queue answered HTTP {}", response->status));
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (!body.is_object() || !body.contains("position") || !body["position"].is_number_unsigned())
    return std::unexpected(std::string("render queue answered without a position"));
  return body["position"].get<std::uint32_t>();
}

void release_slot(const QueueConfig& queue) {
  if (auto r = post(queue, "/api/zorv/release"); !r) util::logf("ZORV", "Slot-Freigabe fehlgeschlagen: {}", r.error().message);
}

struct SlotWatch::State {
  QueueConfig queue;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool finished = false;
};

SlotWatch::SlotWatch(QueueConfig queue) : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  util::spawn_task("zorv-slot", [state = state_](std::stop_token stop) {
    std::unique_lock lock(state->mutex);
    while (!state->stopped && !stop.stop_requested()) {
      if (state->wake.wait_for(lock, state->queue.keep_alive, [&] { return state->stopped; })) break;
      lock.unlock();
      (void)request_slot(state->queue);
      lock.lock();
    }
    state->finished = true;
    state->wake.notify_all();
  });
}

SlotWatch::~SlotWatch() { stop(); }

void SlotWatch::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->wake.notify_all();
  // A renewal in flight is bounded by its own time limit; wait for the task so no renewal
  // follows the release.
  state_->wake.wait_for(lock, std::chrono::seconds(25), [&] { return state_->finished; });
}

std::unique_ptr<SlotWatch> spawn_slot_watch(const QueueConfig& queue) { return std::make_unique<SlotWatch>(queue); }

std::string waiting_note(std::uint32_t position) {
  return fmt::format("{} {}", i18n::pick("Export is waiting, place", "Export wartet, Platz", "Exportación en espera, puesto"),
                     position);
}

RenderSlot wait_for_render_slot(const RenderWait& wait) {
  if (!wait.queue) return {};
  const QueueConfig& queue = *wait.queue;
  for (;;) {
    auto position = request_slot(queue);
    if (!position) {
      util::logf("ZORV", "Render-Queue nicht erreichbar: {}", position.error());
      return {};
    }
    if (*position == 0) {
      auto watch = std::shared_ptr<SlotWatch>(spawn_slot_watch(queue));
      return RenderSlot{RenderSlot::Kind::held, [watch, queue] {
                          watch->stop();
                          release_slot(queue);
                        }};
    }
    if (wait.cancelled && wait.cancelled()) break;
    if (wait.show_waiting) wait.show_waiting(waiting_note(*position));
    auto until = std::chrono::steady_clock::now() + wait.poll;
    while (std::chrono::steady_clock::now() < until) {
      if (wait.cancelled && wait.cancelled()) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                                until - std::chrono::steady_clock::now()));
    }
    if (wait.cancelled && wait.cancelled()) break;
  }
  release_slot(queue);
  return RenderSlot{RenderSlot::Kind::cancelled, {}};
}

}  // namespace velk::zorvo
