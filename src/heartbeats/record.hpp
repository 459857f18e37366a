#pragma once
// Heartbeats: agent tasks that repeat on a schedule. The three records and every JSON form they
// take: the file heartbeats.json (pretty, keys in declared order), the commands' results (compact,
// declared order) and the event and code-operation values (objects whose text sorts the keys).
// Reading is strict about types and widths; the value rules (lengths, ranges, allowed words) are
// the validation's work on save (schedule.hpp).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::heartbeats {

// When a heartbeat runs: on listed weekdays (0 = Monday … 6 = Sunday) at the local time of day
// "HH:MM", or every `minutes` minutes. Only the fields of its kind are meaningful.
struct Schedule {
  enum class Kind : std::uint8_t { weekly, interval };
  Kind kind = Kind::interval;
  std::vector<std::uint8_t> days;
  std::string time;
  std::uint32_t minutes = 0;
  bool operator==(const Schedule&) const = default;

  static Schedule weekly(std::vector<std::uint8_t> days, std::string time) {
    return {Kind::weekly, std::move(days), std::move(time), 0};
  }
  static Schedule interval(std::uint32_t minutes) { return {Kind::interval, {}, {}, minutes}; }
};

// One finished run.
struct HeartbeatRun {
  std::int64_t at = 0;  // end of the run, epoch milliseconds
  std::string status;   // "completed", "cancelled" or "failed"
  double cost_usd = 0.0;
  // The cost is at an assumed price (the model's own was not known); absent when not, and in
  // runs kept before the mark.
  std::optional<bool> cost_assumed;
  bool operator==(const HeartbeatRun&) const = default;
};

struct Heartbeat {
  std::string id;        // 12 lowercase hex digits; empty for a record to be created
  std::string project;
  std::string name;
  std::string prompt;
  bool enabled = true;
  Schedule schedule;
  std::string created;   // RFC 3339 with the local offset
  std::optional<std::int64_t> last_run;  // epoch milliseconds
  std::optional<std::int64_t> next_run;
  std::uint32_t runs = 0;
  std::string model;
  std::string effort;
  std::vector<HeartbeatRun> history;  // oldest first, at most 20
  std::string notify = "chat";
  bool operator==(const Heartbeat&) const = default;
};

// A JSON list of records (the file's text). The first record that fails fails the whole list;
// errors name the fault and its place (" at line L column C").
std::expected<std::vector<Heartbeat>, std::string> parse_heartbeats(std::string_view text);
// One record from a value already parsed (the code operation's parameter, a command argument).
std::expected<Heartbeat, std::string> heartbeat_from_value(const nlohmann::json& value);

// The value form: an object with the 14 keys (its text sorts them).
nlohmann::json heartbeat_to_value(const Heartbeat& heartbeat);
nlohmann::json list_to_value(const std::vector<Heartbeat>& list);
// The window form: compact text, keys in declared order, appended to `out`.
void write_heartbeat_json(const Heartbeat& heartbeat, std::string& out);
std::string heartbeat_to_json(const Heartbeat& heartbeat);
// "[" + records joined by "," + "]".
std::string list_to_json(const std::vector<Heartbeat>& list);
// The file form: the list pretty-printed (two spaces per level, "[]" when empty, no final line
// break).
std::string file_text(const std::vector<Heartbeat>& list);

}  // namespace velk::heartbeats
