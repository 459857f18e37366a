#pragma once
// Which local models suit this computer: where each catalogue model would run ("gpu", "cpu",
// "mixed" or "none"), one recommended model, one vision model, a reason in the user's language
// and the list of at most 24 models the window shows; also the newer model of an installed
// family. Pure computation on the values handed in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "ollama/api.hpp"
#include "ollama/hardware_info.hpp"
#include "ollama_library/catalog.hpp"

namespace velk::ollama {

using ollama_library::CatalogEntry;
using ollama_library::Days;
using ollama_library::LibraryCatalog;

struct ModelChoice {
  std::string tag;
  std::string label;
  std::string description;
  double size_gb = 0;
  double required_gb = 0;
  double params_b = 0;
  std::optional<double> active_b;
  bool vision = false;
  bool thinking = false;
  std::string updated;
  std::string runs_on;
  bool recommended = false;
  bool installed = false;
};

template <class V>
void fields(V& v, ModelChoice& c) {
  v("tag", c.tag);
  v("label", c.label);
  v("description", c.description);
  v("size_gb", c.size_gb);
  v("required_gb", c.required_gb);
  v("params_b", c.params_b);
  v("active_b", c.active_b);
  v("vision", c.vision);
  v("thinking", c.thinking);
  v("updated", c.updated);
  v("runs_on", c.runs_on);
  v("recommended", c.recommended);
  v("installed", c.installed);
}

struct Recommendations {
  HardwareInfo hardware;
  std::string recommended;
  std::string vision;
  std::string reason;
  std::vector<ModelChoice> models;
  std::string catalog_source;
  std::string catalog_fetched_at;
};

template <class V>
void fields(V& v, Recommendations& r) {
  v("hardware", r.hardware);
  v("recommended", r.recommended);
  v("vision", r.vision);
  v("reason", r.reason);
  v("models", r.models);
  v("catalog_source", r.catalog_source);
  v("catalog_fetched_at", r.catalog_fetched_at);
}

// size_gb x 1.04 + 0.6, one decimal.
double required_gb(const CatalogEntry& entry);
// sqrt(active x params) for mixture-of-experts sizes, else params.
double effective_size(const CatalogEntry& entry);

std::string runs_on(const HardwareInfo& hardware, const CatalogEntry& entry);
bool fits_class(std::string_view klass, const HardwareInfo& hardware, const CatalogEntry& entry);
double model_score(Days today, const CatalogEntry& entry);
// The better of two (the second on equal scores).
const CatalogEntry& better_model(Days today, const CatalogEntry& a, const CatalogEntry& b);
int model_rank(const HardwareInfo& hardware, std::string_view recommended, const CatalogEntry& entry);
std::string model_label(const CatalogEntry& entry);

// `library_host` names the model library site in the source text.
Recommendations recommend(const HardwareInfo& hardware, const std::vector<LocalModel>& installed,
                          const LibraryCatalog& catalog, Days today, std::string_view library_host);

// The catalogue entry that should replace `name` on this computer, if any.
std::optional<CatalogEntry> newer_model(std::string_view name, const HardwareInfo& hardware,
                                        const LibraryCatalog& catalog);

}  // namespace velk::ollama
