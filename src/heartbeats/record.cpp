/*
 * Translates heartbeats between their structs and JSON text or values. The fields templates name
 * each record's keys once, and the json helpers run them both for reading and for writing. The
 * schedule is the exception: schedule_value builds its object for the writer, while the reader
 * goes through json_traits, which looks at "kind" and then reads the same object again as
 * WeeklyForm or IntervalForm. The functions at the end choose between compact, pretty and
 * key-sorted output.
 */
#include "heartbeats/record.hpp"

#include <type_traits>

#include "json/json.hpp"

namespace velk::heartbeats {
namespace {

// The variant fields, read from the schedule object once its kind is known ("kind" itself is an
// unknown key to them and skipped).
struct WeeklyForm {
  std::vector<std::uint8_t> days;
  std::string time;
};
template <class V>
void fields(V& v, WeeklyForm& w) {
  v.required("days", w.days);
  v.required("time", w.time);
}

struct IntervalForm {
  std::uint32_t minutes = 0;
};
template <class V>
void fields(V& v, IntervalForm& i) {
  v.required("minutes", i.minutes);
}

// Only the fields of the schedule's own kind are written. The ordered object keeps insertion
// order, so "kind" comes first in the text.
json::OrderedJson schedule_value(const Schedule& s) {
  json::OrderedJson out = json::OrderedJson::object();
  if (s.kind == Schedule::Kind::weekly) {
    out["kind"] = "weekly";
    out["days"] = json::to_value(s.days);
    out["time"] = s.time;
  } else {
    out["kind"] = "interval";
    out["minutes"] = s.minutes;
  }
  return out;
}

}  // namespace

template <class V>
void fields(V& v, HeartbeatRun& r) {
  v.required("at", r.at);
  v.required("status", r.status);
  // Not required: a run without the key keeps the default 0.0.
  v("cost_usd", r.cost_usd);
  // Left out of the output when unset, unlike last_run, which is written as null.
  v.skip_if_none("cost_assumed", r.cost_assumed);
}

template <class V>
void fields(V& v, Heartbeat& h) {
  // Keys passed without required may be missing and then keep the struct's default, such as
  // enabled = true or notify = "chat". The order of these calls is the key order of the written
  // text.
  v("id", h.id);
  v("project", h.project);
  v.required("name", h.name);
  v.required("prompt", h.prompt);
  v("enabled", h.enabled);
  // Decided at compile time, because the writer takes a ready JSON value here and the reader needs
  // the Schedule itself to fill.
  if constexpr (std::is_same_v<V, json::RecordWriter>) {
    v("schedule", schedule_value(h.schedule));
  } else {
    v.required("schedule", h.schedule);
  }
  v("created", h.created);
  v("last_run", h.last_run);
  v("next_run", h.next_run);
  v("runs", h.runs);
  v("model", h.model);
  v("effort", h.effort);
  v("history", h.history);
  v("notify", h.notify);
}

}  // namespace velk::heartbeats

namespace velk::json {

// A schedule is tagged by "kind", which may stand anywhere among its keys.
template <>
struct json_traits<heartbeats::Schedule> {
  // Errors come back as text, never as a half-filled schedule. Day numbers and the time's format
  // are not checked here.
  static std::expected<heartbeats::Schedule, std::string> from_json(const Json& j) {
    using heartbeats::Schedule;
    if (!j.is_object()) return std::unexpected(invalid_type(j, "internally tagged enum Schedule"));
    auto kind = j.find("kind");
    if (kind == j.end()) return std::unexpected(std::string("missing field `kind`"));
    if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "a string"));
    const auto& word = kind->get_ref<const std::string&>();
    if (word == "weekly") {
      // Reads the whole object again, so a missing "days" or "time" is reported by the form's own
      // required fields.
      auto w = from_value<heartbeats::WeeklyForm>(j);
      if (!w) return std::unexpected(w.error());
      return Schedule::weekly(std::move(w->days), std::move(w->time));
    }
    if (word == "interval") {
      auto i = from_value<heartbeats::IntervalForm>(j);
      if (!i) return std::unexpected(i.error());
      return Schedule::interval(i->minutes);
    }
    return std::unexpected(unknown_variant(word, {"weekly", "interval"}));
  }
};

}  // namespace velk::json

namespace velk::heartbeats {

std::expected<std::vector<Heartbeat>, std::string> parse_heartbeats(std::string_view text) {
  return json::read_record<std::vector<Heartbeat>>(text);
}

std::expected<Heartbeat, std::string> heartbeat_from_value(const nlohmann::json& value) {
  return json::from_value<Heartbeat>(value);
}

// Goes through the ordered form first, so both forms share one list of fields.
nlohmann::json heartbeat_to_value(const Heartbeat& heartbeat) { return json::to_free(json::to_value(heartbeat)); }

nlohmann::json list_to_value(const std::vector<Heartbeat>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& h : list) out.push_back(heartbeat_to_value(h));
  return out;
}

void write_heartbeat_json(const Heartbeat& heartbeat, std::string& out) { out += json::write_record(heartbeat); }

std::string heartbeat_to_json(const Heartbeat& heartbeat) { return json::write_record(heartbeat); }

std::string list_to_json(const std::vector<Heartbeat>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // No comma before the first record; an empty list gives "[]".
    if (i) out += ',';
    write_heartbeat_json(list[i], out);
  }
  out += ']';
  return out;
}

std::string file_text(const std::vector<Heartbeat>& list) { return json::dump_pretty(json::to_value(list)); }

}  // namespace velk::heartbeats
