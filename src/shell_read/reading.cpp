// What a reading concludes, and the path arithmetic it shares with the walk.
#include <algorithm>

#include "shell_read/runs.hpp"

namespace velk::shell_read {

void Reading::doubt(std::string what) {
  // A repeated doubt is dropped, so the list keeps the order in which doubts first arose.
  if (std::find(doubts.begin(), doubts.end(), what) == doubts.end())
    doubts.push_back(std::move(what));
}

bool Reading::understood() const {
  // The walk's doubts and each line's own are kept apart, so both must be checked.
  return doubts.empty() &&
         std::all_of(lines.begin(), lines.end(), [](const Line& l) { return l.understood(); });
}

std::vector<std::string> Reading::why_not_understood() const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    for (const auto& d : l.doubts)
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  for (const auto& d : doubts)
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  return out;
}
std::string tidy(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; an empty path passes once with an
  // empty piece.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." that nothing precedes survives only in a relative path: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(piece);
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "a/.." becomes ".", never "", which in folder lists means an unknown folder.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace velk::shell_read
