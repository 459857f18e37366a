#pragma once
// Desktop items of the last two hours, for the chat agent's live view.
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::agent {

struct TimedRecord {
  std::int64_t time = 0;  // seconds since 1970
  std::string text;
};
struct TimedEntry {
  std::string name;
  std::string value;
  std::deque<TimedRecord> records;  // oldest first
};
struct RecentItem {
  std::string name;
  std::string value;
  std::vector<std::string> texts;
  bool operator==(const RecentItem&) const = default;
};
// Entries whose newest record is younger than 7200 seconds at `now`; empty queues dropped.
std::vector<RecentItem> recent_items(const std::vector<TimedEntry>& entries, std::int64_t now);

}  // namespace velk::agent
