// The texts of reading errors: how a value is described, and the record reader's checks.
#include "json/json.hpp"
#include "json/text_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace velk::json {

namespace detail {

namespace {

// A float the way an error message shows it: the same shortest form the writer uses.
std::string display_float(double v) {
  // A value built in memory can hold NaN or an infinity, for which JSON has no number form, so
  // they are named before format_float() is reached.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return format_float(v);
}

}  // namespace

// A string the way Rust's Debug shows it: quoted, with quotes, backslashes and controls escaped.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, pass the c < 0x20 test and be escaped as controls.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// Returns the key whose repetition comes first, not the key that appeared first: members a, b, b,
// a give "b". The set holds views into the members' keys, so nothing is copied. The result is
// empty when no key repeats, but also when the repeated key is itself empty.
std::string duplicate_key(const Node& object) {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : object.members)
    if (!seen.insert(m.key).second) return m.key;
  return {};
}

// The earliest in the text, as the parser would have stopped there.
const Node* find_duplicate(const Node& tree, const std::vector<const Node*>& allowed) {
  const Node* best = nullptr;
  auto consider = [&](const Node* d) {
    if (d && (!best || d->duplicate_at < best->duplicate_at)) best = d;
  };
  // Exemption goes by node address, so `allowed` must point into this same tree. It covers the one
  // object only; its children are still searched below.
  if (tree.duplicate_at != 0 && std::find(allowed.begin(), allowed.end(), &tree) == allowed.end()) best = &tree;
  // Children are searched even when this object has a repetition, since theirs may come earlier:
  // in {"a":{"x":1,"x":2},"a":3} the second x precedes the second a, so the inner object wins.
  for (const Node& item : tree.items) consider(find_duplicate(item, allowed));
  for (const Member& m : tree.members) consider(find_duplicate(m.value, allowed));
  return best;
}

std::string describe(const Node& n) {
  // The numbers and the boolean share a union, so `kind` decides which member may be read.
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", n.b ? "true" : "false");
    case Node::Kind::uint: return fmt::format("integer `{}`", n.u);
    case Node::Kind::sint: return fmt::format("integer `{}`", n.i);
    case Node::Kind::real: return fmt::format("floating point `{}`", display_float(n.d));
    case Node::Kind::string: return "string " + debug_string(n.s);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

// Gives the same wording as the Node overload, so errors from hand-written traits match those of
// the built-in field types.
std::string describe(const Json& value) {
  using V = nlohmann::detail::value_t;
  switch (value.type()) {
    case V::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case V::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case V::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_float: return fmt::format("floating point `{}`", display_float(value.get<double>()));
    case V::string: return "string " + debug_string(value.get_ref<const std::string&>());
    case V::array:
    case V::binary: return "sequence";
    case V::object: return "map";
    default: return "null";
  }
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

// For a number of the right type that does not fit the field: -1 read into a std::uint16_t gives
// "invalid value: integer `-1`, expected u16".
std::string invalid_int_value(const Node& n, const std::string& name) {
  return fmt::format("invalid value: {}, expected {}", describe(n), name);
}

// Line and column are worked out from the byte offset only here, once the winning fault is known.
// Without source text the offset serves just to rank faults.
std::string ReadContext::error() const {
  if (!positioned) return message;
  return message + position_text(text, at);
}

const Node* ReaderImpl::next(std::string_view key, bool required) {
  // Counts each declared field, found or not, because in array form the count is the element
  // index: the third call reads items[2]. fields() must therefore make the same calls in the same
  // order every time.
  const std::size_t index = count_++;
  const Node* found = nullptr;
  if (as_array_) {
    if (index < node_->items.size()) found = &node_->items[index];
  } else {
    found = node_->find(key);
  }
  // Only the first missing required key is remembered, and reading goes on so that the later
  // fields are still checked.
  if (!found && required && !missing_) {
    missing_ = true;
    missing_key_ = std::string(key);
  }
  return found;
}

// Must run after fields(), when count_ equals the number of declared fields.
void ReaderImpl::finish(std::string_view record_name) {
  if (!as_array_) {
    // Reported at the object's end, so a fault found inside the object has a lower offset and wins
    // in ReadContext::fail().
    if (missing_) cx_->fail(node_->end, fmt::format("missing field `{}`", missing_key_));
    return;
  }
  const std::size_t have = node_->items.size();
  // An array that is too short fails only if a required field got no element; other fields keep
  // their defaults. The expected length still counts every declared field: one element for three
  // fields gives "invalid length 1, expected 3 elements".
  if (missing_) {
    const std::string what =
        fmt::format("{} element{}", count_, count_ == 1 ? "" : "s");
    cx_->fail(node_->end, record_name.empty()
                              ? fmt::format("invalid length {}, expected {}", have, what)
                              : fmt::format("invalid length {}, expected struct {} with {}", have,
                                            record_name, what));
    return;
  }
  // items[count_] is the first element no field claimed. With source text it is reported as
  // trailing characters; for a value already parsed, three elements for two fields give "invalid
  // length 3, expected fewer elements in array".
  if (have > count_) {
    if (cx_->positioned)
      cx_->fail(node_->items[count_].begin + 1, "trailing characters");
    else
      cx_->fail(node_->items[count_].begin,
                fmt::format("invalid length {}, expected fewer elements in array", have));
  }
}

}  // namespace detail

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  std::string expected;
  // The wording depends on the number of names: one stands alone, two are joined by "or", and
  // three or more become a list after "one of".
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

std::string invalid_type(const Json& value, std::string_view expected) {
  // Adds no position; when a json_traits reader returns this text, read_into() supplies the
  // offset.
  return fmt::format("invalid type: {}, expected {}", detail::describe(value), expected);
}

}  // namespace velk::json
