#include "code/mod/trust.hpp"

#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "json/json.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::code {
namespace fs = std::filesystem;

fs::path trusted_file_path() { return util::data_dir() / "code" / "trusted.json"; }

std::vector<TrustEntry> parse_trusted(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<TrustEntry> entries;
  for (const json::Json& element : *value) {
    if (element.is_string()) {
      entries.push_back(TrustEntry{element.get<std::string>(), true, {}, {}});
      continue;
    }
    auto entry = json::from_value<TrustEntry>(element);
    // One element that fits neither form spoils the whole store.
    if (!entry) return {};
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<TrustEntry> load_trusted(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), {}};
  return parse_trusted(text);
}

void save_trust(const fs::path& file, const std::vector<TrustEntry>& entries) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  json::OrderedJson array = json::OrderedJson::array();
  for (const TrustEntry& e : entries) array.push_back(json::to_value(e));
  if (auto written = util::write_atomic(file, json::dump_pretty(array)); !written) {
    util::logf("CODE", "trust store not saved: {}", written.error());
  }
}

void store_trust_entry(const fs::path& file, TrustEntry entry) {
  auto cap = [](std::vector<std::string>& keys) {
    if (keys.size() > 64) keys.erase(keys.begin(), keys.end() - 64);
  };
  cap(entry.ok);
  cap(entry.no);
  std::vector<TrustEntry> entries = load_trusted(file);
  std::erase_if(entries, [&](const TrustEntry& e) { return e.root == entry.root; });
  entries.push_back(std::move(entry));
  save_trust(file, entries);
}

void set_folder_adopted(const fs::path& file, std::string_view root) {
  store_trust_entry(file, TrustEntry{std::string(root), true, {}, {}});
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
  for (int i = 0; i < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velk::code
