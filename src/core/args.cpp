/*
 * Decodes a command's payload into Args by walking the declared arguments in table order, and
 * returns the text of the first failure. A value is checked against its declared type and moved in
 * as JSON; get<T> converts it later through the same convert overloads, so both stages word their
 * failures alike. Arguments of type json_text take another path: their text lies in texts_ while a
 * null stands in values_. Args holds the command name and the keys as views, so the text behind
 * the CommandSpec must outlive it.
 */
#include "core/args.hpp"

#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace velk::core {
namespace detail {
namespace {

// Floating-point values read like the reader that the window's texts come from: shortest digits,
// never an exponent, ".0" on whole numbers.
std::string float_text(double d) {
  // In fixed notation the largest double needs 309 digits and the smallest ones some 330
  // characters, so 400 hold any finite value. 1280.0 comes out as "1280" and gets its ".0" below.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}


std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The range is checked before the cast, so out is written only when the value fits. A float fails
// as a type error even when it is whole: 1280.0 is no i32.
template <class Int>
std::optional<std::string> convert_integer(const Value& v, Int& out, std::string_view name) {
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // reading 18446744073709551615 as int64 would give -1. The parser stores non-negative integers
  // as unsigned.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return fmt::format("invalid value: integer `{}`, expected {}", u, name);
    }
    out = static_cast<Int>(u);
    return std::nullopt;
  }
  // Reached by negative numbers from parsed text, and by non-negative ones that C++ code put in as
  // signed integers, hence the upper bound here too.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // The sign is tested first: cast to uint64, -1 becomes 18446744073709551615, which would
      // pass the bound of u64.
      if (i < 0) return fmt::format("invalid value: integer `{}`, expected {}", i, name);
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) {
        return fmt::format("invalid value: integer `{}`, expected {}", i, name);
      }
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return fmt::format("invalid value: integer `{}`, expected {}", i, name);
      }
    }
    out = static_cast<Int>(i);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

}  // namespace

// Integers read the same whether stored signed or unsigned. Strings are quoted and escaped by
// debug_string, so a NUL shows as \0.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + json::detail::debug_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "unknown value";
}

std::optional<std::string> convert(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> convert(const Value& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> convert(const Value& v, std::int32_t& out) { return convert_integer(v, out, "i32"); }
std::optional<std::string> convert(const Value& v, std::uint32_t& out) { return convert_integer(v, out, "u32"); }
std::optional<std::string> convert(const Value& v, std::int64_t& out) { return convert_integer(v, out, "i64"); }
std::optional<std::string> convert(const Value& v, std::uint64_t& out) { return convert_integer(v, out, "u64"); }

// Takes integers as well, so 2 reads as 2.0; an integer beyond 2^53 can lose its last digits.
std::optional<std::string> convert(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

// Stops at the first item that is no string and names that item, not the list: ["a",1] gives
// "integer `1`". By then out already holds "a", so use it only when no reason is returned.
std::optional<std::string> convert(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return invalid_type(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> convert(const Value& v, Value& out) {
  out = v;
  return std::nullopt;
}

// nlohmann::json sorts object members by key, so the window's order is lost here; the Value
// overload above keeps it.
std::optional<std::string> convert(const Value& v, nlohmann::json& out) {
  out = nlohmann::json(v);
  return std::nullopt;
}

}  // namespace detail

namespace {

// Cuts at the last colon: "a::B" gives "B", and a name without a colon stays whole.
std::string_view record_short_name(std::string_view record) {
  auto pos = record.rfind(':');
  return pos == std::string_view::npos ? record : record.substr(pos + 1);
}

// Tests the outer shape only, so [] passes for a record whatever fields it has.
std::optional<std::string> check_record(const Value& v, std::string_view record) {
  // Records are read as objects or in their positional array form.
  if (v.is_object() || v.is_array()) return std::nullopt;
  return fmt::format("invalid type: {}, expected struct {}", detail::describe(v), record_short_name(record));
}

// Checks a present, non-null (or required) value against its declared type.
std::optional<std::string> check(const ArgSpec& arg, const Value& v) {
  // Locals such as b and i merely receive the converted value and are dropped; decode keeps the
  // JSON. Optional types share the test of their required twins because decode has already dealt
  // with their nulls.
  switch (arg.type) {
    case ArgType::string:
    case ArgType::opt_string:
      // A type test only: the text itself may be the size of an upload.
      if (!v.is_string()) return detail::invalid_type(v, "a string");
      return std::nullopt;
    case ArgType::boolean:
    case ArgType::opt_boolean: {
      bool b;
      return detail::convert(v, b);
    }
    case ArgType::int32: {
      std::int32_t i;
      return detail::convert(v, i);
    }
    case ArgType::uint32: {
      std::uint32_t i;
      return detail::convert(v, i);
    }
    case ArgType::uint64: {
      std::uint64_t i;
      return detail::convert(v, i);
    }
    case ArgType::int64: {
      std::int64_t i;
      return detail::convert(v, i);
    }
    case ArgType::opt_number: {
      double d;
      return detail::convert(v, d);
    }
    case ArgType::string_list:
      if (!v.is_array()) return detail::invalid_type(v, "a sequence");
      for (const auto& item : v)
        if (!item.is_string()) return detail::invalid_type(item, "a string");
      return std::nullopt;
    case ArgType::json:
    case ArgType::opt_json:
    case ArgType::json_text:
      return std::nullopt;
    case ArgType::record:
    case ArgType::opt_record:
      return check_record(v, arg.record);
    case ArgType::record_list:
    case ArgType::opt_record_list:
      if (!v.is_array()) return fmt::format("invalid type: {}, expected a sequence", detail::describe(v));
      for (const auto& item : v) {
        if (auto reason = check_record(item, arg.record)) return reason;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The other overload moves values out of its payload, so a const payload is copied first.
std::expected<Args, std::string> Args::decode(const CommandSpec& spec, const Payload& payload) {
  Payload copy = payload;
  return decode(spec, std::move(copy));
}

// On failure the payload may already have lost the values of earlier keys, so it cannot be decoded
// a second time.
std::expected<Args, std::string> Args::decode(const CommandSpec& spec, Payload&& payload) {
  Args args;
  // Set before the loop, since missing() and failure() put the name into their texts.
  args.command_ = spec.name;
  args.values_.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    const bool optional = is_optional(arg.type);
    // Tested inside the loop so that a command without arguments accepts a bytes payload, while a
    // single declared argument, even an optional one, rejects it.
    if (payload.bytes) {
      return std::unexpected(fmt::format(
          "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
          "call used a bytes payload",
          arg.key, spec.name, spec.name, arg.key));
    }
    if (arg.type == ArgType::json_text) {
      // Text kept by the bridge wins over payload.value. The null stored in values_ keeps the key
      // known to raw(), but has() then answers false; the argument is read through text().
      auto kept = std::find_if(payload.texts.begin(), payload.texts.end(),
                               [&](const auto& t) { return t.first == arg.key; });
      if (kept != payload.texts.end()) {
        args.texts_.emplace_back(arg.key, std::move(kept->second));
        args.values_.emplace_back(arg.key, Value());
        continue;
      }
    }
    Value* found = nullptr;
    // For an array or scalar payload found stays null, so required keys count as missing and
    // optional ones as absent.
    if (payload.value.is_object()) {
      auto it = payload.value.find(arg.key);
      if (it != payload.value.end()) found = &*it;
    }
    if (found == nullptr) {
      if (!optional) return std::unexpected(args.missing(arg.key));
      args.values_.emplace_back(arg.key, Value());
      continue;
    }
    // Null means absent for optional types and is a value of its own for json. A required string
    // goes on to check() and fails with "invalid type: null", while a json_text null passes there
    // and is kept as text.
    if (found->is_null() && (optional || arg.type == ArgType::json)) {
      args.values_.emplace_back(arg.key, Value());
      continue;
    }
    if (auto reason = check(arg, *found)) return std::unexpected(args.failure(arg.key, *reason));
    if (arg.type == ArgType::json_text) {
      // A caller in the program passed the value itself.
      args.texts_.emplace_back(arg.key, json::dump(*found));
      args.values_.emplace_back(arg.key, Value());
      continue;
    }
    // Taken, not copied: a key is read once (the table names each key once per command).
    args.values_.emplace_back(arg.key, std::move(*found));
  }
  return args;
}

// The pointer leads into values_, so it must not be used after this Args is gone.
const Value* Args::raw(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Also fails for a declared key of another type, since only json_text arguments enter texts_.
std::expected<std::string_view, std::string> Args::text(std::string_view key) const {
  for (const auto& [k, t] : texts_)
    if (k == key) return std::string_view(t);
  return std::unexpected(missing(key));
}

bool Args::has(std::string_view key) const {
  const Value* v = raw(key);
  return v != nullptr && !v->is_null();
}

std::string Args::missing(std::string_view key) const {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                     command_, key);
}

std::string Args::failure(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace velk::core
