/*
 * Stores one JSON file per vote and derives the totals from those files on every call, so there is
 * no counter to keep in step. record_votes resolves the texts to slugs, writes the file and then
 * prunes old ones; load_votes is the single reader behind pruning, tallying and the JSON view.
 */
#include "skills/votes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "json/json.hpp"
#include "memory/files.hpp"
#include "skills/store.hpp"
#include "util/atomic_write.hpp"
#include "skills/vote_slugs.hpp"

namespace velk::skills {
namespace fs = std::filesystem;

namespace {

// Vote times and the age limit in record_votes are both in milliseconds and must stay in the same
// unit.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

fs::path ratings_dir() { return skills_dir() / ".ratings"; }

// The id becomes a file name; with these characters alone it can hold no separator or dot.
bool valid_vote_id(std::string_view id) {
  return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<Vote, std::string> record_votes(std::string_view id, const std::vector<std::string>& given,
                                              std::optional<bool> up) {
  if (!valid_vote_id(id)) return std::unexpected(std::string("bad id"));
  // One listing serves all the texts, instead of reading every folder again for each.
  std::vector<Skill> skills = list_skills();
  // A text that matches no installed skill still yields a slug through slugify, so a vote can name
  // a skill that is not there.
  std::vector<std::string> slugs = skills::valid_vote_slug(
      given,
      [&](std::string_view text) -> std::optional<std::string> {
        if (auto found = find_skill(skills, text)) return std::move(found->slug);
        return std::nullopt;
      },
      [](std::string_view text) { return slugify(text); });
  // unique drops only neighbouring duplicates, hence the sort. It also means that the cut to eight
  // keeps the first in alphabetical order.
  std::sort(slugs.begin(), slugs.end());
  slugs.erase(std::unique(slugs.begin(), slugs.end()), slugs.end());
  if (slugs.size() > 8) slugs.resize(8);
  if (slugs.empty()) return std::unexpected(std::string("no skill"));
  Vote vote{std::move(slugs), up, now_ms()};
  std::error_code ec;
  fs::create_directories(ratings_dir(), ec);
  if (ec) return std::unexpected(os_error(ec));
  // The file is named after the id, so voting again under the same id replaces the earlier vote.
  if (auto w = util::write_atomic(ratings_dir() / (std::string(id) + ".json"), json::write_record(vote)); !w)
    return std::unexpected(w.error());
  // Keep the 2000 newest votes of the last year.
  std::int64_t now = now_ms();
  std::vector<std::pair<std::string, Vote>> all;
  for (auto& [vid, v] : load_votes()) all.emplace_back(vid, std::move(v));
  // Newest first, so the index below is the vote's rank. The age limit is 365 days of 86,400,000
  // ms, and a file that cannot be removed is tried again at the next vote.
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second.ts > b.second.ts; });
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i >= 2000 || all[i].second.ts < now - 31'536'000'000) fs::remove(ratings_dir() / (all[i].first + ".json"), ec);
  }
  return vote;
}

std::map<std::string, Vote> load_votes() {
  std::map<std::string, Vote> out;
  std::error_code ec;
  fs::directory_iterator it(ratings_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    // A vote from record_votes stays far below this: eight slugs of at most 80 bytes are 640
    // bytes.
    if (size_ec || size >= 4096) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    // The stem has to pass the same check as a new id, so pruning can rebuild the file name from
    // the map's key.
    if (!valid_vote_id(stem)) continue;
    auto text = memory::read_file(it->path());
    if (!text || !memory::valid_utf8(*text)) continue;
    auto vote = json::read_record<Vote>(*text);
    // A file that does not parse is left out without hiding the others.
    if (vote) out.emplace(stem, std::move(*vote));
  }
  return out;
}

Tally tally() {
  Tally out;
  for (const auto& [id, vote] : load_votes()) {
    // This tests whether a verdict is present, not its value: a vote without one counts neither
    // way.
    if (!vote.up) continue;
    for (const auto& slug : vote.slugs) {
      Counts& c = out[slug];
      (*vote.up ? c.up : c.down) += 1;
    }
  }
  return out;
}

// Sets the counts rather than adding to them, so merging the same tally twice changes nothing.
// Other keys in the value and in its entries are kept.
nlohmann::json vote_tally(nlohmann::json value, const Tally& counts) {
  if (!value.is_object()) value = nlohmann::json::object();
  for (const auto& [slug, c] : counts) {
    nlohmann::json& entry = value[slug];
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["up"] = c.up;
    entry["down"] = c.down;
  }
  return value;
}

nlohmann::json ratings_json() {
  nlohmann::json votes = nlohmann::json::object();
  // A vote without a verdict shows "up" as null, apart from true and false.
  for (const auto& [id, v] : load_votes())
    votes[id] = {{"slugs", v.slugs}, {"up", v.up ? nlohmann::json(*v.up) : nlohmann::json()}, {"ts", v.ts}};
  nlohmann::json totals = nlohmann::json::object();
  for (const auto& [slug, c] : tally()) totals[slug] = {{"up", c.up}, {"down", c.down}};
  return {{"votes", votes}, {"totals", totals}};
}

}  // namespace velk::skills
