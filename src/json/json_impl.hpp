#pragma once
// Template half of json.hpp: the positioned value tree the record readers walk, and the
// per-type rules for reading and writing fields. Include json.hpp, not this file.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

namespace velk::json {

namespace detail {

// A parsed value that remembers where it sat in the source text, so record errors can say
// "at line L column C". `begin` is the offset of its first byte, `end` the offset just past it.
struct Member;
struct Node {
  enum class Kind : std::uint8_t { null, boolean, uint, sint, real, string, array, object };
  Kind kind = Kind::null;
  union {
    bool b = false;
    std::uint64_t u;  // non-negative integers
    std::int64_t i;   // negative integers
    double d;
  };
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Where a repeated key of this object was seen (0: none). Only trees parsed for records keep
  // repeated keys: a map takes the last value, a record refuses the repetition.
  std::size_t duplicate_at = 0;

  const Node* find(std::string_view key) const;
};
struct Member {
  std::string key;
  Node value;
};

inline const Node* Node::find(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Parses text into a tree; errors carry the position. With `keep_duplicates` a repeated key is
// kept and marked (Node::duplicate_at) for the reader to judge, else it fails the parse.
std::expected<Node, std::string> parse_tree(std::string_view text, bool keep_duplicates = false);
// The first repeated key of an object with Node::duplicate_at set.
std::string duplicate_key(const Node& object);
// The first object in the tree (nested 128 levels at most) with a repeated key that is not one of
// `allowed`, or nullptr.
const Node* find_duplicate(const Node& tree, const std::vector<const Node*>& allowed);
// Trees from values already parsed (their offsets only keep document order).
Node to_tree(const Json& value);
Node to_tree(const OrderedJson& value);
Json tree_to_json(const Node& node);
OrderedJson tree_to_ordered(const Node& node);
OrderedJson to_ordered(const Json& value);
Json to_free_value(const OrderedJson& value);

// What serde calls the "unexpected" part of an error: "string \"a\"", "integer `5`", "null".
std::string describe(const Node& node);
std::string describe(const Json& value);
// A text the way Rust's Debug shows it: quoted, with quotes, backslashes and controls escaped.
std::string debug_string(std::string_view s);
// "invalid type: <describe>, expected <what>"
std::string invalid_type(const Node& node, std::string_view expected);
// Where a wrong-type error is reported: after a scalar, before an array or object.
inline std::size_t type_error_index(const Node& n) {
  return (n.kind == Node::Kind::array || n.kind == Node::Kind::object) ? n.begin : n.end;
}
// Shortest double that prints like the float does ("0.1", not "0.10000000149011612").
double widen_float(float value);

// The error state shared by every reader of one document: the earliest fault in document
// order wins, as a streaming reader would have stopped there.
struct ReadContext {
  std::string_view text;
  bool positioned = false;
  ArrayForm array = ArrayForm::refused;
  bool failed = false;
  std::size_t at = 0;
  std::string message;
  // Objects read as maps: a repeated key in them keeps its last value.
  std::vector<const Node*> map_objects;

  void fail(std::size_t index, std::string msg) {
    if (!failed || index < at) {
      failed = true;
      at = index;
      message = std::move(msg);
    }
  }
  // The message with " at line L column C" when reading from text.
  std::string error() const;
};

class ReaderImpl {
 public:
  ReaderImpl(ReadContext& cx, const Node& node, bool as_array)
      : cx_(&cx), node_(&node), as_array_(as_array) {}
  // The value for the next declared field, or nullptr when absent.
  const Node* next(std::string_view key, bool required);
  // Reports missing fields and extra array elements once fields() has run.
  void finish(std::string_view record_name);
  ReadContext& context() { return *cx_; }

 private:
  ReadContext* cx_;
  const Node* node_;
  bool as_array_;
  std::size_t count_ = 0;
  bool missing_ = false;
  std::string missing_key_;
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
concept ReadableTraits = requires(const Json& j) {
  { json_traits<T>::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
};
template <class T>
concept WritableTraits = requires(const T& t) {
  { json_traits<T>::to_json(t) };
};
template <class T>
concept ReadableRecord = requires(RecordReader& r, T& t) { fields(r, t); };
template <class T>
concept WritableRecord = requires(RecordWriter& w, T& t) { fields(w, t); };
template <class T>
concept NamedRecord = requires { std::string_view(T::json_name); };

template <class T>
constexpr std::string_view record_name() {
  if constexpr (NamedRecord<T>)
    return T::json_name;
  else
    return {};
}

template <class T>
std::string int_name() {
  return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

// The "expected …" text for a field type, in serde's words.
template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return int_name<T>();
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_floating_point_v<T>) return "f64";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (is_optional<T>::value) return expected_name<typename T::value_type>();
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (is_string_map<T>::value) return "a map";
  else if constexpr (NamedRecord<T>) return "struct " + std::string(T::json_name);
  else return "a map";
}

std::string invalid_int_value(const Node& n, const std::string& name);

template <class T>
void read_into(ReadContext& cx, const Node& n, T& out);

template <class T>
void read_record_node(ReadContext& cx, const Node& n, T& out) {
  const bool as_array = n.kind == Node::Kind::array && cx.array == ArrayForm::allowed;
  if (n.kind != Node::Kind::object && !as_array) {
    cx.fail(type_error_index(n), invalid_type(n, expected_name<T>()));
    return;
  }
  ReaderImpl impl(cx, n, as_array);
  RecordReader reader(impl);
  fields(reader, out);
  impl.finish(record_name<T>());
}

template <class T>
void read_into(ReadContext& cx, const Node& n, T& out) {
  using K = Node::Kind;
  if constexpr (ReadableTraits<T>) {
    auto r = json_traits<T>::from_json(tree_to_json(n));
    if (r)
      out = std::move(*r);
    else
      cx.fail(type_error_index(n), std::move(r.error()));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == K::boolean)
      out = n.b;
    else
      cx.fail(type_error_index(n), invalid_type(n, "a boolean"));
  } else if constexpr (std::is_same_v<T, char>) {
    // Plain char reads as the small integer it holds.
    std::conditional_t<std::is_signed_v<char>, signed char, unsigned char> v = 0;
    read_into(cx, n, v);
    out = static_cast<char>(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind == K::uint) {
      if (std::in_range<T>(n.u))
        out = static_cast<T>(n.u);
      else
        cx.fail(n.end, invalid_int_value(n, int_name<T>()));
    } else if (n.kind == K::sint) {
      if (std::in_range<T>(n.i))
        out = static_cast<T>(n.i);
      else
        cx.fail(n.end, invalid_int_value(n, int_name<T>()));
    } else {
      cx.fail(type_error_index(n), invalid_type(n, int_name<T>()));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == K::real)
      out = static_cast<T>(n.d);
    else if (n.kind == K::uint)
      out = static_cast<T>(n.u);
    else if (n.kind == K::sint)
      out = static_cast<T>(n.i);
    else
      cx.fail(type_error_index(n), invalid_type(n, expected_name<T>()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == K::string)
      out = n.s;
    else
      cx.fail(type_error_index(n), invalid_type(n, "a string"));
  } else if constexpr (std::is_same_v<T, Json>) {
    out = tree_to_json(n);
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    out = tree_to_ordered(n);
  } else if constexpr (is_optional<T>::value) {
    if (n.kind == K::null) {
      out.reset();
    } else {
      typename T::value_type v{};
      if (out) v = std::move(*out);
      read_into(cx, n, v);
      out = std::move(v);
    }
  } else if constexpr (is_vector<T>::value) {
    if (n.kind != K::array) {
      cx.fail(type_error_index(n), invalid_type(n, "a sequence"));
      return;
    }
    T result;
    result.reserve(n.items.size());
    for (const Node& item : n.items) {
      typename T::value_type v{};
      read_into(cx, item, v);
      result.push_back(std::move(v));
    }
    out = std::move(result);
  } else if constexpr (is_string_map<T>::value) {
    if (n.kind != K::object) {
      cx.fail(type_error_index(n), invalid_type(n, "a map"));
      return;
    }
    T result;
    if (n.duplicate_at != 0) cx.map_objects.push_back(&n);
    for (const Member& m : n.members) {
      typename T::mapped_type v{};
      read_into(cx, m.value, v);
      result.insert_or_assign(m.key, std::move(v));
    }
    out = std::move(result);
  } else if constexpr (ReadableRecord<T>) {
    read_record_node(cx, n, out);
  } else {
    static_assert(sizeof(T) == 0,
                  "field type has no JSON form: give it fields(v, x) or a json_traits specialisation");
  }
}

template <class T>
OrderedJson write_value(const T& value) {
  if constexpr (WritableTraits<T>) {
    return to_ordered(Json(json_traits<T>::to_json(value)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return OrderedJson(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return OrderedJson(static_cast<std::int64_t>(value));
    else
      return OrderedJson(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    return OrderedJson(widen_float(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return OrderedJson(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return OrderedJson(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<T, Json>) {
    return to_ordered(value);
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return value;
  } else if constexpr (is_optional<T>::value) {
    if (!value) return OrderedJson(nullptr);
    return write_value(*value);
  } else if constexpr (is_vector<T>::value) {
    OrderedJson out = OrderedJson::array();
    auto& arr = out.template get_ref<OrderedJson::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value) arr.push_back(write_value(item));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    // Keys by byte value, so the text does not depend on hashing.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(value.size());
    for (const auto& e : value) entries.push_back(&e);
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>)
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    OrderedJson out = OrderedJson::object();
    auto& obj = out.template get_ref<OrderedJson::object_t&>();
    for (const auto* e : entries) obj.emplace_back(e->first, write_value(e->second));
    return out;
  } else if constexpr (WritableRecord<T>) {
    OrderedJson out = OrderedJson::object();
    RecordWriter writer(out);
    fields(writer, const_cast<T&>(value));
    return out;
  } else {
    static_assert(sizeof(T) == 0,
                  "field type has no JSON form: give it fields(v, x) or a json_traits specialisation");
  }
}

template <class T>
std::expected<T, std::string> read_root(ReadContext& cx, const Node& root) {
  T record{};
  read_into(cx, root, record);
  // A repeated key anywhere but in a map is refused before any other fault, as if the text
  // itself were at fault.
  if (const Node* d = find_duplicate(root, cx.map_objects)) {
    cx.failed = false;
    cx.fail(d->duplicate_at, "duplicate field `" + duplicate_key(*d) + "`");
  }
  if (cx.failed) return std::unexpected(cx.error());
  return record;
}

}  // namespace detail

// ---- RecordReader / RecordWriter ----------------------------------------------------------

template <class T>
void RecordReader::operator()(std::string_view key, T& out) {
  if (const detail::Node* n = impl_->next(key, false)) detail::read_into(impl_->context(), *n, out);
}

template <class T>
void RecordReader::required(std::string_view key, T& out) {
  if (const detail::Node* n = impl_->next(key, true)) detail::read_into(impl_->context(), *n, out);
}

inline bool RecordReader::failed() const { return impl_->context().failed; }

template <class T>
void RecordWriter::operator()(std::string_view key, const T& value) {
  if (!out_->is_object()) *out_ = OrderedJson::object();
  // Records name each key once, so appending keeps declared order without a lookup.
  out_->get_ref<OrderedJson::object_t&>().emplace_back(std::string(key), detail::write_value(value));
}

// ---- entry points -------------------------------------------------------------------------

template <class T>
std::expected<T, std::string> read_record(std::string_view text, ArrayForm array) {
  auto tree = detail::parse_tree(text, /*keep_duplicates=*/true);
  if (!tree) return std::unexpected(std::move(tree.error()));
  detail::ReadContext cx;
  cx.text = text;
  cx.positioned = true;
  cx.array = array;
  return detail::read_root<T>(cx, *tree);
}

template <class T>
std::expected<T, std::string> from_value(const Json& value, ArrayForm array) {
  detail::Node tree = detail::to_tree(value);
  detail::ReadContext cx;
  cx.array = array;
  return detail::read_root<T>(cx, tree);
}

template <class T>
std::expected<T, std::string> from_value(const OrderedJson& value, ArrayForm array) {
  detail::Node tree = detail::to_tree(value);
  detail::ReadContext cx;
  cx.array = array;
  return detail::read_root<T>(cx, tree);
}

template <class T>
OrderedJson to_value(const T& record) {
  return detail::write_value(record);
}

template <class T>
std::string write_record(const T& record) {
  return dump(to_value(record));
}

template <class T>
std::string write_record_pretty(const T& record) {
  return dump_pretty(to_value(record));
}

// ---- helpers for json_traits of string-valued enums ----------------------------------------
//   constexpr std::array<std::pair<Kind, std::string_view>, 2> kKindNames{{{Kind::a, "a"}, {Kind::b, "b"}}};
//   template <> struct json_traits<Kind> {
//     static Json to_json(const Kind& k) { return enum_to_json(k, kKindNames); }
//     static std::expected<Kind, std::string> from_json(const Json& j) { return enum_from_json(j, kKindNames); }
//   };

// "unknown variant `x`, expected one of `a`, `b`, `c`" (serde's wording, including "`a` or `b`").
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& names);
// "invalid type: integer `5`, expected a string"
std::string invalid_type(const Json& value, std::string_view expected);

template <class E, std::size_t N>
Json enum_to_json(E value, const std::array<std::pair<E, std::string_view>, N>& names) {
  for (const auto& [e, name] : names)
    if (e == value) return Json(std::string(name));
  return Json(nullptr);
}

template <class E, std::size_t N>
std::expected<E, std::string> enum_from_json(const Json& value,
                                             const std::array<std::pair<E, std::string_view>, N>& names) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const auto& s = value.get_ref<const std::string&>();
  for (const auto& [e, name] : names)
    if (name == s) return e;
  std::vector<std::string_view> all;
  for (const auto& p : names) all.push_back(p.second);
  return std::unexpected(unknown_variant(s, all));
}

// Free-form view of a record value (keys sorted) and back.
inline Json to_free(const OrderedJson& value) { return detail::to_free_value(value); }
inline OrderedJson to_ordered(const Json& value) { return detail::to_ordered(value); }

}  // namespace velk::json
