// A headless host for the bridge's process-level tests: the dispatcher with the core's command
// bodies and the bridge, nothing else. Prints "VELK_BRIDGE <page address>" on standard output and
// runs until POST /quit (or until standard input closes). Standard input takes control lines:
//   emit <name> <json payload>
//   pages    (prints "VELK_PAGES 1" while a page holds the event stream, else "VELK_PAGES 0")
// VELK_BRIDGE_HOLD_QUITS=<n> holds the first n quits, as unsaved work in the window does.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "bridge/bridge.hpp"
#include "core/dispatcher.hpp"
#include "events/events.hpp"
#include "util/build_values.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_quit = false;

void request_quit() {
  std::lock_guard lock(g_mutex);
  g_quit = true;
  g_cv.notify_all();
}

}  // namespace

int main() {
  using namespace velk;
  // Emitted before any page can listen: it must still reach the first page that connects.
  events::emit("host-starting", nlohmann::json{{"pid", static_cast<long>(::getpid())}});

  core::AppState state;
  // Never hand folders to the real desktop from a test.
  if (const char* opener = util::test_env("VELK_TEST_OPENER")) state.opener.program = opener;
  core::Dispatcher dispatcher(state);
  core::register_builtin_commands(dispatcher);

  bridge::BridgeOptions options;
  options.on_quit = request_quit;
  if (const char* holds = std::getenv("VELK_BRIDGE_HOLD_QUITS")) {
    options.hold_quit = [left = std::make_shared<int>(std::atoi(holds))] { return (*left)-- > 0; };
  }
  if (const char* ping = std::getenv("VELK_BRIDGE_PING_MS")) {
    options.ping_interval = std::chrono::milliseconds(std::atoi(ping));
  }
  if (const char* arrival = std::getenv("VELK_BRIDGE_ARRIVAL_MS")) {
    options.arrival_limit = std::chrono::milliseconds(std::atoi(arrival));
  }
  bridge::Bridge bridge(dispatcher, options);
  if (auto started = bridge.start(); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  std::cout << "VELK_BRIDGE " << bridge.address() << std::endl;

  std::thread([page_connected = bridge.page_connected()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "pages") {
        std::cout << "VELK_PAGES " << (page_connected() ? 1 : 0) << std::endl;
        continue;
      }
      if (line.rfind("emit ", 0) != 0) continue;
      auto space = line.find(' ', 5);
      std::string name = line.substr(5, space == std::string::npos ? std::string::npos : space - 5);
      auto payload = space == std::string::npos ? nlohmann::json()
                                                : nlohmann::json::parse(line.substr(space + 1), nullptr, false);
      velk::events::emit(name, payload.is_discarded() ? nlohmann::json() : payload);
    }
    request_quit();
  }).detach();

  {
    std::unique_lock lock(g_mutex);
    g_cv.wait(lock, [] { return g_quit; });
  }
  bridge.stop();
  std::cout << "VELK_BRIDGE stopped" << std::endl;
  std::_Exit(0);  // the stdin reader may still be blocked in getline
}
