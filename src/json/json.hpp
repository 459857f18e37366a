#pragma once
// The one JSON module every record, store and peer message goes through.
//
// Values:  `Json` (nlohmann::json) holds free-form values; its objects keep keys sorted by byte
//          value. `OrderedJson` holds records, whose keys stay in declared order.
// Text:    parse() is strict (duplicate keys, a 128th nested level and trailing text are refused) and its
//          errors read like "missing field `x` at line 1 column 5". dump() writes compact text
//          with floats in their shortest round-trip form ("1.0", "1e16", "1e-7").
// Records: a record type describes its fields once, in declared order, with a function found by
//          argument-dependent lookup:
//
//              struct Chat { std::string id; std::int64_t updated = 0; std::optional<std::string> title; };
//              template <class V> void fields(V& v, Chat& c) {
//                v.required("id", c.id);      // error "missing field `id`" when absent
//                v("updated", c.updated);     // keeps the record's default when absent
//                v.skip_if_none("title", c.title);  // written only when set
//              }
//
//          read_record<Chat>(text) / from_value<Chat>(json) read it (as an object in any member
//          order, unknown keys skipped; with ArrayForm::allowed also as an array in declared
//          order); write_record(chat) / to_value(chat) write it in declared order.
//
//          Field types: bool; all integer types (range-checked: "invalid value: integer `300`,
//          expected u8"); float and double; std::string; Json and OrderedJson (free-form);
//          std::optional<T> (null or absent = empty); std::vector<T>; std::map<std::string, T>;
//          nested records; enums and other types with a `json_traits<T>` specialisation.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velk::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Readers enter at most 127 nested objects and arrays; the 128th is refused, as serde does.
inline constexpr std::size_t kMaxDepth = 128;

// ---- text ---------------------------------------------------------------------------------

// Strict parse. Errors (serde wording, 1-based line and column of where the fault was seen):
//   "duplicate field `x` at line L column C", "recursion limit exceeded at line L column C",
//   "trailing characters at line L column C", "EOF while parsing a value at line L column C",
//   "expected value at line L column C", "key must be a string at line L column C", ...
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// True when no point of `text` lies inside `limit` or more nested objects and arrays (brackets in
// strings do not count). One pass, no allocation: the guard for text from outside that is handed
// to a parser or walk without a depth limit of its own.
bool within_depth(std::string_view text, std::size_t limit = kMaxDepth);

// Compact text. Json objects come out sorted by key bytes, OrderedJson objects as held.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Two-space indented text for files that people read.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Shortest text that reads back to the same double, with ".0" on whole numbers and exponents
// without "+" or leading zeros: 1.0 -> "1.0", 1e16 -> "1e16", 1e-7 -> "1e-7", 0.1 -> "0.1".
// NaN and infinities have no JSON form and are written as null by dump().
std::string format_float(double value);

// ---- records ------------------------------------------------------------------------------

enum class ArrayForm { refused, allowed };

// Customisation point for leaf types that are not records (enums as strings, say):
//   template <> struct json_traits<Kind> {
//     static Json to_json(const Kind&);
//     static std::expected<Kind, std::string> from_json(const Json&);  // error: "unknown variant `x`, expected one of `a`, `b`"
//   };
template <class T>
struct json_traits;

namespace detail {
class ReaderImpl;
class WriterImpl;
}  // namespace detail

// Reads a record's fields from an object or array node. Used through fields(v, record).
class RecordReader {
 public:
  template <class T> void operator()(std::string_view key, T& out);
  template <class T> void required(std::string_view key, T& out);
  template <class T> void skip_if_none(std::string_view key, std::optional<T>& out) { (*this)(key, out); }
  bool failed() const;
  detail::ReaderImpl& impl() { return *impl_; }
  explicit RecordReader(detail::ReaderImpl& impl) : impl_(&impl) {}

 private:
  detail::ReaderImpl* impl_;
};

// Writes a record's fields in declared order. Used through fields(v, record).
class RecordWriter {
 public:
  template <class T> void operator()(std::string_view key, const T& value);
  template <class T> void required(std::string_view key, const T& value) { (*this)(key, value); }
  template <class T> void skip_if_none(std::string_view key, const std::optional<T>& value) {
    if (value) (*this)(key, *value);
  }
  explicit RecordWriter(OrderedJson& out) : out_(&out) {}

 private:
  OrderedJson* out_;
};

// Reads a record from JSON text; errors carry " at line L column C".
template <class T>
std::expected<T, std::string> read_record(std::string_view text, ArrayForm array = ArrayForm::refused);
// Reads a record from a value already parsed; errors carry no position.
template <class T>
std::expected<T, std::string> from_value(const Json& value, ArrayForm array = ArrayForm::refused);
template <class T>
std::expected<T, std::string> from_value(const OrderedJson& value, ArrayForm array = ArrayForm::refused);
// Writes a record (keys in declared order).
template <class T> OrderedJson to_value(const T& record);
template <class T> std::string write_record(const T& record);
template <class T> std::string write_record_pretty(const T& record);

}  // namespace velk::json

// Also provided (json_impl.hpp): read_record / from_value accept any field type at the top
// (read_record<std::vector<Chat>>(text) works); enum_to_json / enum_from_json build a
// json_traits for string-valued enums from a table of names; unknown_variant() and
// invalid_type(json, "a string") give the standard error wordings for hand-written traits;
// to_free(ordered) / to_ordered(free) convert between the two value kinds.

#include "json/json_impl.hpp"  // template definitions
