#include "llm_client/list_read.hpp"

#include <future>
#include <map>
#include <mutex>
#include <string>

namespace velk::llm_client {
namespace {

using Result = std::expected<net::Response, net::Error>;

std::mutex g_lock;
std::map<std::string, std::shared_future<Result>> g_flights;  // by address and request headers

std::string flight_key(const net::Request& request) {
  std::string key = request.method + ' ' + request.url;
  for (const auto& [name, value] : request.headers) key += '\n' + name + ": " + value;
  return key;
}

}  // namespace

Result read_list_once(const net::Request& request, const net::Limits& limits, std::stop_token stop) {
  const std::string key = flight_key(request);
  std::promise<Result> mine;
  std::shared_future<Result> running;
  {
    std::lock_guard lock(g_lock);
    if (auto it = g_flights.find(key); it != g_flights.end())
      running = it->second;
    else
      g_flights.emplace(key, mine.get_future().share());
  }
  // The read in flight has its own time limit; its answer serves this asker too.
  if (running.valid()) return running.get();
  Result result = net::fetch(request, limits, stop);
  {
    std::lock_guard lock(g_lock);
    g_flights.erase(key);
  }
  mine.set_value(result);
  return result;
}

}  // namespace velk::llm_client
