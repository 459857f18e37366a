/*
 * Picks or derives entries from collections passed in, without keeping any state between calls.
 * Each function walks its input once from front to back, so results follow input order. What fails
 * a rule is left out silently; no function here reports an error.
 */
#include "helpers/selection.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace velk::helpers {

namespace team {
// Needs name parts by number, not by position. A need whose number no part has yields an empty
// state, which is not "done", so that part stays blocked. If two parts share a number, the first
// one counts.
std::vector<std::size_t> ready_parts(const std::vector<PlanPart>& parts, const std::vector<std::string>& states) {
  auto state_of_number = [&](std::uint64_t number) -> std::string_view {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].number == number) return i < states.size() ? std::string_view(states[i]) : std::string_view();
    return {};
  };
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A part beyond the end of states is treated as not waiting.
    if (i >= states.size() || states[i] != "waiting") continue;
    bool all_done = true;
    for (auto need : parts[i].needs)
      if (state_of_number(need) != "done") all_done = false;
    if (all_done) ready.push_back(i);
  }
  return ready;
}
}  // namespace team

namespace agent {
std::vector<RecentItem> recent_items(const std::vector<TimedEntry>& entries, std::int64_t now) {
  std::vector<RecentItem> out;
  for (const auto& e : entries) {
    // back() is the newest record only because the queue runs oldest first. An age of exactly 7200
    // is already too old; 7199 is kept.
    if (e.records.empty() || now - e.records.back().time >= 7200) continue;
    RecentItem item{e.name, e.value, {}};
    // One recent record keeps the whole entry, including texts older than the limit.
    for (const auto& r : e.records) item.texts.push_back(r.text);
    out.push_back(std::move(item));
  }
  return out;
}

// Gives exactly one name per part, so positions match the input. Names are not made unique.
std::vector<std::string> attachment_names(const std::vector<AttachmentPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p.disposition_filename) out.push_back(*p.disposition_filename);
    else if (p.content_type_name) out.push_back(*p.content_type_name);
    else out.emplace_back("attachment");
  }
  return out;
}
}  // namespace agent

namespace toolsets {
// Comparison is exact, and installed ids that the table lacks are ignored.
std::vector<std::string> installed_ids(const std::vector<std::string>& table, const std::set<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& id : table)
    if (installed.contains(id)) out.push_back(id);
  return out;
}
}  // namespace toolsets

namespace skills {
std::vector<std::pair<std::string, std::string>> file_digests(const std::vector<PackageFile>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) {
    // Tested against the full path as given, so a SIGNATURE inside a folder is still hashed.
    if (f.path == "SIGNATURE") continue;
    std::string path = f.path;
    for (auto& c : path)
      if (c == '\\') c = '/';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(f.contents.data(), f.contents.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    out.emplace_back(std::move(path), std::move(hex));
  }
  return out;
}
}  // namespace skills

namespace code::term {
nlohmann::ordered_json terminal_entry(const Terminal& terminal) {
  // ordered_json keeps insertion order, so "id" is written before "root".
  return {{"id", terminal.id}, {"root", terminal.root}};
}
}  // namespace code::term

}  // namespace velk::helpers
