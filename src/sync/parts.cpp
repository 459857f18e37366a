/*
 * Builds and takes apart the names of the sync's own temporary files, the text of the notes beside
 * held versions, and the list of tags on disk. A tag from new_part_tag goes into part_name,
 * note_name derives the note's name from that result, and part_tag_of gets the tag back from
 * either. Parsing is strict: a name or note that departs from the form gives none.
 */
#include "sync/parts.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "vault/vault.hpp"

namespace velk::sync {
namespace {

constexpr std::string_view kPrefix = ".velk-";
constexpr std::string_view kNote = ".note";
constexpr std::size_t kTagLength = 16;

bool hex_digits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

std::filesystem::path tags_file(const std::filesystem::path& dir, std::string_view root_key) {
  return dir / (std::string(root_key) + ".parts.json");
}

}  // namespace

std::string new_part_tag() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string tag;
  // Each draw gives up to eight digits, four bits apiece, so two draws fill the sixteen.
  while (tag.size() < kTagLength) {
    auto bits = random();
    for (int i = 0; i < 8 && tag.size() < kTagLength; ++i, bits >>= 4) tag += kHex[bits & 15];
  }
  return tag;
}

std::string part_name(std::string_view tag) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter is atomic and shared by all tags, so two threads never get the same number.
  return std::string(kPrefix) + std::string(tag) + "-" + std::to_string(++counter) + std::string(kPartSuffix);
}

std::optional<std::string> part_tag_of(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kPartSuffix)) return std::nullopt;
  // A name too short to hold both, such as ".velk-part", makes this count wrap; substr then stops
  // at the end and leaves "part", which the dash test refuses.
  auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kPartSuffix.size());
  const auto dash = middle.find('-');
  if (dash != kTagLength || !hex_digits(middle.substr(0, dash))) return std::nullopt;
  auto number = middle.substr(dash + 1);
  // "3.note" becomes "3", so a note yields the same tag as the version it belongs to.
  if (number.ends_with(kNote)) number.remove_suffix(kNote.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(middle.substr(0, dash));
}

bool valid_part_tag(std::string_view tag) { return tag.size() == kTagLength && hex_digits(tag); }

std::string note_name(std::string_view held) {
  if (!held.ends_with(kPartSuffix)) return std::string(held) + std::string(kNote);
  return std::string(held.substr(0, held.size() - kPartSuffix.size())) + std::string(kNote) + std::string(kPartSuffix);
}

bool is_note_name(std::string_view name) {
  return name.ends_with(std::string(kNote) + std::string(kPartSuffix)) && part_tag_of(name).has_value();
}

std::string held_of_note(std::string_view note) {
  const std::string tail = std::string(kNote) + std::string(kPartSuffix);
  if (!note.ends_with(tail)) return std::string(note);
  return std::string(note.substr(0, note.size() - tail.size())) + std::string(kPartSuffix);
}

std::string note_text(const HeldNote& note) {
  // Base64 keeps a path that contains a line break on one line, which parse_note relies on.
  return note.stamp + "\n" + vault::base64_encode(note.path) + "\n" + (note.own.empty() ? std::string("-") : note.own) + "\n";
}

std::optional<HeldNote> parse_note(std::string_view text) {
  std::string_view lines[3];
  for (auto& line : lines) {
    const auto end = text.find('\n');
    // Each line needs its closing newline, so a note cut off within its last line is refused.
    if (end == std::string_view::npos) return std::nullopt;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  auto path = vault::base64_decode(lines[1]);
  if (lines[0].empty() || !path || path->empty()) return std::nullopt;
  return HeldNote{std::string(lines[0]), std::move(*path), lines[2] == "-" ? std::string() : std::string(lines[2])};
}

std::vector<std::string> load_part_tags(const std::filesystem::path& dir, std::string_view root_key) {
  std::ifstream in(tags_file(dir, root_key), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  std::vector<std::string> tags;
  if (!value || !value->is_object() || !value->contains("tags") || !(*value)["tags"].is_array()) return tags;
  // An entry of the wrong form is dropped on its own; the others still count.
  for (const auto& t : (*value)["tags"])
    if (t.is_string() && valid_part_tag(t.get<std::string>())) tags.push_back(t.get<std::string>());
  return tags;
}

// Writes just the given list, so the caller must pass along earlier tags it still needs.
bool save_part_tags(const std::filesystem::path& dir, std::string_view root_key, const std::vector<std::string>& tags) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  nlohmann::ordered_json out;
  out["tags"] = tags;
  return util::write_atomic(tags_file(dir, root_key), json::dump(out)).has_value();
}

}  // namespace velk::sync
