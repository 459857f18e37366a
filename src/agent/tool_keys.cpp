/*
 * Holds a mutex-guarded key list that lives as long as the process, and a tolerant reader for two
 * points in free text. The two functions share no state.
 */
#include "agent/tool_keys.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "agent/reply_parse.hpp"
#include "helpers/unicode.hpp"
#include "util/ascii.hpp"

namespace velk::agent {

bool remember_tool_consent(std::string_view first, std::string_view second, bool insert) {
  static std::mutex mutex;
  static std::deque<std::string> keys;
  std::string key;
  key.reserve(first.size() + second.size() + 1);
  key.append(first).append("|").append(second);
  std::lock_guard lock(mutex);
  const bool known = std::find(keys.begin(), keys.end(), key) != keys.end();
  // Inserting a known key adds no copy and does not renew its age, so it is still dropped in the
  // order of its first insert.
  if (!insert || known) return known || insert;
  if (keys.size() > 2000) keys.erase(keys.begin(), keys.begin() + 500);
  keys.push_back(std::move(key));
  return true;
}

std::optional<std::pair<Point, Point>> parse_drag_points(std::string_view input) {
  std::string text(input);
  text = util::replace_all(text, "->", " ");
  text = util::replace_all(text, "→", " ");
  // The drag tool also takes "x1,y1;x2,y2".
  std::replace(text.begin(), text.end(), ';', ' ');
  // One pass can leave a blank behind: "300 ,  -40" becomes "300, -40" first and "300,-40" in the
  // second. Without this the split below would tear a point apart.
  while (text.find(", ") != std::string::npos || text.find(" ,") != std::string::npos) {
    text = util::replace_all(text, ", ", ",");
    text = util::replace_all(text, " ,", ",");
  }
  std::optional<Point> start;
  for (auto part : helpers::split_white_space(text)) {
    while (!part.empty() && (part.front() == '(' || part.front() == ')')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == '(' || part.back() == ')')) part.remove_suffix(1);
    auto xy = parse_xy(part);
    if (!xy) continue;
    Point p{xy->first, xy->second};
    if (!start) {
      start = p;
      continue;
    }
    return std::pair{*start, p};
  }
  return std::nullopt;
}

}  // namespace velk::agent
