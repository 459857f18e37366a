#pragma once
// The render queue of the creative apps: heavy export and render commands of the video and
// effects tools wait for a slot that the maker's cloud hands out, so they do not all run at once.
// The queue's address and token come from VELK_ZORV_QUEUE and VELK_HEADLESS_TOKEN; without them
// (or when the queue fails) a command runs without a slot.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::zorvo {

struct QueueConfig {
  std::string base;   // the queue's address, https (or http to loopback)
  std::string token;  // bearer token
  std::chrono::milliseconds keep_alive{5'000};  // how often a held slot is renewed
};

// From the environment; none when either variable is missing or the address would carry the token
// in the clear to another machine.
std::optional<QueueConfig> queue_config();

// POST "/api/zorv/slot": the queue position, 0 when the slot is granted.
std::expected<std::uint32_t, std::string> request_slot(const QueueConfig& queue);
// POST "/api/zorv/release".
void release_slot(const QueueConfig& queue);

// Renews a granted slot until it is stopped (the destructor stops it).
class SlotWatch {
 public:
  explicit SlotWatch(QueueConfig queue);
  ~SlotWatch();
  SlotWatch(const SlotWatch&) = delete;
  SlotWatch& operator=(const SlotWatch&) = delete;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};
std::unique_ptr<SlotWatch> spawn_slot_watch(const QueueConfig& queue);

// A held slot is given back by release() (the keep-alive ends and the queue hears of it).
struct RenderSlot {
  enum class Kind { held, no_queue, cancelled } kind = Kind::no_queue;
  std::function<void()> release;
};

struct RenderWait {
  std::optional<QueueConfig> queue;           // none: no queue
  std::function<bool()> cancelled;            // the task's cancel flag
  std::function<void(const std::string& note)> show_waiting;  // the status note while waiting
  std::chrono::milliseconds poll{5000};
};
// Waits for a slot, asking again every `poll` and showing "Export is waiting, place N".
RenderSlot wait_for_render_slot(const RenderWait& wait);

// "Export is waiting, place" in the interface language (German, Spanish, else English).
std::string waiting_note(std::uint32_t position);

}  // namespace velk::zorvo
