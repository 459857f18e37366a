/*
 * Merges two copies of a chat turn by turn and gives turns without an id one computed from their
 * content. The merge first takes the turns out of both copies and fills in missing ids, since it
 * matches turns by id alone; ranks then decide which version of a shared turn stays. A computed id
 * hashes the prompt and time as JSON text in UTF-16 units, so the number, string and encoding
 * helpers must keep giving the same output or old turns would get new ids and appear twice. No
 * state outlives a call, and nothing here reads or writes a file.
 */
#include "chats/turns.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace velk::chats {
namespace {

using Json = nlohmann::json;

// A number as the window's script writes it (Number.prototype.toString): digits without exponent
// from 1e-6 up to 1e21, else "d.ddde+n".
std::string script_number(double v) {
  if (v == 0) return "0";
  std::string sign = v < 0 ? "-" : "";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, so
  // 1500 becomes "1.5e+03": digits "15" and n = 4.
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  std::string text(buf, end);
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = std::stoi(text.substr(e + 1)) + 1;  // the decimal point's place after the first digit
  const int k = static_cast<int>(digits.size());
  // Whole numbers: 1500 has k = 2 and n = 4, so two zeros are appended. 1e21 has n = 22 and falls
  // through to the exponent form.
  if (k <= n && n <= 21) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  // 0.05 has digits "5" and n = -1, which gives "0." plus one zero plus "5". 1e-7 has n = -6 and
  // is written as "1e-7" below.
  if (-6 < n && n <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  std::string mantissa = digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "");
  return sign + mantissa + "e" + (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
}

// The value as the window's JSON.stringify writes it (objects in the order the store keeps them).
void script_json(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Goes through double because the script's numbers are doubles: an integer beyond 2^53 has to
    // round here as it does there.
    case Json::value_t::number_integer: out += script_number(static_cast<double>(v.get<std::int64_t>())); return;
    case Json::value_t::number_unsigned: out += script_number(static_cast<double>(v.get<std::uint64_t>())); return;
    case Json::value_t::number_float: out += script_number(v.get<double>()); return;
    case Json::value_t::string: {
      out += '"';
      for (unsigned char c : v.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            // Bytes from 0x80 up are copied as they are, so UTF-8 sequences stay whole for the
            // later conversion to UTF-16.
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
      }
      out += '"';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        script_json(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // The key is wrapped as a string value so that it gets the same quotes and escapes as any
        // other string.
        script_json(Json(it.key()), out);
        out += ':';
        script_json(it.value(), out);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

// UTF-8 text as UTF-16 units, as the window's strings hold it.
std::vector<std::uint16_t> utf16_units(std::string_view s) {
  std::vector<std::uint16_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) cp = b;
    else if ((b >> 5) == 0x6) len = 2, cp = b & 0x1F;
    else if ((b >> 4) == 0xE) len = 3, cp = b & 0x0F;
    else if ((b >> 3) == 0x1E) len = 4, cp = b & 0x07;
    if (len > 1) {
      // A sequence cut off by the end of the text gives one U+FFFD for its lead byte, and reading
      // goes on at the very next byte.
      if (i + len > s.size()) {
        cp = 0xFFFD, len = 1;
      } else {
        for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Beyond 16 bits a character takes two units: U+1F600 leaves 0xF600, which splits into
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

bool has_turn_id(const Json& turn) {
  if (!turn.is_object()) return false;
  auto it = turn.find("id");
  return it != turn.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

Json member_or_null(const Json& turn, const char* key) {
  auto it = turn.find(key);
  return it == turn.end() ? Json(nullptr) : *it;
}

// Nothing for a missing member, a float, a string or a value above the int64 maximum. The unsigned
// test has to come first, because is_number_integer is also true for unsigned values.
std::optional<std::int64_t> integer_value(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t integer_of(const Json& object, std::string_view key) { return integer_value(object, key).value_or(0); }

// Points into the turn itself, so it must not be used once the turn has been moved. Unlike
// has_turn_id, it accepts an empty string.
const std::string* id_of(const Json& turn) {
  if (!turn.is_object()) return nullptr;
  auto it = turn.find("id");
  return it != turn.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Moves the array out of the chat, so the caller has to put the turns back. A "turns" member that
// is not an array counts as empty.
Json turns_of(Json& chat) {
  auto it = chat.find("turns");
  Json turns = it != chat.end() && it->is_array() ? std::move(*it) : Json::array();
  with_turn_ids(turns);
  return turns;
}

}  // namespace

// The turn {"prompt":"hi","ts":1} is hashed as ["hi",1]. Both hashes use the same multiplier and
// differ only in their start value; unsigned wraparound is part of the result.
std::string derived_turn_id(const Json& turn, std::size_t repeat) {
  std::string key;
  script_json(Json::array({member_or_null(turn, "prompt"), member_or_null(turn, "ts")}), key);
  std::uint32_t a = 0x811c9dc5u;
  std::uint32_t b = 0x01000193u ^ 0x5bd1e995u;
  for (std::uint16_t u : utf16_units(key)) {
    a = (a ^ u) * 0x01000193u;
    b = (b ^ u) * 0x01000193u;
  }
  return fmt::format("h{:08x}{:08x}", a, b) + (repeat ? fmt::format("-{}", repeat) : "");
}

bool with_turn_ids(Json& turns) {
  if (!turns.is_array()) return false;
  std::map<std::string, std::size_t> seen;
  bool changed = false;
  for (auto& turn : turns) {
    if (!turn.is_object() || has_turn_id(turn)) continue;
    const std::string base = derived_turn_id(turn, 0);
    // Counts equal turns in array order, so three of them get base, base-1 and base-2. Turns that
    // already have an id are not counted.
    const std::size_t n = seen[base]++;
    turn["id"] = n ? base + fmt::format("-{}", n) : base;
    changed = true;
  }
  return changed;
}

// Tuples compare from left to right: a completed turn without steps outranks a running one with
// nine, and answer length matters only when the rest is equal.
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

Json merge_chat(Json mine, Json theirs) {
  // A copy that is not an object counts as an empty chat; setting a member by name on an array
  // would throw.
  if (!mine.is_object()) mine = Json::object();
  if (!theirs.is_object()) theirs = Json::object();
  // Members neither copy has stay away: the store keeps a chat as its writer made it.
  const bool had_turns = mine.contains("turns") || theirs.contains("turns");
  const bool had_updated = mine.contains("updated") || theirs.contains("updated");
  Json ours = turns_of(mine);
  Json other = turns_of(theirs);

  // Our turns, each id once (at its first place, in its furthest version).
  std::vector<Json> merged;
  // Runs parallel to merged and marks the turns found in their copy so far; both must grow at the
  // same position.
  std::vector<bool> from_theirs;
  std::map<std::string, std::size_t, std::less<>> at;
  for (auto& turn : ours) {
    if (const std::string* id = id_of(turn)) {
      if (auto found = at.find(*id); found != at.end()) {
        if (turn_rank(turn) > turn_rank(merged[found->second])) merged[found->second] = std::move(turn);
        continue;
      }
      at.emplace(*id, merged.size());
    }
    merged.push_back(std::move(turn));
    from_theirs.push_back(false);
  }
  // Their turns: a known one may move further on; a new one goes after the turn it follows
  // there, and past our own new turns that started before it.
  std::optional<std::size_t> last;
  for (auto& turn : other) {
    const std::string* id = id_of(turn);
    if (id) {
      if (auto found = at.find(*id); found != at.end()) {
        // The further version replaces the whole turn; members of the two versions are not mixed.
        if (turn_rank(turn) > turn_rank(merged[found->second])) merged[found->second] = std::move(turn);
        from_theirs[found->second] = true;
        last = found->second;
        continue;
      }
    }
    std::size_t pos = last ? *last + 1 : 0;
    const auto ts = integer_value(turn, "ts");
    // Say we hold p1, p2 and a new turn with ts 3, and they hold p1, p2 and one with ts 4: the
    // search starts after p2, passes ts 3 and inserts at the end. With the copies swapped, 3 < 4
    // stops it at once, so both ways give the same order. A turn without a usable ts on either
    // side is passed.
    while (pos < merged.size() && !from_theirs[pos]) {
      const auto there = integer_value(merged[pos], "ts");
      if (ts && there && *ts < *there) break;
      ++pos;
    }
    // Copied before the move below, which would leave the pointer to the id without its text.
    const std::string new_id = id ? *id : std::string();
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(pos), std::move(turn));
    from_theirs.insert(from_theirs.begin() + static_cast<std::ptrdiff_t>(pos), true);
    // Indexes at or after the insertion point move up by one. The new id is added only afterwards,
    // or its own index would be shifted too.
    for (auto& [_, index] : at)
      if (index >= pos) ++index;
    if (!new_id.empty()) at.emplace(new_id, pos);
    last = pos;
  }

  if (had_updated) mine["updated"] = std::max(integer_of(mine, "updated"), integer_of(theirs, "updated"));
  for (auto [value, time] : {std::pair{"title", "titleAt"}, {"tags", "tagsAt"}, {"pinned", "pinnedAt"}}) {
    const auto their_time = integer_of(theirs, time);
    // Value and time move together, so later merges still see when the value was set. A missing
    // time counts as 0, and a value they lack becomes null here.
    if (their_time > integer_of(mine, time)) {
      mine[value] = member_or_null(theirs, value);
      mine[time] = their_time;
    }
  }
  if (had_turns || !merged.empty()) mine["turns"] = Json(std::move(merged));
  return mine;
}

}  // namespace velk::chats
