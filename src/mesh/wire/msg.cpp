/*
 * Turns a Msg into compact JSON and back, with the tag under "t" choosing the variant. The
 * `fields` overloads name the JSON keys of the message types once, and different visitors run over
 * them: TextWriter to write, the JSON module's RecordReader to read, KeyNames to list the keys.
 * Reading goes in stages: parse the tree, find the tag, build an empty message of that variant,
 * fill it, then look for duplicate keys. A fault met while filling is held back until the
 * duplicate check is over, because a duplicate takes precedence.
 */
#include "mesh/wire/msg.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace velk::mesh {
namespace msg {

// Visitors that write a message: the record writer and the direct text writer below.
template <class V>
concept Writes = std::is_same_v<V, json::RecordWriter> || requires { V::writes; };

// Visitors share these overloads, so a key added here is written, read and checked for duplicates
// at once. The order of the calls is the order of the keys in the written text.
template <class V>
void fields(V& v, Hello& m) {
  v.required("reservation", m.reservation);
}
template <class V>
void fields(V& v, Start& m) {
  v.required("chat", m.chat);
  v.required("model", m.model);
  v.required("messages", m.messages);
  v.required("params", m.params);
}
template <class V>
void fields(V& v, Next& m) {
  v.required("chat", m.chat);
  v.required("messages", m.messages);
  v.required("params", m.params);
}
template <class V>
void fields(V& v, Delta& m) {
  v.required("chat", m.chat);
  v.required("text", m.text);
  // A writer leaves out empty reasoning. Other visitors must see the key regardless: KeyNames runs
  // over a message whose reasoning may be empty, and a skipped key would escape the duplicate
  // check.
  if constexpr (Writes<V>) {
    if (!m.reasoning.empty()) v("reasoning", m.reasoning);
  } else {
    v("reasoning", m.reasoning);
  }
}
template <class V>
void fields(V& v, Done& m) {
  v.required("chat", m.chat);
  v.required("finish", m.finish);
  v.required("receipt", m.receipt);
  v.required("host_sig", m.host_sig);
}
template <class V>
void fields(V& v, Ack& m) {
  v.required("chat", m.chat);
  v.required("buyer_sig", m.buyer_sig);
}
template <class V>
void fields(V& v, Unknown& m) {
  v.required("chat", m.chat);
}
template <class V>
void fields(V& v, End& m) {
  v.required("chat", m.chat);
}
template <class V>
void fields(V& v, Error& m) {
  v.required("chat", m.chat);
  v.required("code", m.code);
  v.required("message", m.message);
}
// Bye, Ping and Pong carry nothing; whatever else their object holds is ignored.
template <class V>
void fields(V&, Bye&) {}
template <class V>
void fields(V&, Ping&) {}
template <class V>
void fields(V&, Pong&) {}

}  // namespace msg

namespace {

// The position is the variant index: msg_tag looks up by message.index(), and reading passes the
// found position to default_of. Both arrays must therefore follow the order of Msg's alternatives;
// "delta" at 3 belongs with "Delta" at 3.
constexpr std::array<std::string_view, 12> kTags = {"hello", "start", "next", "delta", "done", "ack",
                                                    "unknown", "end", "bye", "error", "ping", "pong"};
constexpr std::array<std::string_view, 12> kVariantNames = {"Hello", "Start", "Next", "Delta",
                                                            "Done",  "Ack",   "Unknown", "End",
                                                            "Bye",   "Error", "Ping",  "Pong"};

// Turns a run-time index into a compile-time one by trying I = 0, 1, 2 and so on. The last
// alternative is returned without a comparison, so the caller must pass an index that is in range.
template <std::size_t I = 0>
Msg default_of(std::size_t index) {
  if constexpr (I + 1 < std::variant_size_v<Msg>) {
    if (index != I) return default_of<I + 1>(index);
  }
  return Msg(std::in_place_index<I>);
}

using Node = json::detail::Node;

// The JSON keys of a variant's fields, in declared order.
struct KeyNames {
  std::vector<std::string_view> keys;
  template <class T>
  void operator()(std::string_view key, T&) {
    keys.push_back(key);
  }
  template <class T>
  void required(std::string_view key, T&) {
    keys.push_back(key);
  }
};

// The message serves to pick the right `fields` overload; its values are not looked at.
template <class M>
std::vector<std::string_view> field_names(M& m) {
  KeyNames names;
  fields(names, m);
  return names.keys;
}

}  // namespace

std::string_view msg_tag(const Msg& message) { return kTags[message.index()]; }

namespace {

// Writes the fields straight into the text, so the chat's messages are not copied into a record
// value first; records and free JSON values go through the JSON module's writer.
struct TextWriter {
  // Satisfies the Writes concept, which makes `fields` leave out empty reasoning.
  static constexpr bool writes = true;
  std::string& out;

  void key(std::string_view k) {
    // The comma can come first without a check because append_msg has already written the tag. End
    // with chat "c1" gives {"t":"end","chat":"c1"}.
    out.push_back(',');
    out += json::dump(json::Json(std::string(k)));
    out.push_back(':');
  }
  template <class T>
  void operator()(std::string_view k, const T& value) {
    key(k);
    if constexpr (std::is_same_v<T, std::string>) {
      out += json::dump(json::Json(value));
    } else if constexpr (std::is_same_v<T, json::Json>) {
      out += json::dump(value);
    } else if constexpr (std::is_same_v<T, std::vector<json::Json>>) {
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        out += json::dump(value[i]);
      }
      out.push_back(']');
    } else {
      // Any type not handled above is taken to be a record, such as a field with a `fields` list
      // of its own.
      out += json::write_record(value);
    }
  }
  template <class T>
  void required(std::string_view k, const T& value) {
    (*this)(k, value);
  }
};

}  // namespace

// Appends and leaves what `out` holds alone; encode_frame relies on this to keep its 4 placeholder
// bytes in front of the body.
void append_msg(std::string& out, const Msg& message) {
  out += "{\"t\":\"";
  out += msg_tag(message);
  out.push_back('"');
  std::visit(
      [&](const auto& m) {
        TextWriter writer{out};
        // `fields` takes a mutable reference because readers fill the message through it.
        // TextWriter takes its values as const, so the cast does not lead to a change.
        fields(writer, const_cast<std::remove_cvref_t<decltype(m)>&>(m));
      },
      message);
  out.push_back('}');
}

std::string write_msg(const Msg& message) {
  std::string out;
  append_msg(out, message);
  return out;
}

std::expected<Msg, std::string> read_msg_json(std::string_view text) {
  // Duplicates stay in the tree so that the checks below can find them and name the key.
  auto tree = json::detail::parse_tree(text, /*keep_duplicates=*/true);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const Node& root = *tree;

  // Faults of the document and its tag are reported with their place in the text.
  json::detail::ReadContext positioned;
  positioned.text = text;
  positioned.positioned = true;
  const bool as_array = root.kind == Node::Kind::array;
  if (root.kind != Node::Kind::object && !as_array) {
    positioned.fail(json::detail::type_error_index(root),
                    json::detail::invalid_type(root, "internally tagged enum Msg"));
    return std::unexpected(positioned.error());
  }
  // In the array form the tag is the first item, as in ["end","c1"]; in an object it may stand
  // anywhere, so all members are searched, which also reveals a second "t".
  const Node* tag = nullptr;
  if (as_array) {
    if (root.items.empty()) {
      positioned.fail(root.end, "invalid length 0, expected tuple variant tag");
      return std::unexpected(positioned.error());
    }
    tag = &root.items.front();
  } else {
    for (const json::detail::Member& m : root.members) {
      if (m.key != "t") continue;
      if (tag) {
        positioned.fail(m.value.begin, "duplicate field `t`");
        return std::unexpected(positioned.error());
      }
      tag = &m.value;
    }
    if (!tag) {
      positioned.fail(root.end, "missing field `t`");
      return std::unexpected(positioned.error());
    }
  }
  if (tag->kind != Node::Kind::string) {
    positioned.fail(json::detail::type_error_index(*tag), json::detail::invalid_type(*tag, "variant identifier"));
    return std::unexpected(positioned.error());
  }
  // One past the last tag stands for "not found".
  std::size_t index = kTags.size();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag->s) index = i;
  if (index == kTags.size()) {
    std::vector<std::string_view> names(kTags.begin(), kTags.end());
    positioned.fail(tag->end, json::unknown_variant(tag->s, names));
    return std::unexpected(positioned.error());
  }

  // The fields, without positions.
  Msg result = default_of(index);
  json::detail::ReadContext cx;
  cx.array = json::ArrayForm::allowed;
  Node fields_node;
  const Node* source = &root;
  if (as_array) {
    // Copies the items behind the tag, so that the fields start at item 0. The node is declared
    // outside this block because `source`, and later `duplicate`, may point into it.
    fields_node.kind = Node::Kind::array;
    fields_node.items.assign(root.items.begin() + 1, root.items.end());
    fields_node.begin = root.begin;
    fields_node.end = root.end;
    source = &fields_node;
  }
  std::visit(
      [&](auto& m) {
        // Faults are noted in `cx` and not returned here; the duplicate checks below run first and
        // may replace them.
        json::detail::ReaderImpl impl(cx, *source, as_array);
        json::RecordReader reader(impl);
        fields(reader, m);
        impl.finish(std::string("variant Msg::") + std::string(kVariantNames[index]));
      },
      result);
  // A field given twice, or a key twice inside a field's value, is refused; keys that are no
  // field are skipped whole, as a newer peer may send them.
  const std::vector<std::string_view> field_keys =
      std::visit([](auto& m) { return field_names(m); }, result);
  auto is_field = [&](std::string_view key) {
    return std::find(field_keys.begin(), field_keys.end(), key) != field_keys.end();
  };
  const Node* duplicate = nullptr;
  std::string duplicate_name;
  // Keeps the duplicate that comes earliest in the text, whichever value it is nested in.
  auto consider = [&](const Node& value) {
    if (const Node* d = json::detail::find_duplicate(value, cx.map_objects); d && (!duplicate || d->duplicate_at < duplicate->duplicate_at)) {
      duplicate = d;
      duplicate_name = json::detail::duplicate_key(*d);
    }
  };
  if (as_array) {
    for (const Node& item : fields_node.items) consider(item);
  } else {
    // Zero can mean "none" because a member's value never begins at offset 0: the opening brace
    // and its key come before it.
    std::size_t first_repeat = 0;
    std::string repeated;
    for (std::size_t i = 0; i < root.members.size(); ++i) {
      const auto& m = root.members[i];
      // A repeated "t" was refused above. Skipping unknown keys here means that repeats of them,
      // or inside their values, are accepted.
      if (m.key == "t" || !is_field(m.key)) continue;
      consider(m.value);
      for (std::size_t j = 0; j < i; ++j)
        if (root.members[j].key == m.key && (first_repeat == 0 || m.value.begin < first_repeat)) {
          first_repeat = m.value.begin;
          repeated = m.key;
        }
    }
    // Of a repeated field and a repeat nested in a value, the one that comes first in the text is
    // reported.
    if (first_repeat != 0 && (!duplicate || first_repeat < duplicate->duplicate_at)) {
      cx.failed = false;
      cx.fail(first_repeat, "duplicate field `" + repeated + "`");
      return std::unexpected(cx.error());
    }
  }
  if (duplicate) {
    // Clears a field fault noted earlier, so that the duplicate is what gets reported.
    cx.failed = false;
    cx.fail(duplicate->duplicate_at, "duplicate field `" + duplicate_name + "`");
  }
  if (cx.failed) return std::unexpected(cx.error());
  return result;
}

}  // namespace velk::mesh
