#pragma once
// Thumbs up and down on skills: one small file per vote in "skills/.ratings", read back and
// counted per skill. The review reads the counts; the rating upload reads the votes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::skills {

struct Vote {
  std::vector<std::string> slugs;
  std::optional<bool> up;
  std::int64_t ts = 0;  // milliseconds since the epoch
  bool operator==(const Vote&) const = default;
};

template <class V>
void fields(V& v, Vote& vote) {
  v("slugs", vote.slugs);
  v("up", vote.up);
  v("ts", vote.ts);
}

struct Counts {
  std::uint32_t up = 0;
  std::uint32_t down = 0;
  bool operator==(const Counts&) const = default;
};
using Tally = std::map<std::string, Counts>;

std::filesystem::path ratings_dir();
// 1 to 80 characters of ASCII letters, digits, "-" and "_".
bool valid_vote_id(std::string_view id);
// Records a vote (replacing one of the same id) and prunes to the 2000 newest of the last year.
// Errors: "bad id", "no skill", the system's text.
std::expected<Vote, std::string> record_votes(std::string_view id, const std::vector<std::string>& slugs,
                                              std::optional<bool> up);
std::map<std::string, Vote> load_votes();
Tally tally();
// Merges the counts into a per-slug JSON object as "up" and "down".
nlohmann::json vote_tally(nlohmann::json value, const Tally& counts);
// {"votes": {...}, "totals": {...}} for the window.
nlohmann::json ratings_json();

}  // namespace velk::skills
