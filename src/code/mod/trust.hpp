#pragma once
// The folder trust store: <data folder>/code/trusted.json, the user's decisions about the hooks,
// rules, recipes and MCP servers each project folder brings. Read afresh on every call.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code {

struct TrustEntry {
  static constexpr std::string_view json_name = "TrustEntry";
  std::string root;  // "/home/velk/code/<folder>", compared exactly
  // Trusted as a whole in an older version of the list (a plain string there): the next turn
  // records the folder's items one by one. Nothing of this program sets it any more.
  bool adopt = false;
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
// missing, unreadable or malformed file gives no entries; a malformed one is kept as
// "trusted.json.damaged" (".1", ... for other damage) and told in the window first.
std::vector<TrustEntry> load_trusted(const std::filesystem::path& file);
// The entries of a file's text; none when it is no list of them.
std::optional<std::vector<TrustEntry>> parse_trusted(std::string_view text);
// Writes the list atomically, indented by two spaces (the folder is created); failures are logged.
void save_trust(const std::filesystem::path& file, const std::vector<TrustEntry>& entries);
// Replaces the entry of `root` (keeping at most 64 keys in each list) and saves.
void store_trust_entry(const std::filesystem::path& file, TrustEntry entry);
// A folder the user made in the window starts with a record of its own: every entry of `root`
// (the word on an earlier folder of that name) replaced by one with empty lists. What is put into
// the folder afterwards waits for the user's word like anything a folder brings.
void record_created_folder(const std::filesystem::path& file, std::string_view root);
// The first entry whose root equals `root` exactly.
std::optional<TrustEntry> trust_entry_for(const std::filesystem::path& file, std::string_view root);

// The first 12 bytes of the text's SHA-256 digest, as 24 lower-case hexadecimal digits.
std::string trust_digest(std::string_view text);

// Lists and maps as the trust keys fingerprint them: ["a", "b"] and {"k": "v"} (keys in order),
// each text in the JSON layer's debug notation, so that control characters are written one way.
std::string trust_list_text(const std::vector<std::string>& list);
std::string trust_map_text(const std::map<std::string, std::string>& map);

// The one writer of an MCP server's trust key: "mcp:<name>:" and the digest of its command words,
// environment, address and headers. The trust question and the registry both read keys made here,
// so a server is asked about, and remembered, under one key.
std::string mcp_trust_key(std::string_view name, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, std::string_view url,
                          const std::map<std::string, std::string>& headers);

// The trust key of one sub-agent definition a project brings: "agent:<name>:" and the digest of
// what the definition makes a helper agent do (description, model, tools, instructions). The file
// it stands in does not count. One writer for the turn and the window's list.
std::string agent_trust_key(std::string_view name, std::string_view description, std::string_view model,
                            const std::optional<std::vector<std::string>>& tools, std::string_view prompt);

// Whether the user's decisions let an item of the folder act: not refused, and approved (or the
// whole folder was trusted in an older version and its items are not yet recorded one by one).
bool user_trusts(const std::optional<TrustEntry>& entry, const std::string& key);

// Records the user's own decision about one item of a folder: the key moves to `ok` (trusted) or
// `no`, leaving the other list. A window action such as switching a server on is such a decision.
void record_trust_decision(const std::filesystem::path& file, std::string_view root, const std::string& key,
                           bool trusted);

}  // namespace velk::code
