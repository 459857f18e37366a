#pragma once
// Test code only: waiting for the starts of handles, and a tool call that is stopped once the
// server has it.
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "code/mcp/mcp.hpp"

namespace velk::code::mcp::testing {

// Waits until no start of the handles runs any more (each start has its connect's time limits):
// the program itself never waits for a start beyond an agent's call wait (await_ready).
inline void await_starts(const std::vector<HandlePtr>& handles) {
  for (const HandlePtr& h : handles) {
    if (!h) continue;
    std::unique_lock lock(h->start_lock);
    h->start_ended.wait(lock, [&] { return !h->start_running; });
  }
}

// Calls `tool` and requests a stop as soon as `arrived` says the server holds the call (checked
// every 5 ms, for at most 60 s).
inline std::expected<CallResult, std::string> call_and_stop(const HandlePtr& handle, std::string_view tool,
                                                            const Json& arguments, std::function<bool()> arrived) {
  std::stop_source stop;
  std::jthread stopper([&stop, arrived = std::move(arrived)](std::stop_token done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.stop_requested() && !arrived() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  return call_tool(handle, tool, arguments, stop.get_token());
}

}  // namespace velk::code::mcp::testing
