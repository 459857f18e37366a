/*
 * Keeps the entries whose newest record is recent enough, in their given order, and copies all
 * their texts without the times.
 */
#include "agent/recent_items.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velk::agent {

std::vector<RecentItem> recent_items(const std::vector<TimedEntry>& entries, std::int64_t now) {
  std::vector<RecentItem> out;
  for (const auto& e : entries) {
    // The test for emptiness has to come first, as back() on an empty deque is undefined.
    if (e.records.empty() || now - e.records.back().time >= 7200) continue;
    RecentItem item{e.name, e.value, {}};
    for (const auto& r : e.records) item.texts.push_back(r.text);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velk::agent
