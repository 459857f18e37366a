#include "sync/merge.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "json/json.hpp"

namespace velk::sync {
namespace {

using Json = nlohmann::json;

std::int64_t integer_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

const Json* string_id(const Json& turn) {
  if (!turn.is_object()) return nullptr;
  const auto it = turn.find("id");
  return it != turn.end() && it->is_string() ? &*it : nullptr;
}

Json value_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The "id" of a list element; none (compared equal to none) when it has none.
std::optional<Json> id_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find("id");
  if (it == element.end()) return std::nullopt;
  return *it;
}

// Deep equality in which an integer never equals a number written with a fraction.
bool same(const Json& a, const Json& b) {
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (a.is_number() && b.is_number() && ai != bi) return false;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

TurnRank turn_rank(const Json& turn) {
  if (!turn.is_object()) return {false, 0, 0};
  bool finished = false;
  if (auto s = turn.find("status"); s != turn.end() && s->is_string()) {
    const auto& t = s->get_ref<const std::string&>();
    finished = t == "completed" || t == "failed" || t == "cancelled";
  }
  std::uint64_t steps = 0, answer = 0;
  if (auto s = turn.find("steps"); s != turn.end() && s->is_array()) steps = s->size();
  if (auto a = turn.find("answer"); a != turn.end() && a->is_string()) answer = a->get_ref<const std::string&>().size();
  return {finished, steps, answer};
}

std::optional<std::string> merge_chat(std::string_view local_text, std::string_view cloud_text) {
  auto local = json::parse(local_text);
  auto cloud = json::parse(cloud_text);
  if (!local || !cloud) return std::nullopt;
  for (const Json* v : {&*local, &*cloud})
    if (!v->is_object() || !v->contains("turns") || !(*v)["turns"].is_array()) return std::nullopt;
  Json merged = Json::array();
  for (const Json* side : {&(*local)["turns"], &(*cloud)["turns"]}) {
    for (const auto& turn : *side) {
      const Json* id = string_id(turn);
      Json* found = nullptr;
      if (id)
        for (auto& e : merged)
          if (const Json* eid = string_id(e); eid && *eid == *id) {
            found = &e;
            break;
          }
      if (!found) merged.push_back(turn);
      else if (turn_rank(turn) > turn_rank(*found)) *found = turn;
    }
  }
  Json& out = *local;
  out["updated"] = std::max(integer_of(out, "updated"), integer_of(*cloud, "updated"));
  for (auto [value, at] : {std::pair{"title", "titleAt"}, {"tags", "tagsAt"}, {"pinned", "pinnedAt"}}) {
    const auto cloud_at = integer_of(*cloud, at);
    if (cloud_at > integer_of(out, at)) {
      out[value] = value_or_null(*cloud, value);
      out[at] = cloud_at;
    }
  }
  out["turns"] = std::move(merged);
  return json::dump(out);
}

std::optional<std::string> merge_heartbeat(std::string_view local_text, std::string_view cloud_text) {
  auto local = json::parse(local_text);
  auto cloud = json::parse(cloud_text);
  if (!local || !cloud || !local->is_array() || !cloud->is_array()) return std::nullopt;
  const std::size_t local_count = local->size();
  std::vector<Json> only_cloud;
  for (const auto& c : *cloud) {
    const auto cid = id_of(c);
    Json* match = nullptr;
    for (std::size_t i = 0; i < local_count; ++i) {
      const auto hid = id_of((*local)[i]);
      if (cid.has_value() == hid.has_value() && (!cid || same(*cid, *hid))) {
        match = &(*local)[i];
        break;
      }
    }
    if (!match) {
      // Made on another device: kept, not dropped.
      only_cloud.push_back(c);
      continue;
    }
    if (integer_of(c, "last_run") > integer_of(*match, "last_run") && (match->is_object() || match->is_null())) {
      for (auto key : {"last_run", "next_run", "runs"}) (*match)[key] = value_or_null(c, key);
    }
  }
  for (auto& c : only_cloud) local->push_back(std::move(c));
  return json::dump_pretty(*local);
}

std::string conflict_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::string(folder) + std::string(name) + " (Cloud)";
  return std::string(folder) + std::string(name.substr(0, dot)) + " (Cloud)" + std::string(name.substr(dot));
}

}  // namespace velk::sync
