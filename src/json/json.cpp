// Converting between the strict tree and nlohmann's values, and the public parse functions.
#include "json/json.hpp"
#include "json/text_detail.hpp"

#include <charconv>
#include <cmath>

namespace velk::json {

namespace detail {

namespace {

// Copies a value into a tree node by node. The counter is taken on entry and again after the
// children, so a parent's begin and end enclose those of its children: [7,8] numbers the array 0
// to 5, the 7 as 1 to 2 and the 8 as 3 to 4. These are step numbers, not offsets in a text.
template <class J>
void fill_tree(const J& v, Node& out, std::size_t& counter) {
  out.begin = counter++;
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::null:
    // A discarded value, nlohmann's mark for a failed parse, has no counterpart in the tree and
    // becomes null.
    case V::discarded:
      out.kind = Node::Kind::null;
      break;
    case V::boolean:
      out.kind = Node::Kind::boolean;
      out.b = v.template get<bool>();
      break;
    case V::number_unsigned:
      out.kind = Node::Kind::uint;
      out.u = v.template get<std::uint64_t>();
      break;
    case V::number_integer: {
      const auto x = v.template get<std::int64_t>();
      // Non-negative numbers go to uint however they were stored, so a signed 5 and an unsigned 5
      // give the same kind of node and sint is left for negatives.
      if (x >= 0) {
        out.kind = Node::Kind::uint;
        out.u = static_cast<std::uint64_t>(x);
      } else {
        out.kind = Node::Kind::sint;
        out.i = x;
      }
      break;
    }
    case V::number_float:
      out.kind = Node::Kind::real;
      out.d = v.template get<double>();
      break;
    case V::string:
      out.kind = Node::Kind::string;
      out.s = v.template get_ref<const std::string&>();
      break;
    // JSON has no binary type, so the bytes become an array of numbers. Each gets its own begin
    // and end, as any other leaf does.
    case V::binary: {
      out.kind = Node::Kind::array;
      for (auto byte : v.get_binary()) {
        Node b;
        b.kind = Node::Kind::uint;
        b.u = byte;
        b.begin = counter++;
        b.end = counter++;
        out.items.push_back(std::move(b));
      }
      break;
    }
    case V::array:
      out.kind = Node::Kind::array;
      // Sized first and then filled in place, so no finished subtree has to be moved when the
      // vector grows.
      out.items.resize(v.size());
      for (std::size_t k = 0; k < v.size(); ++k) fill_tree(v[k], out.items[k], counter);
      break;
    case V::object:
      out.kind = Node::Kind::object;
      out.members.reserve(v.size());
      for (const auto& [key, value] : v.items()) {
        out.members.push_back(Member{key, Node{}});
        fill_tree(value, out.members.back().value, counter);
      }
      break;
  }
  out.end = counter++;
}

// Builds a value by copying and leaves the tree intact for further use.
template <class J>
J tree_to(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null: return J(nullptr);
    case Node::Kind::boolean: return J(n.b);
    case Node::Kind::uint: return J(n.u);
    case Node::Kind::sint: return J(n.i);
    case Node::Kind::real: return J(n.d);
    case Node::Kind::string: return J(n.s);
    case Node::Kind::array: {
      J out = J::array();
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(n.items.size());
      for (const Node& item : n.items) arr.push_back(tree_to<J>(item));
      return out;
    }
    case Node::Kind::object: {
      J out = J::object();
      auto& obj = out.template get_ref<typename J::object_t&>();
      // emplace leaves an existing entry alone, so if a tree repeats a key, its first member wins.
      for (const Member& m : n.members) obj.emplace(m.key, tree_to<J>(m.value));
      return out;
    }
  }
  return J(nullptr);
}

// The same, taking the tree apart as it goes: texts and keys move into the value, and each
// container's nodes are released once converted, so a large document is never held twice.
template <class J>
J take_tree(Node& n) {
  switch (n.kind) {
    case Node::Kind::string: return J(std::move(n.s));
    case Node::Kind::array: {
      J out = J::array();
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(n.items.size());
      for (Node& item : n.items) arr.push_back(take_tree<J>(item));
      // Swapping with an empty vector gives the memory back at once; clear() would keep the
      // capacity until the node dies.
      std::vector<Node>().swap(n.items);
      return out;
    }
    case Node::Kind::object: {
      J out = J::object();
      auto& obj = out.template get_ref<typename J::object_t&>();
      if constexpr (std::is_same_v<J, OrderedJson>) {
        // The parser refused repeated keys: appending skips ordered_map's search for each key,
        // which made a large object quadratic.
        obj.reserve(n.members.size());
        // Container is the vector beneath ordered_map, and its emplace_back appends without
        // looking for the key. Members therefore keep the order of the tree.
        for (Member& m : n.members) obj.Container::emplace_back(std::move(m.key), take_tree<J>(m.value));
      } else {
        for (Member& m : n.members) obj.emplace(std::move(m.key), take_tree<J>(m.value));
      }
      std::vector<Member>().swap(n.members);
      return out;
    }
    // The remaining kinds own no text or children worth moving, so copying them costs nothing
    // extra.
    default: return tree_to<J>(n);
  }
}

// Converts between the two value types directly, without a tree in between. Signed and unsigned
// integers keep their stored type here, unlike in fill_tree, while binary again becomes an array
// of numbers.
template <class To, class From>
To convert(const From& v) {
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::array: {
      To out = To::array();
      auto& arr = out.template get_ref<typename To::array_t&>();
      arr.reserve(v.size());
      for (const auto& item : v) arr.push_back(convert<To>(item));
      return out;
    }
    case V::object: {
      To out = To::object();
      auto& obj = out.template get_ref<typename To::object_t&>();
      for (const auto& [key, value] : v.items()) obj.emplace(key, convert<To>(value));
      return out;
    }
    case V::boolean: return To(v.template get<bool>());
    case V::number_integer: return To(v.template get<std::int64_t>());
    case V::number_unsigned: return To(v.template get<std::uint64_t>());
    case V::number_float: return To(v.template get<double>());
    case V::string: return To(v.template get_ref<const std::string&>());
    case V::binary: {
      To out = To::array();
      for (auto byte : v.get_binary()) out.push_back(static_cast<std::uint64_t>(byte));
      return out;
    }
    // Null and discarded values both end up here.
    default: return To(nullptr);
  }
}

}  // namespace

Node to_tree(const Json& value) {
  Node n;
  // Numbering restarts for each tree, so positions from two trees cannot be compared.
  std::size_t counter = 0;
  fill_tree(value, n, counter);
  return n;
}

Node to_tree(const OrderedJson& value) {
  Node n;
  std::size_t counter = 0;
  fill_tree(value, n, counter);
  return n;
}

Json tree_to_json(const Node& node) { return tree_to<Json>(node); }
OrderedJson tree_to_ordered(const Node& node) { return tree_to<OrderedJson>(node); }
OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }
Json to_free_value(const OrderedJson& value) { return convert<Json>(value); }

// Goes through the shortest decimal text that identifies the float, so the double shows the digits
// a reader expects: 0.1f gives 0.1, where a plain cast gives 0.10000000149011612.
double widen_float(float value) {
  // Infinity and NaN have no digits to carry over, and a cast preserves them.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace detail

std::expected<Json, std::string> parse(std::string_view text) {
  auto tree = detail::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The tree is local and not read again, so take_tree may empty it.
  return detail::take_tree<Json>(*tree);
}

// Takes the same path as parse, with the same errors, but the members stay in the order of the
// text.
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  auto tree = detail::parse_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return detail::take_tree<OrderedJson>(*tree);
}

}  // namespace velk::json
