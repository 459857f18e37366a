/*
 * Chooses which catalog models suit a machine, explains the choice in a sentence and finds a newer
 * version of a given model. Everything rests on runs_on, which compares required_gb with the
 * usable graphics memory and half of the RAM. recommend groups the catalog by family name, takes
 * one candidate per group, lets model_score decide between them and then builds the sorted list.
 * The helpers pass pointers into catalog.entries, so the catalog must stay unchanged during a
 * call; the results hold copies.
 */
#include "ollama/recommend.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "helpers/unicode.hpp"
#include "ollama/texts.hpp"
#include "ollama_library/dates.hpp"
#include "ollama_library/pages.hpp"
#include "ollama/recommend_rule.hpp"

namespace velk::ollama {
namespace {

using ollama_library::family_and_version;

// An inclusive limit on active_size, applied where a model would run on the CPU.
constexpr double kCpuActiveLimit = 4.5;
constexpr std::size_t kMaxModels = 24;

// Below 3 GB the graphics memory counts as none at all; from there on 0.5 GB is held back, so 8 GB
// leaves 7.5.
double usable_vram(const HardwareInfo& h) { return h.vram_gb >= 3.0 ? h.vram_gb - 0.5 : 0.0; }
double half_ram(const HardwareInfo& h) { return h.ram_total_gb * 0.5; }
double active_size(const CatalogEntry& e) { return e.active_b.value_or(e.params_b); }

struct Variant {
  std::vector<std::uint32_t> version;
  std::string family;
};

struct Group {
  std::string key;
  std::vector<Variant> variants;  // newest first once sorted
};

// Takes the date text of the family's first entry in catalog order, or an empty string if the
// family is not there.
std::string updated_of_family(const LibraryCatalog& catalog, const std::string& family) {
  for (const auto& e : catalog.entries) {
    if (e.family == family) return e.updated;
  }
  return {};
}

// x sorts before y: the greater version first, then the later update text.
bool variant_before(const LibraryCatalog& catalog, const Variant& x, const Variant& y) {
  // Versions compare number by number from the left: {3, 1} beats {3}, and {3} beats {2, 5}.
  if (x.version != y.version) return x.version > y.version;
  return updated_of_family(catalog, x.family) > updated_of_family(catalog, y.family);
}

std::vector<Group> family_groups(const LibraryCatalog& catalog) {
  std::vector<Group> groups;
  for (const auto& e : catalog.entries) {
    auto fv = family_and_version(e.family);
    // A linear search keeps the groups in the order in which the catalog first names them, which
    // later decides ties between equal scores.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == fv.name; });
    if (group == groups.end()) {
      groups.push_back(Group{fv.name, {}});
      group = std::prev(groups.end());
    }
    bool known = std::any_of(group->variants.begin(), group->variants.end(),
                             [&](const Variant& v) { return v.family == e.family; });
    // Several sizes of one family share a single variant, so the family is entered once.
    if (!known) group->variants.push_back(Variant{fv.version, e.family});
  }
  for (auto& g : groups) {
    // Being stable, the sort leaves variants with equal version and update text in catalog order.
    std::stable_sort(g.variants.begin(), g.variants.end(),
                     [&](const Variant& x, const Variant& y) { return variant_before(catalog, x, y); });
  }
  return groups;
}

// Yields at most one entry per group: the largest one of the newest variant that has any entry for
// this class. If the newest variant has none, the next older one is tried.
std::vector<const CatalogEntry*> family_candidates(const std::vector<Group>& groups, const LibraryCatalog& catalog,
                                                   const HardwareInfo& hardware, std::string_view klass) {
  std::vector<const CatalogEntry*> out;
  for (const auto& g : groups) {
    for (const auto& variant : g.variants) {
      const CatalogEntry* best = nullptr;
      for (const auto& e : catalog.entries) {
        if (e.family != variant.family || runs_on(hardware, e) != klass) continue;
        if (klass != "gpu" && active_size(e) > kCpuActiveLimit) continue;
        // The >= lets the later catalog entry win when two sizes are equal.
        if (best == nullptr || effective_size(e) >= effective_size(*best)) best = &e;
      }
      if (best != nullptr) {
        out.push_back(best);
        // Stops at the first variant with a match, so a larger model of an older version does not
        // displace a newer one.
        break;
      }
    }
  }
  return out;
}

// Gives nullptr for an empty list. The best so far is passed first, and better_model returns its
// second argument on a tie, so the later entry wins.
const CatalogEntry* fold_best(Days today, const std::vector<const CatalogEntry*>& entries) {
  const CatalogEntry* best = nullptr;
  for (const auto* e : entries) best = best == nullptr ? e : &better_model(today, *best, *e);
  return best;
}

std::string upper(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(text, at, len);
    helpers::append_char(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    // A decoded length of 0 still moves on by one byte, or the loop would not end.
    at += len == 0 ? 1 : len;
  }
  return out;
}

std::string source_text(const LibraryCatalog& catalog, std::string_view host) {
  if (catalog.source == "cache") {
    std::string date;
    const std::string& at = catalog.fetched_at;
    // The first ten bytes are taken only when a character ends there. A byte of the form 10xxxxxx
    // at index 10 continues a character, and cutting before it would leave broken UTF-8, so the
    // date stays empty.
    bool ends_char = at.size() == 10 || (at.size() > 10 && (static_cast<unsigned char>(at[10]) & 0xC0) != 0x80);
    if (at.size() >= 10 && ends_char) date = at.substr(0, 10);
    return textf("source_cache", {date, host});
  }
  if (catalog.source == "live") return textf("source_live", {host});
  return text("source_builtin");
}

}  // namespace

// Adds 4 percent and a fixed 0.6 GB to the file size, then rounds to one decimal: 4.9 GB gives
// 5.696 and so 5.7.
double required_gb(const CatalogEntry& e) { return std::round((e.size_gb * 1.04 + 0.6) * 10.0) / 10.0; }

// With an active size this is the geometric mean of both sizes: 4 active of 16 in total counts as
// 8, between what is computed and what is stored.
double effective_size(const CatalogEntry& e) {
  return e.active_b ? std::sqrt(*e.active_b * e.params_b) : e.params_b;
}

std::string runs_on(const HardwareInfo& hardware, const CatalogEntry& entry) {
  const double need = required_gb(entry);
  const double usable = usable_vram(hardware);
  const double half = half_ram(hardware);
  // The order of the tests sets the preference: the GPU alone, then RAM alone, then both together.
  // With 8 GB of graphics memory and 16 GB of RAM the parts are 7.5 and 8, so a need of 7 gives
  // "gpu", 7.8 "cpu", 12 "mixed" and 16 "none".
  if (usable > 0) {
    if (usable >= need) return "gpu";
    if (half >= need) return "cpu";
    if (half + usable >= need) return "mixed";
    return "none";
  }
  return half >= need ? "cpu" : "none";
}

// The "cpu" class also admits entries that fit the GPU, whatever their active size. The classes
// "mixed" and "none" admit nothing.
bool fits_class(std::string_view klass, const HardwareInfo& hardware, const CatalogEntry& entry) {
  std::string where = runs_on(hardware, entry);
  if (klass == "gpu") return where == "gpu";
  if (klass == "cpu") return where == "gpu" || (where == "cpu" && active_size(entry) <= kCpuActiveLimit);
  return false;
}

double model_score(Days today, const CatalogEntry& e) {
  // An unreadable date counts as a year old, which makes the recency 0.
  double age = 365;
  if (auto date = ollama_library::parse_ymd(e.updated)) age = static_cast<double>((today - *date).count());
  double recency = 2.0 * std::max(0.0, 1.0 - age / 365.0);
  // The floor of 0.1 keeps the logarithm finite for a size of 0. For 73 days, size 8 and 9999
  // pulls the score is 1.6 + 3 + 1 = 5.6, so doubling the size weighs as much as half a year of
  // age.
  double size = std::log2(std::max(effective_size(e), 0.1));
  double popularity = 0.25 * std::log10(static_cast<double>(e.pulls) + 1.0);
  return recency + size + popularity;
}

// Returns a reference to one of its arguments, so both must outlive its use.
const CatalogEntry& better_model(Days today, const CatalogEntry& a, const CatalogEntry& b) {
  return model_score(today, a) > model_score(today, b) ? a : b;
}

int model_rank(const HardwareInfo& hardware, std::string_view recommended, const CatalogEntry& entry) {
  // The recommended tag comes first even if it runs nowhere, which keeps it at the top of the
  // sorted list.
  if (entry.tag == recommended) return 0;
  std::string where = runs_on(hardware, entry);
  if (where == "gpu") return 1;
  if (where == "cpu") return 2;
  if (where == "mixed") return 3;
  return 4;
}

std::string model_label(const CatalogEntry& entry) {
  std::string_view tag = entry.tag;
  auto colon = tag.find(':');
  std::string_view name = tag.substr(0, colon);
  std::string_view size = colon == std::string_view::npos ? std::string_view() : tag.substr(colon + 1);
  std::string label;
  if (!name.empty()) {
    std::size_t len = 0;
    helpers::decode_char(name, 0, len);
    if (len == 0) len = 1;
    // Only the first character of the name is raised but the whole size, so "qwen3:8b" becomes
    // "Qwen3 8B".
    label = upper(name.substr(0, len)) + std::string(name.substr(len));
  }
  label += " " + upper(size);
  if (entry.active_b) label += " (MoE)";
  return label;
}

Recommendations recommend(const HardwareInfo& hardware, const std::vector<LocalModel>& installed,
                          const LibraryCatalog& catalog, Days today, std::string_view library_host) {
  Recommendations r;
  r.hardware = hardware;
  r.catalog_source = catalog.source;
  r.catalog_fetched_at = catalog.fetched_at;
  const auto groups = family_groups(catalog);

  const auto gpu = family_candidates(groups, catalog, hardware, "gpu");
  const auto cpu = family_candidates(groups, catalog, hardware, "cpu");
  const CatalogEntry* chosen = fold_best(today, gpu);
  // A CPU candidate is considered only when no entry fits the GPU, whatever the scores say.
  if (chosen == nullptr) chosen = fold_best(today, cpu);
  if (chosen == nullptr) {
    for (const auto& e : catalog.entries) {
      // The last resort is the smallest download, even if it does not fit; the strict comparison
      // keeps the first of equals. An empty catalog leaves chosen null.
      if (chosen == nullptr || e.size_gb < chosen->size_gb) chosen = &e;
    }
  }
  if (chosen != nullptr) r.recommended = chosen->tag;

  std::vector<const CatalogEntry*> vision_entries;
  for (const auto& e : catalog.entries) {
    // Vision picks must fit the GPU entirely; without one r.vision stays empty.
    if (e.vision && runs_on(hardware, e) == "gpu") vision_entries.push_back(&e);
  }
  if (const CatalogEntry* v = fold_best(today, vision_entries)) r.vision = v->tag;

  const std::string source = source_text(catalog, library_host);
  if (chosen == nullptr) {
    r.reason = text("rec_no_catalog");
  } else if (runs_on(hardware, *chosen) == "gpu") {
    r.reason = textf("rec_gpu", {hardware.gpu_name, fmt::format("{:.0f}", hardware.vram_gb), model_label(*chosen),
                                 fmt::format("{:.1f}", required_gb(*chosen)), source});
  } else if (required_gb(*chosen) > half_ram(hardware)) {
    // CPU candidates need at most half of the RAM, so this text is reached only through the
    // smallest-download fallback.
    r.reason = textf("rec_tiny", {fmt::format("{:.0f}", hardware.ram_total_gb), model_label(*chosen), source});
  } else {
    r.reason = textf("rec_cpu", {fmt::format("{:.0f}", hardware.vram_gb), model_label(*chosen),
                                 fmt::format("{:.0f}", hardware.ram_total_gb), source});
  }

  // Listed: the newest family of each group, every candidate of either kind and the two picks.
  std::vector<std::string> newest, candidates;
  for (const auto& g : groups)
    if (!g.variants.empty()) newest.push_back(g.variants.front().family);
  for (const auto* list : {&gpu, &cpu})
    for (const auto* e : *list) candidates.push_back(e->tag);
  std::vector<const CatalogEntry*> kept;
  // When there is no vision pick, the recommended tag fills its place in the call.
  for (const auto& e : catalog.entries)
    if (ollama::is_recommendation_candidate({e.tag, e.family}, newest, candidates, r.recommended,
                                                     r.vision.empty() ? r.recommended : r.vision))
      kept.push_back(&e);
  std::stable_sort(kept.begin(), kept.end(), [&](const CatalogEntry* a, const CatalogEntry* b) {
    int ra = model_rank(hardware, r.recommended, *a);
    int rb = model_rank(hardware, r.recommended, *b);
    // Where a model runs outweighs its score: a low-scoring GPU model is listed before a
    // high-scoring CPU one.
    if (ra != rb) return ra < rb;
    return model_score(today, *a) > model_score(today, *b);
  });
  // Cutting after the sort drops the lowest ranked entries, and the recommended one has rank 0.
  if (kept.size() > kMaxModels) kept.resize(kMaxModels);

  for (const auto* e : kept) {
    ModelChoice c;
    c.tag = e->tag;
    c.label = model_label(*e);
    c.description = e->description;
    c.size_gb = e->size_gb;
    c.required_gb = required_gb(*e);
    c.params_b = e->params_b;
    c.active_b = e->active_b;
    c.vision = e->vision;
    c.thinking = e->thinking;
    c.updated = e->updated;
    c.runs_on = runs_on(hardware, *e);
    c.recommended = e->tag == r.recommended;
    c.installed = std::any_of(installed.begin(), installed.end(),
                              [&](const LocalModel& m) { return same_model(m.name, e->tag); });
    r.models.push_back(std::move(c));
  }
  return r;
}

// Looks for a higher version under the same family name that still fits the class the current
// model runs in. A name without a version gives nullopt, as there is nothing to compare.
std::optional<CatalogEntry> newer_model(std::string_view name, const HardwareInfo& hardware,
                                        const LibraryCatalog& catalog) {
  std::string_view base_name = name.substr(0, name.find(':'));
  auto base = family_and_version(helpers::to_lower(helpers::trim(base_name)));
  if (base.version.empty()) return std::nullopt;
  // A first guess for models the catalog does not list. A listed model replaces it with its real
  // class, and if that is "mixed" or "none", fits_class refuses every entry and nothing is
  // offered.
  std::string klass = hardware.vram_gb >= 3.0 ? "gpu" : "cpu";
  for (const auto& e : catalog.entries) {
    if (same_model(e.tag, name)) {
      klass = runs_on(hardware, e);
      break;
    }
  }
  const CatalogEntry* best = nullptr;
  std::vector<std::uint32_t> best_version;
  for (const auto& e : catalog.entries) {
    auto fv = family_and_version(e.family);
    if (fv.name != base.name || !(fv.version > base.version) || !fits_class(klass, hardware, e)) continue;
    // The highest version wins first, then the larger effective size, and on a full tie the later
    // entry.
    if (best == nullptr || fv.version > best_version ||
        (fv.version == best_version && effective_size(e) >= effective_size(*best))) {
      best = &e;
      best_version = fv.version;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace velk::ollama
