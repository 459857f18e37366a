#pragma once
// The settings records' hooks into the JSON record layer. Include this (not json.hpp alone)
// where a record of the JSON layer holds an AppSettings, so every reader names
// `summarization_threshold` the same way.
#include "json/json.hpp"
#include "settings/app_settings.hpp"

namespace velk::json {

// Reader errors name this field's kind "usize".
template <>
struct json_traits<settings::Usize> {
  static Json to_json(const settings::Usize& v) { return v.value; }
  static std::expected<settings::Usize, std::string> from_json(const Json& j) {
    if (j.is_number_unsigned()) return settings::Usize(j.get<std::uint64_t>());
    if (j.is_number_integer())
      return std::unexpected("invalid value: integer `" + std::to_string(j.get<std::int64_t>()) +
                             "`, expected usize");
    return std::unexpected(invalid_type(j, "usize"));
  }
};

}  // namespace velk::json
