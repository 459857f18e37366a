/*
 * Lets tests run code that needs a Sandbox without a real shell: each script is logged and then
 * answered by the handler, while write_file and read_file share one in-memory map, so what one
 * stores the other returns. EventLog takes over the global event sink from its construction to its
 * destruction and keeps payloads in arrival order. Both classes lock a mutex inside their methods,
 * but the sandbox's record fields are public and outside that lock, so read them once no other
 * thread is calling in.
 */
#pragma once
// Test code only: a sandbox that records every script and answers from the test's own handler,
// with files kept in memory, and a collector of the events the code module sends.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "code/mod/sandbox.hpp"
#include "events/events.hpp"
#include "json/json.hpp"

namespace velk::code::testing {

class ScriptedSandbox final : public Sandbox {
 public:
  using Handler = std::function<ShellOutput(const std::string& script)>;

  explicit ScriptedSandbox(Handler handler = {}) : handler_(std::move(handler)) {}

  ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) override {
    // The lock is held while the handler runs, so a handler must not call back into the same
    // sandbox.
    std::lock_guard lock(mutex_);
    // The three lists grow together: the same index in scripts, limits and envs describes one
    // call.
    scripts.emplace_back(script);
    limits.push_back(timeout_secs);
    envs.push_back(env);
    return handler_ ? handler_(std::string(script)) : ShellOutput{};
  }
  std::expected<void, std::string> write_file(std::string_view path, std::string_view content) override {
    std::lock_guard lock(mutex_);
    if (!write_error.empty()) return std::unexpected(write_error);
    files[std::string(path)] = std::string(content);
    return {};
  }
  std::expected<std::string, FileReadError> read_file(std::string_view path, std::uint64_t cap) override {
    std::lock_guard lock(mutex_);
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(FileReadError{FileReadError::Kind::other, "read_bytes_failed"});
    // Content of exactly `cap` bytes is still returned.
    if (it->second.size() > cap) return std::unexpected(FileReadError{FileReadError::Kind::too_large, "too large"});
    return it->second;
  }

  std::vector<std::string> scripts;
  std::vector<std::uint32_t> limits;
  std::vector<ScriptEnv> envs;
  std::map<std::string, std::string> files;
  std::string write_error;

 private:
  std::mutex mutex_;
  Handler handler_;
};

inline ShellOutput ok_output(std::string out) { return ShellOutput{std::move(out), "", 1, 0}; }
inline ShellOutput failed_output(std::string err, int code = 1) { return ShellOutput{"", std::move(err), 1, code}; }

// Collects "code-event" payloads for as long as it lives.
class EventLog {
 public:
  EventLog() {
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      if (name != "code-event") return;
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }
  ~EventLog() { events::clear_sink(); }
  std::vector<json::Json> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json::Json> of_kind(std::string_view kind) {
    std::vector<json::Json> out;
    // all() takes the lock and returns a copy, so this loop runs unlocked; locking here as well
    // would lock the mutex twice.
    for (auto& e : all()) {
      if (e.value("kind", "") == kind) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<json::Json> events_;
};

}  // namespace velk::code::testing
