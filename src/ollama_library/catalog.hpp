#pragma once
// The catalogue of models that can be installed on the local model server: read live from the
// model library site (the list page and one tags page per chosen family), kept for 24 hours in
// memory and in ollama_library.json, and replaced by a built-in list when neither the site nor
// the file can supply one. A call never fails; `source` says where the catalogue came from.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "ollama_library/pages.hpp"

namespace velk::ollama_library {

struct CatalogEntry {
  std::string tag;     // "qwen3.5:9b"
  std::string family;  // "qwen3.5"
  std::string description;
  double size_gb = 0;
  double params_b = 0;
  std::optional<double> active_b;  // active parameters of a mixture-of-experts size
  bool vision = false;
  bool thinking = false;
  std::string updated;  // "YYYY-MM-DD" or empty
  std::uint64_t pulls = 0;
};

template <class V>
void fields(V& v, CatalogEntry& e) {
  v.required("tag", e.tag);
  v.required("family", e.family);
  v.required("description", e.description);
  v.required("size_gb", e.size_gb);
  v.required("params_b", e.params_b);
  v("active_b", e.active_b);
  v.required("vision", e.vision);
  v.required("thinking", e.thinking);
  v.required("updated", e.updated);
  v.required("pulls", e.pulls);
}

struct LibraryCatalog {
  std::string source;  // "live", "cache" or "builtin"
  std::string fetched_at;
  std::vector<CatalogEntry> entries;
};

template <class V>
void fields(V& v, LibraryCatalog& c) {
  v.required("source", c.source);
  v.required("fetched_at", c.fetched_at);
  v.required("entries", c.entries);
}

// The slot every caller shares: whatever the last call produced.
struct CatalogSlot {
  mutable std::shared_mutex lock;
  std::optional<LibraryCatalog> value;
};

struct CatalogOptions {
  std::string site;                    // the library site, "https://ollama.com"
  std::filesystem::path cache_file;    // ollama_library.json in the data folder
  PageLimits page;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The built-in catalogue: 21 entries, fetched_at "2026-10-08T00:00:00Z".
LibraryCatalog builtin();
// The cache file with `source` "cache", whatever its age; none when it is missing or not a valid
// catalogue.
std::optional<LibraryCatalog> load_cache(const std::filesystem::path& file);
// Writes the catalogue as indented JSON; a failure is ignored.
void save_cache(const std::filesystem::path& file, const LibraryCatalog& catalog);

// Fresh: `fetched_at` reads as an RFC 3339 time and lies less than 24 hours before `now` (a time in
// the future is fresh).
bool is_fresh(const LibraryCatalog& catalog, Clock::time_point now);

// The families whose tags pages are read: tools-capable chat families updated within 540 days,
// newest first (then most pulls), at most 16.
std::vector<LibraryFamily> select_families(const std::vector<LibraryFamily>& families, Days today);
// The entries of one family from its tags rows.
std::vector<CatalogEntry> parse_tags(const LibraryFamily& family, const std::vector<TagRow>& rows);

// Reads the site: the entries, or why the live read failed.
std::expected<std::vector<CatalogEntry>, std::string> read_live(const CatalogOptions& options,
                                                               std::stop_token stop = {});

// The catalogue (see the top of this file); `refresh` skips the memory and the file.
LibraryCatalog catalog(CatalogSlot& slot, const CatalogOptions& options, bool refresh, std::stop_token stop = {});

}  // namespace velk::ollama_library
