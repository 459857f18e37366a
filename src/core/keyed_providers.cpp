/*
 * Filters the stored keys down to the providers in a fixed list, dropping absent and blank ones,
 * and returns them in name order.
 */
#include "core/keyed_providers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "helpers/unicode.hpp"

namespace velk::core {

using helpers::trim;

std::vector<std::pair<std::string, std::string>> keyed_providers(const std::map<std::string, std::string>& keys) {
  static constexpr std::array<std::string_view, 7> kDirect = {"gemini", "cerebras", "mistral", "github",
                                                              "openai", "anthropic", "xai"};
  std::vector<std::pair<std::string, std::string>> out;
  for (auto name : kDirect) {
    auto it = keys.find(std::string(name));
    if (it == keys.end()) continue;
    auto key = trim(it->second);
    if (!key.empty()) out.emplace_back(std::string(name), std::string(key));
  }
  // kDirect is not in alphabetical order, so the pairs are sorted here; names are unique, which
  // makes the order definite.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace velk::core
