#pragma once
// Arguments of one command invocation: the payload the window sent, decoded against the command's
// argument list in declared order. Failures carry the texts the window expects:
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: invalid type: floating point `1280.0`, expected i32"
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/command_table.hpp"

namespace velk::core {

// JSON values as the window sends them; objects keep their member order.
using Value = nlohmann::ordered_json;

// What the window sent: normally a JSON object; `bytes` marks a raw byte body. `texts` holds the
// arguments the bridge kept as their JSON text (json_text), by key; `value` then has them as null.
struct Payload {
  Value value = Value::object();
  bool bytes = false;
  std::vector<std::pair<std::string, std::string>> texts = {};
};

namespace detail {
// Each returns the reason (serde wording) when the value does not fit, none when it does.
std::optional<std::string> convert(const Value& v, std::string& out);
std::optional<std::string> convert(const Value& v, bool& out);
std::optional<std::string> convert(const Value& v, std::int32_t& out);
std::optional<std::string> convert(const Value& v, std::uint32_t& out);
std::optional<std::string> convert(const Value& v, std::int64_t& out);
std::optional<std::string> convert(const Value& v, std::uint64_t& out);
std::optional<std::string> convert(const Value& v, double& out);
std::optional<std::string> convert(const Value& v, std::vector<std::string>& out);
std::optional<std::string> convert(const Value& v, Value& out);
std::optional<std::string> convert(const Value& v, nlohmann::json& out);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Args {
 public:
  // Decodes every declared argument in order; stops at the first failure and returns its text.
  static std::expected<Args, std::string> decode(const CommandSpec& spec, const Payload& payload);
  // The same, taking the values out of the payload instead of copying them.
  static std::expected<Args, std::string> decode(const CommandSpec& spec, Payload&& payload);

  // The decoded value of a declared key: null for an absent optional argument. nullptr for a key
  // that the command does not declare.
  const Value* raw(std::string_view key) const;

  // True when the key holds a value that is not null.
  bool has(std::string_view key) const;

  // Typed access with the same failure texts as decoding. T is std::string, bool, std::int32_t,
  // std::uint32_t, std::int64_t, std::uint64_t, double, std::vector<std::string>, Value,
  // nlohmann::json, or std::optional of one of them (absent or null gives none). Record types are
  // read from get<Value>(key) through the record layer.
  template <class T>
  std::expected<T, std::string> get(std::string_view key) const {
    const Value* v = raw(key);
    if constexpr (detail::is_optional<T>::value) {
      if (v == nullptr || v->is_null()) return T{};
      typename T::value_type out{};
      if (auto reason = detail::convert(*v, out)) return std::unexpected(failure(key, *reason));
      return T{std::move(out)};
    } else {
      if (v == nullptr) return std::unexpected(missing(key));
      T out{};
      if (auto reason = detail::convert(*v, out)) return std::unexpected(failure(key, *reason));
      return out;
    }
  }

  // The JSON text of a json_text argument: as the bridge took it from the body, or the compact
  // text of the value a caller in the program passed. Fails like get<T> for a missing key.
  std::expected<std::string_view, std::string> text(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  std::string missing(std::string_view key) const;
  std::string failure(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  std::vector<std::pair<std::string_view, Value>> values_;
  std::vector<std::pair<std::string_view, std::string>> texts_;
};

// Decoding a command's arguments into a plain struct, with the same failure texts as get<T>: the
// struct lists its fields once, as records of the JSON layer do, and an adapter becomes a line.
//
//   struct CreateProjectArgs {
//     std::string name, description;
//     std::optional<std::string> folder;
//     bool activate = false;
//   };
//   template <class V> void fields(V& v, CreateProjectArgs& a) {
//     v("name", a.name);  v("description", a.description);  v("folder", a.folder);  v("activate", a.activate);
//   }
//   ...
//   auto a = core::read_args<CreateProjectArgs>(args);
//   if (!a) return std::unexpected(a.error());
//
// Field types are those of get<T>; the first failing field ends the read. Keys are the payload's
// (camelCase) keys; every key must be one the command declares.
class ArgsReader {
 public:
  explicit ArgsReader(const Args& args) : args_(&args) {}
  template <class T>
  void operator()(std::string_view key, T& out) {
    if (error_) return;
    auto value = args_->get<T>(key);
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }
  template <class T>
  void required(std::string_view key, T& out) {
    (*this)(key, out);
  }
  template <class T>
  void skip_if_none(std::string_view key, std::optional<T>& out) {
    (*this)(key, out);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Args* args_;
  std::optional<std::string> error_;
};

template <class T>
std::expected<T, std::string> read_args(const Args& args) {
  T out{};
  ArgsReader reader(args);
  fields(reader, out);
  if (reader.error()) return std::unexpected(*reader.error());
  return out;
}

}  // namespace velk::core
