#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>

#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::core {
namespace {

// Answers exactly once: a second answer is ignored, and a task that is dropped without running
// (the pool could not start it) still answers the window instead of leaving it waiting.
class OnceResolver {
 public:
  OnceResolver(Resolver resolve, std::string_view name) : resolve_(std::move(resolve)), name_(name) {}
  ~OnceResolver() {
    if (!done_.exchange(true)) resolve_(std::unexpected(fmt::format("Command {} could not be started", name_)));
  }
  void answer(Answer a) {
    if (!done_.exchange(true)) resolve_(std::move(a));
  }

 private:
  Resolver resolve_;
  std::string_view name_;
  std::atomic<bool> done_{false};
};

}  // namespace

namespace {
constexpr std::uint64_t kJsonTextSubtype = 0x4a;  // "J"
}

Value json_text_result(std::vector<std::uint8_t> text) { return Value::binary(std::move(text), kJsonTextSubtype); }

std::optional<std::string_view> json_text_of(const Value& result) {
  if (!result.is_binary()) return std::nullopt;
  const auto& bytes = result.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string not_built_text(std::string_view name) { return fmt::format("Command {} is not available yet", name); }

Dispatcher::Dispatcher(AppState& state) : state_(state) {}

bool Dispatcher::register_handler(std::string_view name, Handler handler) {
  auto index = find_command(name);
  if (!index) {
    util::logf("CORE", "kein Befehl {} zum Eintragen", name);
    return false;
  }
  std::unique_lock lock(mutex_);
  handlers_[*index] = std::move(handler);
  return true;
}

bool Dispatcher::has_handler(std::string_view name) const {
  auto index = find_command(name);
  if (!index) return false;
  std::shared_lock lock(mutex_);
  return static_cast<bool>(handlers_[*index]);
}

void Dispatcher::run(std::size_t index, Payload&& payload, const Resolver& resolve, std::stop_token stop) {
  const CommandSpec& spec = command_table()[index];
  Handler handler;
  {
    std::shared_lock lock(mutex_);
    handler = handlers_[index];
  }
  auto args = Args::decode(spec, std::move(payload));
  if (!args) {
    resolve(std::unexpected(std::move(args.error())));
    return;
  }
  if (!handler) {
    resolve(std::unexpected(not_built_text(spec.name)));
    return;
  }
  CommandContext context{state_, spec.name, std::move(stop)};
  Answer answer;
  try {
    answer = handler(*args, context);
  } catch (const std::exception& e) {
    // A body must not throw; if one does, the window still gets exactly one answer.
    util::logf("CORE", "Befehl {} warf eine Ausnahme: {}", spec.name, e.what());
    answer = std::unexpected(fmt::format("Command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    util::logf("CORE", "Befehl {} warf eine Ausnahme", spec.name);
    answer = std::unexpected(fmt::format("Command {} failed", spec.name));
  }
  resolve(std::move(answer));
}

bool Dispatcher::invoke(std::string_view name, Payload payload, Resolver resolve) {
  auto index = find_command(name);
  if (!index) return false;
  const CommandSpec& spec = command_table()[*index];
  if (spec.run == RunKind::sync) {
    run(*index, std::move(payload), resolve, std::stop_token());
    return true;
  }
  auto once = std::make_shared<OnceResolver>(std::move(resolve), spec.name);
  util::spawn_task(std::string(spec.name),
                   [this, i = *index, payload = std::move(payload), once](std::stop_token stop) mutable {
                     run(i, std::move(payload), [once](Answer a) { once->answer(std::move(a)); }, std::move(stop));
                   });
  return true;
}

Answer Dispatcher::call(std::string_view name, Payload payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  if (!invoke(name, std::move(payload), [promise](Answer answer) { promise->set_value(std::move(answer)); })) {
    return std::unexpected(not_found_text(name));
  }
  return future.get();
}

}  // namespace velk::core
