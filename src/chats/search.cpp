/*
 * Answers a query by reading and parsing the chat files of a folder one after the other, keeping
 * nothing between calls. Each chat that passes the project and heartbeat filters is flattened into
 * one text, and a lower-cased copy of it is tested for the query words. The copy serves only for
 * finding; the snippet is cut from the text in its own case, with the place carried over as a
 * count of characters.
 */
#include "chats/search.hpp"

#include "json/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "chats/store.hpp"
#include "helpers/unicode.hpp"

namespace velk::chats {
namespace fs = std::filesystem;

namespace {

// Byte offsets of each character, plus the end.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    std::size_t len = 1;
    helpers::decode_char(s, i, len);
    i += len;
  }
  // The end offset lets a slice run up to the last character: "aß" gives 0, 1, 3, so the character
  // count is the size less one, and an empty text gives just 0.
  out.push_back(s.size());
  return out;
}

// A missing member and one of another type both read as empty, so a numeric "project" is treated
// like none.
std::string string_member(const nlohmann::json& chat, const char* key) {
  auto it = chat.find(key);
  return it != chat.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Query words hold no white space, so the line breaks and blanks put between members keep a match
// from running from one into the next. The "#" lets a query name a tag: title "Other" with tags
// ["urgent", 5] gives "Other #urgent".
std::string search_text(const nlohmann::json& chat) {
  std::string text = string_member(chat, "title");
  if (auto tags = chat.find("tags"); tags != chat.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string()) text += " #" + tag.get<std::string>();
    }
  }
  if (auto turns = chat.find("turns"); turns != chat.end() && turns->is_array()) {
    for (const auto& turn : *turns) {
      text += '\n';
      if (turn.is_object()) text += string_member(turn, "prompt");
      text += '\n';
      if (turn.is_object()) text += string_member(turn, "answer");
    }
  }
  return text;
}

std::string snippet(std::string_view text, std::string_view lower, std::string_view word) {
  std::size_t hit = lower.find(word);
  if (hit == std::string_view::npos) return {};
  // Lower-casing can change how many bytes a character takes, so the byte offset found in `lower`
  // is not used on `text`; the number of characters before the hit is.
  std::size_t pos = helpers::char_count(lower.substr(0, hit));
  std::size_t word_len = helpers::char_count(word);
  auto offsets = char_offsets(text);
  std::size_t total = offsets.size() - 1;
  // Keeps both window ends within the offsets even if the two texts differ in character count.
  std::size_t p = std::min(pos, total);
  std::size_t start = p < 80 ? 0 : p - 80;
  // A 4-character word at character 200 of 1000 gives start 120 and end 364, the end not included.
  std::size_t end = std::min(p + word_len + 160, total);
  std::string out;
  if (p >= 81) out += "\xE2\x80\xA6";
  std::string joined;
  // Also turns the line breaks between title, prompts and answers into single blanks.
  for (auto piece : helpers::split_white_space(text.substr(offsets[start], offsets[end] - offsets[start]))) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  out += joined;
  if (p + word_len + 160 < total) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace

std::vector<Hit> search(const fs::path& folder, std::string_view project, std::string_view query, std::size_t limit) {
  std::vector<std::string> words;
  std::string lowered_query = helpers::to_lower(query);
  for (auto piece : helpers::split_white_space(lowered_query)) {
    // Shorter words are dropped, not required: "a plan" searches for "plan" alone.
    if (helpers::char_count(piece) >= 2) words.emplace_back(piece);
  }
  std::vector<Hit> hits;
  // Without this, all_of over no words would accept every chat and words.front() would have
  // nothing to return.
  if (words.empty()) return hits;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return hits;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_json_extension(it->path().filename().string())) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string file_text = buffer.str();
    if (!json::within_depth(file_text)) continue;
    // With exceptions turned off, malformed text comes back as a discarded value and costs only
    // that file.
    auto chat = nlohmann::json::parse(file_text, nullptr, false);
    if (chat.is_discarded() || !chat.is_object()) continue;

    std::string chat_project = string_member(chat, "project");
    if (chat_project.empty()) chat_project = "default";
    if (chat_project != project) continue;
    // Only a string marks a heartbeat chat; "heartbeat": true leaves it in the results.
    if (auto hb = chat.find("heartbeat"); hb != chat.end() && hb->is_string()) continue;

    std::string text = search_text(chat);
    std::string lower = helpers::to_lower(text);
    bool all = std::all_of(words.begin(), words.end(),
                           [&](const std::string& w) { return lower.find(w) != std::string::npos; });
    if (!all) continue;
    hits.push_back(Hit{string_member(chat, "id"), string_member(chat, "title"), listing_key(chat),
                       snippet(text, lower, words.front())});
  }
  // Folder order is arbitrary, so the limit can be applied only once all matches are sorted. Equal
  // keys, such as the 0 of chats without "updated", stay in folder order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.updated > b.updated; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace velk::chats
