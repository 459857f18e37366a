/*
 * Keeps, for each project folder, the keys the user approved or refused in one JSON file, which is
 * reread for every lookup and rewritten whole on every change. Both record functions end in
 * store_trust_entry, which loads the list, replaces the entry of that root and saves. The key
 * builders put a digest of an item's contents into its key, so an item that changes gets a new key
 * and earlier decisions about it no longer match.
 */
#include "code/mod/trust.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "json/json.hpp"
#include "events/damage.hpp"
#include "util/atomic_write.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::code {
namespace fs = std::filesystem;

fs::path trusted_file_path() { return util::data_dir() / "code" / "trusted.json"; }

// An empty list and no list differ: "[]" gives an empty vector, while nullopt makes load_trusted
// treat the text as damaged.
std::optional<std::vector<TrustEntry>> parse_trusted(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<TrustEntry> entries;
  for (const json::Json& element : *value) {
    if (element.is_string()) {
      entries.push_back(TrustEntry{element.get<std::string>(), true, {}, {}});
      continue;
    }
    auto entry = json::from_value<TrustEntry>(element);
    // One element that fits neither form spoils the whole store.
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<TrustEntry> load_trusted(const fs::path& file) {
  auto text = util::read_file_bytes(file);
  // A file that cannot be read ends here without a copy or a report, which also covers the first
  // use, before any file exists.
  if (!text) return {};
  if (auto entries = parse_trusted(*text)) return std::move(*entries);
  // The next trusted folder would be written over the list: its bytes are kept first.
  bool made = false;
  auto copy = util::keep_copy(file.string() + ".damaged", *text, &made);
  // Logged only when a copy was newly made or could not be made, so loading the same damaged text
  // again adds no line; the damage report below goes out each time.
  if (made || !copy) util::logf("CODE", "Vertrauensliste unlesbar; Kopie: {}", copy ? copy->string() : "keine, " + copy.error());
  events::report_damaged({"trusted_folders", file, copy ? *copy : fs::path(), "no list of trusted folders"});
  return {};
}

void save_trust(const fs::path& file, const std::vector<TrustEntry>& entries) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  json::OrderedJson array = json::OrderedJson::array();
  for (const TrustEntry& e : entries) array.push_back(json::to_value(e));
  if (auto written = util::write_atomic(file, json::dump_pretty(array)); !written) {
    util::logf("CODE", "Vertrauensliste nicht gespeichert: {}", written.error());
  }
}

void store_trust_entry(const fs::path& file, TrustEntry entry) {
  auto cap = [](std::vector<std::string>& keys) {
    // New keys are appended, so the oldest stand at the front and go first: of 70 keys the first 6
    // are dropped.
    if (keys.size() > 64) keys.erase(keys.begin(), keys.end() - 64);
  };
  cap(entry.ok);
  cap(entry.no);
  std::vector<TrustEntry> entries = load_trusted(file);
  // Removes every entry of this root, so duplicates in the file collapse into the one appended
  // below, which moves to the end of the list.
  std::erase_if(entries, [&](const TrustEntry& e) { return e.root == entry.root; });
  entries.push_back(std::move(entry));
  save_trust(file, entries);
}

void record_created_folder(const fs::path& file, std::string_view root) {
  store_trust_entry(file, TrustEntry{std::string(root), false, {}, {}});
}

std::optional<TrustEntry> trust_entry_for(const fs::path& file, std::string_view root) {
  for (TrustEntry& e : load_trusted(file)) {
    if (e.root == root) return std::move(e);
  }
  return std::nullopt;
}

std::string trust_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, high half first: a first byte of 0xba gives "ba".
  for (int i = 0; i < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string trust_list_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + json::detail::debug_string(list[i]);
  return out + "]";
}

std::string trust_map_text(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  // The map iterates in key order, so the text, and the digest made from it, does not depend on
  // the order of insertion.
  for (const auto& [k, v] : map) {
    out += (first ? "" : ", ") + json::detail::debug_string(k) + ": " + json::detail::debug_string(v);
    first = false;
  }
  return out + "}";
}

std::string mcp_trust_key(std::string_view name, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, std::string_view url,
                          const std::map<std::string, std::string>& headers) {
  std::string text = trust_list_text(argv) + "|" + trust_map_text(env) + "|" + std::string(url) + "|" +
                     trust_map_text(headers);
  return "mcp:" + std::string(name) + ":" + trust_digest(text);
}

std::string agent_trust_key(std::string_view name, std::string_view description, std::string_view model,
                            const std::optional<std::vector<std::string>>& tools, std::string_view prompt) {
  // A definition without a tool list gives "none" and one with an empty list gives "[]", so the
  // two get different keys.
  std::string text = trust_list_text({std::string(description), std::string(model), std::string(prompt)}) + "|" +
                     (tools ? trust_list_text(*tools) : std::string("none"));
  return "agent:" + std::string(name) + ":" + trust_digest(text);
}

bool user_trusts(const std::optional<TrustEntry>& entry, const std::string& key) {
  if (!entry) return false;
  // Refusals are checked first, so a key in `no` stays refused even if it is also in `ok` or the
  // folder is adopted.
  if (std::find(entry->no.begin(), entry->no.end(), key) != entry->no.end()) return false;
  return entry->adopt || std::find(entry->ok.begin(), entry->ok.end(), key) != entry->ok.end();
}

void record_trust_decision(const fs::path& file, std::string_view root, const std::string& key, bool trusted) {
  TrustEntry entry = trust_entry_for(file, root).value_or(TrustEntry{std::string(root), false, {}, {}});
  // Erasing from both lists first keeps a repeated decision from adding a duplicate and puts the
  // key at the newest end, where the cap of 64 reaches it last.
  std::erase(entry.ok, key);
  std::erase(entry.no, key);
  (trusted ? entry.ok : entry.no).push_back(key);
  store_trust_entry(file, std::move(entry));
}

}  // namespace velk::code
