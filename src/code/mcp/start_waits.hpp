#pragma once
// One turn's (or task's) ends of waiting for its MCP servers' starts.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velk::code::mcp {

// By server name: the call wait from the first time the turn names a server. However many calls
// and layers name it, the turn waits for a server at most that long; a server still starting after
// it answers at once for the rest of the turn. Shared by the turn's parallel calls.
class StartWaits {
 public:
  std::chrono::steady_clock::time_point until(std::string_view server);

 private:
  std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> until_;
};

}  // namespace velk::code::mcp
