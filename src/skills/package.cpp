/*
 * Converts a package record to its file text, to a JSON value and back, all by the field list in
 * the header, so the forms share their keys.
 */
#include "skills/package.hpp"

#include "json/json.hpp"

namespace velk::skills {

std::string package_to_json(const PackageInfo& package) { return json::write_record_pretty(package); }

nlohmann::ordered_json package_json(const PackageInfo& package) { return json::to_value(package); }

std::optional<PackageInfo> parse_package(std::string_view text) {
  auto p = json::read_record<PackageInfo>(text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace velk::skills
