#pragma once
// The sandbox tool sets: named bundles of Linux programs the user can have installed into the
// sandbox, in a fixed catalogue whose order is the order of every script and list.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvo/apps.hpp"

namespace velk::toolsets {

struct Toolset {
  std::string_view id;
  std::vector<std::string_view> packages;
  std::vector<std::string> (*language_packages)(std::string_view language);
  std::string (*pre_install)();
  std::string_view post_install;
  std::string_view remove;
  std::string_view start;
  const zorvo::App* app = nullptr;  // the creative apps and their launcher
  std::uint32_t size_mb = 0;
  bool recommended = false;
};

// The 22 sets in their fixed order.
const std::vector<Toolset>& catalogue();
// The set whose id equals `id` byte for byte.
const Toolset* find_toolset(std::string_view id);
// The set's packages followed by its language packages for `language` (de, en, es, fr, it, zh).
std::vector<std::string> packages_for(const Toolset& set, std::string_view language);
// "libreoffice-l10n-<x>" and "tesseract-ocr-<y>" for the languages that have them.
std::vector<std::string> docs_language_packages(std::string_view language);
std::vector<std::string> no_language_packages(std::string_view language);
std::string no_pre_script();

// The body of get_toolsets: every set but the launcher as {id, size_mb, recommended, packages, zorv}.
nlohmann::ordered_json toolset_list(std::string_view language);

// The interface language of the process ("de", "en", ...).
std::string current_language();

}  // namespace velk::toolsets
