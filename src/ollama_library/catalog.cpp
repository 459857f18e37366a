/*
 * Builds the model catalogue from the best source at hand and remembers the result in the caller's
 * slot. catalog() tries the slot, then the file, then the site through read_live, and after a
 * failed read the file at any age before the built-in rows. read_live fetches the list page,
 * narrows it with select_families, fetches the tags pages in parallel and turns them into entries
 * with parse_tags. The slot's lock is held just for copying values in and out, not during file or
 * network work, so callers may overlap and the last one to finish sets the slot.
 */
#include "ollama_library/catalog.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include "helpers/unicode.hpp"
#include "net/http_client.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "ollama_library/filters.hpp"

namespace velk::ollama_library {
namespace {

// Also bounds the number of tags pages requested at once, since read_live starts one task per kept
// family.
constexpr std::size_t kMaxFamilies = 16;

struct BuiltinRow {
  const char* tag;
  double size_gb;
  double params_b;
  double active_b;  // 0: none
  bool vision;
  bool thinking;
  const char* updated;
  std::uint64_t pulls;
};

// builtin() keeps this row order. The date and pull count belong to the family, so they repeat in
// its rows: the six qwen3.5 sizes all carry 21900000.
constexpr BuiltinRow kBuiltin[] = {
    {"qwen3.8:27b", 18.0, 27.0, 0, true, true, "2026-09-25", 3400000},
    {"qwen3.6:27b", 18.0, 27.0, 0, true, true, "2026-09-30", 7000000},
    {"qwen3.6:35b", 23.0, 35.0, 3.0, true, true, "2026-09-30", 7000000},
    {"qwen3.5:0.8b", 1.2, 0.8, 0, true, true, "2026-10-04", 21900000},
    {"qwen3.5:2b", 2.7, 2.0, 0, true, true, "2026-10-04", 21900000},
    {"qwen3.5:4b", 3.3, 4.0, 0, true, true, "2026-10-04", 21900000},
    {"qwen3.5:9b", 6.6, 9.0, 0, true, true, "2026-10-04", 21900000},
    {"qwen3.5:27b", 17.0, 27.0, 0, true, true, "2026-10-04", 21900000},
    {"qwen3.5:35b", 22.0, 35.0, 3.0, true, true, "2026-10-04", 21900000},
    {"gemma4:e4b", 6.6, 4.0, 0, true, true, "2026-09-30", 26600000},
    {"gemma4:12b", 7.7, 12.0, 0, true, true, "2026-09-30", 26600000},
    {"gemma4:26b", 16.0, 26.0, 4.0, true, true, "2026-09-30", 26600000},
    {"gemma4:31b", 19.0, 31.0, 0, true, true, "2026-09-30", 26600000},
    {"nemotron-3.5-lightning:30b", 25.0, 30.0, 3.0, false, true, "2026-08-31", 217500},
    {"granite4.2:3b", 2.2, 3.0, 0, false, false, "2026-08-27", 119400},
    {"granite4.2:8b", 5.3, 8.0, 0, false, false, "2026-08-27", 119400},
    {"granite4.2:30b", 18.0, 30.0, 0, false, false, "2026-08-27", 119400},
    {"ministral-3:3b", 3.0, 3.0, 0, true, false, "2025-12-13", 1500000},
    {"ministral-3:8b", 6.0, 8.0, 0, true, false, "2025-12-13", 1500000},
    {"ministral-3:14b", 9.1, 14.0, 0, true, false, "2025-12-13", 1500000},
    {"lfm2.5:8b", 5.2, 8.0, 1.0, false, true, "2026-05-31", 189300},
};

struct BuiltinDescription {
  std::string_view family;
  std::string_view text;
};

// Joined to the rows above by the part of the tag before the colon; a family without a row here
// would get an empty description.
constexpr BuiltinDescription kDescriptions[] = {
    {"qwen3.8", "Qwen3.8 \u2013 big gains in coding, research and agentic tasks."},
    {"qwen3.6", "Qwen3.6 \u2013 stronger at agentic coding and reasoning."},
    {"qwen3.5", "Qwen 3.5 \u2013 multimodal open-source family."},
    {"gemma4", "Gemma 4 \u2013 frontier performance at every size, understands images and audio."},
    {"nemotron-3.5-lightning", "NVIDIA Nemotron 3.5 Lightning \u2013 open 30B MoE model."},
    {"granite4.2", "IBM Granite 4.2 \u2013 reliable for enterprise tasks."},
    {"ministral-3", "Ministral 3 \u2013 for edge devices, understands images."},
    {"lfm2.5", "LFM2.5-8B-A1B \u2013 fast edge model for tool calls."},
};

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string site_host(const std::string& site) {
  std::string host = net::url_host(site);
  return host.empty() ? site : host;
}

}  // namespace

LibraryCatalog builtin() {
  LibraryCatalog catalog;
  catalog.source = "builtin";
  catalog.fetched_at = "2026-10-08T00:00:00Z";
  for (const auto& row : kBuiltin) {
    CatalogEntry e;
    e.tag = row.tag;
    // For "qwen3.5:9b" the colon is at index 7, so the family is "qwen3.5".
    e.family = e.tag.substr(0, e.tag.find(':'));
    for (const auto& d : kDescriptions) {
      if (d.family == e.family) e.description = std::string(d.text);
    }
    e.size_gb = row.size_gb;
    e.params_b = row.params_b;
    // Zero in the table leaves the optional empty, so a dense model does not appear to have zero
    // active parameters.
    if (row.active_b > 0) e.active_b = row.active_b;
    e.vision = row.vision;
    e.thinking = row.thinking;
    e.updated = row.updated;
    e.pulls = row.pulls;
    catalog.entries.push_back(std::move(e));
  }
  return catalog;
}

std::optional<LibraryCatalog> load_cache(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  auto catalog = json::read_record<LibraryCatalog>(text, json::ArrayForm::allowed);
  if (!catalog) return std::nullopt;
  // catalog() saves live results, so the stored label is "live"; it is replaced to tell the caller
  // that this copy came from the file. fetched_at stays as stored, so the age still counts from
  // the site read.
  catalog->source = "cache";
  return std::move(*catalog);
}

void save_cache(const std::filesystem::path& file, const LibraryCatalog& catalog) {
  std::string text = json::write_record_pretty(catalog);
  (void)util::write_atomic(file, text);
}

bool is_fresh(const LibraryCatalog& catalog, Clock::time_point now) {
  // A time that cannot be parsed counts as stale, which sends catalog() on to its next source
  // instead of failing.
  auto fetched = parse_rfc3339(catalog.fetched_at);
  if (!fetched) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *fetched);
  // The cast drops fractions: an age of 86399.9 s counts as 86399 and is fresh, while exactly 24
  // hours gives 86400 and is stale. A future time gives a negative age and passes.
  return age.count() < 86400;
}

std::vector<LibraryFamily> select_families(const std::vector<LibraryFamily>& families, Days today) {
  std::vector<LibraryFamily> kept;
  for (const auto& f : families)
    if (ollama_library::is_recent_tool_model({f.name, f.capabilities, f.sizes, f.updated}, today))
      kept.push_back(f);
  std::stable_sort(kept.begin(), kept.end(), [](const LibraryFamily& a, const LibraryFamily& b) {
    // Dereferencing the dates relies on the filter above having dropped families without one; a
    // filter that let them through would make this undefined behaviour. Families equal in date and
    // pulls keep their order from the list page.
    if (*a.updated != *b.updated) return *a.updated > *b.updated;
    return a.pulls > b.pulls;
  });
  // The cut must follow the sort, so that the oldest families are the ones dropped.
  if (kept.size() > kMaxFamilies) kept.resize(kMaxFamilies);
  return kept;
}

std::vector<CatalogEntry> parse_tags(const LibraryFamily& family, const std::vector<TagRow>& rows) {
  std::vector<CatalogEntry> entries;
  for (const auto& row : rows) {
    auto colon = row.tag.find(':');
    if (colon == std::string::npos) continue;
    std::string_view size_part = std::string_view(row.tag).substr(colon + 1);
    auto size = parse_size_tag(size_part);
    if (!size) continue;
    // Both "30b" and "30b-a3b" become "30b": the text is cut at "-a", and without a match find
    // returns npos and substr keeps the whole part. The prefix is the family name, not the one in
    // the row.
    std::string tag = family.name + ":" + std::string(size_part.substr(0, size_part.find("-a")));
    auto existing = std::find_if(entries.begin(), entries.end(), [&](const CatalogEntry& e) { return e.tag == tag; });
    if (existing != entries.end()) {
      // The first row of a size decides its download size and vision flag; a later one can just
      // fill in a missing active count. With "30b" at 18 GB followed by "30b-a3b" at 17 GB, the
      // single entry has 18 GB and 3 active.
      if (!existing->active_b) existing->active_b = size->active_b;
      continue;
    }
    CatalogEntry e;
    e.tag = std::move(tag);
    e.family = family.name;
    e.description = family.description;
    e.size_gb = row.size_gb;
    e.params_b = size->params_b;
    e.active_b = size->active_b;
    // Either sign is enough: an image input on this row or the vision capability on the whole
    // family.
    e.vision = row.input.find("Image") != std::string::npos || contains(family.capabilities, "vision");
    e.thinking = contains(family.capabilities, "thinking");
    e.updated = family.updated ? format_ymd(*family.updated) : std::string();
    e.pulls = family.pulls;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<std::vector<CatalogEntry>, std::string> read_live(const CatalogOptions& options, std::stop_token stop) {
  const std::string list_address = options.site + "/library";
  auto list = fetch_page(list_address, options.page, stop);
  if (!list) return std::unexpected(list.error());
  auto families = select_families(parse_list_page(*list), utc_date(options.now()));
  // A readable page without a usable family is reported as an error, so catalog() falls back
  // instead of saving an empty live catalogue over the file.
  if (families.empty())
    return std::unexpected(std::string("Ollama-Bibliothek konnte nicht gelesen werden (Seitenaufbau geändert?)."));

  // All tags pages at once; their results are used in family order.
  std::vector<std::future<std::expected<std::string, std::string>>> pages;
  for (const auto& f : families) {
    std::string address = list_address + "/" + f.name + "/tags";
    PageLimits limits = options.page;
    // The address, limits and stop token are captured by value because the task can still be
    // running after this loop iteration has ended.
    pages.push_back(util::run_blocking("ollama-library", [address, limits, stop] {
      return fetch_page(address, limits, stop);
    }));
  }
  std::vector<std::pair<LibraryFamily, std::expected<std::string, std::string>>> fetched;
  // pages[i] belongs to families[i], so waiting in index order keeps the family order whichever
  // download finishes first. A failed download is carried along as its error and does not end the
  // read here.
  for (std::size_t i = 0; i < families.size(); ++i) fetched.emplace_back(families[i], pages[i].get());
  std::vector<CatalogEntry> entries = page_entries(fetched, [](const LibraryFamily& family, std::string_view page) {
    return parse_tags(family, parse_tags_page(page));
  });
  if (entries.empty()) return std::unexpected("Keine Modellgrößen auf " + site_host(options.site) + " gefunden.");
  return entries;
}

LibraryCatalog catalog(CatalogSlot& slot, const CatalogOptions& options, bool refresh, std::stop_token stop) {
  if (!refresh) {
    {
      // The shared lock lets several readers copy the value at once, and its scope ends before the
      // slower file and network work below.
      std::shared_lock lock(slot.lock);
      if (slot.value && is_fresh(*slot.value, options.now())) return *slot.value;
    }
    if (auto cached = load_cache(options.cache_file); cached && is_fresh(*cached, options.now())) {
      std::unique_lock lock(slot.lock);
      // The slot gets its copy first, because the return statement moves the catalogue's contents
      // out.
      slot.value = *cached;
      return std::move(*cached);
    }
  }
  LibraryCatalog result;
  auto live = read_live(options, stop);
  if (live) {
    result.source = "live";
    result.fetched_at = format_rfc3339_utc(options.now());
    result.entries = std::move(*live);
    // Saving happens on the live path alone, so a fallback result never overwrites the file.
    save_cache(options.cache_file, result);
    util::logf("LOCAL", "Ollama-Bibliothek: {} Modelle live geladen", result.entries.size());
  } else {
    util::logf("LOCAL", "Ollama-Bibliothek nicht abrufbar ({}) \u2013 nutze Cache/eingebaute Liste", live.error());
    // No freshness check this time: a file of 25 hours still beats the built-in rows.
    auto cached = load_cache(options.cache_file);
    result = cached ? std::move(*cached) : builtin();
  }
  std::unique_lock lock(slot.lock);
  // Fallback results are stored with their own fetched_at, so a stale one fails is_fresh on the
  // next call and the site is tried again.
  slot.value = result;
  return result;
}

}  // namespace velk::ollama_library
