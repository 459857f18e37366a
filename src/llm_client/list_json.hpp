/*
 * Reads members of JSON whose shape is not known beforehand, so that a wrong type or a missing key
 * gives false, a null pointer or zero instead of an exception.
 */
#pragma once
// Inside the model client: reading the members of the providers' model lists.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::llm_client::list_json {

inline bool array_has(const nlohmann::json& obj, const char* key, std::string_view value) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_string() && e.get_ref<const std::string&>() == value) return true;
  return false;
}

// The pointer leads into obj and holds only while obj lives unchanged. A member that is JSON null
// still gives a non-null pointer.
inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::uint64_t non_negative_int(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Integers built in code from a signed type land here: 5 gives 5, -1 falls through to 0. A float
  // such as 3.0 also gives 0.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

}  // namespace velk::llm_client::list_json
