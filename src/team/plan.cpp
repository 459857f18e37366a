/*
 * Turns the team tool's text into numbered parts, decides which of them may run together, and
 * builds the texts around a run: the drain command, its messages and the final report. parse_plan
 * normalizes the claims, drops needs that point nowhere, has check_needs rule out circles and then
 * refuses overlapping claims between parts that no chain of needs puts in order. plan_waves calls
 * check_needs itself, so it also takes parts that did not come from parse_plan, and compares
 * claims only inside a wave. No state is kept between calls.
 */
#include "team/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "team/mailbox.hpp"
#include "util/ascii.hpp"
#include "team/plan_parts.hpp"

namespace velk::team {
namespace {

constexpr std::size_t kMaxParts = 10;
constexpr std::string_view kHome = "/home/velk";

// The result has at least one piece: an empty input gives one empty piece, which is why parse_plan
// can read fields[0] unchecked. Neighbouring separators give empty pieces, so callers skip those
// themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Characters, not bytes.
std::string cut_chars(std::string_view s, std::size_t limit) {
  // A byte of the form 10xxxxxx continues a UTF-8 character and any other byte starts one. The
  // loop stops at the start byte of the first character beyond the limit, so no character is
  // split: "äb" with limit 1 gives the two bytes of "ä".
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

std::size_t char_count(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Whether b lies at or below a (or a below b).
bool overlaps(const std::string& a, const std::string& b) {
  // The added slash keeps siblings apart: /home/velk/a covers /home/velk/a/x but not
  // /home/velk/ab.
  auto below = [](const std::string& x, const std::string& y) { return x == y || x.starts_with(y + "/"); };
  return below(a, b) || below(b, a);
}

}  // namespace

// Works on the text alone, without touching the file system. Relative paths count from kHome, so
// "src/" and "~/src" both give /home/velk/src; dropping the trailing slash lets overlaps compare
// claims as plain strings.
std::optional<std::string> normalize_path(std::string_view raw) {
  std::string_view p = util::trim_ascii(raw);
  while (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front()) p = util::trim_ascii(p.substr(1, p.size() - 2));
  if (p.empty()) return std::nullopt;
  std::string path;
  if (p == "~") {
    path = kHome;
  } else if (p.starts_with("~/")) {
    path = std::string(kHome) + std::string(p.substr(1));
  } else if (p.front() == '/') {
    path = std::string(p);
  } else {
    path = std::string(kHome) + "/" + std::string(p);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Whole components are compared, so a name like a..b passes, while ".." is refused even where
  // the path would end up inside the home again.
  for (auto part : split(path, '/'))
    if (part == "..") return std::nullopt;
  // The slash after kHome keeps out a neighbour such as /home/velk2.
  if (path != kHome && !path.starts_with(std::string(kHome) + "/")) return std::nullopt;
  return path;
}

namespace {

// Unsigned decimal digits (with an optional leading "+") that fit a part number.
std::optional<std::uint32_t> part_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so v cannot overflow its 64 bits however long the text is:
    // 4294967295 passes, 4294967296 gives none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Walks the needs depth-first from a. With 1 needing 2 and 2 needing 3, asking for (1, 3) puts 2
// on the stack and finds 3 in its list. The seen set ends the walk even when the needs form a
// circle, and a number without a part leads nowhere.
bool needs_transitively(const std::vector<TeamPart>& parts, std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint32_t> stack{a};
  std::set<std::uint32_t> seen;
  while (!stack.empty()) {
    auto n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second) continue;
    for (const auto& p : parts) {
      if (p.number != n) continue;
      if (std::find(p.needs.begin(), p.needs.end(), b) != p.needs.end()) return true;
      stack.insert(stack.end(), p.needs.begin(), p.needs.end());
    }
  }
  return false;
}

std::expected<std::vector<TeamPart>, std::string> parse_plan(std::string_view input) {
  std::vector<TeamPart> parts;
  std::size_t position = 0;
  for (auto raw : split(input, '\n')) {
    std::string_view line = util::trim_ascii(raw);
    if (line.empty()) continue;
    // Blank lines do not advance the position, which numbers any line without a number of its own.
    // If the first line is written as "2." and the second has no number, both become part 2 and
    // the plan is refused below.
    ++position;
    for (;;) {
      if (line.starts_with('*') || line.starts_with('-')) line.remove_prefix(1);
      else if (line.starts_with("\xE2\x80\xA2")) line.remove_prefix(3);  // "•"
      else break;
    }
    line = util::trim_ascii(line);
    TeamPart part;
    part.number = static_cast<std::uint32_t>(std::min<std::size_t>(position, UINT32_MAX));
    std::string_view rest = line;
    // Only digits before the first ". " are taken as a number: "12. Build" gives part 12 with the
    // goal "Build", while "Fix v1. Then test" stays whole. Digits too large for part_number are
    // still cut off, and the part keeps its position as number.
    if (auto dot = line.find(". "); dot != std::string_view::npos && dot > 0 &&
                                    std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dot),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto n = part_number(line.substr(0, dot))) part.number = *n;
      rest = line.substr(dot + 2);
    }
    auto fields = split(rest, '|');
    std::string_view goal = util::trim_ascii(fields[0]);
    // A goal this short makes the line count for nothing; it still counts for the numbering.
    if (char_count(goal) <= 3) continue;
    part.goal = char_count(goal) > 600 ? cut_chars(goal, 600) + "…" : std::string(goal);
    for (std::size_t f = 1; f < fields.size(); ++f) {
      auto colon = fields[f].find(':');
      // Without a colon, substr runs to the end of the field, so the whole field becomes the key
      // and the value stays empty. Fields with an unknown key are ignored.
      std::string key = util::lower_ascii(util::trim_ascii(fields[f].substr(0, colon)));
      std::string_view value = colon == std::string_view::npos ? std::string_view() : fields[f].substr(colon + 1);
      const bool needs = key == "needs" || key == "after" || key == "braucht" || key == "nach";
      const bool claims = key == "files" || key == "claims" || key == "dateien";
      if (!needs && !claims) continue;
      // A later needs field of the same line replaces an earlier one; files fields add up.
      if (needs) part.needs.clear();
      // A need that is no number is passed over, but a claim that normalize_path refuses fails the
      // whole plan.
      for (auto item : split(value, ',')) {
        item = util::trim_ascii(item);
        if (item.empty() || item == "-") continue;
        if (needs) {
          while (item.starts_with('#')) item.remove_prefix(1);
          if (auto n = part_number(item)) part.needs.push_back(*n);
        } else {
          auto path = normalize_path(item);
          if (!path) return std::unexpected(fmt::format("Part {}: {} is outside the sandbox home.", part.number, item));
          part.claims.push_back(*path);
        }
      }
    }
    parts.push_back(std::move(part));
  }
  // Counted after the loop, so lines dropped for a short goal matter neither here nor for the
  // upper limit.
  if (parts.empty())
    return std::unexpected(std::string(
        "team needs parts, one per line: \"1. <goal> | needs: - | files: <files or folders>\"."));
  if (parts.size() > kMaxParts)
    return std::unexpected(fmt::format("At most {} parts per team call; group smaller ones.", kMaxParts));
  // Needs refer to parts by number, so a repeated number would leave open which part is meant.
  std::set<std::uint32_t> numbers;
  for (const auto& p : parts)
    if (!numbers.insert(p.number).second) return std::unexpected(std::string("Every part needs its own number."));
  // Needs that name the part itself or no part of the plan are dropped.
  for (auto& p : parts)
    std::erase_if(p.needs, [&](std::uint32_t n) { return n == p.number || !numbers.count(n); });
  // Needs on the part itself or on unknown numbers are already gone, so what fails here is a real
  // circle.
  if (auto circle = check_needs(parts)) return std::unexpected(*circle);
  // Parts that may run at the same time must not claim the same files.
  for (const auto& a : parts)
    for (const auto& b : parts) {
      // Numbers are unique by now, so this visits each pair once, from its lower number.
      if (b.number <= a.number || a.claims.empty() || b.claims.empty()) continue;
      // A chain of needs in either direction keeps two parts from running together, so they may
      // share files. With 2 needing 1 and 3 needing 2, parts 1 and 3 may claim the same folder.
      if (needs_transitively(parts, a.number, b.number) || needs_transitively(parts, b.number, a.number)) continue;
      for (const auto& x : a.claims)
        for (const auto& y : b.claims)
          if (overlaps(x, y))
            return std::unexpected(fmt::format(
                "Parts {} and {} can run at the same time but claim the same files. Give each its own files, or let "
                "one need the other.",
                a.number, b.number));
    }
  return parts;
}

// A part that needs itself or a number outside the list gets the same message as a circle, because
// it could never be placed.
std::optional<std::string> check_needs(const std::vector<TeamPart>& parts) {
  const std::string circle = "The parts need each other in a circle; fix the \"needs\".";
  std::set<std::uint32_t> numbers, placed;
  for (const auto& p : parts) numbers.insert(p.number);
  for (const auto& p : parts)
    for (auto n : p.needs)
      if (n == p.number || !numbers.count(n)) return circle;
  // Each pass places the parts whose needs are all placed, and a pass that places none ends the
  // loop. If 1 needs 2 and 2 needs nothing, the first pass places 2 and the second 1; if they need
  // each other, the first pass places nothing.
  for (bool progress = true; progress && placed.size() < parts.size();) {
    progress = false;
    for (const auto& p : parts) {
      if (placed.count(p.number)) continue;
      if (std::all_of(p.needs.begin(), p.needs.end(), [&](auto n) { return placed.count(n) > 0; })) {
        placed.insert(p.number);
        progress = true;
      }
    }
  }
  if (placed.size() < parts.size()) return circle;
  return std::nullopt;
}

std::expected<std::vector<std::vector<std::size_t>>, std::string> plan_waves(const std::vector<TeamPart>& parts) {
  if (auto circle = check_needs(parts)) return std::unexpected(*circle);
  // A part's wave; a need counts by the first part with that number.
  std::vector<std::optional<std::size_t>> level(parts.size());
  auto level_of = [&](std::uint32_t number) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].number == number) return level[i];
    return std::nullopt;
  };
  // For parts 1, 2 and 3 where only 3 needs 1, wave 0 holds indexes 0 and 1 and wave 1 holds index
  // 2.
  std::vector<std::vector<std::size_t>> waves;
  for (std::size_t k = 0, placed = 0; placed < parts.size(); ++k) {
    std::vector<std::size_t> wave;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (level[i]) continue;
      if (std::all_of(parts[i].needs.begin(), parts[i].needs.end(), [&](std::uint32_t n) {
            auto l = level_of(n);
            return l && *l < k;
          }))
        wave.push_back(i);
    }
    // check_needs has ordered every part, so a wave is never empty before all are placed.
    if (wave.empty()) return std::unexpected(std::string("The parts need each other in a circle; fix the \"needs\"."));
    for (std::size_t a = 0; a < wave.size(); ++a)
      for (std::size_t b = a + 1; b < wave.size(); ++b)
        for (const auto& x : parts[wave[a]].claims)
          for (const auto& y : parts[wave[b]].claims)
            if (overlaps(x, y))
              return std::unexpected(fmt::format("Parts {} and {} run at the same time but claim the same files.",
                                                 parts[wave[a]].number, parts[wave[b]].number));
    // Levels are set only once the wave is complete. Set during the search, they would blur which
    // parts were finished before this wave began.
    for (std::size_t i : wave) level[i] = k;
    placed += wave.size();
    waves.push_back(std::move(wave));
  }
  return waves;
}

std::vector<std::size_t> ready_parts(const std::vector<TeamPart>& parts, const std::vector<std::string>& states) {
  // The overload in plan_parts.cpp does the work. Parts are copied in order, so the indexes it
  // returns fit `parts` too.
  std::vector<team::PlanPart> plan;
  for (const auto& part : parts) plan.push_back({part.number, {part.needs.begin(), part.needs.end()}});
  return team::ready_parts(plan, states);
}

std::string lead_report(const std::vector<TeamPart>& parts, const std::vector<PartResult>& results,
                        const std::vector<std::string>& messages, const std::vector<std::string>& warnings) {
  std::vector<std::string> texts;
  // Stops at the shorter list, so a part without a result gets no section.
  for (std::size_t i = 0; i < parts.size() && i < results.size(); ++i) {
    const auto& p = parts[i];
    const auto& r = results[i];
    std::string claims;
    for (const auto& c : p.claims) claims += (claims.empty() ? "" : ", ") + c;
    texts.push_back(fmt::format("## Part {} – {} [{}]{}\nFiles: {}\n{}", p.number, p.goal, r.done ? "done" : "not done",
                                r.model.empty() ? "" : " (" + r.model + ")", claims.empty() ? "–" : claims, r.report));
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "\n") + s;
    return out;
  };
  if (!messages.empty()) texts.push_back("## Messages to you\n" + joined(messages));
  if (!warnings.empty()) texts.push_back("## Changes outside a part (check them)\n" + joined(warnings));
  texts.push_back(
      "Check the reports and the files yourself. Give unfinished or new parts to another team call, or do them "
      "yourself; then finish with your check.");
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "\n\n") + t;
  return out;
}

// A missing folder ends the command with exit code 0 and no output, which split_messages turns
// into an empty list. Files are printed in name order, each followed by a marker line and then
// removed; the *.msg pattern passes over a .part file still being written.
std::string mailbox_command(std::string_view run_folder, std::string_view recipient) {
  return fmt::format(
      "cd {} 2>/dev/null || exit 0; for f in $(ls *.msg 2>/dev/null | sort); do cat \"$f\"; printf '\\n@@MSG@@\\n'; rm -f "
      "\"$f\"; done",
      shell_quote(std::string(run_folder) + "/" + std::string(recipient)));
}

std::vector<std::string> split_messages(std::string_view output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Must match the marker that mailbox_command prints, or the messages would run together.
  const std::string_view marker = "@@MSG@@";
  for (;;) {
    auto at = output.find(marker, start);
    // Trimming also empties the piece after the last marker, which is then dropped:
    // "a\n@@MSG@@\nb\n@@MSG@@\n" gives "a" and "b".
    auto piece = util::trim_ascii(output.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) return out;
    start = at + marker.size();
  }
}

}  // namespace velk::team
