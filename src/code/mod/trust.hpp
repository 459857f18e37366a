#pragma once
// The folder trust store: <data folder>/code/trusted.json, the user's decisions about the hooks,
// rules, recipes and MCP servers each project folder brings. Read afresh on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code {

struct TrustEntry {
  static constexpr std::string_view json_name = "TrustEntry";
  std::string root;  // "/home/velk/code/<folder>", compared exactly
  bool adopt = false;  // trusted as a whole; the next turn records its current items one by one
  std::vector<std::string> ok;
  std::vector<std::string> no;
  bool operator==(const TrustEntry&) const = default;
};
template <class V> void fields(V& v, TrustEntry& e) {
  v.required("root", e.root);
  v("adopt", e.adopt);
  v("ok", e.ok);
  v("no", e.no);
}

// <data folder>/code/trusted.json
std::filesystem::path trusted_file_path();

// The entries in file order; a plain string element is an older entry (adopted, empty lists). A
// missing, unreadable or malformed file gives no entries.
std::vector<TrustEntry> load_trusted(const std::filesystem::path& file);
std::vector<TrustEntry> parse_trusted(std::string_view text);
// Writes the list atomically, indented by two spaces (the folder is created); failures are logged.
void save_trust(const std::filesystem::path& file, const std::vector<TrustEntry>& entries);
// Replaces the entry of `root` (keeping at most 64 keys in each list) and saves.
void store_trust_entry(const std::filesystem::path& file, TrustEntry entry);
// Every entry of `root` replaced by one adopted entry with empty lists.
void set_folder_adopted(const std::filesystem::path& file, std::string_view root);
// The first entry whose root equals `root` exactly.
std::optional<TrustEntry> trust_entry_for(const std::filesystem::path& file, std::string_view root);

// The first 12 bytes of the text's SHA-256 digest, as 24 lower-case hexadecimal digits.
std::string trust_digest(std::string_view text);

}  // namespace velk::code
