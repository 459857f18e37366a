#include "sync/merge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "chats/turns.hpp"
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


std::optional<std::string> merge_chat(std::string_view local_text, std::string_view cloud_text) {
  auto local = json::parse(local_text);
  auto cloud = json::parse(cloud_text);
  if (!local || !cloud) return std::nullopt;
  for (const Json* v : {&*local, &*cloud})
    if (!v->is_object() || !v->contains("turns") || !(*v)["turns"].is_array()) return std::nullopt;
  // The chat store's own merge: turns by id, old turns by the ids both devices derive alike.
  const auto updated = std::max(integer_of(*local, "updated"), integer_of(*cloud, "updated"));
  Json out = chats::merge_chat(std::move(*local), std::move(*cloud));
  out["updated"] = updated;
  return json::dump(out);
}

namespace {

// The run state of a heartbeat travels as one: from the copy with the later run.
constexpr std::array<std::string_view, 4> kRunState = {"last_run", "next_run", "runs", "history"};

bool run_state(std::string_view key) { return std::find(kRunState.begin(), kRunState.end(), key) != kRunState.end(); }

// The first element of `list` whose "id" equals that of `element` (elements without one match
// each other).
std::optional<std::size_t> index_by_id(const Json& list, const Json& element) {
  const auto id = id_of(element);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto eid = id_of(list[i]);
    if (id.has_value() == eid.has_value() && (!id || same(*id, *eid))) return i;
  }
  return std::nullopt;
}
const Json* find_by_id(const Json& list, const Json& element) {
  const auto i = index_by_id(list, element);
  return i ? &list[*i] : nullptr;
}

// Whether a heartbeat's settings (everything but its run state) differ between two copies.
bool settings_differ(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return !same(a, b);
  for (const Json* one : {&a, &b})
    for (auto it = one->begin(); it != one->end(); ++it) {
      if (run_state(it.key())) continue;
      const Json* other = one == &a ? &b : &a;
      const auto o = other->find(it.key());
      if (o == other->end() || !same(*it, *o)) return true;
    }
  return false;
}

std::string label_of(const Json& h) {
  if (h.is_object())
    for (auto key : {"name", "id"})
      if (auto it = h.find(key); it != h.end() && it->is_string()) return "\"" + it->get<std::string>() + "\"";
  return "a heartbeat";
}

// One heartbeat on both sides: each setting from the side that changed it since the ancestor;
// changed on both, the local value stays and a note names the other.
void merge_settings(Json& mine, const Json& theirs, const Json* ancestor, std::vector<std::string>* conflicts) {
  if (!mine.is_object() || !theirs.is_object()) return;
  const bool known = ancestor && ancestor->is_object();
  std::set<std::string> keys;
  for (const Json* one : {static_cast<const Json*>(&mine), &theirs})
    for (auto it = one->begin(); it != one->end(); ++it)
      if (!run_state(it.key()) && it.key() != "id") keys.insert(it.key());
  for (const auto& key : keys) {
    const auto h = mine.find(key);
    const auto c = theirs.find(key);
    const bool has_h = h != mine.end(), has_c = c != theirs.end();
    if (has_h == has_c && (!has_h || same(*h, *c))) continue;
    if (known) {
      const auto a = ancestor->find(key);
      const bool has_a = a != ancestor->end();
      const bool mine_unchanged = has_h == has_a && (!has_h || same(*h, *a));
      const bool theirs_unchanged = has_c == has_a && (!has_c || same(*c, *a));
      if (mine_unchanged) {
        if (has_c) mine[key] = *c;
        else mine.erase(key);
        continue;
      }
      if (theirs_unchanged) continue;
    }
    if (conflicts)
      conflicts->push_back(label_of(mine) + ": `" + key + "` changed on both devices; this device's value kept, the other's was " +
                           (has_c ? json::dump(*c) : std::string("(none)")));
  }
}

}  // namespace

std::optional<std::string> merge_heartbeat(std::string_view local_text, std::string_view cloud_text,
                                           std::optional<std::string_view> ancestor_text,
                                           std::vector<std::string>* conflicts) {
  auto local = json::parse(local_text);
  auto cloud = json::parse(cloud_text);
  if (!local || !cloud || !local->is_array() || !cloud->is_array()) return std::nullopt;
  std::optional<Json> ancestor;
  if (ancestor_text)
    if (auto a = json::parse(*ancestor_text); a && a->is_array()) ancestor = std::move(*a);
  auto in_ancestor = [&](const Json& e) -> const Json* { return ancestor ? find_by_id(*ancestor, e) : nullptr; };

  Json out = Json::array();
  std::vector<bool> matched(cloud->size(), false);
  // A heartbeat made here (on neither the other side nor the ancestor by its id) with the name and
  // schedule of one the other side has and this side lacks is that heartbeat made again (on a
  // fallback list, say): one heartbeat, the other side's id and run state with this side's settings.
  std::vector<bool> by_id(cloud->size(), false);
  for (const auto& h : *local)
    if (const auto ci = index_by_id(*cloud, h)) by_id[*ci] = true;
  auto same_one = [&](const Json& h) -> std::optional<std::size_t> {
    if (!h.is_object() || !h.contains("name") || in_ancestor(h)) return std::nullopt;
    for (std::size_t i = 0; i < cloud->size(); ++i) {
      const Json& c = (*cloud)[i];
      if (by_id[i] || matched[i] || !c.is_object()) continue;
      if (same(value_or_null(c, "name"), value_or_null(h, "name")) && same(value_or_null(c, "schedule"), value_or_null(h, "schedule")))
        return i;
    }
    return std::nullopt;
  };
  for (auto& h : *local) {
    const auto ci = index_by_id(*cloud, h);
    const Json* c = ci ? &(*cloud)[*ci] : nullptr;
    const Json* a = in_ancestor(h);
    if (!c) {
      if (const auto again = same_one(h)) {
        matched[*again] = true;
        Json merged = (*cloud)[*again];
        for (auto it = h.begin(); it != h.end(); ++it)
          if (!run_state(it.key()) && it.key() != "id") merged[it.key()] = *it;
        out.push_back(std::move(merged));
        continue;
      }
      // Gone from the other side: deleted there, unless this side changed it since.
      if (a && !settings_differ(h, *a)) continue;
      if (a && conflicts) conflicts->push_back(label_of(h) + ": deleted on the other device but changed here; kept");
      out.push_back(h);
      continue;
    }
    matched[*ci] = true;
    Json merged = h;
    if (integer_of(*c, "last_run") > integer_of(merged, "last_run") && (merged.is_object() || merged.is_null()))
      for (auto key : kRunState)
        if (key != "history" || c->contains(key)) merged[std::string(key)] = value_or_null(*c, key);
    merge_settings(merged, *c, a, conflicts);
    out.push_back(std::move(merged));
  }
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    if (matched[i]) continue;
    const Json& c = (*cloud)[i];
    // Made on another device, or deleted here: the ancestor tells which.
    if (const Json* a = in_ancestor(c); a) {
      if (!settings_differ(c, *a)) continue;
      if (conflicts) conflicts->push_back(label_of(c) + ": deleted on this device but changed on the other; kept");
    }
    out.push_back(c);
  }
  return json::dump_pretty(out);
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
