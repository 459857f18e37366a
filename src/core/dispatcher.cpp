/*
 * Turns a command name into an index of the command table, decodes the arguments, runs the handler
 * in that slot and passes its answer to the resolver. Sync commands do this on the caller's
 * thread, the others in a spawned task whose resolver is guarded so that it answers once. Large
 * texts that a handler keeps travel as a ticket into a process-wide map: the handler's result adds
 * the entry, the resolver reads it, and run removes it after the resolver returned. Both the
 * handler slots and that map are guarded by their own mutex.
 */
#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>

#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::core {
namespace {

// Answers exactly once: a second answer is ignored, and a task that is dropped without running
// (the pool could not start it) still answers the window instead of leaving it waiting.
class OnceResolver {
 public:
  // Keeps only a view of the name, so the characters must outlive this object; invoke passes the
  // name from the command table, not the caller's.
  OnceResolver(Resolver resolve, std::string_view name) : resolve_(std::move(resolve)), name_(name) {}
  // Reached when the last holder lets go. If the task ran, done_ is already set and nothing
  // happens.
  ~OnceResolver() {
    if (!done_.exchange(true)) resolve_(std::unexpected(fmt::format("Command {} could not be started", name_)));
  }
  void answer(Answer a) {
    // exchange returns the old value, so of two racing answers just one sees false and calls
    // resolve_.
    if (!done_.exchange(true)) resolve_(std::move(a));
  }

 private:
  Resolver resolve_;
  std::string_view name_;
  std::atomic<bool> done_{false};
};

}  // namespace

namespace {
// The two subtypes tell finished JSON bytes from a ticket; the functions that make a result and
// those that read it must agree on them.
constexpr std::uint64_t kJsonTextSubtype = 0x4a;    // "J"
constexpr std::uint64_t kSharedTextSubtype = 0x53;  // "S": the ticket of a shared text

// The shared texts of answers whose resolvers have not returned yet, by ticket.
struct SharedTexts {
  // Guards both next and held.
  std::mutex mutex;
  // Counts up and is not handed back on release, so an old ticket finds nothing instead of a newer
  // text.
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, SharedText> held;
};
SharedTexts& shared_texts() {
  static SharedTexts texts;
  return texts;
}

std::optional<std::uint64_t> ticket_of(const Value& result) {
  if (!result.is_binary()) return std::nullopt;
  const auto& bytes = result.get_binary();
  // The size check keeps the memcpy below within the bytes and fills the whole ticket.
  if (!bytes.has_subtype() || bytes.subtype() != kSharedTextSubtype || bytes.size() != sizeof(std::uint64_t))
    return std::nullopt;
  std::uint64_t ticket = 0;
  std::memcpy(&ticket, bytes.data(), sizeof ticket);
  return ticket;
}

std::optional<std::uint64_t> ticket_of(const Answer& answer) { return answer ? ticket_of(*answer) : std::nullopt; }

void release_shared_text(std::optional<std::uint64_t> ticket) {
  if (!ticket) return;
  // Declared before the lock, so it is destroyed after the mutex is released; with the two
  // swapped, a large text could be freed while other threads wait.
  SharedText gone;  // freed outside the lock
  auto& texts = shared_texts();
  std::lock_guard lock(texts.mutex);
  if (auto it = texts.held.find(*ticket); it != texts.held.end()) {
    gone = std::move(it->second);
    texts.held.erase(it);
  }
}

}  // namespace

Value json_text_result(std::vector<std::uint8_t> text) { return Value::binary(std::move(text), kJsonTextSubtype); }

// A null text becomes a null result and uses no ticket. Otherwise the map holds one owner of the
// text until the ticket is released, and the result carries just the 8 bytes of the number.
Value shared_text_result(SharedText text) {
  if (!text) return Value();
  auto& texts = shared_texts();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(texts.mutex);
    ticket = texts.next++;
    texts.held.emplace(ticket, std::move(text));
  }
  std::vector<std::uint8_t> bytes(sizeof ticket);
  std::memcpy(bytes.data(), &ticket, sizeof ticket);
  return Value::binary(std::move(bytes), kSharedTextSubtype);
}

// Returns an owner of its own, so a caller that took it during the resolver can go on using the
// text after the entry is gone.
SharedText shared_text_of(const Value& result) {
  auto ticket = ticket_of(result);
  if (!ticket) return nullptr;
  auto& texts = shared_texts();
  std::lock_guard lock(texts.mutex);
  auto it = texts.held.find(*ticket);
  return it != texts.held.end() ? it->second : nullptr;
}

std::optional<std::string_view> json_text_of(const Value& result) {
  if (!result.is_binary()) return std::nullopt;
  if (auto shared = shared_text_of(result)) {
    // The bytes stay while the resolver runs; shared_texts() holds them until then.
    return std::string_view(*shared);
  }
  const auto& bytes = result.get_binary();
  // A shared result whose ticket was released also ends here: its subtype differs, so the ticket's
  // bytes are never passed off as JSON text.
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

// Arguments are decoded before the handler is checked, so a command without a body still reports a
// missing argument first.
void Dispatcher::run(std::size_t index, Payload&& payload, const Resolver& resolve, std::stop_token stop) {
  const CommandSpec& spec = command_table()[index];
  Handler handler;
  {
    std::shared_lock lock(mutex_);
    // Copied, so the lock is not held while the body runs; a body may take long or register
    // handlers itself.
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
  // Lives on this stack frame: a body that leaves work running must not keep a reference to it.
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
  // A shared text is reachable while the resolver runs, and let go once it returned.
  const auto ticket = ticket_of(answer);
  // The ticket is read before this move, since the moved answer may no longer hold it.
  resolve(std::move(answer));
  release_shared_text(ticket);
}

bool Dispatcher::invoke(std::string_view name, Payload payload, Resolver resolve) {
  auto index = find_command(name);
  if (!index) return false;
  const CommandSpec& spec = command_table()[*index];
  if (spec.run == RunKind::sync) {
    // An empty stop token never fires, so a sync body cannot be told to stop through it.
    run(*index, std::move(payload), resolve, std::stop_token());
    return true;
  }
  // Shared because Resolver is a std::function and needs a copyable callable, which OnceResolver
  // with its atomic is not.
  auto once = std::make_shared<OnceResolver>(std::move(resolve), spec.name);
  // The task keeps a plain pointer to this dispatcher, which must therefore outlive it.
  util::spawn_task(std::string(spec.name),
                   [this, i = *index, payload = std::move(payload), once](std::stop_token stop) mutable {
                     run(i, std::move(payload), [once](Answer a) { once->answer(std::move(a)); }, std::move(stop));
                   });
  return true;
}

// Blocks until the answer is there. The promise is shared because std::function cannot hold a
// move-only capture.
Answer Dispatcher::call(std::string_view name, Payload payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto keep = [promise](Answer answer) {
    // The caller reads the answer after the resolver returned: a shared text becomes its own copy.
    if (auto shared = answer ? shared_text_of(*answer) : nullptr)
      answer = json_text_result(std::vector<std::uint8_t>(shared->begin(), shared->end()));
    promise->set_value(std::move(answer));
  };
  // For an unknown name the resolver is never called, so waiting on the future here would not give
  // an answer.
  if (!invoke(name, std::move(payload), std::move(keep))) {
    return std::unexpected(not_found_text(name));
  }
  return future.get();
}

}  // namespace velk::core
